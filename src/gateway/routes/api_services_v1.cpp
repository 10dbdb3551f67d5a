/*
 * Answers the admin requests about services: the catalog and the configured list come from the
 * callbacks in the deps, while status and metrics of one service come from the registry. The
 * handlers share one CatalogRouteDeps, which register_catalog_routes moves to the heap and hands
 * to the route table. The list passes through filter_services_list only when the query holds a
 * filter. A service the registry does not know gets a 404.
 */
#include "gateway/routes/api_services_v1.hpp"

#include <algorithm>

#include "gateway/discovery/service_registry.hpp"
#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/logger.hpp"
#include "monitoring/metrics_collector.hpp"

namespace qv::gateway {

namespace {

const Logger& services_log() {
  static const Logger l("web.api.v1.services");
  return l;
}

// Text made only of whitespace gives an empty string, which the tag filter then drops.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// One shared tag is enough. Tags are compared exactly, case included, and entries that are not
// text are skipped; tags that are not an array match nothing.
bool has_tag(const Json& metadata, const std::vector<std::string>& wanted) {
  const Json& tags = json_member(metadata, "tags");
  if (!tags.is_array()) return false;
  for (const Json& t : tags)
    if (t.is_string() && std::find(wanted.begin(), wanted.end(), t.get<std::string>()) != wanted.end()) return true;
  return false;
}

// A single endpoint with the status is enough, so a service with one healthy and one unhealthy
// endpoint is found under both. Without an endpoint array it matches no status.
bool has_status(const Json& entry, const std::string& status) {
  const Json& endpoints = json_member(entry, "endpoints");
  if (!endpoints.is_array()) return false;
  for (const Json& ep : endpoints)
    if (json_member(json_member(ep, "health"), "status") == Json(status)) return true;
  return false;
}

}  // namespace

// Keeps the entries that pass all the given filters; an empty filter lets everything through.
// services must be an object, since the service name is the entry's key.
Json filter_services_list(const Json& services, const std::string& search, const std::string& status,
                          const std::string& environment, const std::string& tags) {
  std::vector<std::string> wanted_tags;
  // Splits at the commas and drops blank pieces: "prod, ,eu," gives prod and eu. The bound
  // includes tags.size() because a trailing comma puts start there, where substr still returns an
  // empty string. A list of blanks only leaves wanted_tags empty and so filters nothing.
  for (std::size_t start = 0; start <= tags.size();) {
    const auto comma = tags.find(',', start);
    std::string piece = trim(tags.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) wanted_tags.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string needle = ascii_lower(search);
  Json out = Json::object();
  for (auto it = services.begin(); it != services.end(); ++it) {
    const Json& metadata = json_member(*it, "metadata");
    if (!needle.empty() && ascii_lower(it.key()).find(needle) == std::string::npos) continue;
    if (!environment.empty() && json_member(metadata, "environment") != Json(environment)) continue;
    if (!wanted_tags.empty() && !has_tag(metadata, wanted_tags)) continue;
    if (!status.empty() && !has_status(*it, status)) continue;
    out[it.key()] = *it;
  }
  return out;
}

namespace {

using http::RequestContext;
using http::Response;
using Deps = CatalogRouteDeps;

Response services_catalog(Deps& d, RequestContext&) {
  return Response::json(Json{{"success", true}, {"catalog", d.services_catalog()}});
}

Response services_list(Deps& d, RequestContext& ctx) {
  const auto& q = ctx.request().query;
  // A missing parameter and an empty one both become "", which means no filter.
  auto param = [&](const char* key) { return q.get_opt(key).value_or(""); };
  Json services = d.configured_services();
  const std::string search = param("search"), status = param("status"), env = param("environment"),
                    tags = param("tags");
  if (!(search.empty() && status.empty() && env.empty() && tags.empty()))
    services = filter_services_list(services, search, status, env, tags);
  return Response::json(Json{{"success", true}, {"services", std::move(services)}});
}

Response service_status(Deps& d, RequestContext& ctx) {
  auto status = d.registry->get_service_status(ctx.param("service_name"));
  if (!status) return http::json_failure("Сервис не найден", 404);
  return Response::json(Json{{"success", true}, {"status", std::move(*status)}});
}

// Joins the registry's health metrics with the collector's performance metrics. The registry
// decides whether the service exists; the collector may be missing, and then performance_metrics
// is an empty object.
Response service_metrics(Deps& d, RequestContext& ctx) {
  const std::string& name = ctx.param("service_name");
  auto health = d.registry->get_service_metrics(name);
  if (!health) return http::json_failure("Сервис не найден", 404);
  Json performance = Json::object();
  if (d.metrics) {
    Json collected = d.metrics->get_service_metrics(name);
    // Indexing adds a null when the key is absent, but only in the local copy, and the object
    // check then keeps the empty default.
    if (Json& p = collected["performance"]; p.is_object()) performance = std::move(p);
  }
  Json metrics = {{"service_name", name},
                  {"health_metrics", std::move(*health)},
                  {"performance_metrics", std::move(performance)}};
  return Response::json(Json{{"success", true}, {"metrics", std::move(metrics)}});
}

}  // namespace

void register_catalog_routes(http::Blueprint& bp, CatalogRouteDeps deps, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  http::RouteTable<Deps> t(bp, std::make_shared<Deps>(std::move(deps)), services_log());
  t.get("/services/catalog", "services_catalog", admin, services_catalog, "Ошибка catalog сервисов: ");
  t.get("/services/list", "services_list", admin, services_list, "Ошибка при получении списка сервисов: ");
  t.get("/services/<service_name>/status", "service_status", admin, service_status,
        "Ошибка при получении статуса сервиса: ");
  t.get("/services/<service_name>/metrics", "service_metrics", admin, service_metrics,
        "Ошибка при получении метрик сервиса: ");
}

}  // namespace qv::gateway
