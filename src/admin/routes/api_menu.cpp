#include "admin/routes/api_menu.hpp"

#include "admin/menu_manager.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/template.hpp"
#include "identity/request_guards.hpp"

namespace qv::admin {

namespace {

using http::RequestContext;
using http::Response;
using Audit = std::function<void(const MenuAuditEvent&)>;

const Logger& menu_log() {
  static const Logger l("web.api.menu");
  return l;
}

// The menu for everyone (no permission filter; visibility and hooks still apply), the top-level
// entries of one type.
Response menu_of_type(MenuManager& m, const char* type) {
  Json out = Json::array();
  for (const auto& entry : m.get_menu())
    if (json_member(entry, "type") == Json(type)) out.push_back(entry);
  return http::envelope_data(Json{{"menu", std::move(out)}});
}

Response menu_item(MenuManager& m, RequestContext& ctx) {
  auto item = m.get_menu_item(ctx.param("menu_id"));
  if (!item) return http::envelope_error("Пункт меню не найден", "menu_item_not_found", 404);
  return http::envelope_data(Json{{"menu_item", item->to_json()}});
}

// ---- editing ----

// What an edit stores must not break the menu for everyone: the menu's records need a
// non-empty id, label and path at every level.
void require_menu_texts(const MenuItem& item) {
  if (item.id.empty()) throw MenuItemValueError("id", "MenuItem id cannot be empty");
  if (item.label.empty()) throw MenuItemValueError("label", "MenuItem label cannot be empty");
  if (item.path.empty()) throw MenuItemValueError("path", "MenuItem path cannot be empty");
  for (const auto& child : item.children) require_menu_texts(child);
}

// An error the route answers itself besides the ones it maps to its internal code.
class Refused : public std::runtime_error {
 public:
  Refused(Response reply, const std::string& details) : std::runtime_error(details), reply(std::move(reply)) {}
  Response reply;
};

// One edit with its audit event: the result of `edit` is the success reply (details
// `success_text`); a Refused is answered as it says ("failure"); a MenuItemValueError 400
// code value_error, anything else 500 with the route's internal code (both "error").
struct Edit {
  const Audit& audit;
  RequestContext& ctx;
  const char* action;
  const char* success_text;
  const char* internal_code;
  const char* log_prefix;  // of unexpected errors
  Json metadata = Json::object();        // of every event
  Json success_metadata = Json::object();  // added on success

  template <class F>
  Response run(F&& edit) {
    try {
      Response reply = edit(*this);
      record("success", success_text, merged(success_metadata));
      return reply;
    } catch (Refused& r) {
      record("failure", r.what(), metadata);
      return std::move(r.reply);
    } catch (const MenuItemValueError& e) {
      record("error", e.what(), metadata);
      return http::envelope_error(e.what(), "value_error", 400);
    } catch (const std::exception& e) {
      record("error", e.what(), metadata);
      menu_log().error("%s%s", log_prefix, e.what());
      return http::envelope_error(e.what(), internal_code, 500);
    }
  }

  Json merged(const Json& extra) const {
    Json out = metadata;
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    return out;
  }

