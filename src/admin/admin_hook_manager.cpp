/*
 * Keeps two registries keyed by name, hook handlers and zone contents, each name holding a list
 * sorted by priority. A registration is checked against the fixed names, built outside the lock,
 * then inserted at its sorted place, so readers never sort. Running a hook or fetching zone
 * content works on a copy taken under the lock. Failures while registering or running handlers end
 * up in the log and a shorter or false result, not in an exception for the caller.
 */
#include "admin/admin_hook_manager.hpp"

#include <algorithm>

namespace qv::admin {

namespace {

// Exact, case-sensitive linear search; it serves the fixed name lists as well as a user's
// permission list.
template <class List>
bool listed(std::string_view name, const List& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the list ordered by priority, a new item after the items of equal priority.
template <class Item>
void insert_by_priority(std::vector<Item>& items, Item item) {
  // upper_bound finds the first item with a strictly greater priority, which keeps equal
  // priorities in registration order. With 5, 10, 10 in the list, a new 10 goes to the end and a
  // new 7 goes between 5 and the first 10. This relies on the list being sorted already, so every
  // insertion has to come through here.
  auto at = std::upper_bound(items.begin(), items.end(), item.priority,
                             [](int priority, const Item& other) { return priority < other.priority; });
  items.insert(at, std::move(item));
}

// Owner label for log messages: the plugin wins over the module, and "core" stands for a
// registration with neither.
std::string source_of(const std::string& plugin, const std::string& module) {
  if (!plugin.empty()) return plugin;
  return module.empty() ? "core" : module;
}

// An empty owner becomes JSON null, so listings tell "no owner" from a name.
Json owner(const std::string& name) { return name.empty() ? Json() : Json(name); }

}  // namespace

bool AdminHookManager::is_hook_name(std::string_view name) { return listed(name, sdk::AdminHookType::ALL); }

bool AdminHookManager::is_injection_zone(std::string_view zone) { return listed(zone, sdk::InjectionZone::ALL); }

bool AdminHookManager::register_hook(const std::string& hook_name, sdk::HookHandler handler, int priority,
                                     const std::string& plugin, const std::string& module, Json metadata) {
  if (!is_hook_name(hook_name)) {
    log_.warning("Неизвестный хук: %s", hook_name);
    return false;
  }
  try {
    // Metadata that is not a JSON object is replaced by an empty one, so listings can count on an
    // object.
    AdminHookRegistration r{hook_name, std::move(handler), priority, plugin, module,
                            metadata.is_object() ? std::move(metadata) : Json::object()};
    {
      std::lock_guard lock(mu_);
      // The empty list has to exist before the insertion, because find gives null for an unknown
      // key and its result is dereferenced at once.
      if (!hooks_.contains(hook_name)) hooks_.put(hook_name, {});
      insert_by_priority(*hooks_.find(hook_name), std::move(r));
    }
    // Logged after the lock is released and from the parameters, since the record has been moved
    // into the list.
    log_.info("Зарегистрирован хук %s от %s с приоритетом %d", hook_name, source_of(plugin, module), priority);
    return true;
  } catch (const std::exception& e) {
    log_.error("Ошибка регистрации хука %s: %s", hook_name, e.what());
    return false;
  }
}

std::vector<Json> AdminHookManager::execute_hook(const std::string& hook_name, const Json& payload) const {
  // Running on a copy lets a handler call back into this manager without deadlocking on the
  // non-recursive mutex. Handlers added or removed meanwhile count from the next run.
  std::vector<AdminHookRegistration> handlers = get_hooks(hook_name);
  std::vector<Json> results;
  results.reserve(handlers.size());
  for (const auto& h : handlers) {
    // Registration accepts an empty handler; it is noticed only here and adds no result.
    if (!h.handler) {
      log_.warning("Обработчик хука %s не является callable", hook_name);
      continue;
    }
    try {
      results.push_back(h.handler(payload));
    } catch (const std::exception& e) {
      log_.error("Ошибка выполнения хука %s от %s: %s", hook_name, source_of(h.plugin, h.module), e.what());
    } catch (...) {
      // Catches thrown values not derived from std::exception, so that one handler cannot stop
      // those after it.
      log_.error("Ошибка выполнения хука %s от %s: %s", hook_name, source_of(h.plugin, h.module), "unknown error");
    }
  }
  return results;
}

bool AdminHookManager::register_injection_zone_content(const std::string& zone, std::string content,
                                                       std::optional<std::string> component_path, int priority,
                                                       const std::string& plugin, const std::string& module,
                                                       std::vector<std::string> permissions) {
  if (!is_injection_zone(zone)) {
    log_.warning("Неизвестная зона вставки: %s", zone);
    return false;
  }
  try {
    InjectionZoneContent c{zone, std::move(content), std::move(component_path), priority, plugin, module,
                           std::move(permissions)};
    {
      std::lock_guard lock(mu_);
      if (!zones_.contains(zone)) zones_.put(zone, {});
      insert_by_priority(*zones_.find(zone), std::move(c));
    }
    log_.info("Зарегистрирован контент для зоны %s от %s с приоритетом %d", zone, source_of(plugin, module), priority);
    return true;
  } catch (const std::exception& e) {
    log_.error("Ошибка регистрации контента для зоны %s: %s", zone, e.what());
    return false;
  }
}

std::vector<InjectionZoneContent> AdminHookManager::get_injection_zone_content(
    const std::string& zone, const std::optional<std::vector<std::string>>& user_permissions) const {
  std::vector<InjectionZoneContent> all;
  {
    // The lock covers only the copy; the permission filter then works on that copy.
    std::lock_guard lock(mu_);
    if (const auto* list = zones_.find(zone)) all = *list;
  }
  if (!user_permissions || user_permissions->empty()) return all;
  // One shared permission is enough. An entry naming a and b stays for a user holding only b, and
  // goes for a user holding only c.
  std::erase_if(all, [&](const InjectionZoneContent& c) {
    if (c.permissions.empty()) return false;
    return std::none_of(c.permissions.begin(), c.permissions.end(),
                        [&](const std::string& p) { return listed(p, *user_permissions); });
  });
  return all;
}

std::vector<AdminHookRegistration> AdminHookManager::get_hooks(const std::string& hook_name) const {
  std::lock_guard lock(mu_);
  const auto* list = hooks_.find(hook_name);
  return list ? *list : std::vector<AdminHookRegistration>{};
}

// The predicate runs with the lock held, so it must not call methods of this manager that take the
// lock.
std::vector<AdminHookRegistration> AdminHookManager::handlers_where(
    const std::function<bool(const AdminHookRegistration&)>& pick) const {
  std::lock_guard lock(mu_);
  std::vector<AdminHookRegistration> out;
  for (const auto& [name, list] : hooks_.entries())
    for (const auto& h : list)
      if (pick(h)) out.push_back(h);
  return out;
}

// An empty name matches the handlers that have no plugin.
std::vector<AdminHookRegistration> AdminHookManager::get_hooks_for_plugin(const std::string& plugin) const {
  return handlers_where([&](const AdminHookRegistration& h) { return h.plugin == plugin; });
}

std::vector<AdminHookRegistration> AdminHookManager::get_hooks_for_module(const std::string& module) const {
  return handlers_where([&](const AdminHookRegistration& h) { return h.module == module; });
}

int AdminHookManager::unregister_hooks(const std::string& plugin, const std::string& module) {
  // Without this check two empty names would match every handler that has no module.
  if (plugin.empty() && module.empty()) return 0;
  std::size_t removed = 0;
  {
    std::lock_guard lock(mu_);
    // The outer predicate also does the removal: it trims each list, adds to the count, then has
    // the key dropped if nothing is left. When both names are given the module is ignored, so
    // plugin a's handlers go whatever their module.
    hooks_.erase_if([&](const std::string&, std::vector<AdminHookRegistration>& list) {
      removed += std::erase_if(list, [&](const AdminHookRegistration& h) {
        return !plugin.empty() ? h.plugin == plugin : h.module == module;
      });
      return list.empty();
    });
  }
  if (removed > 0) log_.info("Удалено %d хуков от %s", int(removed), plugin.empty() ? module : plugin);
  return int(removed);
}

// The callable itself has no JSON form and is left out.
Json AdminHookManager::get_all_hooks() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [name, list] : hooks_.entries()) {
    Json handlers = Json::array();
    for (const auto& h : list)
      handlers.push_back(
          {{"priority", h.priority}, {"plugin", owner(h.plugin)}, {"module", owner(h.module)}, {"metadata", h.metadata}});
    out[name] = std::move(handlers);
  }
  return out;
}

Json AdminHookManager::get_all_injection_zones() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [zone, list] : zones_.entries()) {
    Json contents = Json::array();
    for (const auto& c : list)
      contents.push_back({{"content", c.content},
                          {"component_path", c.component_path ? Json(*c.component_path) : Json()},
                          {"priority", c.priority},
                          {"plugin", owner(c.plugin)},
                          {"module", owner(c.module)},
                          {"permissions", c.permissions}});
    out[zone] = std::move(contents);
  }
  return out;
}

}  // namespace qv::admin
