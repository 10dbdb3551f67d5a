#include "admin/menu_manager.hpp"

#include <algorithm>

namespace qv::admin {

namespace {
std::string id_of(const Json& item) { return item.is_object() ? item.value("id", std::string()) : std::string(); }
}  // namespace

void MenuManager::register_dynamic_item(const Json& item) {
  std::string id = id_of(item);
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Json& i) { return id_of(i) == id; });
    if (it != items_.end()) {
      *it = item;
    } else {
      items_.push_back(item);
    }
  }
  log_.info("Dynamic menu item registered: %s", id);
}

void MenuManager::remove_module_menu_items(const std::string& module_name, const std::vector<std::string>& item_ids) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const Json& i) {
      if (!item_ids.empty()) return std::find(item_ids.begin(), item_ids.end(), id_of(i)) != item_ids.end();
      return i.value("type", std::string()) == "module" && i.value("module", std::string()) == module_name;
    });
  }
  log_.info("Menu items removed for module %s", module_name);
}

std::vector<Json> MenuManager::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::optional<Json> MenuManager::get_item(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& i : items_)
    if (id_of(i) == id) return i;
  return std::nullopt;
}

}  // namespace qv::admin
