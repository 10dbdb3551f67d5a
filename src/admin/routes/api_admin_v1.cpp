/*
 * Answers the admin API's reads of the menu, the pages and the components, each from its own
 * manager and wrapped in the common envelope. The menu takes the longest path: the caller's
 * permissions are worked out from the session, the manager builds the menu with them, and
 * validated_menu then checks, filters and sorts each level. Pages and components are listed with
 * an optional type filter or looked up singly. Failed record checks throw, and each route's error
 * handler turns the exception into a 500 envelope with that route's code.
 */
#include "admin/routes/api_admin_v1.hpp"

#include <algorithm>

#include "admin/component_manager.hpp"
#include "admin/menu_manager.hpp"
#include "admin/page_manager.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/request_guards.hpp"

namespace qv::admin {

namespace {

using http::RequestContext;
using http::Response;
using MenuPermissions = std::optional<std::vector<std::string>>;

// Made per call: a logger kept in a static keeps the outputs of the logging set-up it was made
// under, and tests set logging up anew.
Logger admin_v1_log() { return Logger("web.api.admin"); }

// Throws rather than skipping the entry, so one bad menu item fails the whole menu request with
// this message.
void require_text(const Json& entry, const char* key, const char* message) {
  const Json& v = json_member(entry, key);
  if (!v.is_string() || v.get<std::string>().empty()) throw std::invalid_argument(message);
}

// Lower numbers come first. An entry without a numeric priority counts as 999, which puts it after
// those with smaller numbers.
double menu_priority(const Json& map) {
  const Json& p = json_member(map, "priority");
  return p.is_number() ? p.get<double>() : 999.0;
}

// Holding one of the listed ids is enough: an entry asking for ["a", "b"] is shown to a caller who
// holds only "b". An entry with no list, or an empty one, is open to everybody. Elements that are
// not strings match nothing.
bool named_permission_held(const Json& entry, const std::vector<std::string>& held) {
  const Json& required = json_member(entry, "permissions");
  if (!required.is_array() || required.empty()) return true;
  return std::any_of(required.begin(), required.end(), [&](const Json& p) {
    return p.is_string() && std::find(held.begin(), held.end(), p.get<std::string>()) != held.end();
  });
}

// Works depth first: children are validated, filtered and sorted before their parent's own
// permission is tested. A malformed child therefore fails the request even under a parent the
// caller would not see.
Json validated_level(const Json& list, const MenuPermissions& permissions) {
  Json out = Json::array();
  for (const auto& entry : list) {
    require_text(entry, "id", "MenuItem id cannot be empty");
    require_text(entry, "label", "MenuItem label cannot be empty");
    require_text(entry, "path", "MenuItem path cannot be empty");
    const Json& type = json_member(entry, "type");
    if (!type.is_string() || !sdk::menu_item_type_from_text(type.get<std::string>()))
      throw std::invalid_argument("'" + (type.is_string() ? type.get<std::string>() : type.dump()) +
                                  "' is not a valid MenuItemType");
    // Changes go into a copy, so the input menu stays as it was and the children reference, which
    // points into entry, stays valid while kept is edited. When no child remains the key is
    // removed, and the parent is kept or dropped on its own permissions.
    Json kept = entry;
    if (const Json& children = json_member(entry, "children"); children.is_array()) {
      Json level = validated_level(children, permissions);
      if (level.empty())
        kept.erase("children");
      else
        kept["children"] = std::move(level);
    }
    // A missing or empty permission list switches the filter off, and the entry is kept without
    // looking at its ids.
    if (permissions && !permissions->empty() && !named_permission_held(kept, *permissions)) continue;
    out.push_back(std::move(kept));
  }
  // Stable, so entries of equal priority keep the order they arrived in. Priorities 20, none, 5
  // come out as 5, 20, none.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return menu_priority(a) < menu_priority(b); });
  return out;
}

// Administrators and sessions without a user id see everything; others their role's ids (none
// when the role has none).
MenuPermissions menu_permissions(RequestContext& ctx) {
  const Json& session = ctx.session().data();
  // Only the JSON boolean true counts; a number 1 or the text "true" goes on to the role lookup.
  if (json_member(session, "is_admin") == Json(true)) return std::nullopt;
  if (json_member(session, "user_id").is_null()) return std::nullopt;
  try {
    const auto& ids = identity::RBACManager::get_role_permissions(identity::RBACManager::session_role_type(session));
    if (ids.empty()) return std::nullopt;
    return ids;
  } catch (const std::exception& e) {
    admin_v1_log().warning("Ошибка при получении прав пользователя: %s", e.what());
    return std::nullopt;
  }
}

Response user_menu(MenuManager& m, RequestContext& ctx) {
  MenuPermissions permissions = menu_permissions(ctx);
  Json menu = validated_menu(m.get_menu(permissions), permissions);
  // Counted before the menu is moved into the reply, as the moved-from value no longer tells its
  // size. Only top-level entries are counted, not their children.
  std::size_t n = menu.size();
  return http::envelope_data(Json{{"menu", std::move(menu)}, {"count", n}});
}

// A page or component answered alone passes its record's checks first.
const PageInfo& validated(const PageInfo& page) {
  // The returned reference is the argument itself, so it must not outlive the record; the callers
  // turn it into JSON within the same expression. The list routes do not run these checks.
  if (page.path.empty()) throw std::invalid_argument("Page path cannot be empty");
  return page;
}

const ComponentInfo& validated(const ComponentInfo& component) {
  if (component.name.empty()) throw std::invalid_argument("Component name cannot be empty");
  if (component.relative_path.empty()) throw std::invalid_argument("Component relative_path cannot be empty");
  return component;
}

// The type is compared exactly with the page type's text, so an unknown type gives an empty list
// and count 0, not an error.
Response list_pages(PageManager& m, RequestContext& ctx) {
  const auto type = http::query_text_opt(ctx, "type");
  Json pages = Json::array();
  for (const auto& page : m.get_all_pages())
    if (!type || *type == to_text(page.page_type)) pages.push_back(page.to_json());
  std::size_t n = pages.size();
  return http::envelope_data(Json{{"pages", std::move(pages)}, {"count", n}});
}

Response get_page(PageManager& m, RequestContext& ctx) {
  std::string path = ctx.param("page_path");
  // The route parameter may come without its leading slash, while lookups here use rooted paths:
  // "tools/log" becomes "/tools/log", and an empty one becomes "/".
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  auto page = m.get_page(path);
  if (!page) return http::envelope_error("Page not found", "page_not_found", 404);
  return http::envelope_data(validated(*page).to_json());
}

Response list_components(ComponentManager& m, RequestContext& ctx) {
  const auto type = http::query_text_opt(ctx, "type");
  Json components = Json::array();
  for (const auto& [id, component] : m.get_all_components())
    if (!type || *type == to_text(component.component_type)) components.push_back(component.to_json());
  std::size_t n = components.size();
  return http::envelope_data(Json{{"components", std::move(components)}, {"count", n}});
}

Response get_component(ComponentManager& m, RequestContext& ctx) {
  auto component = m.get_component(ctx.param("name"));
  if (!component) return http::envelope_error("Component not found", "component_not_found", 404);
  return http::envelope_data(validated(*component).to_json());
}

// The code is captured as a bare pointer, so it must outlive the route; the string literals passed
// below do.
http::OnError internal(const char* prefix, const char* code) {
  return http::OnError(prefix, [code](RequestContext&, const std::exception& e) {
    return http::envelope_error(e.what(), code, 500);
  });
}

}  // namespace

// Anything but an array, null included, is refused with the message for a missing id, while an
// empty array is a valid, empty menu.
Json validated_menu(const Json& menu, const MenuPermissions& permissions) {
  if (!menu.is_array()) throw std::invalid_argument("MenuItem id cannot be empty");
  return validated_level(menu, permissions);
}

void register_admin_v1_routes(http::Blueprint& bp, AdminV1Deps deps) {
  // login, then the permission (none for the menu), then the API version.
  auto guards = [&](const char* permission) {
    // The version guard is added only when one was supplied. It is still readable after the
    // managers are moved out below, since each move empties just its own member of deps.
    http::Guards g{identity::login_required};
    if (permission) g.push_back(identity::permission(permission));
    if (deps.version_v1) g.push_back(deps.version_v1);
    return g;
  };
  // One reply serves a whole table, so a missing page manager gives pages_list_internal_error on
  // the single-page route too, where an exception would give page_get_internal_error.
  auto missing = [](const char* manager, const char* code) {
    return [manager, code](RequestContext&) {
      return http::envelope_error(std::string(manager) + " не инициализирован", code, 500);
    };
  };

  http::RouteTable<MenuManager> menus(bp, std::move(deps.menus), missing("Menu manager", "menu_get_internal_error"),
                                      admin_v1_log());
  menus.get("/menu", "get_menu", guards(nullptr), user_menu,
            internal("Ошибка при получении меню: ", "menu_get_internal_error"));

  http::RouteTable<PageManager> pages(bp, std::move(deps.pages), missing("Page manager", "pages_list_internal_error"),
                                      admin_v1_log());
  pages.get("/pages", "list_pages", guards("service_view"), list_pages,
            internal("Ошибка при получении страниц: ", "pages_list_internal_error"));
  pages.get("/pages/<path:page_path>", "get_page", guards("service_view"), get_page,
            internal("Ошибка при получении страницы: ", "page_get_internal_error"));

  http::RouteTable<ComponentManager> components(
      bp, std::move(deps.components), missing("Component manager", "components_list_internal_error"), admin_v1_log());
  components.get("/components", "list_components", guards("plugin_view"), list_components,
                 internal("Ошибка при получении компонентов: ", "components_list_internal_error"));
  components.get("/components/<name>", "get_component", guards("plugin_view"), get_component,
                 internal("Ошибка при получении компонента: ", "component_get_internal_error"));
}

}  // namespace qv::admin
