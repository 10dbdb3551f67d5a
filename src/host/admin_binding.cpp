/*
 * Answers the admin area's questions about modules, plugins and components from the application
 * manager, and feeds their directories to the menu, page and component registries at start-up. The
 * binding keeps a reference to the manager and asks it for the module manager, plugin manager or
 * web host on each call, so a missing one yields an empty answer instead of a failure. The loader
 * takes its directory lists from that binding and goes through the modules first, then the
 * plugins.
 */
#include "host/admin_binding.hpp"

#include "admin/component_manager.hpp"
#include "admin/menu_manager.hpp"
#include "admin/page_manager.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/plugin_manager.hpp"
#include "host/app_manager.hpp"
#include "host/composition.hpp"
#include "host/plugin_directory.hpp"
#include "host/web_server.hpp"
#include "kernel/logger.hpp"

namespace qv::host {

namespace fs = std::filesystem;

namespace {

class AppManagerBinding : public admin::AppBinding {
 public:
  explicit AppManagerBinding(AppManager& app) : app_(app) {}

  // No module manager gives nullopt, meaning "not known"; an unknown name and a disabled module
  // both give false.
  std::optional<bool> module_enabled(const std::string& name) const override {
    auto modules = app_.module_manager();
    if (!modules) return std::nullopt;
    auto info = modules->get_module(name);
    return info && info->is_enabled;
  }

  std::optional<bool> plugin_loaded(const std::string& name) const override {
    auto plugins = app_.plugin_manager();
    if (!plugins) return std::nullopt;
    return plugins->get_plugin(name) != nullptr;
  }

  std::vector<admin::ExtensionDirectory> enabled_modules() const override {
    std::vector<admin::ExtensionDirectory> out;
    if (auto modules = app_.module_manager())
      for (const auto& m : modules->modules())
        if (m.is_enabled && !m.module_path.empty()) out.push_back({m.name, m.module_path});
    return out;
  }

  std::vector<admin::ExtensionDirectory> loaded_plugins() const override {
    std::vector<admin::ExtensionDirectory> out;
    if (auto plugins = app_.plugin_manager())
      for (const auto& p : plugins->plugins()) {
        // A plugin without a context passes nullopt as its own path, which leaves the name and the
        // plugins directory to resolve from; an empty result drops the plugin from the list.
        auto dir = resolve_plugin_directory(p->name, p->context ? p->context->plugin_path() : std::nullopt,
                                            plugins->plugins_dir());
        if (!dir.empty()) out.push_back({p->name, std::move(dir)});
      }
    return out;
  }

  std::shared_ptr<admin::ComponentManager> component_registry() const override {
    auto web = app_.web();
    return web ? web->services().component_manager : nullptr;
  }

 private:
  AppManager& app_;
};

bool directory_exists(const fs::path& p) {
  // The error_code overload makes a missing or unreadable path count as false instead of throwing,
  // so one bad directory does not stop the loop over the rest.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::shared_ptr<const admin::AppBinding> make_admin_binding(AppManager& app) {
  return std::make_shared<AppManagerBinding>(app);
}

void load_extension_menus(const std::shared_ptr<const admin::AppBinding>& app, admin::MenuManager& menus,
                          admin::PageManager& pages, admin::ComponentManager& components) {
  menus.bind_app(app);
  for (const auto& m : app->enabled_modules()) {
    if (!directory_exists(m.dir)) continue;
    menus.load_module_menu(m.name, m.dir);
    pages.load_module_pages(m.name, m.dir);
    components.load_module_components(m.name, m.dir);
  }
  for (const auto& p : app->loaded_plugins()) {
    if (!directory_exists(p.dir)) continue;
    menus.load_plugin_menu(p.name, p.dir);
    pages.load_plugin_pages(p.name, p.dir);
    components.load_plugin_components(p.name, p.dir);
  }
  pages.bind_app(app);
  Logger("core.platform.app_manager").info("Меню и страницы из модулей и плагинов загружены");
}

}  // namespace qv::host
