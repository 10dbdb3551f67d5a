/*
 * Registers the server-rendered admin pages on a blueprint and builds the values their templates
 * read. A request passes the guards set in register_admin_pages, then its handler collects data
 * from services, configuration or hooks, adds the layout values through page_vars and renders.
 * Paths without a fixed route go through the catch-all to extension_page, which finds them in the
 * page manager and applies their own permissions. Members of AdminPagesDeps may be left unset:
 * handlers then use a default service, empty content or an error banner. Hook results can have any
 * JSON shape, so they are filtered by type before use.
 */
#include "admin/routes/admin_pages.hpp"

#include <algorithm>
#include <cmath>

#include "admin/admin_hook_manager.hpp"
#include "admin/page_manager.hpp"
#include "containers/container_service.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/request_guards.hpp"
#include "identity/user_service.hpp"
#include "kernel/config_loader.hpp"

namespace qv::admin {

namespace {

using http::RequestContext;
using http::Response;
using Permissions = std::vector<std::string>;

const Logger& log() {
  static const Logger l("web.admin");
  return l;
}

constexpr const char* kRefused = "Недостаточно прав";

// The role permissions of the signed-in user's role type ("operator" when absent).
const Permissions& role_permissions(RequestContext& ctx) {
  return identity::RBACManager::get_role_permissions(identity::RBACManager::session_role_type(ctx.session().data()));
}

bool is_admin(RequestContext& ctx) { return !identity::admin_only(ctx); }

http::Guard admins_only() {
  return identity::administrators([] { return Response::text(kRefused, 403); });
}

// An administrator passes; anyone else needs the permission in the role map.
http::Guard admin_or(std::string permission) {
  // An empty optional lets the request go on; a response ends it. The permission is moved into the
  // closure because the guard outlives this call.
  return http::refuse_when([permission = std::move(permission)](RequestContext& ctx) -> std::optional<Response> {
    if (is_admin(ctx) || identity::session_role_grants(ctx, {permission})) return std::nullopt;
    return Response::text(kRefused, 403);
  });
}

// What the layout shows besides the page's own values: the signed-in user and the page's title.
Json page_vars(RequestContext& ctx, const std::string& title, Json vars = Json::object()) {
  const Json& session = ctx.session().data();
  const Json& name = json_member(session, "username");
  // vars may already hold page values, as from mail_banner_context; the two keys set here replace
  // entries of the same name. A session without a text username shows an empty one.
  vars["admin_user"] = {{"username", name.is_string() ? name : Json("")}, {"is_admin", is_admin(ctx)}};
  vars["page_title"] = title;
  return vars;
}

// The zones' content texts by zone name; templates read them under "zones" with the dots of the
// name as underscores (a dotted name is a path in a template).
Json zone_contents(const AdminPagesDeps& d, const std::vector<const char*>& zones, const Permissions& permissions,
                   Json& vars) {
  // Each zone gets an array even when there is no hook manager, so templates can loop without a
  // test. "admin.dashboard.top" is the key in the returned object and "admin_dashboard_top" the
  // one under vars["zones"], which is written as a side effect.
  Json out = Json::object();
  Json named = Json::object();
  for (const char* zone : zones) {
    Json list = Json::array();
    if (d.hooks)
      for (const auto& c : d.hooks->get_injection_zone_content(zone, permissions)) list.push_back(c.content);
    std::string key = zone;
    std::replace(key.begin(), key.end(), '.', '_');
    named[key] = list;
    out[zone] = std::move(list);
  }
  vars["zones"] = std::move(named);
  return out;
}

std::vector<Json> run_hook(const AdminPagesDeps& d, const char* hook, const Json& payload) {
  if (!d.hooks) return {};
  return d.hooks->execute_hook(hook, payload);
}

// Flattens one level: the results [[a, b], c, "x"] with objects a, b and c give [a, b, c].
// Elements inside an array are kept whatever their type, while a bare result must be an object.
Json dashboard_widgets(const std::vector<Json>& results) {
  Json out = Json::array();
  for (const auto& r : results) {
    if (r.is_array())
      for (const auto& w : r) out.push_back(w);
    else if (r.is_object())
      out.push_back(r);
  }
  return out;
}

// Steps of the dashboard; any failure is answered by dashboard() below.
Response render_dashboard(const AdminPagesDeps& d, RequestContext& ctx) {
  log().info("Запрос к /admin");
  run_hook(d, "admin_page_before_render", Json{{"page_path", "/admin/"}, {"page_type", "core"}});
  Json vars = page_vars(ctx, "Главная");
  // In an assignment the right side is evaluated first (since C++17), so zone_contents has added
  // "zones" to vars before the "injection_content" entry is created.
  vars["injection_content"] = zone_contents(d, {"admin.dashboard.top", "admin.dashboard.middle", "admin.dashboard.bottom"},
                                            role_permissions(ctx), vars);
  vars["dashboard_widgets"] = dashboard_widgets(run_hook(d, "admin_dashboard_widgets", Json::object()));
  std::string html = ctx.render_text("admin/dashboard.html", vars);
  // The results are dropped here, unlike in extension_page, where a text result replaces the page.
  // The payload holds its own copy, so html can be moved into the response.
  run_hook(d, "admin_page_after_render", Json{{"page_path", "/admin/"}, {"rendered_content", html}});
  return Response::html(std::move(html));
}

Response dashboard(const AdminPagesDeps& d, RequestContext& ctx) {
  try {
    return render_dashboard(d, ctx);
  } catch (const std::exception& e) {
    log().error("Ошибка при рендеринге шаблона: %s", e.what());
    return Response::text(std::string("Ошибка загрузки страницы: ") + e.what(), 500);
  }
}

Json opt_time(const db::models::OptTime& t) { return t ? Json(isoformat(*t)) : Json(); }

// A user as the page lists it: never the password hash, the TOTP secret or a token.
Json shown_user(const db::models::User& u) {
  // The keys are listed by hand, so a new field of User stays off the page until it is added here.
  // A user without a role has null for it.
  Json role = nullptr;
  if (u.role) role = {{"id", u.role->id}, {"name", u.role->name}, {"role_type", u.role->role_type ? Json(*u.role->role_type) : Json()}};
  return {{"id", u.id},
          {"username", u.username},
          {"email", u.email},
          {"is_admin", u.is_admin},
          {"created_at", opt_time(u.created_at)},
          {"role_id", u.role_id ? Json(*u.role_id) : Json()},
          {"role", role},
          {"role_type", u.get_role_type()},
          {"mfa_enabled", u.mfa_enabled},
          {"is_locked", u.is_locked},
          {"locked_until", opt_time(u.locked_until)},
          {"failed_login_attempts", u.failed_login_attempts},
          {"email_verified", u.email_verified},
          {"public_api_blocked", u.public_api_blocked}};
}

// A failure while listing is logged and the page is still shown, with no users; a half-filled list
// is thrown away so that it cannot pass for the whole.
Response users_page(const AdminPagesDeps& d, RequestContext& ctx) {
  Json users = Json::array();
  try {
    for (const auto& u : d.users ? d.users() : identity::UserService().list_users()) users.push_back(shown_user(u));
  } catch (const std::exception& e) {
    log().error("Ошибка получения пользователей: %s", e.what());
    users = Json::array();
  }
  Json vars = page_vars(ctx, "Пользователи");
  vars["users"] = std::move(users);
  return ctx.render("admin/users.html", vars);
}

Response settings_page(const AdminPagesDeps& d, RequestContext& ctx) {
  Json vars = page_vars(ctx, "Системные настройки");
  vars["settings_sections"] = settings_sections(run_hook(d, "admin_settings_sections", Json::object()),
                                                [&ctx](const std::string& p) {
                                                  return identity::session_role_grants(ctx, {p});
                                                });
  vars["injection_content"] = zone_contents(d, {"admin.settings.general"}, role_permissions(ctx), vars);
  vars["can_manage_mail_templates"] = is_admin(ctx) || identity::session_role_grants(ctx, {"mail_templates_manage"});
  return ctx.render("admin/settings.html", vars);
}

Json config_value(const AdminPagesDeps& d, std::string_view key, const Json& def) {
  return d.config ? d.config->get(key, def) : def;
}

Response database_page(const AdminPagesDeps& d, RequestContext& ctx) {
  Json vars = page_vars(ctx, "БД ядра");
  Json name = config_value(d, "database.database", "");
  vars["core_db_name"] = name.is_string() ? name : Json("");
  vars["core_datasource"] = "core";
  Json driver = config_value(d, "database.driver", "mysql");
  // "psql" and "postgresql" both count as postgresql; any other value, even one that is not text,
  // is shown as mysql.
  vars["core_db_type"] = driver == "psql" || driver == "postgresql" ? "postgresql" : "mysql";
  return ctx.render("admin/database.html", vars);
}

Response api_explorer_page(const AdminPagesDeps& d, RequestContext& ctx) {
  Json vars = page_vars(ctx, "API Explorer");
  Json section = config_value(d, "api_explorer", Json::object());
  vars["api_explorer_config"] = section.is_object() ? section : Json::object();
  return ctx.render("admin/api_explorer.html", vars);
}

Response containers_page(const AdminPagesDeps& d, RequestContext& ctx) {
  Json vars = page_vars(ctx, "Контейнеры");
  // Starts from the failure state, which is cleared only when success is exactly true and
  // containers is an array; a text "true" would not do. Otherwise a non-empty error text from the
  // service replaces the general message, and so does the text of an exception.
  vars["containers"] = nullptr;
  vars["message"] = "Ошибка получения списка контейнеров";
  try {
    Json listed = d.containers ? d.containers() : containers::ContainerService().list_containers(true);
    if (json_member(listed, "success") == Json(true) && json_member(listed, "containers").is_array()) {
      vars["containers"] = listed["containers"];
      vars["message"] = nullptr;
    } else if (const Json& error = json_member(listed, "error"); error.is_string() && !error.get<std::string>().empty()) {
      vars["message"] = error;
    }
  } catch (const std::exception& e) {
    vars["message"] = e.what();
  }
  return ctx.render("admin/containers.html", vars);
}

Response settings_integrations_page(const AdminPagesDeps& d, RequestContext& ctx) {
  std::optional<sdk::MailReadiness> readiness;
  try {
    // Throwing here sends a missing gateway down the same way as a failing one: readiness stays
    // empty and mail_banner_context shows the banner for an unknown status.
    if (!d.mail_readiness) throw std::runtime_error("no mail gateway");
    readiness = d.mail_readiness();
  } catch (const std::exception& e) {
    log().warning("Статус почты не определён: %s", e.what());
  }
  Json vars = page_vars(ctx, "Настройки", mail_banner_context(readiness));
  vars["injection_content"] = zone_contents(d, {"admin.settings.notifications"}, role_permissions(ctx), vars);
  return ctx.render("admin/settings_integrations.html", vars);
}

Response security_page(const AdminPagesDeps&, RequestContext& ctx) {
  Json vars = page_vars(ctx, "Безопасность");
  vars["can_manage_auth_settings"] = is_admin(ctx) || identity::session_role_grants(ctx, {"auth_settings_manage"});
  return ctx.render("admin/security.html", vars);
}

// When market_permission is set its answer is final, for administrators too; the role check is
// only the fallback.
bool market_grants(const AdminPagesDeps& d, RequestContext& ctx, const std::string& permission) {
  if (d.market_permission) return d.market_permission(ctx, permission);
  return is_admin(ctx) || identity::session_role_grants(ctx, {permission});
}

Response market_page(const AdminPagesDeps& d, RequestContext& ctx) {
  // The route itself asks only for a sign-in, so this test is what keeps others out.
  if (!market_grants(d, ctx, "market_view")) return Response::text(kRefused, 403);
  Json vars = page_vars(ctx, "Маркет");
  vars["market_read_only"] = !market_grants(d, ctx, "market_manage");
  return ctx.render("admin/market.html", vars);
}

Response not_found(RequestContext& ctx, const std::string& path) {
  Json vars = page_vars(ctx, "Страница не найдена");
  vars["path"] = path;
  return ctx.render("admin/404.html", vars, 404);
}

// Declared ahead because extension_page calls it, while its body needs kPlainPages, which is
// defined further down.
std::string core_title(const std::string& template_name, const std::string& path);

// The pages of modules and plugins (and the core pages under a longer path).
Response extension_page(const AdminPagesDeps& d, RequestContext& ctx) {
  // The order is look-up, permissions, before hook, render, after hook. An unknown path is thus a
  // 404 whatever the user's permissions, and the hooks are not run for a refused request. The page
  // is a copy from get_page, so later registrations do not change it midway.
  const std::string full = "/admin/" + ctx.param("page_path");
  std::optional<PageInfo> page = d.pages ? d.pages->get_page(full) : std::nullopt;
  if (!page) return not_found(ctx, full);
  if (!is_admin(ctx) && !PageManager::check_page_permissions(*page, role_permissions(ctx)))
    return Response::text("Недостаточно прав для доступа к этой странице", 403);
  const Json info = page->to_json();
  run_hook(d, "admin_page_before_render", Json{{"page_path", full}, {"page_info", info}});
  std::string html;
  switch (page->page_type) {
    // get_page also matches longer paths, so "/admin/roles/5" renders the roles template. An empty
    // template name falls back to the dashboard.
    case PageType::core: {
      std::string name = page->template_path.value_or("");
      html = ctx.render_text(name.empty() ? "admin/dashboard.html" : name, page_vars(ctx, core_title(name, full)));
      break;
    }
    case PageType::module:
    case PageType::plugin: {
      const Json& title = json_member(page->metadata, "title");
      // Pages loaded from menu routes carry no metadata, so their path serves as the title; a page
      // given to register_page can bring its own. The temporary string lives until the whole
      // statement ends, so c_str() stays valid during the call.
      Json vars = page_vars(ctx, title.is_string() ? title.get<std::string>().c_str() : page->path.c_str());
      vars["page_info"] = info;
      vars["page_path"] = full;
      html = ctx.render_text("admin/dynamic_page.html", vars);
      break;
    }
    default: return not_found(ctx, full);
  }
  // The payload is built once, before the loop, so a replacement made here does not reach the
  // other hooks; of several text results the last one wins.
  for (Json& r : run_hook(d, "admin_page_after_render", Json{{"page_path", full}, {"rendered_content", html}}))
    if (r.is_string()) html = r.get<std::string>();
  return Response::html(std::move(html));
}

// Built-in pages whose template needs nothing beyond the layout.
struct PlainPage {
  const char* path;
  const char* endpoint;
  const char* template_name;
  const char* title;
};
// Read twice: register_admin_pages makes an administrators-only route of each row, and core_title
// looks titles up by template name.
constexpr PlainPage kPlainPages[] = {
    {"/services", "services", "admin/services.html", "Сервисы"},
    {"/plugins", "plugins", "admin/plugins.html", "Плагины"},
    {"/routing", "routing", "admin/routing.html", "Маршрутизация"},
    {"/performance", "performance", "admin/performance.html", "Нагрузочное тестирование"},
    {"/load-balancing", "load_balancing", "admin/load_balancing.html", "Балансировка"},
    {"/alerts", "alerts", "admin/alerts.html", "Уведомления"},
    {"/metrics", "metrics", "admin/metrics.html", "Метрики"},
    {"/monitoring", "monitoring", "admin/dashboards.html", "Мониторинг"},
    {"/config", "config", "admin/config.html", "Конфигурации"},
    {"/logs", "logs", "admin/logs.html", "Журналы"},
    {"/tracing", "tracing", "admin/tracing.html", "Трейсинг и отладка"},
    {"/roles", "roles", "admin/roles.html", "Роли"},
    {"/automation", "automation", "admin/automation.html", "Автоматизация"},
    {"/modules", "modules", "admin/modules.html", "Модули"},
    {"/updates", "updates", "admin/updates.html", "Обновления"},
};

// The title of a core page reached through the catch-all: its fixed route's, else its path.
std::string core_title(const std::string& template_name, const std::string& path) {
  // This page has no fixed route in register_admin_pages and so no row in the table; it is served
  // through the catch-all.
  if (template_name == "admin/service_databases.html") return "БД сервисов";
  // Matched by template, not by path, since the request path may be longer than the page's own.
  for (const auto& p : kPlainPages)
    if (template_name == p.template_name) return p.title;
  return path;
}

// Accepts 5 and 5.0 but not 5.5, a text or a missing value. Below 1e15 a double holds whole
// numbers exactly and the cast to long long cannot overflow.
std::optional<long long> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) return static_cast<long long>(x);
  }
  return std::nullopt;
}

}  // namespace

