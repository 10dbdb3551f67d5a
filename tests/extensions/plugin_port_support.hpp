/*
 * Lets tests drive the port manager without a database server. PortWorld builds the manager over
 * an in-memory store and keeps shared pointers to the same store, hooks, metrics and clock, so a
 * test can change them and the manager sees it. Calls go in through the manager, and results are
 * read back from the audit file, the metrics text or a request to the listener's loopback port. A
 * plugin's answer has to be set before a request that expects it.
 */
#pragma once
// A listener store in memory (with a switch that makes the next write fail) and a port manager
// over it with a file audit log, a metrics collector and a manual clock.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/audit_logger.hpp"
#include "db/plugin_listener_repository.hpp"
#include "extensions/plugin_listener_app.hpp"
#include "extensions/plugin_port_audit_writer.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "extensions/plugin_port_manager.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/clock.hpp"
#include "monitoring/metrics_collector.hpp"
#include "support/prom_text.hpp"
#include "support/test_env.hpp"

namespace qv::porttest {

// Every method takes mu_ and hands rows out by value, so editing a returned listener changes
// nothing here until it goes back through update().
class MemoryListenerStore : public db::PluginListenerRepository {
 public:
  db::PluginListener create(const db::PluginListener& l) override {
    std::lock_guard lock(mu_);
    // Either clash refuses the row: the port alone, or plugin and reference together. With
    // ("shop", "a", 9000) stored, ("shop", "b", 9000) throws, while ("blog", "a", 9001) is
    // accepted.
    for (const auto& [id, o] : rows_)
      if (o.port == l.port || (o.plugin_name == l.plugin_name && o.external_ref == l.external_ref))
        throw std::runtime_error("Duplicate entry");
    db::PluginListener s = l;
    // Runs after the duplicate check, so a refused create uses up no id. The first id is 1, and an
    // id set by the caller is overwritten.
    s.id = ++next_id_;
    s.created_at = s.updated_at = utc_now();
    rows_[*s.id] = s;
    return s;
  }
  std::optional<db::PluginListener> get_by_id(int64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    return it == rows_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<db::PluginListener> list_all(const std::optional<std::string>& plugin,
                                           const std::optional<db::ListenerStatus>& status) override {
    std::lock_guard lock(mu_);
    std::vector<db::PluginListener> out;
    // An empty plugin name filters nothing, just like an absent one. The map's key order returns
    // rows by ascending id.
    for (const auto& [id, l] : rows_)
      if ((!plugin || plugin->empty() || l.plugin_name == *plugin) && (!status || l.status == *status))
        out.push_back(l);
    return out;
  }
  db::PluginListener update(const db::PluginListener& l) override {
    std::lock_guard lock(mu_);
    // The flag is cleared before the throw, so exactly one update fails and the stored row keeps
    // its old contents. The check precedes the lookup, so an update for an unknown id uses the
    // failure up too.
    if (fail_next_update_) {
      fail_next_update_ = false;
      throw std::runtime_error("Lost connection to server during query");
    }
    // A listener without an id is looked up as 0, which create() does not hand out, so it ends in
    // ListenerNotFoundError.
    auto it = rows_.find(l.id.value_or(0));
    if (it == rows_.end()) throw db::ListenerNotFoundError("Listener " + std::to_string(l.id.value_or(0)) + " not found");
    db::PluginListener s = l;
    // The creation fields come from the stored row, whatever the caller passes. Port and reference
    // are not checked for duplicates here, unlike in create().
    s.created_at = it->second.created_at;
    s.created_by = it->second.created_by;
    s.updated_at = utc_now();
    it->second = s;
    return s;
  }
  bool remove(int64_t id) override {
    std::lock_guard lock(mu_);
    return rows_.erase(id) > 0;
  }
  std::optional<db::PluginListener> get_by_port(int64_t port) override {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : rows_)
      if (l.port == port) return l;
    return std::nullopt;
  }
  std::optional<db::PluginListener> get_by_plugin_ref(const std::string& plugin, const std::string& ref) override {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : rows_)
      if (l.plugin_name == plugin && l.external_ref == ref) return l;
    return std::nullopt;
  }
  int64_t count_all() override {
    std::lock_guard lock(mu_);
    return int64_t(rows_.size());
  }

