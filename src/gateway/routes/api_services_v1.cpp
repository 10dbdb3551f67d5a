#include "gateway/routes/api_services_v1.hpp"

#include <algorithm>
#include <cctype>

#include "gateway/discovery/service_registry.hpp"
#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "kernel/logger.hpp"
#include "monitoring/metrics_collector.hpp"

namespace qv::gateway {

namespace {

const Logger& log() {
  static const Logger l("web.api.v1.services");
  return l;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

bool has_tag(const Json& metadata, const std::vector<std::string>& wanted) {
  const Json& tags = json_member(metadata, "tags");
  if (!tags.is_array()) return false;
  for (const Json& t : tags)
    if (t.is_string() && std::find(wanted.begin(), wanted.end(), t.get<std::string>()) != wanted.end()) return true;
  return false;
}

bool has_status(const Json& entry, const std::string& status) {
  const Json& endpoints = json_member(entry, "endpoints");
  if (!endpoints.is_array()) return false;
  for (const Json& ep : endpoints)
    if (json_member(json_member(ep, "health"), "status") == Json(status)) return true;
  return false;
}

}  // namespace

Json filter_services_list(const Json& services, const std::string& search, const std::string& status,
                          const std::string& environment, const std::string& tags) {
  std::vector<std::string> wanted_tags;
  for (std::size_t start = 0; start <= tags.size();) {
    const auto comma = tags.find(',', start);
    std::string piece = trim(tags.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) wanted_tags.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::string needle = lower(search);
  Json out = Json::object();
  for (auto it = services.begin(); it != services.end(); ++it) {
    const Json& metadata = json_member(*it, "metadata");
    if (!needle.empty() && lower(it.key()).find(needle) == std::string::npos) continue;
    if (!environment.empty() && json_member(metadata, "environment") != Json(environment)) continue;
    if (!wanted_tags.empty() && !has_tag(metadata, wanted_tags)) continue;
    if (!status.empty() && !has_status(*it, status)) continue;
    out[it.key()] = *it;
  }
  return out;
}

void register_catalog_routes(http::Blueprint& bp, CatalogRouteDeps d, RouteGuards g) {
  auto deps = std::make_shared<CatalogRouteDeps>(std::move(d));
  auto guard = [g](http::Handler h) { return guarded(g, GuardStack{.versioned = true}, std::move(h)); };

  bp.get("/services/catalog", guard([deps](http::RequestContext&) {
           return reply_or_500(log(), "Ошибка catalog сервисов: ", [&] {
             return http::Response::json(Json{{"success", true}, {"catalog", deps->services_catalog()}});
           });
         }),
         "services_catalog");

  bp.get("/services/list", guard([deps](http::RequestContext& ctx) {
           return reply_or_500(log(), "Ошибка при получении списка сервисов: ", [&] {
             const auto& q = ctx.request().query;
             auto param = [&](const char* key) { return q.get_opt(key).value_or(""); };
             Json services = deps->configured_services();
             const std::string search = param("search"), status = param("status"), env = param("environment"),
                               tags = param("tags");
             if (!(search.empty() && status.empty() && env.empty() && tags.empty()))
               services = filter_services_list(services, search, status, env, tags);
             return http::Response::json(Json{{"success", true}, {"services", std::move(services)}});
           });
         }),
         "services_list");

  bp.get("/services/<service_name>/status", guard([deps](http::RequestContext& ctx) {
           return reply_or_500(log(), "Ошибка при получении статуса сервиса: ", [&] {
             auto status = deps->registry->get_service_status(ctx.param("service_name"));
             if (!status) return http::json_failure("Сервис не найден", 404);
             return http::Response::json(Json{{"success", true}, {"status", std::move(*status)}});
           });
         }),
         "service_status");

  bp.get("/services/<service_name>/metrics", guard([deps](http::RequestContext& ctx) {
           return reply_or_500(log(), "Ошибка при получении метрик сервиса: ", [&] {
             const std::string& name = ctx.param("service_name");
             auto health = deps->registry->get_service_metrics(name);
             if (!health) return http::json_failure("Сервис не найден", 404);
             Json performance = Json::object();
             if (deps->metrics) {
               Json collected = deps->metrics->get_service_metrics(name);
               if (Json& p = collected["performance"]; p.is_object()) performance = std::move(p);
             }
             Json metrics = {{"service_name", name},
                             {"health_metrics", std::move(*health)},
                             {"performance_metrics", std::move(performance)}};
             return http::Response::json(Json{{"success", true}, {"metrics", std::move(metrics)}});
           });
         }),
         "service_metrics");
}

}  // namespace qv::gateway
