/*
 * Serves admin GET routes that turn the scalability manager's report, instance list and metric
 * history, and the registry's search results, into JSON replies. Registration builds two route
 * tables on one blueprint, because the handlers need different objects: the manager for three
 * routes, a SearchDeps for the search. Each handler gets its object by reference and keeps no
 * state of its own. Only the manager's table is given a reply for a missing object; the search
 * deals with a missing registry itself.
 */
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
  // The first criterion given sets the list and later ones only remove names from it. If the tag
  // returns a, b, c and the environment b, c, d, the result is b, c. The optional tells "no
  // criterion yet" from "nothing left", so an empty list is not filled again by the next
  // criterion.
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

using http::RequestContext;
using http::Response;
using M = ScalabilityManager;

Response scaling_report(M& m, RequestContext&) { return http::json_success({{"report", m.get_scaling_report()}}); }

Response instances(M& m, RequestContext&) {
  Json rows = m.instances();
  // Counted before rows is moved into the reply.
  const std::size_t total = rows.size();
  return http::json_success({{"instances", std::move(rows)}, {"total", total}, {"current_instance_id", m.get_instance_id()}});
}

Response scaling_metrics(M& m, RequestContext& ctx) {
  return http::json_success({{"metrics", m.metrics_history(http::query_int(ctx, "limit", 100))}});
}

// Wraps the registry so that the route table has an object to pass even when the registry is null;
// search then returns an empty list and the reply is a success with count 0.
struct SearchDeps {
  std::shared_ptr<ServiceRegistry> registry;
};

Response search_services(SearchDeps& d, RequestContext& ctx) {
  const auto tag = http::query_text_opt(ctx, "tag"), environment = http::query_text_opt(ctx, "environment"),
             version = http::query_text_opt(ctx, "version");
  // Without this check a request with no criterion would get an empty success, which looks the
  // same as a search that found nothing.
  if (!tag && !environment && !version)
    return http::json_failure("Необходимо указать хотя бы один параметр поиска (tag, environment, version)", 400);
  const auto names = search(d.registry.get(), tag, environment, version);
  return http::json_success({{"services", names}, {"count", names.size()}});
}

}  // namespace

void register_api_scalability_routes(http::Blueprint& bp, std::shared_ptr<ScalabilityManager> manager,
                                     std::shared_ptr<ServiceRegistry> registry, http::RouteGuards g) {
  // Every error is logged with its trace and answered 500.
  const http::Guards admin = g.admin();
  http::RouteTable<M> t(
      bp, std::move(manager),
      [](RequestContext&) { return http::json_failure("Менеджер масштабируемости не инициализирован", 500); }, log());
  t.get("/scalability/report", "scalability_report", admin, scaling_report,
        http::OnError("Ошибка при получении отчета масштабируемости: ").traced());
  t.get("/scalability/instances", "scalability_instances", admin, instances,
        http::OnError("Ошибка при получении списка экземпляров: ").traced());
  t.get("/scalability/metrics", "scalability_metrics", admin, scaling_metrics,
        http::OnError("Ошибка при получении метрик масштабируемости: ").traced());
  http::RouteTable<SearchDeps> search_table(bp, std::make_shared<SearchDeps>(SearchDeps{std::move(registry)}), log());
  search_table.get("/scalability/services/search", "scalability_services_search", admin, search_services,
                   http::OnError("Ошибка при поиске сервисов: ").traced());
}

}  // namespace qv::gateway
