#include "gateway/routes/api_scalability.hpp"

#include <algorithm>

#include "gateway/bookkeeping/scalability_manager.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "http/context.hpp"

namespace qv::gateway {

namespace {

const Logger& log() {
  static const Logger l("web.api.v1.scalability");
  return l;
}

// The names every given criterion returned, in the order of the first.
std::vector<std::string> search(ServiceRegistry* registry, const std::optional<std::string>& tag,
                                const std::optional<std::string>& environment,
                                const std::optional<std::string>& version) {
  if (!registry) return {};
  std::optional<std::vector<std::string>> found;
  auto narrow = [&](std::vector<std::string> names) {
    if (!found) {
      found = std::move(names);
      return;
    }
    std::erase_if(*found, [&](const std::string& n) { return std::find(names.begin(), names.end(), n) == names.end(); });
  };
  if (tag) narrow(registry->search_services_by_tag(*tag));
  if (environment) narrow(registry->search_services_by_environment(*environment));
  if (version) narrow(registry->search_services_by_version(*version));
  return found.value_or(std::vector<std::string>{});
}

}  // namespace

void register_api_scalability_routes(http::Blueprint& bp, std::shared_ptr<ScalabilityManager> manager,
                                     std::shared_ptr<ServiceRegistry> registry, RouteGuards g) {
  using Ctx = http::RequestContext;
  using M = ScalabilityManager;
  // Each handler catches its own errors: logged with their trace and answered 500.
  auto route = [&](const char* failure, std::function<http::Response(M&, Ctx&)> fn) {
    return with_manager<M>(g, manager, "Менеджер масштабируемости не инициализирован",
                           [failure, fn = std::move(fn)](M& m, Ctx& ctx) {
                             return reply_or_500(log(), failure, [&] { return fn(m, ctx); }, true);
                           });
  };
  bp.get("/scalability/report", route("Ошибка при получении отчета масштабируемости: ", [](M& m, Ctx&) {
           return http::json_success({{"report", m.get_scaling_report()}});
         }),
         "scalability_report");
  bp.get("/scalability/instances", route("Ошибка при получении списка экземпляров: ", [](M& m, Ctx&) {
           Json rows = m.instances();
           const std::size_t total = rows.size();
           return http::json_success(
               {{"instances", std::move(rows)}, {"total", total}, {"current_instance_id", m.get_instance_id()}});
         }),
         "scalability_instances");
  bp.get("/scalability/metrics", route("Ошибка при получении метрик масштабируемости: ", [](M& m, Ctx& ctx) {
           return http::json_success({{"metrics", m.metrics_history(http::query_int(ctx, "limit", 100))}});
         }),
         "scalability_metrics");
  bp.get("/scalability/services/search",
         guarded(g, GuardStack{.versioned = true}, [registry](Ctx& ctx) {
           return reply_or_500(log(), "Ошибка при поиске сервисов: ", [&] {
             auto criterion = [&](const char* key) {
               auto v = ctx.request().query.get_opt(key);
               return v && !v->empty() ? v : std::nullopt;
             };
             const auto tag = criterion("tag"), environment = criterion("environment"), version = criterion("version");
             if (!tag && !environment && !version)
               return http::json_failure("Необходимо указать хотя бы один параметр поиска (tag, environment, version)",
                                         400);
             const auto names = search(registry.get(), tag, environment, version);
             return http::json_success({{"services", names}, {"count", names.size()}});
           }, true);
         }),
         "scalability_services_search");
}

}  // namespace qv::gateway
