/*
 * Serves the GET routes for the UI components and page endpoints of modules and plugins. Each
 * handler takes the name from the URL where there is one, asks the ComponentManager, turns the
 * result into JSON and wraps it in the data envelope with a count. The route table holds the
 * shared manager and passes it to the handlers by reference, so they don't test for null;
 * exceptions they throw go to the handler built by internal_code.
 */
#include "admin/routes/api_components.hpp"

#include "admin/component_manager.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "identity/request_guards.hpp"

namespace qv::admin {

namespace {

using http::RequestContext;
using http::Response;

const Logger& components_log() {
  static const Logger l("web.api.components");
  return l;
}

// Works for a list whose elements have to_json(). An empty list gives an empty array, not null, so
// clients can iterate the field without a test.
template <class List>
Json maps(const List& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return out;
}

Response module_components(ComponentManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("module_name");
  Json list = maps(m.get_module_components(name));
  // The count is taken before the list is moved into the reply; read afterwards, it would describe
  // a moved-from value.
  std::size_t n = list.size();
  return http::envelope_data(Json{{"module", name}, {"components", std::move(list)}, {"count", n}});
}

Response plugin_components(ComponentManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("plugin_name");
  Json list = maps(m.get_plugin_components(name));
  std::size_t n = list.size();
  return http::envelope_data(Json{{"plugin", name}, {"components", std::move(list)}, {"count", n}});
}

Response all_endpoints(ComponentManager& m, RequestContext&) {
  Json by_path = Json::object();
  // Keyed by path, so of two endpoints with the same path the later one replaces the earlier. The
  // count is of distinct paths: three endpoints with two sharing a path give 2.
  for (const auto& e : m.get_all_endpoints()) by_path[e.path] = e.to_json();
  std::size_t n = by_path.size();
  return http::envelope_data(Json{{"endpoints", std::move(by_path)}, {"count", n}});
}

Response module_endpoints(ComponentManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("module_name");
  Json list = maps(m.get_module_endpoints(name));
  std::size_t n = list.size();
  return http::envelope_data(Json{{"module", name}, {"endpoints", std::move(list)}, {"count", n}});
}

Response plugin_endpoints(ComponentManager& m, RequestContext& ctx) {
  const std::string& name = ctx.param("plugin_name");
  Json list = maps(m.get_plugin_endpoints(name));
  std::size_t n = list.size();
  return http::envelope_data(Json{{"plugin", name}, {"endpoints", std::move(list)}, {"count", n}});
}

// Logged, answered 500 in the envelope with the route's code.
http::OnError internal_code(const char* code) {
  // The lambda keeps only the pointer, so code must outlive the routes; the callers pass string
  // literals.
  return http::OnError("Ошибка API компонентов: ", [code](RequestContext&, const std::exception& e) {
    return http::envelope_error(e.what(), code, 500);
  });
}

}  // namespace

void register_components_routes(http::Blueprint& bp, ComponentsRouteDeps deps) {
  const http::Guards viewers{identity::login_required, identity::permission("plugin_view")};
  http::RouteTable<ComponentManager> t(
      bp, std::move(deps.components),
      [](RequestContext&) {
        // This reply stands in for the handlers when deps.components is null.
        return http::envelope_error("Component manager не инициализирован", "component_manager_not_initialized", 500);
      },
      components_log());
  t.get("/components/module/<module_name>", "get_module_components", viewers, module_components,
        internal_code("module_components_internal_error"));
  t.get("/components/plugin/<plugin_name>", "get_plugin_components", viewers, plugin_components,
        internal_code("plugin_components_internal_error"));
  t.get("/components/endpoints", "get_all_endpoints", viewers, all_endpoints,
        internal_code("components_endpoints_internal_error"));
  t.get("/components/endpoints/module/<module_name>", "get_module_endpoints", viewers, module_endpoints,
        internal_code("module_endpoints_internal_error"));
  t.get("/components/endpoints/plugin/<plugin_name>", "get_plugin_endpoints", viewers, plugin_endpoints,
        internal_code("plugin_endpoints_internal_error"));
}

}  // namespace qv::admin