// Flattens the hook results, drops sections the user may not see and sorts the rest. All listed
// permissions are needed, unlike for a page, where one is enough; an entry that is not text drops
// the section, and a missing or non-array list leaves it open.
Json settings_sections(const std::vector<Json>& results, const std::function<bool(const std::string&)>& granted) {
  std::vector<Json> kept;
  auto consider = [&](const Json& candidate) {
    if (!candidate.is_object()) return;
    const Json& needed = json_member(candidate, "permissions");
    if (needed.is_array())
      for (const auto& p : needed)
        if (!p.is_string() || !granted(p.get<std::string>())) return;
    kept.push_back(candidate);
  };
  for (const auto& r : results) {
    if (r.is_array())
      for (const auto& c : r) consider(c);
    else
      consider(r);
  }
  // An order of 0 counts as not given: order 0 with priority 20 ranks 20, and order 0 alone ranks
  // 100, while a priority of 0 is taken as it is.
  auto rank = [](const Json& s) -> long long {
    auto order = whole(json_member(s, "order"));
    if (order && *order != 0) return *order;
    if (auto priority = whole(json_member(s, "priority"))) return *priority;
    return 100;
  };
  // Stable, so sections of equal rank stay in the order the hooks gave them.
  std::stable_sort(kept.begin(), kept.end(), [&](const Json& a, const Json& b) { return rank(a) < rank(b); });
  Json out = Json::array();
  for (auto& s : kept) out.push_back(std::move(s));
  return out;
}