  void fail_next_update() {
    std::lock_guard lock(mu_);
    fail_next_update_ = true;
  }
  // Writes a stored state directly (a record left by an earlier run of the process).
  void set_status(int64_t id, db::ListenerStatus status) {
    std::lock_guard lock(mu_);
    // Bypasses update(), so updated_at stays as it was and an armed failure stays armed. An
    // unknown id throws std::out_of_range.
    rows_.at(id).status = status;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, db::PluginListener> rows_;
  int64_t next_id_ = 0;
  bool fail_next_update_ = false;
};

// A port manager with everything it talks to within reach of the test.
struct PortWorld {
  explicit PortWorld(Json plugin_ports = Json::object(), Json web = Json::object()) {
    Json section = {{"enabled", true}, {"port_range_min", 1024}, {"port_range_max", 65535}};
    // Caller's keys replace the defaults one by one: passing only port_range_min 20000 still
    // leaves port_range_max at 65535.
    for (auto it = plugin_ports.begin(); it != plugin_ports.end(); ++it) section[it.key()] = it.value();
    Json config = {{"plugin_ports", section}, {"web", web}};
    // The log path depends on dir, which is already constructed when the constructor body runs.
    // The database sink is off, so audit_rows() reads the file.
    audit_logger = std::make_shared<db::AuditLogger>(
        Json{{"database", {{"enabled", false}}}, {"file", {{"enabled", true}, {"path", dir.file("audit.log")}}}});
    manager = std::make_unique<extensions::PluginPortManager>(
        config, extensions::PluginPortManager::Services{
                    .audit = std::make_shared<extensions::PluginPortAuditWriter>(audit_logger),
                    .metrics = metrics,
                    .app_factory = extensions::create_plugin_listener_app,
                    .hook_registry = hooks,
                    .repository = store,
                    .clock = clock});
  }

  extensions::ListenerRegistration registration(const std::string& ref, int64_t port,
                                                const std::string& plugin = "shop") {
    extensions::ListenerRegistration r;
    r.plugin_name = plugin;
    r.external_ref = ref;
    r.port = port;
    r.host = "127.0.0.1";
    r.user_id = 7;
    return r;
  }
  int64_t registered(const std::string& ref, int64_t port, const std::string& plugin = "shop") {
    return *manager->register_listener(registration(ref, port, plugin)).id;
  }
  void answer(const std::string& plugin, sdk::PortResult result) {
    // The lambda holds its own copy of the result, so each call to this plugin gets the same
    // answer whatever the request was.
    hooks->register_port_handler(plugin, [result](sdk::PortCall&) { return result; });
  }

  // The audit lines written so far.
  std::vector<Json> audit_rows() const {
    std::vector<Json> out;
    std::string text;
    try {
      text = test::read_file(dir.file("audit.log"));
    } catch (...) {
      // A log that cannot be read, for instance because nothing has been written yet, counts as no
      // rows.
      return out;
    }
    std::size_t at = 0;
    // Splits on newlines and skips empty lines; the last line needs no newline. For "a\n\nb" it
    // takes 0 to 1, skips the empty piece at 2, takes 3 to 4 and stops with at = 5.
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) out.push_back(Json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> audit_actions() const {
    std::vector<std::string> out;
    for (const auto& r : audit_rows()) out.push_back(r["action"].get<std::string>());
    return out;
  }
  // A listener's sample in one of the listener families, -1 when it has none.
  double sample(const std::string& family, int64_t id, const std::string& plugin = "shop") {
    // The key is plain text, so the label order matters:
    // plugin_listener_active{plugin_name="shop",listener_id="1"}.
    return test::sample_value(metrics->get_metrics_prometheus(),
                              family + "{plugin_name=\"" + plugin + "\",listener_id=\"" + std::to_string(id) + "\"}");
  }

  static http::ClientResponse get(int64_t port, const std::string& path, const std::string& method = "GET") {
    static http::BlockingHttpClient client;
    return client.request(http::ClientRequest(method, "http://127.0.0.1:" + std::to_string(port) + path));
  }

  // Members are destroyed in reverse order: the manager goes first, while its services still
  // exist, and the directory holding the audit log goes last.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryListenerStore> store = std::make_shared<MemoryListenerStore>();
  std::shared_ptr<extensions::PluginPortHookRegistry> hooks = std::make_shared<extensions::PluginPortHookRegistry>();
  std::shared_ptr<monitoring::MetricsCollector> metrics = std::make_shared<monitoring::MetricsCollector>();
  std::shared_ptr<db::AuditLogger> audit_logger;
  std::unique_ptr<extensions::PluginPortManager> manager;
};

}  // namespace qv::porttest
