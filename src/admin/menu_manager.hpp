#pragma once
// The admin menu: the built-in core items, the items of module and plugin manifests and of
// functional modules' code, keyed by id in order of first registration, and the page routes
// of the manifests keyed by path. Answers the menu for a user: visible, permitted items by
// priority, with the two menu hooks run before and after.
//
// Shared by all threads: one lock guards both registries, held only to copy or change them;
// manifests are read and hooks and the application binding called outside it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/app_binding.hpp"
#include "admin/keyed_list.hpp"
#include "admin/menu_cache.hpp"
#include "admin/menu_manifest.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::admin {

class AdminHookManager;

class MenuManager {
 public:
  // Registers the core items. hooks: the menu hooks' manager (none: no hooks run); clock: the
  // manifest cache's.
  explicit MenuManager(std::shared_ptr<AdminHookManager> hooks = nullptr, std::shared_ptr<Clock> clock = nullptr);

  // The application binding: visibility conditions, reloads and manifest endpoints need it;
  // without one conditions pass and nothing is reloaded.
  void bind_app(std::shared_ptr<const AppBinding> app);
  std::shared_ptr<const AppBinding> app() const;

  // Stores the item (replacing the same id), clears the manifest cache.
  void register_dynamic_item(MenuItem item);
  // With ids, removes those; without, every "module" item of that module. Clears the cache.
  void remove_module_menu_items(const std::string& module_name, const std::vector<std::string>& item_ids = {});
  // Reads and applies the owner's admin_menu.json (from the cache while it is valid); false when
  // there is none or it was refused.
  bool load_module_menu(const std::string& name, const std::filesystem::path& dir);
  bool load_plugin_menu(const std::string& name, const std::filesystem::path& dir);
  bool register_menu_item(MenuItem item);

  // The menu maps: absent permissions filter nothing, an empty list hides every item that names
  // permissions. Never throws (an empty list after a logged error).
  Json get_menu(const std::optional<std::vector<std::string>>& user_permissions = std::nullopt) const;
  std::optional<MenuItem> get_menu_item(const std::string& id) const;
  // In registration order.
  std::vector<MenuItem> get_menu_items() const;
  // False when the id is absent. Every member of `values` that names a field (not id) is set, as
  // set_menu_item_field reads it; a value of the wrong kind throws MenuItemValueError and
  // leaves the item unchanged. std::invalid_argument when values is no object.
  bool update_menu_item(const std::string& id, const Json& values);
  // False when the id is absent or the item is required.
  bool delete_menu_item(const std::string& id);
  // Removes the module and plugin items that are not required and applies the manifests of the
  // enabled modules and loaded plugins again (cached ones from the cache).
  void reload_all_menus();

  std::optional<RouteInfo> get_route(const std::string& path) const;
  // In registration order.
  std::vector<RouteInfo> get_all_routes() const;
  void clear_cache();

 private:
  // A manifest ready to apply: read afresh or taken from the cache.
  struct Manifest {
    std::string name;
    std::string source_type;
    std::string cache_key;
    Json data;
    bool fresh = false;
    std::filesystem::file_time_type modified;
  };
  std::optional<Manifest> read_manifest(const std::string& name, const std::filesystem::path& dir,
                                        const std::string& source_type) const;
  // Under the lock: applies; the items built and the route entries.
  std::pair<int, int> apply_locked(const Manifest& m);
  // After a fresh read: records the endpoints, caches, logs.
  void finish_fresh(const Manifest& m, std::pair<int, int> counts);
  bool load_menu(const std::string& name, const std::filesystem::path& dir, const std::string& source_type);

  Logger log_{"core.admin.menu_manager"};
  std::shared_ptr<AdminHookManager> hooks_;
  MenuCache cache_;
  mutable std::mutex mu_;
  KeyedList<MenuItem> items_;
  KeyedList<RouteInfo> routes_;
  std::shared_ptr<const AppBinding> app_;
};

}  // namespace qv::admin
