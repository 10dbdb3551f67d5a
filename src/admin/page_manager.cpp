/*
 * Keeps a registry of admin pages keyed by path and tells which page a request path belongs to,
 * who may open it and which template or component it uses. The constructor fills it from the core
 * table; load_pages adds pages from the menu's routes, so the menu manifest has to be loaded
 * first, and register_page adds single ones. Look-ups hand out copies taken under mu_, while the
 * permission and file helpers are static and work only on their arguments.
 */
#include "admin/page_manager.hpp"

#include <algorithm>

#include "admin/menu_manager.hpp"

namespace qv::admin {

namespace fs = std::filesystem;

namespace {

struct CorePage {
  const char* path;
  const char* template_name;
  const char* permission;
};

// Row order is registration order, which get_page follows when it looks for a prefix. The
// "/admin/" row does not catch "/admin/foo": the character after its final slash would have to be
// another slash.
constexpr CorePage kCorePages[] = {
    {"/admin/", "admin/dashboard.html", "admin.dashboard.view"},
    {"/admin/services", "admin/services.html", "admin.services.view"},
    {"/admin/routing", "admin/routing.html", "admin.routing.view"},
    {"/admin/load-balancing", "admin/load_balancing.html", "admin.load_balancing.view"},
    {"/admin/containers", "admin/containers.html", "admin.containers.view"},
    {"/admin/users", "admin/users.html", "admin.users.view"},
    {"/admin/roles", "admin/roles.html", "admin.users.view"},
    {"/admin/modules", "admin/modules.html", "admin.modules.view"},
    {"/admin/plugins", "admin/plugins.html", "admin.plugins.view"},
    {"/admin/updates", "admin/updates.html", "admin.modules.view"},
    {"/admin/market", "admin/market.html", "market_view"},
    {"/admin/logs", "admin/logs.html", "admin.logs.view"},
    {"/admin/monitoring", "admin/dashboards.html", "admin.monitoring.view"},
    {"/admin/security", "admin/security.html", "admin.settings.view"},
    {"/admin/settings", "admin/settings.html", "admin.settings.view"},
    {"/admin/service-databases", "admin/service_databases.html", "admin.services.view"},
    {"/admin/alerts", "admin/alerts.html", "admin.monitoring.view"},
    {"/admin/metrics", "admin/metrics.html", "admin.monitoring.view"},
    {"/admin/config", "admin/config.html", "admin.settings.view"},
    {"/admin/tracing", "admin/tracing.html", "admin.monitoring.view"},
    {"/admin/performance", "admin/performance.html", "admin.monitoring.view"},
    {"/admin/settings-integrations", "admin/settings_integrations.html", "admin.settings.view"},
};

// Treats an empty text as absent, so a blank value neither reaches the JSON nor counts as a
// component or template.
bool set_text(const std::optional<std::string>& v) { return v && !v->empty(); }

// The error_code form gives false for a path that cannot be examined instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

const char* to_text(PageType type) {
  switch (type) {
    case PageType::core: return "core";
    case PageType::module: return "module";
    case PageType::plugin: return "plugin";
    case PageType::dynamic: return "dynamic";
  }
  return "core";
}

const char* to_text(ComponentFormat format) {
  switch (format) {
    case ComponentFormat::react: return "react";
    case ComponentFormat::vue: return "vue";
    case ComponentFormat::html: return "html";
    case ComponentFormat::api: return "api";
  }
  return "html";
}

Json PageInfo::to_json() const {
  Json out{{"path", path},
           {"page_type", to_text(page_type)},
           {"permissions", permissions},
           {"lazy_load", lazy_load},
           {"metadata", metadata}};
  if (component_format) out["component_format"] = to_text(*component_format);
  if (set_text(component_path)) out["component_path"] = *component_path;
  if (set_text(template_path)) out["template_path"] = *template_path;
  if (set_text(api_endpoint)) out["api_endpoint"] = *api_endpoint;
  if (set_text(module)) out["module"] = *module;
  if (set_text(plugin)) out["plugin"] = *plugin;
  return out;
}

// No lock is taken here, since no other thread can use the object before construction ends.
PageManager::PageManager(std::shared_ptr<MenuManager> menus) : menus_(std::move(menus)) {
  for (const auto& p : kCorePages) {
    PageInfo page;
    page.path = p.path;
    page.page_type = PageType::core;
    page.template_path = p.template_name;
    page.permissions = {p.permission};
    page.lazy_load = false;
    std::string key = page.path;
    pages_.put(key, std::move(page));
  }
  log_.info("Загружено %d статических страниц ядра", int(pages_.size()));
}

void PageManager::bind_app(std::shared_ptr<const AppBinding> app) {
  std::lock_guard lock(mu_);
  app_ = std::move(app);
}

std::shared_ptr<const AppBinding> PageManager::app() const {
  std::lock_guard lock(mu_);
  return app_;
}

bool PageManager::load_module_pages(const std::string& name, const fs::path&) { return load_pages(name, true); }

bool PageManager::load_plugin_pages(const std::string& name, const fs::path&) { return load_pages(name, false); }

// The flag chooses which owner field of a route is compared with name and which one of the page is
// filled. Routes are fetched before mu_ is taken and the lock is held for one page at a time, so a
// reader may see some of a module's pages before the rest.
bool PageManager::load_pages(const std::string& name, bool module) {
  if (!menus_) return false;
  bool any = false;
  for (const auto& route : menus_->get_all_routes()) {
    if ((module ? route.module : route.plugin) != name) continue;
    PageInfo page;
    page.path = route.path;
    page.page_type = module ? PageType::module : PageType::plugin;
    page.component_format = set_text(route.component) ? ComponentFormat::react : ComponentFormat::html;
    page.component_path = route.component;
    page.template_path = route.template_name;
    page.permissions = route.permissions;
    (module ? page.module : page.plugin) = name;
    page.lazy_load = true;
    std::string path = page.path;
    {
      std::lock_guard lock(mu_);
      pages_.put(path, std::move(page));
    }
    log_.info(module ? "Загружена страница из модуля %s: %s" : "Загружена страница из плагина %s: %s", name, path);
    any = true;
  }
  return any;
}

// The result is copied while the lock is held, because the found entry belongs to the list. An
// empty path is looked up as "/".
std::optional<PageInfo> PageManager::get_page(const std::string& path) const {
  const std::string key = path.starts_with('/') ? path : "/" + path;
  std::lock_guard lock(mu_);
  if (const auto* exact = pages_.find(key)) return *exact;
  // The slash test keeps matches on whole segments: "/admin/settings/x" belongs to
  // "/admin/settings" (15 characters, key[15] is '/'), but "/admin/settings-integrations/x" does
  // not, as key[15] is '-'. The first match wins, not the longest, so an earlier page with a
  // shorter path is preferred to a later, more specific one.
  for (const auto& [p, page] : pages_.entries())
    if (key.size() > p.size() && key.compare(0, p.size(), p) == 0 && key[p.size()] == '/') return page;
  return std::nullopt;
}

std::vector<PageInfo> PageManager::get_all_pages() const {
  std::lock_guard lock(mu_);
  return pages_.values();
}

// A std::exception while storing becomes a logged false, so callers learn of a failure only from
// the result.
bool PageManager::register_page(PageInfo page) {
  try {
    std::string path = page.path;
    {
      std::lock_guard lock(mu_);
      pages_.put(path, std::move(page));
    }
    log_.info("Зарегистрирована страница: %s", path);
    return true;
  } catch (const std::exception& e) {
    log_.error("Ошибка регистрации страницы: %s", e.what());
    return false;
  }
}

bool PageManager::check_page_permissions(const PageInfo& page, const std::vector<std::string>& user_permissions) {
  if (page.permissions.empty()) return true;
  return std::any_of(page.permissions.begin(), page.permissions.end(), [&](const std::string& p) {
    return std::find(user_permissions.begin(), user_permissions.end(), p) != user_permissions.end();
  });
}

// Null when the page names no component or no candidate exists. An absolute path is returned
// without looking whether the file is there.
std::optional<fs::path> PageManager::get_component_path(const PageInfo& page, const fs::path& dir) {
  if (!set_text(page.component_path)) return std::nullopt;
  const std::string& component = *page.component_path;
  if (component.starts_with('/')) return fs::path(component);
  for (const fs::path& base : {dir, dir / "admin" / "components", dir / "components", dir / "static" / "js"})
    if (is_file(base / component)) return base / component;
  return std::nullopt;
}

// Gives a template name, not a file path; dir only serves to find out whether the owner ships the
// template. For module "crm", "list.html" becomes "modules/crm/list.html" when the file exists
// under dir and stays "list.html" otherwise; core and dynamic pages keep the plain name either
// way.
std::optional<std::string> PageManager::get_template_path(const PageInfo& page, const fs::path& dir) {
  if (!set_text(page.template_path)) return std::nullopt;
  const std::string& name = *page.template_path;
  if (name.starts_with('/')) return name.substr(1);
  if (is_file(dir / name)) {
    if (page.page_type == PageType::module && page.module) return "modules/" + *page.module + "/" + name;
    if (page.page_type == PageType::plugin && page.plugin) return "plugins/" + *page.plugin + "/" + name;
  }
  return name;
}

}  // namespace qv::admin
