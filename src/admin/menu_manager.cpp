/*
 * Keeps the registry of menu items and routes, fills it from core items, manifests and direct
 * registrations, and builds the menu a given user sees. Loading a manifest has three stages:
 * reading and validating without the lock, applying to the registry under mu_, then registering
 * endpoints and caching without the lock. Building a menu copies the registry under the lock and
 * runs hooks, visibility and permission checks on the copy. Code that calls back into the manager
 * or reaches the binding therefore runs while mu_ is free, and changes should keep it so.
 */
#include "admin/menu_manager.hpp"

#include <algorithm>

#include "admin/admin_hook_manager.hpp"
#include "admin/component_manager.hpp"

namespace qv::admin {

namespace fs = std::filesystem;

namespace {

using Permissions = std::optional<std::vector<std::string>>;

bool holds(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// An item's permissions against the user's: any one granted, exactly, by "*", or by a grant
// "<prefix>.*" covering the id or the ids below it.
bool permitted(const std::vector<std::string>& required, const Permissions& user) {
  // No user list means no filtering, whereas an empty list on the next line means a user with no
  // grants, who passes only for items that require nothing.
  if (required.empty() || !user) return true;
  if (user->empty()) return false;
  if (holds(*user, "*")) return true;
  for (const auto& p : required) {
    if (holds(*user, p)) return true;
    for (const auto& grant : *user) {
      if (grant.size() < 2 || grant.compare(grant.size() - 2, 2, ".*") != 0) continue;
      std::string prefix = grant.substr(0, grant.size() - 2);
      // The dot after the prefix is tested so that "admin.*" covers "admin" and "admin.users" but
      // not "administrator".
      if (p == prefix || (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
                          p[prefix.size()] == '.'))
        return true;
    }
  }
  return false;
}

// visible_if: module_enabled and plugin_enabled must both hold when given; a manager the binding
// cannot reach lets its condition pass.
bool visible(const MenuItem& item, const AppBinding* app) {
  if (!app || !item.visible_if || !item.visible_if->is_object() || item.visible_if->empty()) return true;
  const Json& v = *item.visible_if;
  // A name that is not a string is looked up by its JSON text, so 5 becomes "5".
  auto name_of = [](const Json& n) { return n.is_string() ? n.get<std::string>() : n.dump(); };
  if (const Json& m = json_member(v, "module_enabled"); !m.is_null())
    if (auto enabled = app->module_enabled(name_of(m)); enabled && !*enabled) return false;
  if (const Json& p = json_member(v, "plugin_enabled"); !p.is_null())
    if (auto loaded = app->plugin_loaded(name_of(p)); loaded && !*loaded) return false;
  return true;
}

double priority_of(const Json& map) {
  const Json& p = json_member(map, "priority");
  // Entries without a numeric priority get 999 and so follow those with lower values; a priority
  // of 1000 still comes after them.
  return p.is_number() ? p.get<double>() : 999.0;
}

void sort_by_priority(Json& list) {
  // Stable, so entries of equal priority keep the order they arrived in.
  std::stable_sort(list.begin(), list.end(),
                   [](const Json& a, const Json& b) { return priority_of(a) < priority_of(b); });
}

// The last list among a hook's results, if any.
std::optional<Json> last_list(const std::vector<Json>& results) {
  std::optional<Json> out;
  // Results that are not lists are skipped, and a later handler's list wins over an earlier one.
  for (const auto& r : results)
    if (r.is_array()) out = r;
  return out;
}

std::string id_for_log(const Json& item) {
  const Json& id = json_member(item, "id");
  return id.is_string() ? id.get<std::string>() : "unknown";
}

}  // namespace

MenuManager::MenuManager(std::shared_ptr<AdminHookManager> hooks, std::shared_ptr<Clock> clock)
    : hooks_(std::move(hooks)), cache_(std::move(clock)) {
  // No lock is needed here, as no other thread can hold the object during construction.
  auto core = get_core_menu_items();
  for (auto& item : core) {
    // The id is copied first because the item is moved in the same call that needs its key.
    std::string id = item.id;
    items_.put(id, std::move(item));
  }
  log_.info("Загружено %d стандартных пунктов меню ядра", int(core.size()));
}

void MenuManager::bind_app(std::shared_ptr<const AppBinding> app) {
  std::lock_guard lock(mu_);
  app_ = std::move(app);
}

// Returns a shared owner, so the binding stays alive for a caller even if bind_app replaces it
// meanwhile.
std::shared_ptr<const AppBinding> MenuManager::app() const {
  std::lock_guard lock(mu_);
  return app_;
}

void MenuManager::register_dynamic_item(MenuItem item) {
  std::string id = item.id;
  {
    std::lock_guard lock(mu_);
    items_.put(id, std::move(item));
  }
  // Dropping the cached manifests makes the next load read its files again and register their
  // endpoints again.
  cache_.clear();
  log_.info("Dynamic menu item registered: %s", id);
}

void MenuManager::remove_module_menu_items(const std::string& module_name, const std::vector<std::string>& item_ids) {
  {
    std::lock_guard lock(mu_);
    // Given ids decide alone, whatever module or type the items have. Without ids, the items of
    // type module that belong to this module go.
    items_.erase_if([&](const std::string& id, const MenuItem& item) {
      if (!item_ids.empty()) return holds(item_ids, id);
      return item.type == MenuItemType::module && item.module == module_name;
    });
  }
  cache_.clear();
  log_.info("Menu items removed for module %s", module_name);
}

// Leaves the manifest cache as it is, unlike register_dynamic_item, and reports exceptions as
// false.
bool MenuManager::register_menu_item(MenuItem item) {
  try {
    std::string id = item.id;
    {
      std::lock_guard lock(mu_);
      items_.put(id, std::move(item));
    }
    log_.info("Зарегистрирован пункт меню: %s", id);
    return true;
  } catch (const std::exception& e) {
    log_.error("Ошибка регистрации пункта меню: %s", e.what());
    return false;
  }
}

// Leaves the items and routes alone, so it runs without mu_. An absent, empty or invalid manifest
// gives no value; otherwise fresh tells whether the data came from the file or from the cache.
std::optional<MenuManager::Manifest> MenuManager::read_manifest(const std::string& name, const fs::path& dir,
                                                                const std::string& source_type) const {
  const fs::path file = dir / kMenuFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  // The key joins type, name and path, for example "module:shop:" followed by the file's path, so
  // a module and a plugin of the same name stay apart.
  Manifest m{name, source_type, source_type + ":" + name + ":" + file.string(), Json(), false, {}};
  if (cache_.is_valid(m.cache_key, file)) {
    // The entry may have been cleared since the validity check, and then the file is read after
    // all. Cached data is not validated again, because finish_fresh stores only manifests that
    // passed validation.
    if (auto cached = cache_.get(m.cache_key); cached && json_truthy(*cached)) {
      m.data = std::move(*cached);
      return m;
    }
  }
  // The time is taken before the read: a change made while reading counts as later.
  m.modified = fs::last_write_time(file, ec);
  auto data = read_menu_file(file, log_);
  if (!data || !json_truthy(*data)) return std::nullopt;
  if (!validate_menu_metadata(*data, name, source_type, log_)) return std::nullopt;
  m.data = std::move(*data);
  m.fresh = true;
  return m;
}

// The caller must hold mu_, since items_ and routes_ are handed over for changing. Returns the
// numbers of items and routes.
std::pair<int, int> MenuManager::apply_locked(const Manifest& m) {
  return apply_menu_data(m.data, m.name, m.source_type, items_, routes_, log_);
}

// Must be called with mu_ released, because app() locks it. Meant for manifests just read from
// disk; those from the cache went through it when they were stored.
void MenuManager::finish_fresh(const Manifest& m, std::pair<int, int> counts) {
  const bool module = m.source_type == "module";
  if (auto app = this->app()) {
    auto endpoints = manifest_endpoints(m.data, m.name, m.source_type, log_);
    auto components = endpoints.empty() ? nullptr : app->component_registry();
    if (components)
      for (const auto& e : endpoints)
        components->register_api_endpoint(e.path, e.method, e.handler, e.permissions,
                                          module ? std::optional(m.name) : std::nullopt,
                                          module ? std::nullopt : std::optional(m.name));
  }
  // Stored only after the endpoints are registered: if that throws, the manifest stays uncached
  // and the next load tries everything again.
  cache_.set(m.cache_key, m.data, m.modified);
  log_.info(module ? "Загружено %d пунктов меню и %d маршрутов из модуля %s"
                   : "Загружено %d пунктов меню и %d маршрутов из плагина %s",
            counts.first, counts.second, m.name);
}

bool MenuManager::load_menu(const std::string& name, const fs::path& dir, const std::string& source_type) {
  auto m = read_manifest(name, dir, source_type);
  if (!m) return false;
  std::pair<int, int> counts;
  {
    std::lock_guard lock(mu_);
    // Applied for cached manifests too, since their items may have been removed from the registry
    // since the last load.
    counts = apply_locked(*m);
  }
  if (m->fresh) finish_fresh(*m, counts);
  return true;
}

bool MenuManager::load_module_menu(const std::string& name, const fs::path& dir) {
  return load_menu(name, dir, "module");
}

bool MenuManager::load_plugin_menu(const std::string& name, const fs::path& dir) {
  return load_menu(name, dir, "plugin");
}

void MenuManager::reload_all_menus() {
  auto app = this->app();
  // Read first, outside the lock; then the removal and every manifest in one change, so a menu
  // built meanwhile sees the old items or the new ones.
  std::vector<Manifest> manifests;
  // Without a binding no manifest is read, yet the removal below still takes place.
  if (app) {
    for (const auto& m : app->enabled_modules())
      if (auto read = read_manifest(m.name, m.dir, "module")) manifests.push_back(std::move(*read));
    for (const auto& p : app->loaded_plugins()) {
      std::error_code ec;
      if (!fs::is_directory(p.dir, ec)) continue;
      if (auto read = read_manifest(p.name, p.dir, "plugin")) manifests.push_back(std::move(*read));
    }
  }
  std::vector<std::pair<int, int>> counts;
  {
    std::lock_guard lock(mu_);
    // Core items and required ones survive. Items whose manifest could not be read this time are
    // removed and not replaced.
    items_.erase_if([](const std::string&, const MenuItem& item) {
      return !item.required && (item.type == MenuItemType::module || item.type == MenuItemType::plugin);
    });
    // Modules are applied before plugins, in the order read, so counts[i] belongs to manifests[i]
    // in the loop below.
    for (const auto& m : manifests) counts.push_back(apply_locked(m));
  }
  for (std::size_t i = 0; i < manifests.size(); ++i)
    if (manifests[i].fresh) finish_fresh(manifests[i], counts[i]);
}

Json MenuManager::get_menu(const std::optional<std::vector<std::string>>& user_permissions) const {
  try {
    std::vector<MenuItem> items;
    std::shared_ptr<const AppBinding> app;
    {
      // Items and binding are copied in one locked step; everything after works on the copies, so
      // a hook may call the manager without meeting a held lock.
      std::lock_guard lock(mu_);
      items = items_.values();
      app = app_;
    }
    // The before-hook sees the registry's items; a list it answers replaces them.
    std::optional<Json> replaced;
    if (hooks_) {
      try {
        // Hook failures are caught here, and the menu is then built from the registry's items.
        Json list = Json::array();
        for (const auto& item : items) list.push_back(item.to_json());
        replaced = last_list(hooks_->execute_hook("admin_menu_before", Json{{"menu_items", std::move(list)}}));
      } catch (const std::exception& e) {
        log_.warning("Ошибка при выполнении хука MENU_BEFORE: %s", e.what());
      }
    }
    Json menu = Json::array();
    auto add = [&](const MenuItem& item) {
      if (!visible(item, app.get())) return;
      // An item without children is judged by its own permissions. One with children is judged by
      // them: it appears when at least one child is visible and permitted.
      if (item.children.empty()) {
        if (user_permissions && !permitted(item.permissions, user_permissions)) return;
        menu.push_back(item.to_json());
        return;
      }
      Json kept = Json::array();
      for (const auto& child : item.children) {
        try {
          if (!visible(child, app.get())) continue;
          if (user_permissions && !permitted(child.permissions, user_permissions)) continue;
          kept.push_back(child.to_json());
        } catch (const std::exception& e) {
          log_.warning("Ошибка при обработке дочернего элемента меню: %s", e.what());
        }
      }
      if (kept.empty()) return;
      sort_by_priority(kept);
      Json map = item.to_json();
      // Overwrites the full list written by to_json with the filtered and sorted one.
      map["children"] = std::move(kept);
      menu.push_back(std::move(map));
    };
    if (replaced) {
      for (const auto& entry : *replaced) {
        // The try is per entry, so a malformed entry costs only itself and not the rest of the
        // menu.
        try {
          // Entries supplied by the hook are parsed like manifest items and pass the same
          // visibility and permission checks as registered ones.
          add(read_menu_item(entry, MenuItemType::core, &log_));
        } catch (const std::exception& e) {
          log_.warning("Ошибка при обработке пункта меню %s: %s", id_for_log(entry), e.what());
        }
      }
    } else {
      for (const auto& item : items) {
        try {
          add(item);
        } catch (const std::exception& e) {
          log_.warning("Ошибка при обработке пункта меню %s: %s", item.id.empty() ? "unknown" : item.id, e.what());
        }
      }
    }
    sort_by_priority(menu);
    if (hooks_) {
      try {
        // The hook receives the filtered, sorted menu. A list it answers is returned as it stands,
        // without another sort or permission check.
        if (auto after = last_list(hooks_->execute_hook("admin_menu_after", Json{{"menu_items", menu}})))
          menu = std::move(*after);
      } catch (const std::exception& e) {
        log_.warning("Ошибка при выполнении хука MENU_AFTER: %s", e.what());
      }
    }
    return menu;
  } catch (const std::exception& e) {
    log_.error("Критическая ошибка при получении меню: %s", e.what());
    return Json::array();
  }
}

// Returns a copy, because a pointer into the list would be usable only while mu_ is held.
std::optional<MenuItem> MenuManager::get_menu_item(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto* item = items_.find(id);
  return item ? std::optional(*item) : std::nullopt;
}

std::vector<MenuItem> MenuManager::get_menu_items() const {
  std::lock_guard lock(mu_);
  return items_.values();
}

bool MenuManager::update_menu_item(const std::string& id, const Json& values) {
  if (!values.is_object()) throw std::invalid_argument("Значения пункта меню должны быть объектом JSON");
  // The changes are made on a copy outside the lock, so a field that throws leaves the stored item
  // untouched.
  auto item = get_menu_item(id);
  if (!item) return false;
  for (const auto& [field, value] : values.items())
    if (field != "id") set_menu_item_field(*item, field, value);
  std::lock_guard lock(mu_);
  // The item may have been deleted while the copy was edited; without this test put would add it
  // again.
  if (!items_.contains(id)) return false;
  items_.put(id, std::move(*item));
  return true;
}

bool MenuManager::delete_menu_item(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto* item = items_.find(id);
  // An unknown id and a required item get the same answer, false.
  if (!item || item->required) return false;
  items_.erase(id);
  return true;
}

std::optional<RouteInfo> MenuManager::get_route(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto* r = routes_.find(path);
  return r ? std::optional(*r) : std::nullopt;
}

std::vector<RouteInfo> MenuManager::get_all_routes() const {
  std::lock_guard lock(mu_);
  return routes_.values();
}

// Drops the parsed manifests only; registered items and routes stay until a reload or a removal.
void MenuManager::clear_cache() { cache_.clear(); }

}  // namespace qv::admin
