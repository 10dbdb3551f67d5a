/*
 * Joins the configured static services with the rows of `service_databases`, or with live probes,
 * and shapes the result as JSON. The catalog and the per-service entity list both load the
 * bindings afresh and hand one of them to service_entities, so they follow the same rules except
 * that the list drops `entity_prefix` first. The configured-services list reads no bindings; it
 * waits for a health check and then a version for one service before it turns to the next, so its
 * duration grows with the number of services.
 */
#include "ops/services_catalog.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "gateway/discovery/health_checker.hpp"
#include "gateway/discovery/static_services.hpp"
#include "http/run_to_completion.hpp"
#include "kernel/time_util.hpp"
#include "kernel/json_reader.hpp"

namespace qv::ops {

namespace {

// Service name -> binding map; a later row of the same name replaces an earlier one.
std::map<std::string, Json> read_bindings() {
  db::Session session = db::get_session();
  // The order by id is what makes the last written row of a repeated service name win in the map
  // below.
  auto result = session.execute(
      "SELECT service_name, datasource_id, database_name, database_type, status, metadata_json "
      "FROM service_databases ORDER BY id");
  // The rows are walked after the session is closed, so the result has to hold them itself.
  session.close();
  std::map<std::string, Json> bindings;
  for (const Json& row : result.rows) {
    Json metadata = Json::object();
    // Metadata that is not text, does not parse or is not an object becomes an empty object, so a
    // bad row still counts as a binding.
    if (const Json& text = json_member(row, "metadata_json"); text.is_string()) {
      Json parsed = read_json_or_discarded(text.get<std::string>());
      if (parsed.is_object()) metadata = std::move(parsed);
    }
    Json binding = Json::object();
    for (const char* key : {"datasource_id", "database_name", "database_type", "status"})
      binding[key] = json_member(row, key);
    binding["metadata"] = std::move(metadata);
    const Json& name = json_member(row, "service_name");
    bindings[name.is_string() ? name.get<std::string>() : name.dump()] = std::move(binding);
  }
  return bindings;
}

// Json objects keep the order in which keys were added, so the names are sorted here, byte by
// byte: "B" comes before "a".
std::vector<std::string> sorted_names(const Json& services) {
  std::vector<std::string> names;
  for (auto it = services.begin(); it != services.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

// Only null gives way to the default; an empty string or a value of another type is passed on as
// it is.
Json text_or(const Json& entry, const char* key, const char* def) {
  const Json& v = json_member(entry, key);
  return v.is_null() ? Json(def) : v;
}

// Seconds for the version requests: the health checks' time-out, 5 when absent, empty or 0.
double version_timeout(const Json& t) {
  // Null and empty text leave v at 0, which the last line turns into 5. The text "2.5" gives 2.5
  // and "0" gives 5, while "5s" throws because stod uses one of its two characters.
  double v = 0;
  if (t.is_number()) {
    v = t.get<double>();
  } else if (t.is_string() && !t.get_ref<const std::string&>().empty()) {
    const std::string& s = t.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      v = std::stod(s, &used);
    } catch (const std::exception&) {
      // Zero never equals the length of a non-empty text, so both "no number" and "out of range"
      // end in the throw below.
      used = 0;
    }
    if (used != s.size()) throw std::invalid_argument("could not convert string to float: '" + s + "'");
  } else if (!t.is_null() && !t.is_string()) {
    throw std::invalid_argument("health_checks.timeout is not a number: " + t.dump());
  }
  return v == 0 ? 5.0 : v;
}

}  // namespace

Json service_entities(const std::string& service, const Json& binding) {
  if (!binding.is_object()) return Json::array();
  const Json& metadata = json_member(binding, "metadata");
  const Json& listed = json_member(metadata, "entities");
  // The set sorts and removes repeats: ["b", "a", "b"] gives ["a", "b"]. An element that is not a
  // string is listed as its JSON text.
  if (listed.is_array() && !listed.empty()) {
    std::set<std::string> names;
    for (const Json& e : listed) names.insert(e.is_string() ? e.get<std::string>() : e.dump());
    return Json(std::vector<std::string>(names.begin(), names.end()));
  }
  const Json& prefix = json_member(metadata, "entity_prefix");
  std::string stem;
  // An explicit prefix is used unchanged, hyphens included; only the service name has them
  // replaced, so "user-api" gives "user_api_*".
  if (prefix.is_string() && !prefix.get_ref<const std::string&>().empty()) {
    stem = prefix.get<std::string>();
  } else {
    stem = service;
    std::replace(stem.begin(), stem.end(), '-', '_');
  }
  return Json::array({stem + "_*"});
}

// The configuration leads: a binding whose service is not configured does not appear.
Json build_services_catalog(const Json& configuration) {
  const Json services = gateway::get_static_services_from_config(configuration);
  const auto bindings = read_bindings();
  Json catalog = Json::array();
  for (const std::string& name : sorted_names(services)) {
    const Json& entry = services[name];
    Json endpoint = gateway::entry_to_endpoint(entry);
    if (entry.contains("database_config_path")) endpoint["database_config_path"] = entry["database_config_path"];
    auto b = bindings.find(name);
    // An unbound service gets null here, which is shown as `db_binding` and makes service_entities
    // return an empty list.
    const Json binding = b == bindings.end() ? Json() : b->second;
    Json item = Json::object();
    item["name"] = name;
    item["source"] = "static";
    item["in_config"] = true;
    item["in_discovery"] = false;
    item["endpoint"] = std::move(endpoint);
    item["static_config"] = entry;
    item["discovery"] = nullptr;
    item["db_binding"] = binding;
    item["entities"] = service_entities(name, binding);
    item["environment"] = text_or(entry, "environment", "production");
    item["health_path"] = text_or(entry, "health_path", "/health");
    catalog.push_back(std::move(item));
  }
  return catalog;
}

Json build_configured_services_list(const Json& configuration) {
  const Json services = gateway::get_static_services_from_config(configuration);
  Json checks = Json::object();
  if (const Json* section = json_object_at(&configuration, "health_checks")) checks = *section;
  // Converted before the first probe, so a bad value throws before any service is contacted. The
  // checker gets the whole section, not this number.
  const double timeout = version_timeout(json_member(checks, "timeout"));
  const gateway::HealthChecker checker(checks);
  // Taken once before the loop, so all services in one answer carry the same check time.
  const std::string checked_at = isoformat(utc_now()) + "+00:00";

  Json out = Json::object();
  for (const std::string& name : sorted_names(services)) {
    const Json& entry = services[name];
    Json endpoint = gateway::entry_to_endpoint(entry);
    Json probe = http::run_to_completion(checker.check_health(endpoint));
    const Json& status = json_member(probe, "status");
    const Json& response_time = json_member(probe, "response_time");
    // A status that is not text or a time that is not a number is replaced here, so readers can
    // rely on both types. The health block must be set before the endpoint is moved into the item.
    endpoint["health"] = {{"status", status.is_string() ? status : Json("unknown")},
                          {"last_check", checked_at},
                          {"response_time", response_time.is_number() ? response_time : Json(0.0)},
                          {"error", json_member(probe, "error")}};
    Json item = Json::object();
    item["endpoints"] = Json::array({std::move(endpoint)});
    item["total_endpoints"] = 1;
    item["metadata"] = {{"version", gateway::resolve_service_version(entry, timeout)},
                        {"environment", text_or(entry, "environment", "production")},
                        {"tags", Json::array()}};
    item["static_config"] = entry;
    out[name] = std::move(item);
  }
  return out;
}

Json list_entities_for_admin(const std::string& scope, const std::optional<std::string>& service_name) {
  Json out = Json::array();
  if (scope == "platform") {
    std::set<std::string> names;
    for (const auto& t : db::CORE_SCHEMA_TABLES) names.emplace(t.name);
    for (const auto& n : names) out.push_back(Json{{"name", n}, {"scope", "platform"}});
    return out;
  }
  // An unknown scope or a missing name returns before the database is read.
  if (scope != "service" || !service_name || service_name->empty()) return out;
  const auto bindings = read_bindings();
  auto b = bindings.find(*service_name);
  if (b == bindings.end()) return out;
  // The key whitelist offers the stem of the name, whatever prefix the binding names.
  Json binding = b->second;
  // With the name "user-api" and the prefix "crm" the catalog shows "crm_*", but this list offers
  // "user_api_*". A non-empty `entities` list still comes first. The erase works on a copy and
  // needs the object test, since erasing a key from another type throws.
  if (binding["metadata"].is_object()) binding["metadata"].erase("entity_prefix");
  for (const auto& e : service_entities(*service_name, binding))
    out.push_back(Json{{"name", e}, {"scope", "service"}, {"service_name", *service_name}});
  return out;
}

Json GatewayOpsHealthUseCase::execute() const {
  const Json routing = sources_.routing ? sources_.routing() : Json::object();
  const Json& ss = json_member(routing, "static_services");
  // The size of a scalar Json is 1, so anything but an object or an array is counted as 0.
  const std::size_t statics = ss.is_object() || ss.is_array() ? ss.size() : 0;
  return Json{{"router_rules", sources_.router_rules ? sources_.router_rules() : 0},
              {"static_services", statics},
              {"service_registry", sources_.service_registry}};
}

}  // namespace qv::ops
