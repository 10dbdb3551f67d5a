/*
 * Reads the plugin port limits from the configuration, checks and stores listener rows, and runs
 * one HTTP server for each started listener. A start loads the row, consults the plugin's hooks,
 * builds an app, binds, stores "running" and then enters the server in running_; a stop runs the
 * hook, takes the server down and stores "stopped". The stored status and running_ can differ, for
 * instance after a restart, so a start looks at both. Changing operations hold op_mu_ throughout,
 * hooks included, and take run_mu_ inside it just to touch the map. A hook must therefore not wait
 * on another such operation.
 */
#include "extensions/plugin_port_manager.hpp"

#include <algorithm>

#include "extensions/plugin_port_audit_writer.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "kernel/json.hpp"
#include "kernel/utf8.hpp"
#include "monitoring/metrics_collector.hpp"

namespace qv::extensions {

namespace {

// Applies to one server at a time: the destructor stops servers in turn, so four busy ones can
// take up to 12 s.
constexpr std::chrono::milliseconds kStopWait{3000};

// The cast drops a fraction, so a configured 8000.9 is read as 8000.
int64_t int_or(const Json& section, std::string_view key, int64_t fallback) {
  return static_cast<int64_t>(json_number_or(section, key, double(fallback)));
}

// The store's column widths: a longer text is refused before it reaches the store.
void check_width(std::string_view field, const std::string& value, std::size_t width) {
  if (value.size() > width)
    throw PortValidationError(std::string(field) + " is longer than " + std::to_string(width) + " characters");
}

}  // namespace

// ---- settings and validator ----

PluginPortSettings PluginPortSettings::from_config(const Json& config) {
  PluginPortSettings s;
  const Json& section = json_member(config, "plugin_ports");
  const Json& web = json_member(config, "web");
  // An explicit null counts as absent and keeps the fallback; other values go by their truthiness.
  auto flag = [&](std::string_view key, bool fallback) {
    const Json& v = json_member(section, key);
    return v.is_null() ? fallback : json_truthy(v);
  };
  s.enabled = flag("enabled", false);
  s.auto_start_on_boot = flag("auto_start_on_boot", false);
  // The pair is not compared here: with min 9000 and max 8000, validate_port refuses each port.
  s.port_range_min = int_or(section, "port_range_min", s.port_range_min);
  s.port_range_max = int_or(section, "port_range_max", s.port_range_max);
  s.max_listeners = int_or(section, "max_listeners", s.max_listeners);
  s.hook_timeout_seconds = json_number_or(section, "hook_timeout_seconds", s.hook_timeout_seconds);
  if (const Json& h = json_member(section, "default_host"); h.is_string()) s.default_host = h.get<std::string>();

  std::vector<int64_t> reserved = {5000, 5001, 5050};
  // A configured list replaces the defaults, but the web ports are still added below. With
  // reserved_ports [9000], web.port 5000, setup_port 5050 and no public port, the result is 5000,
  // 5050, 9000, and 5001 is no longer reserved.
  if (const Json& list = json_member(section, "reserved_ports"); list.is_array()) {
    reserved.clear();
    // Entries that are not numbers, or for which whole_part gives nothing, are skipped without an
    // error.
    for (const auto& p : list)
      if (auto n = p.is_number() ? whole_part(p.get<double>()) : std::nullopt) reserved.push_back(*n);
  }
  reserved.push_back(int_or(web, "port", 5000));
  if (int64_t pub = int_or(web, "public_port", 0); pub != 0) reserved.push_back(pub);
  reserved.push_back(int_or(web, "setup_port", 5050));
  // unique drops only neighbouring repeats, so the sort comes first; validate_port's binary search
  // needs the order too.
  std::sort(reserved.begin(), reserved.end());
  reserved.erase(std::unique(reserved.begin(), reserved.end()), reserved.end());
  s.reserved_ports = std::move(reserved);
  return s;
}

// Both ends of the range are allowed. The range is tested first, so with 8000-8999 the reserved
// port 5000 gets the range message, not the reserved one.
void PluginPortValidator::validate_port(int64_t port) const {
  if (port < s_.port_range_min || port > s_.port_range_max)
    throw PortValidationError("Port " + std::to_string(port) + " outside allowed range " +
                              std::to_string(s_.port_range_min) + "-" + std::to_string(s_.port_range_max));
  // Correct only while reserved_ports is ascending, as from_config leaves it; settings built in
  // another way must keep that order.
  if (std::binary_search(s_.reserved_ports.begin(), s_.reserved_ports.end(), port))
    throw PortValidationError("Port " + std::to_string(port) + " is reserved for platform services");
}

// An empty host falls back to the default, but one made of blanks does not: it is chosen, trimmed
// to nothing and refused. The text is not parsed as an address here.
std::string PluginPortValidator::validate_host(const std::optional<std::string>& host) const {
  std::string h = host && !host->empty() ? *host : !s_.default_host.empty() ? s_.default_host : "0.0.0.0";
  h = std::string(strip_ascii_space(h));
  if (h.empty()) throw PortValidationError("Host cannot be empty");
  return h;
}

// Takes the count before the new listener is added: with a maximum of 10, a count of 9 passes and
// 10 is refused.
void PluginPortValidator::can_register_more(int64_t count) const {
  if (count >= s_.max_listeners)
    throw PluginPortConflictError("Maximum listeners (" + std::to_string(s_.max_listeners) + ") reached");
}

// ---- manager ----

struct PluginPortManager::Running {
  db::PluginListener listener;
  std::shared_ptr<http::Server> server;
  // Shared with the callbacks given to the app, so a request that ends after the entry is gone can
  // still count.
  std::shared_ptr<ListenerRuntimeStats> stats;
};

// hooks_, repo_ and clock_ get a default when none is given and are used without a test. audit_,
// metrics_ and app_factory_ may stay empty, so each use has to test them.
PluginPortManager::PluginPortManager(const Json& config, Services services)
    : validator_(PluginPortSettings::from_config(config)),
      audit_(std::move(services.audit)),
      metrics_(std::move(services.metrics)),
      app_factory_(std::move(services.app_factory)),
      hooks_(services.hook_registry ? std::move(services.hook_registry) : std::make_shared<PluginPortHookRegistry>()),
      repo_(services.repository ? std::move(services.repository)
                                : std::make_shared<db::SqlPluginListenerRepository>()),
      clock_(services.clock ? std::move(services.clock) : Clock::system()) {}

// Runs no stop hooks and writes no audit events, unlike shutdown_all. It does not take op_mu_, so
// no operation may still be in progress on another thread.
PluginPortManager::~PluginPortManager() {
  std::map<int64_t, std::shared_ptr<Running>> served;
  {
    // The map is emptied under the lock and the servers are stopped outside it, so run_mu_ is not
    // held during the waits.
    std::lock_guard lock(run_mu_);
    served.swap(running_);
  }
  for (auto& [id, entry] : served) entry->server->stop_within(kStopWait);
  // The servers were built on runtime_, so these references are dropped before the runtime itself.
  served.clear();
  runtime_.reset();
}

// Has no lock of its own: the test and the creation rely on the caller holding op_mu_, as
// start_listener does through bind_server.
http::Runtime& PluginPortManager::runtime() {
  // Listener servers run on threads of their own, apart from the main listeners: a plugin
  // handler that blocks holds up only plugin ports.
  if (!runtime_) runtime_ = std::make_unique<http::Runtime>(http::RuntimeOptions{.io_threads = 2, .worker_threads = 8});
  return *runtime_;
}

// Returns a copy of the row; changes to it reach the store only through write().
db::PluginListener PluginPortManager::require(int64_t id) {
  auto listener = repo_->get_by_id(id);
  if (!listener) throw PluginListenerNotFoundError("Listener " + std::to_string(id) + " not found");
  return *listener;
}

// The row can vanish between require() and this call, as op_mu_ guards only this manager. The
// store's error is then turned into the type require() throws, so callers handle one type for
// both.
db::PluginListener PluginPortManager::write(const db::PluginListener& listener) {
  try {
    return repo_->update(listener);
  } catch (const db::ListenerNotFoundError&) {
    throw PluginListenerNotFoundError("Listener " + std::to_string(listener.id.value_or(0)) + " not found");
  }
}

// Answers from this process's map, not from the stored status. Without op_mu_ held, the answer may
// be out of date as soon as it is returned.
bool PluginPortManager::is_served(int64_t id) const {
  std::lock_guard lock(run_mu_);
  return running_.count(id) > 0;
}

// Only the pointer is copied under the lock. The view is built outside it, and the shared stats
// stay valid if the listener is stopped meanwhile.
Json PluginPortManager::runtime_view(int64_t id) const {
  std::shared_ptr<ListenerRuntimeStats> stats;
  {
    std::lock_guard lock(run_mu_);
    if (auto it = running_.find(id); it != running_.end()) stats = it->second->stats;
  }
  return stats ? stats->runtime_view(*clock_) : idle_runtime_view();
}

// A metrics failure is logged and swallowed, because the start or stop it reports has already
// taken effect.
void PluginPortManager::set_active(const db::PluginListener& listener, int value) {
  if (!metrics_ || !listener.id) return;
  try {
    metrics_->listener_series(listener.plugin_name, std::to_string(*listener.id)).active->set(value);
  } catch (const std::exception& e) {
    log_.debug("Listener gauge not recorded: %s", e.what());
  }
}

// Plugin name, id and port are taken from the given row, so callers pass the row as stored, or for
// a delete the copy read before removal.
void PluginPortManager::audit(const std::string& action, const std::string& result, std::optional<int64_t> user_id,
                              const db::PluginListener& listener, Json details) {
  if (!audit_) return;
  audit_->log({.action = action,
               .result = result,
               .user_id = user_id,
               .listener_id = listener.id,
               .plugin_name = listener.plugin_name,
               .port = listener.port,
               .details = std::move(details)});
}

Json PluginPortManager::hook_args(const db::PluginListener& listener) const {
  return Json{{"listener_id", listener.id.value_or(0)}, {"external_ref", listener.external_ref}, {"port", listener.port}};
}

// Catches exceptions of any type, including those not derived from std::exception, so whatever the
// hook call throws reaches the caller as a metadata refusal.
void PluginPortManager::validate_metadata(const std::string& plugin_name, const Json& metadata) {
  try {
    hooks_->validate_metadata(plugin_name, metadata, validator_.settings().hook_timeout_seconds);
  } catch (...) {
    throw PluginListenerMetadataError(exception_text(std::current_exception()));
  }
}

// Goes from cheap tests to costly ones: settings, text widths, store lookups, then the plugin's
// hook. Nothing is stored until all have passed. The listener is not started here, even with
// auto_start set.
db::PluginListener PluginPortManager::register_listener(const ListenerRegistration& r) {
  if (!is_enabled()) throw PluginPortFeatureDisabledError();
  // Held from the count to the create: with 9 of 10 places taken, a second simultaneous request
  // waits here and then counts 10.
  std::lock_guard op(op_mu_);
  validator_.validate_port(r.port);
  std::string host = validator_.validate_host(r.host);
  check_width("plugin_name", r.plugin_name, 64);
  check_width("external_ref", r.external_ref, 128);
  check_width("host", host, 45);
  if (r.label) check_width("label", *r.label, 255);
  // Stored listeners are counted, not served ones, so a stopped listener keeps its place until it
  // is deleted.
  validator_.can_register_more(repo_->count_all());
  if (repo_->get_by_plugin_ref(r.plugin_name, r.external_ref))
    throw PluginPortConflictError("Listener already exists for " + r.plugin_name + ":" + r.external_ref);
  if (repo_->get_by_port(r.port)) throw PluginPortConflictError("Port " + std::to_string(r.port) + " already in use");
  // Metadata that is not an object is replaced by an empty one before the hook sees it, rather
  // than refused.
  Json metadata = r.metadata && r.metadata->is_object() ? *r.metadata : Json::object();
  validate_metadata(r.plugin_name, metadata);

  db::PluginListener listener;
  listener.plugin_name = r.plugin_name;
  listener.external_ref = r.external_ref;
  listener.port = r.port;
  listener.host = host;
  listener.label = r.label;
  listener.auto_start = r.auto_start;
  listener.metadata_json = std::move(metadata);
  listener.created_by = r.user_id;
  // The audit and the caller get the row the store returns; the local one was never given an id.
  db::PluginListener stored = repo_->create(listener);
  audit("register", "success", r.user_id, stored);
  return stored;
}

// Changes gather in a local copy and are written once at the end, so a failed check leaves the
// stored row untouched.
db::PluginListener PluginPortManager::update_listener(int64_t id, const ListenerUpdate& u) {
  std::lock_guard op(op_mu_);
  db::PluginListener listener = require(id);
  // Kept because listener.port is overwritten below, while the audit needs both values.
  const int64_t old_port = listener.port;
  if (u.port) {
    // Goes by the stored status. Sending the present port again is accepted while running, though
    // it still has to pass the range and reserved tests.
    if (listener.status == db::ListenerStatus::running && *u.port != old_port)
      throw PluginPortStateError("Cannot change port while listener is running");
    validator_.validate_port(*u.port);
    // The id comparison lets a listener keep its own port without conflicting with itself.
    if (auto holder = repo_->get_by_port(*u.port); holder && holder->id != listener.id)
      throw PluginPortConflictError("Port " + std::to_string(*u.port) + " already in use");
    listener.port = *u.port;
  }
  // An update can set an empty label but cannot return the field to having none, since an absent
  // label means no change.
  if (u.label) {
    check_width("label", *u.label, 255);
    listener.label = u.label;
  }
  if (u.auto_start) listener.auto_start = *u.auto_start;
  // Metadata is replaced as a whole, not merged: {"a":1} updated with {"b":2} becomes {"b":2}.
  if (u.metadata) {
    Json metadata = u.metadata->is_object() ? *u.metadata : Json::object();
    validate_metadata(listener.plugin_name, metadata);
    listener.metadata_json = std::move(metadata);
  }
  db::PluginListener written = write(listener);
  // Only a real port change is audited; other edits, or the same port sent again, leave no event.
  if (u.port && *u.port != old_port)
    audit("port_change", "success", u.user_id, written, Json{{"old_port", old_port}, {"new_port", *u.port}});
  return written;
}

void PluginPortManager::delete_listener(int64_t id, std::optional<int64_t> user_id) {
  std::lock_guard op(op_mu_);
  db::PluginListener listener = require(id);
  if (listener.status == db::ListenerStatus::running) throw PluginPortStateError("Cannot delete running listener");
  repo_->remove(id);
  audit("unregister", "success", user_id, listener);
  // Drops the series under the same plugin name and id that start_listener opened them with.
  if (metrics_) metrics_->forget_listener_series(listener.plugin_name, std::to_string(id));
}

std::shared_ptr<http::Server> PluginPortManager::bind_server(const db::PluginListener& listener,
                                                             std::shared_ptr<http::App> app) {
  // Tested before the cast to 16 bits, where 70000 would wrap to 4464 and bind a different port.
  // ServeError makes start_listener treat it like a failed bind.
  if (listener.port < 0 || listener.port > 65535)
    throw http::ServeError(listener.host + ":" + std::to_string(listener.port) + ": invalid port");
  // An IPv6 address is bound as it is written (the address parser takes it without brackets).
  auto server = std::make_shared<http::Server>(
      runtime(), std::move(app), std::vector<http::Bind>{{listener.host, static_cast<uint16_t>(listener.port)}});
  server->start();
  return server;
}

// Records a failed bind; the caller then throws. The audit event carries no user, even when the
// start had one.
void PluginPortManager::fail_start(const db::PluginListener& listener, const std::string& error) {
  const int64_t id = listener.id.value_or(0);
  log_.error("Listener %s crashed: %s", id, error);
  // Reads the row again and changes only its status. If the row is gone, the audit event and the
  // gauge still follow.
  if (auto current = repo_->get_by_id(id)) {
    current->status = db::ListenerStatus::error;
    write(*current);
  }
  audit("error", "failure", std::nullopt, listener, Json{{"error", error}});
  set_active(listener, 0);
}

db::PluginListener PluginPortManager::start_listener(int64_t id, std::optional<int64_t> user_id) {
  if (!is_enabled()) throw PluginPortFeatureDisabledError();
  std::lock_guard op(op_mu_);
  db::PluginListener listener = require(id);
  // Both conditions are needed: a row left "running" by an earlier process has no server here and
  // must be bound again.
  if (listener.status == db::ListenerStatus::running && is_served(id)) return listener;
  if (!hooks_->get_handler(listener.plugin_name)) throw PluginPortStartError("Handler not registered for plugin");
  // A returned text is the refusal. Handler and permission are settled before an app is built or a
  // running server is touched.
  if (auto refusal = hooks_->authorize_operation(listener.plugin_name, "start", user_id,
                                                 validator_.settings().hook_timeout_seconds))
    throw PluginPortAuthorizationError(*refusal);

  auto stats = std::make_shared<ListenerRuntimeStats>(*clock_);
  monitoring::MetricsCollector::ListenerSeries series;
  if (metrics_) series = metrics_->listener_series(listener.plugin_name, std::to_string(id));
  if (!app_factory_) throw PluginPortStartError("Plugin listener app factory is not configured");
  // The callbacks hold stats and series by value and not the manager, so they stay usable after
  // the entry leaves running_. The series pointers are empty without a collector, hence the tests
  // inside.
  auto app = app_factory_(
      listener, hooks_,
      [stats, series] {
        stats->count_request();
        if (series.requests) series.requests->inc();
      },
      [stats, series](const std::string& error) {
        stats->record_error(error);
        if (series.errors) series.errors->inc();
      });

  // A server of this listener that is still up (its stored state was changed elsewhere) may
  // hold the port: it goes first.
  stop_served(id);
  std::shared_ptr<http::Server> server;
  // Only a ServeError marks the row "error"; other exceptions pass through and leave the stored
  // status as it was.
  try {
    server = bind_server(listener, std::move(app));
  } catch (const http::ServeError& e) {
    fail_start(listener, e.what());
    throw PluginPortBindError(e.what());
  }

  db::PluginListener written;
  // The port is already bound here. If the write fails, the server is stopped, since without an
  // entry in running_ stop_listener could not reach it.
  try {
    listener.status = db::ListenerStatus::running;
    written = write(listener);
  } catch (...) {
    server->stop_within(kStopWait);
    throw;
  }
  {
    // Entered after the store accepted "running", so a failed start leaves no entry behind.
    std::lock_guard lock(run_mu_);
    running_[id] = std::make_shared<Running>(Running{written, server, stats});
  }
  hooks_->run_hooks(std::string(sdk::PortHookName::ON_LISTENER_START), listener.plugin_name,
                    validator_.settings().hook_timeout_seconds, hook_args(written));
  audit("start", "success", user_id, written);
  set_active(written, 1);
  return written;
}

// Does nothing for a listener that is not served, which lets start_listener call it as a
// precaution and stop_listener call it for a row with no server.
void PluginPortManager::stop_served(int64_t id) {
  std::shared_ptr<Running> entry;
  {
    std::lock_guard lock(run_mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return;
    // The entry leaves the map before the wait, so is_served turns false at once while this
    // pointer keeps the server alive until it has stopped.
    entry = std::move(it->second);
    running_.erase(it);
  }
  if (!entry->server->stop_within(kStopWait))
    log_.warning("Listener %s: requests still running after the stop", id);
}

// Does not require the listener to be running: a row in "error" is also set to "stopped", and its
// stop hooks run. Neither the feature flag nor the authorization hook is consulted, unlike in a
// start.
db::PluginListener PluginPortManager::stop_listener(int64_t id, std::optional<int64_t> user_id) {
  std::lock_guard op(op_mu_);
  db::PluginListener listener = require(id);
  hooks_->run_hooks(std::string(sdk::PortHookName::ON_LISTENER_STOP), listener.plugin_name,
                    validator_.settings().hook_timeout_seconds, hook_args(listener));
  // The server goes down before the status is written. If that write fails, the row may still say
  // "running", but a later start finds it not served and binds again.
  stop_served(id);
  listener.status = db::ListenerStatus::stopped;
  db::PluginListener written = write(listener);
  audit("stop", "success", user_id, written);
  set_active(written, 0);
  return written;
}

// Row and runtime view are read one after the other without op_mu_, so during a start or stop they
// may show different moments.
ListenerStatusView PluginPortManager::get_status(int64_t id) {
  db::PluginListener listener = require(id);
  return {std::move(listener), runtime_view(id)};
}

std::vector<db::PluginListener> PluginPortManager::list_listeners(const std::optional<std::string>& plugin_name,
                                                                  const std::optional<std::string>& status) {
  std::optional<db::ListenerStatus> state;
  // An empty text means no filter, the same as an absent one; this holds for the plugin name below
  // too.
  if (status && !status->empty()) state = db::parse_listener_status(*status);
  std::optional<std::string> plugin;
  if (plugin_name && !plugin_name->empty()) plugin = plugin_name;
  return repo_->list_all(plugin, state);
}

// Rows stored as running, running and error give total 3, running 2 and by_status {running: 2,
// error: 1}. A state no row has is missing from by_status.
Json PluginPortManager::health_summary() {
  Json by_status = Json::object();
  auto all = repo_->list_all();
  for (const auto& l : all) {
    std::string key(db::to_string(l.status));
    by_status[key] = by_status.value(key, 0) + 1;
  }
  // Braced initialisers are evaluated left to right, so "running" is read before by_status is
  // moved away; keep that order.
  return Json{{"enabled", is_enabled()},
              {"total", all.size()},
              {"running", by_status.value("running", 0)},
              {"by_status", std::move(by_status)}};
}

// Must not hold op_mu_, as start_listener takes it for each listener.
void PluginPortManager::auto_start_on_boot() {
  if (!is_enabled() || !validator_.settings().auto_start_on_boot) return;
  for (const auto& l : repo_->list_all()) {
    // is_served looks at the map, so a row still stored "running" from an earlier process is
    // started too. Plugins without a handler are passed over quietly instead of logging a failed
    // start.
    if (!l.auto_start || !l.id || is_served(*l.id) || !hooks_->get_handler(l.plugin_name)) continue;
    try {
      start_listener(*l.id);
    } catch (const std::exception& e) {
      log_.warning("Auto-start listener %s failed: %s", *l.id, e.what());
    }
  }
}

// Writes "stopped" for each listener, which the destructor does not do.
void PluginPortManager::shutdown_all() {
  std::vector<int64_t> ids;
  {
    // The ids are copied first because stop_listener locks run_mu_ itself and erases from
    // running_, which would upset a loop over the map.
    std::lock_guard lock(run_mu_);
    for (const auto& [id, entry] : running_) ids.push_back(id);
  }
  for (int64_t id : ids) {
    try {
      stop_listener(id);
    } catch (const std::exception& e) {
      log_.warning("Shutdown listener %s: %s", id, e.what());
    }
  }
}

}  // namespace qv::extensions