// An empty readiness means the status could not be read and has its own danger text; a state other
// than unavailable or degraded leaves the banner null.
Json mail_banner_context(const std::optional<sdk::MailReadiness>& readiness) {
  if (!readiness)
    return {{"mail_readiness", "unavailable"},
            {"mail_banner", {{"level", "danger"}, {"text", "Не удалось определить статус почтового контура."}}}};
  Json banner = nullptr;
  if (*readiness == sdk::MailReadiness::unavailable)
    banner = {{"level", "danger"}, {"text", "Плагин почты недоступен. Email-алерты не будут доставляться."}};
  else if (*readiness == sdk::MailReadiness::degraded)
    banner = {{"level", "warning"}, {"text", "Почта не настроена полностью. Настройте транспорт в разделе «Почта»."}};
  return {{"mail_readiness", std::string(sdk::to_text(*readiness))}, {"mail_banner", banner}};
}

void register_admin_pages(http::Blueprint& bp, AdminPagesDeps deps) {
  http::RouteTable<AdminPagesDeps> t(bp, std::make_shared<AdminPagesDeps>(std::move(deps)), log());
  const http::Guards login{identity::login_required};
  const http::Guards admin{identity::login_required, admins_only()};
  auto admin_or_p = [](const char* p) { return http::Guards{identity::login_required, admin_or(p)}; };

  t.get("/", "dashboard", login, dashboard);
  t.get("/users", "users", admin, users_page);
  t.get("/settings", "settings", admin, settings_page);
  t.get("/db_check", "db_check", admin_or_p("db_view"),
        [](RequestContext&) { return Response::redirect("/admin/database"); });
  t.get("/database", "database", admin_or_p("db_view"), database_page);
  t.get("/db-studio", "db_studio", admin_or_p("db_view"),
        [](RequestContext& ctx) { return ctx.render("admin/db_studio.html", page_vars(ctx, "Студия БД")); });
  t.get("/api-explorer", "api_explorer", admin_or_p("api_docs_view"), api_explorer_page);
  t.get("/containers", "containers", admin, containers_page);
  // The row is captured by value; its pointers refer to string literals, which live as long as the
  // program.
  for (const auto& p : kPlainPages)
    t.get(p.path, p.endpoint, admin,
          [p](RequestContext& ctx) { return ctx.render(p.template_name, page_vars(ctx, p.title)); });
  t.get("/security", "security", admin, security_page);
  t.get("/settings-integrations", "settings_integrations", admin, settings_integrations_page);
  t.get("/market", "market", login, market_page);
  // Open to any signed-in user at this point, because extension_page checks the permissions of the
  // page it finds.
  t.get("/<path:page_path>", "dynamic_page", login, extension_page);
}

}  // namespace qv::admin
