#pragma once
// The admin registries' view of the application manager (module records, loaded plugins, their
// directories, the web host's component registry), and the start-up step that loads the admin
// menus, pages and components of every enabled module and loaded plugin.
#include <memory>

#include "admin/app_binding.hpp"

namespace qv::admin {
class ComponentManager;
class MenuManager;
class PageManager;
}

namespace qv::host {

class AppManager;

// Over the application manager, which outlives it; its managers are looked up per call, so it
// may be bound before they exist.
std::shared_ptr<const admin::AppBinding> make_admin_binding(AppManager& app);

// Binds the menu manager, then for every enabled module whose directory exists and every loaded
// plugin whose directory exists loads its menu, pages and components; binds the page manager and
// logs "Меню и страницы из модулей и плагинов загружены". Errors reach the caller.
void load_extension_menus(const std::shared_ptr<const admin::AppBinding>& app, admin::MenuManager& menus,
                          admin::PageManager& pages, admin::ComponentManager& components);

}  // namespace qv::host
