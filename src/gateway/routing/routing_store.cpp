/*
 * Keeps the configuration, its file, the live router and the history table in step. A save goes to
 * the configuration, then to the file, and reaches the router only once the file is written; a
 * reload runs the other way, from the file to the router and, through the hooks, to the web host.
 * The writing methods do not take the write mutex themselves: a caller holds write_lock() around a
 * change and its snapshot. Rules and static services are separate keys that share set_and_write
 * and its way back after a failed write.
 */
#include "gateway/routing/routing_store.hpp"

#include <any>
#include <stdexcept>

#include "db/audit_logger.hpp"
#include "http/app.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"

namespace qv::gateway {

namespace {

constexpr const char* kStoreKey = "gateway.routing_store";

Json routing_section(const ConfigLoader& config) {
  Json r = config.get("routing", Json::object());
  return r.is_object() ? r : Json::object();
}

// The section must be an object, as routing_section ensures; a value of another type counts as an
// empty map.
Json map_or_empty(const Json& section, const char* key) {
  Json v = section.value(key, Json::object());
  return v.is_object() ? v : Json::object();
}

}  // namespace

RoutingStore::RoutingStore(ConfigLoader& config, std::shared_ptr<Router> router,
                           std::shared_ptr<RoutingHistoryManager> history, std::shared_ptr<db::AuditLogger> audit,
                           RoutingHostHooks hooks)
    : config_(config),
      router_(std::move(router)),
      history_(std::move(history)),
      audit_(std::move(audit)),
      hooks_(std::move(hooks)) {}

// Finds the application's store among its attributes or makes it. The lock spans lookup and
// registration, so two first calls cannot build two stores. Hooks are used only by the call that
// makes the store; on later calls they are dropped. The store keeps a reference to config, which
// must outlive it.
std::shared_ptr<RoutingStore> RoutingStore::of(http::App& app, ConfigLoader& config, RoutingHostHooks hooks) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::any a = app.attribute(kStoreKey);
  if (auto* p = std::any_cast<std::shared_ptr<RoutingStore>>(&a)) return *p;
  Json routing = routing_section(config);
  auto router = Router::from_config(routing);
  router->set_static_services(map_or_empty(routing, "static_services"));
  Json audit_section = config.get("audit", Json::object());
  auto store = std::make_shared<RoutingStore>(config, std::move(router), std::make_shared<RoutingHistoryManager>(),
                                              std::make_shared<db::AuditLogger>(
                                                  audit_section.is_object() ? audit_section : Json::object()),
                                              std::move(hooks));
  app.set_attribute(kStoreKey, store);
  return store;
}

bool RoutingStore::write_file() {
  bool ok = config_.save();
  if (!ok) log_.error("Не удалось сохранить конфигурацию: %s", config_.config_file().string());
  return ok;
}

Json RoutingStore::get_rules_list() const {
  Json rules = config_.get("routing.rules", Json::array());
  return ensure_rule_ids(rules.is_array() ? rules : Json::array());
}

bool RoutingStore::set_and_write(const char* key, Json value) {
  // A change the file does not hold would be written later by any other save, unannounced.
  const Json absent(Json::value_t::discarded);
  // A discarded value stands for a missing key, so that a key stored as null is still put back as
  // null.
  Json before = config_.get(key, absent);
  config_.set(key, std::move(value));
  if (write_file()) return true;
  if (!before.is_discarded()) {
    config_.set(key, std::move(before));
    return false;
  }
  // It was absent: it goes again (keys here are "routing.<name>").
  const std::string leaf(std::string_view(key).substr(std::string_view(key).rfind('.') + 1));
  // For "routing.rules" the last dot is at 7, so the leaf is "rules". Setting it to null instead
  // would leave a key that was not there before.
  config_.mutate([&](Json& tree) {
    if (!tree.is_object()) return;
    if (auto routing = tree.find("routing"); routing != tree.end() && routing->is_object()) routing->erase(leaf);
  });
  return false;
}

bool RoutingStore::save_rules_list(const Json& rules) {
  if (!set_and_write("routing.rules", rules)) return false;
  // Reached only after the write succeeded, so the router does not take on rules that the file
  // lacks.
  reload_router_from_rules_list(*router_, rules);
  return true;
}

Json RoutingStore::rules_response() const {
  Json stored = get_rules_list();
  // Live rules and stored ids are paired by position: with three live rules and two stored, the
  // third gets a fresh id. Holding the snapshot keeps the loop on one rule list if another is
  // published meanwhile.
  auto snap = router_->snapshot();
  Json out = Json::array();
  for (std::size_t i = 0; i < snap->rules.size(); ++i) {
    std::optional<std::string> id;
    if (i < stored.size() && stored[i].is_object() && stored[i].contains("id") && stored[i]["id"].is_string())
      id = stored[i]["id"].get<std::string>();
    out.push_back(rule_dict_from_router_rule(snap->rules[i], id));
  }
  return out;
}

Json RoutingStore::static_services_section() const {
  Json ss = config_.get("routing.static_services", Json::object());
  return ss.is_object() ? ss : Json::object();
}

// Changes the configuration and its file only; apply_static_services_reload passes the map on to
// the router and the host.
bool RoutingStore::set_static_services_section(Json services) {
  return set_and_write("routing.static_services", std::move(services));
}

std::size_t RoutingStore::apply_static_services_reload() {
  Json routing = routing_section(config_);
  Json ss = map_or_empty(routing, "static_services");
  if (hooks_.set_routing_views) hooks_.set_routing_views(ss, map_or_empty(routing, "error_pages"));
  router_->set_static_services(ss);
  return router_->reload_from_config(routing);
}

std::size_t RoutingStore::reload_from_file(std::optional<int64_t> changed_by) {
  // The rules in memory are not what the file says: nothing was reloaded.
  if (!config_.reload())
    throw std::runtime_error("Не удалось перечитать файл конфигурации: " + config_.config_file().string());
  Json routing = routing_section(config_);
  std::size_t count = router_->reload_from_config(routing);
  if (hooks_.rebuild_openapi) hooks_.rebuild_openapi();
  Json ss = map_or_empty(routing, "static_services");
  if (hooks_.set_routing_views) hooks_.set_routing_views(ss, map_or_empty(routing, "error_pages"));
  router_->set_static_services(ss);
  Json rules = routing.value("rules", Json::array());
  if (!rules.is_array()) rules = Json::array();
  Json with_ids = ensure_rule_ids(rules);
  // A list whose entries all have ids is not written back, so such a reload leaves the file as it
  // is.
  if (with_ids != rules) {
    config_.set("routing.rules", with_ids);
    write_file();
  }
  history_->save_snapshot(with_ids, changed_by, "reload", "Hot-reload правил маршрутизации");
  return count;
}

void RoutingStore::log_config_change(std::optional<int64_t> user_id, const std::string& description,
                                     const Json& details) {
  db::log_config_change(audit_.get(), user_id, description, details);
}

void RoutingStore::refresh_registry_in_background() {
  if (hooks_.refresh_registry) hooks_.refresh_registry();
}

}  // namespace qv::gateway
