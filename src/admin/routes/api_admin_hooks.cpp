/*
 * Answers JSON requests that list the admin hooks and injection zones, read one zone's content and
 * post new content to a zone. The handlers are plain functions taking the AdminHookManager and the
 * request, and register_admin_hooks_routes binds them to paths through one RouteTable under a
 * shared pair of guards. Posted content goes into the same manager that the zone route reads from.
 * Malformed bodies get a 400 reply before the manager is called to store anything.
 */
#include "admin/routes/api_admin_hooks.hpp"

#include "admin/admin_hook_manager.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/request_guards.hpp"

namespace qv::admin {

namespace {

using http::json_failure;
using http::RequestContext;
using http::Response;

const Logger& log() {
  static const Logger l("web.api.admin_hooks");
  return l;
}

// A body member that is a non-empty text; nothing otherwise.
std::optional<std::string> text_member(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
  return v.get<std::string>();
}

Response list_hooks(AdminHookManager& m, RequestContext&) {
  return Response::json(Json{{"success", true}, {"hooks", m.get_all_hooks()}});
}

// Hooks are code: the route only tells whether the name is one, and stores nothing.
Response register_hook(AdminHookManager&, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  const Json& name = json_member(body, "hook_name");
  if (!json_truthy(name)) return json_failure("Не указано имя хука", 400);
  // A name of another kind is shown as its JSON text, so 42 is reported as "42". The is_string
  // test below still refuses it, because the dump serves only the message.
  std::string shown = name.is_string() ? name.get<std::string>() : name.dump();
  if (!name.is_string() || !AdminHookManager::is_hook_name(shown)) return json_failure("Неизвестный хук: " + shown, 400);
  return Response::json(Json{{"success", true},
                             {"message", "Хук " + shown + " должен быть зарегистрирован через код плагина/модуля"},
                             {"hook_name", shown}});
}

Response list_zones(AdminHookManager& m, RequestContext&) {
  return Response::json(Json{{"success", true}, {"zones", m.get_all_injection_zones()}});
}

Response zone_content(AdminHookManager& m, RequestContext& ctx) {
  const std::string& zone = ctx.param("zone_name");
  // The role comes from the caller's session, not from the request, so a caller cannot ask for the
  // zone as another role sees it.
  std::string role = identity::RBACManager::session_role_type(ctx.session().data());
  auto contents = m.get_injection_zone_content(zone, identity::RBACManager::get_role_permissions(role));
  // Absent values go out as JSON null: a missing component path, and an empty plugin or module
  // name, which is how register_zone_content passes on an owner that was not given.
  Json list = Json::array();
  for (const auto& c : contents)
    list.push_back({{"content", c.content},
                    {"component_path", c.component_path ? Json(*c.component_path) : Json()},
                    {"priority", c.priority},
                    {"plugin", c.plugin.empty() ? Json() : Json(c.plugin)},
                    {"module", c.module.empty() ? Json() : Json(c.module)}});
  return Response::json(Json{{"success", true}, {"zone", zone}, {"content", std::move(list)}});
}

Response register_zone_content(AdminHookManager& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  auto zone = text_member(body, "zone");
  auto content = text_member(body, "content");
  if (!zone || !content) return json_failure("Не указаны зона или контент", 400);
  // Built once the zone is known to be present, then returned for each later failure, so the reply
  // names the zone but not the member that was wrong.
  const Response refused = json_failure("Ошибка регистрации контента для зоны " + *zone, 400);
  // Values of the wrong kind are refused like a zone outside the nine.
  const Json& component = json_member(body, "component_path");
  const Json& priority = json_member(body, "priority");
  const Json& permissions = json_member(body, "permissions");
  if (!component.is_null() && !component.is_string()) return refused;
  if (!priority.is_null() && !priority.is_number_integer()) return refused;
  std::vector<std::string> ids;
  // Missing or null permissions leave the list empty. One element that is not a string refuses the
  // whole request rather than being dropped, since dropping it would change who the content is
  // meant for.
  if (!permissions.is_null()) {
    if (!permissions.is_array()) return refused;
    for (const auto& p : permissions) {
      if (!p.is_string()) return refused;
      ids.push_back(p.get<std::string>());
    }
  }
  // Two kinds of "nothing" are kept apart here: a missing or null member gives an empty string,
  // meaning no owner, while a value of the wrong kind gives nullopt and leads to a refusal.
  auto owner = [&](const char* key) -> std::optional<std::string> {
    const Json& v = json_member(body, key);
    if (v.is_null()) return std::string();
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
  };
  auto plugin = owner("plugin"), module = owner("module");
  if (!plugin || !module) return refused;
  // The priority used when the body gives none or null.
  int at = 10;
  if (priority.is_number_integer()) {
    // Read as 64 bits and range-checked before narrowing to int: 2147483647 passes, while
    // 2147483648 is refused instead of turning into another number.
    auto n = priority.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return refused;
    at = int(n);
  }
  // The last step, so no earlier refusal leaves anything stored. A false result from the manager
  // gets the same 400 reply.
  if (!m.register_injection_zone_content(*zone, *content,
                                         component.is_string() ? std::optional(component.get<std::string>())
                                                               : std::nullopt,
                                         at, *plugin, *module, std::move(ids)))
    return refused;
  return Response::json(Json{{"success", true}, {"message", "Контент зарегистрирован для зоны " + *zone}});
}

}  // namespace

void register_admin_hooks_routes(http::Blueprint& bp, HooksRouteDeps deps) {
  // Login stands first, so the administrator test deals with a signed-in caller; one who is no
  // administrator gets the 403 reply.
  const http::Guards admins{identity::login_required, identity::administrators([] {
                              return json_failure("Недостаточно прав", 403);
                            })};
  http::RouteTable<AdminHookManager> t(
      bp, std::move(deps.hooks),
      [](RequestContext&) { return json_failure("Admin hook manager не инициализирован", 500); }, log());
  t.get("/hooks", "get_hooks", admins, list_hooks, "Ошибка получения хуков: ");
  t.post("/hooks/register", "register_hook", admins, register_hook, "Ошибка регистрации хука: ");
  t.get("/injection-zones", "get_injection_zones", admins, list_zones, "Ошибка получения зон вставки: ");
  t.get("/injection-zones/<zone_name>", "get_zone_content", admins, zone_content,
        "Ошибка получения контента зоны: ");
  t.post("/injection-zones/register", "register_zone_content", admins, register_zone_content,
         "Ошибка регистрации контента зоны: ");
}

}  // namespace qv::admin