  void record(const char* result, const std::string& details, Json meta) const {
    if (!audit) return;
    MenuAuditEvent e;
    e.action = action;
    e.result = result;
    e.user_id = http::session_user_id(ctx);
    if (Json name = ctx.session().get("username"); name.is_string()) e.username = name.get<std::string>();
    e.ip_address = ctx.request().remote_addr;
    e.details = details;
    e.metadata = std::move(meta);
    try {
      audit(e);
    } catch (const std::exception&) {
      // An audit failure never changes the reply.
    }
  }
};

const Json& object_body(RequestContext& ctx) {
  const auto& body = ctx.request().json();
  if (!body || !body->is_object()) throw std::runtime_error("Тело запроса должно быть JSON-объектом");
  return *body;
}

// The register body as an item: the fields the route takes, `type` "plugin" when absent; a type
// outside MenuItemType is the route's internal error, other values of the wrong kind value errors.
MenuItem item_from_body(const Json& body) {
  Json fields = Json::object();
  for (const char* key : {"id", "type", "label", "icon", "path", "priority", "required", "permissions", "module",
                          "plugin", "visible_if"})
    if (auto it = body.find(key); it != body.end()) fields[key] = *it;
  if (const Json& type = json_member(fields, "type"); !type.is_null()) {
    if (!type.is_string() || !sdk::menu_item_type_from_text(type.get<std::string>()))
      throw std::runtime_error("'" + (type.is_string() ? type.get<std::string>() : type.dump()) +
                               "' is not a valid MenuItemType");
  }
  if (json_member(fields, "id").is_null()) fields["id"] = "";
  MenuItem item = read_menu_item(fields, MenuItemType::plugin, nullptr);
  require_menu_texts(item);
  return item;
}

const char* type_text(MenuItemType type) {
  switch (type) {
    case MenuItemType::core: return "core";
    case MenuItemType::module: return "module";
    case MenuItemType::plugin: return "plugin";
    case MenuItemType::settings: return "settings";
  }
  return "";
}

Response register_item(MenuManager& m, RequestContext& ctx, const Audit& audit) {
  // The id as sent: empty when the body is no map or has none.
  const auto& body = ctx.request().json();
  static const Json none;
  const Json& id = body && body->is_object() ? json_member(*body, "id") : none;
  std::string menu_id = id.is_string() ? id.get<std::string>() : id.is_null() ? "" : id.dump();
  Edit edit{audit, ctx, "menu.register", "Пункт меню зарегистрирован", "menu_register_internal_error",
            "Ошибка регистрации пункта меню: ", Json{{"menu_id", std::move(menu_id)}}};
  return edit.run([&](Edit& e) {
    MenuItem item = item_from_body(object_body(ctx));
    e.success_metadata = Json{{"path", item.path}, {"type", type_text(item.type)}};
    Json map = item.to_json();
    if (!m.register_menu_item(std::move(item)))
      throw Refused(http::envelope_error("Ошибка регистрации пункта меню", "menu_register_failed", 500),
                    "Ошибка регистрации пункта меню");
    return http::envelope_data(Json{{"message", "Пункт меню зарегистрирован"}, {"menu_item", std::move(map)}});
  });
}

Response update_item(MenuManager& m, RequestContext& ctx, const Audit& audit) {
  const std::string& id = ctx.param("menu_id");
  static const char* refused = "Пункт меню не найден или не может быть обновлен";
  Edit edit{audit, ctx, "menu.update", "Пункт меню обновлен", "menu_update_internal_error",
            "Ошибка обновления пункта меню: "};
  edit.success_metadata = Json{{"menu_id", id}};
  return edit.run([&](Edit&) {
    const Json& values = object_body(ctx);
    // The result is checked on a copy first, so nothing that breaks the menu is stored.
    if (auto current = m.get_menu_item(id)) {
      for (const auto& [field, value] : values.items())
        if (field != "id") set_menu_item_field(*current, field, value);
      require_menu_texts(*current);
    }
    if (!m.update_menu_item(id, values))
      throw Refused(http::envelope_error(refused, "menu_update_failed", 404), refused);
    auto item = m.get_menu_item(id);
    if (!item) throw Refused(http::envelope_error(refused, "menu_update_failed", 404), refused);
    return http::envelope_data(Json{{"message", "Пункт меню обновлен"}, {"menu_item", item->to_json()}});
  });
}

Response delete_item(MenuManager& m, RequestContext& ctx, const Audit& audit) {
  static const char* refused = "Пункт меню не найден или не может быть удален";
  Edit edit{audit, ctx, "menu.delete", "Пункт меню удален", "menu_delete_internal_error",
            "Ошибка удаления пункта меню: "};
  return edit.run([&](Edit&) {
    if (!m.delete_menu_item(ctx.param("menu_id")))
      throw Refused(http::envelope_error(refused, "menu_delete_failed", 404), refused);
    return http::envelope_data(Json{{"message", "Пункт меню удален"}});
  });
}

// The cache is emptied first, so every manifest is read, checked and applied afresh.
Response reload(MenuManager& m, RequestContext& ctx, const Audit& audit) {
  Edit edit{audit, ctx, "menu.reload", "Меню перезагружено", "menu_reload_internal_error",
            "Ошибка перезагрузки меню: "};
  return edit.run([&](Edit&) {
    m.clear_cache();
    m.reload_all_menus();
    return http::envelope_data(Json{{"message", "Меню перезагружено"}});
  });
}

// ---- routes and templates ----

Response all_routes(MenuManager& m, RequestContext&) {
  Json routes = Json::array();
  for (const auto& r : m.get_all_routes()) routes.push_back(r.to_json());
  return http::envelope_data(Json{{"routes", std::move(routes)}});
}

// Routes are keyed by their path as the manifest gives it ("/admin/crm"); a URL tail lacks the
// leading "/", so that form is tried second.
Response one_route(MenuManager& m, RequestContext& ctx) {
  const std::string& path = ctx.param("route_path");
  auto route = m.get_route(path);
  if (!route && (path.empty() || path.front() != '/')) route = m.get_route("/" + path);
  if (!route) return http::envelope_error("Маршрут не найден", "route_not_found", 404);
  return http::envelope_data(Json{{"route", route->to_json()}});
}

// The template folder's loader refuses names that lead outside it like missing ones.
Response render_template(RequestContext& ctx) {
  auto path = http::query_text_opt(ctx, "path");
  if (!path) return http::envelope_error("Не указан путь к шаблону", "template_path_required", 400);
  std::string html;
  try {
    html = ctx.render_text(*path, Json::object());
  } catch (const std::exception& e) {
    menu_log().error("Ошибка рендеринга шаблона %s: %s", *path, e.what());
    return http::envelope_error(std::string("Ошибка рендеринга шаблона: ") + e.what(), "template_render_failed", 500);
  }
  return http::envelope_data(Json{{"html", std::move(html)}});
}

http::OnError internal(const char* prefix, const char* code) {
  return http::OnError(prefix, [code](RequestContext&, const std::exception& e) {
    return http::envelope_error(e.what(), code, 500);
  });
}

}  // namespace

void register_menu_routes(http::Blueprint& bp, MenuRouteDeps deps) {
  // login, the permission, the API version, then the error mapping.
  auto guards = [&](const char* permission) {
    http::Guards g{identity::login_required, identity::permission(permission)};
    if (deps.version_v1) g.push_back(deps.version_v1);
    g.push_back(identity::api_errors(menu_log()));
    return g;
  };
  const http::Guards view = guards("config_view"), edit = guards("config_edit");
  auto audit = std::make_shared<const Audit>(std::move(deps.audit));
  auto with_audit = [audit](Response (*fn)(MenuManager&, RequestContext&, const Audit&)) {
    return [audit, fn](MenuManager& m, RequestContext& ctx) { return fn(m, ctx, *audit); };
  };

  http::RouteTable<MenuManager> t(
      bp, std::move(deps.menus),
      [](RequestContext&) { return http::envelope_error("Menu manager не инициализирован", "internal_error", 500); },
      menu_log());
  t.get("/menu/core", "get_core_menu", view, [](MenuManager& m, RequestContext&) { return menu_of_type(m, "core"); },
        internal("Ошибка при получении меню ядра: ", "menu_core_internal_error"));
  t.get("/menu/modules", "get_modules_menu", view,
        [](MenuManager& m, RequestContext&) { return menu_of_type(m, "module"); },
        internal("Ошибка при получении меню модулей: ", "menu_modules_internal_error"));
  t.get("/menu/plugins", "get_plugins_menu", view,
        [](MenuManager& m, RequestContext&) { return menu_of_type(m, "plugin"); },
        internal("Ошибка при получении меню плагинов: ", "menu_plugins_internal_error"));
  t.get("/menu/<menu_id>", "get_menu_item", view, menu_item,
        internal("Ошибка при получении пункта меню: ", "menu_item_get_internal_error"));
  t.post("/menu/register", "register_menu_item", edit, with_audit(register_item));
  t.put("/menu/<menu_id>", "update_menu_item", edit, with_audit(update_item));
  t.del("/menu/<menu_id>", "delete_menu_item", edit, with_audit(delete_item));
  t.post("/menu/reload", "reload_menus", edit, with_audit(reload));
  t.get("/routes", "get_routes", view, all_routes, internal("Ошибка при получении маршрутов: ", "routes_get_internal_error"));
  t.get("/routes/<path:route_path>", "get_route", view, one_route,
        internal("Ошибка при получении маршрута: ", "route_get_internal_error"));
  t.get("/pages/template", "render_template", view, render_template,
                internal("Ошибка при рендеринге шаблона: ", "template_internal_error"));
}

}  // namespace qv::admin
