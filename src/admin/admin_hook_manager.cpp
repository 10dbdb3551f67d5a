#include "admin/admin_hook_manager.hpp"

#include <algorithm>

namespace qv::admin {

namespace {

template <class List>
bool listed(std::string_view name, const List& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the list ordered by priority, a new item after the items of equal priority.
template <class Item>
void insert_by_priority(std::vector<Item>& items, Item item) {
  auto at = std::upper_bound(items.begin(), items.end(), item.priority,
                             [](int priority, const Item& other) { return priority < other.priority; });
  items.insert(at, std::move(item));
}

}  // namespace

bool AdminHookManager::is_hook_name(std::string_view name) { return listed(name, sdk::AdminHookType::ALL); }

bool AdminHookManager::is_injection_zone(std::string_view zone) { return listed(zone, sdk::InjectionZone::ALL); }

bool AdminHookManager::register_hook(const std::string& hook_name, sdk::HookHandler handler, int priority,
                                     const std::string& plugin, Json metadata) {
  if (!is_hook_name(hook_name)) {
    log_.warning("Неизвестный хук: %s", hook_name);
    return false;
  }
  std::lock_guard lock(mu_);
  insert_by_priority(hooks_, AdminHookRegistration{hook_name, std::move(handler), priority, plugin,
                                                   metadata.is_object() ? std::move(metadata) : Json::object()});
  return true;
}

bool AdminHookManager::register_injection_zone_content(const std::string& zone, std::string content,
                                                       std::optional<std::string> component_path, int priority,
                                                       const std::string& plugin,
                                                       std::optional<std::vector<std::string>> permissions) {
  if (!is_injection_zone(zone)) {
    log_.warning("Неизвестная зона вставки: %s", zone);
    return false;
  }
  std::lock_guard lock(mu_);
  insert_by_priority(zones_, InjectionZoneContent{zone, std::move(content), std::move(component_path), priority,
                                                  plugin, std::move(permissions)});
  return true;
}

std::vector<AdminHookRegistration> AdminHookManager::get_hooks(const std::string& hook_name) const {
  std::lock_guard lock(mu_);
  std::vector<AdminHookRegistration> out;
  for (const auto& h : hooks_)
    if (h.hook_name == hook_name) out.push_back(h);
  return out;
}

std::vector<InjectionZoneContent> AdminHookManager::get_zone_contents(const std::string& zone) const {
  std::lock_guard lock(mu_);
  std::vector<InjectionZoneContent> out;
  for (const auto& z : zones_)
    if (z.zone == zone) out.push_back(z);
  return out;
}

}  // namespace qv::admin
