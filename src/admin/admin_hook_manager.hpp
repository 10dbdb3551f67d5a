#pragma once
// Admin hooks and injection-zone contents that plugins and modules contribute to the admin
// panel. Registrations stay for the life of the process: stopping or unloading their plugin
// leaves them in place. Shared by all threads: one lock guards both registries, held only to
// copy or change them; handlers run outside it.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/keyed_list.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/hooks.hpp"

namespace qv::admin {

// One handler of an admin hook. An empty owner is none.
struct AdminHookRegistration {
  std::string hook_name;
  sdk::HookHandler handler;
  int priority = 10;
  std::string plugin;
  std::string module;
  Json metadata = Json::object();
};

// Content placed in an injection zone: HTML, or the path of a component.
struct InjectionZoneContent {
  std::string zone;
  std::string content;
  std::optional<std::string> component_path;
  int priority = 10;
  std::string plugin;
  std::string module;
  std::vector<std::string> permissions;  // empty: shown to everyone
};

class AdminHookManager {
 public:
  // False, with the warning "Неизвестный хук: <name>", for a name outside the six admin hooks.
  bool register_hook(const std::string& hook_name, sdk::HookHandler handler, int priority = 10,
                     const std::string& plugin = {}, const std::string& module = {}, Json metadata = Json::object());
  // Calls every handler of the hook in order with the payload (the hook's keyword arguments as
  // an object) and answers their results, null for "nothing". A handler that throws is skipped
  // (logged), so the list may be shorter than the handlers.
  std::vector<Json> execute_hook(const std::string& hook_name, const Json& payload = Json::object()) const;

  // False, with the warning "Неизвестная зона вставки: <zone>", for a zone outside the nine.
  bool register_injection_zone_content(const std::string& zone, std::string content,
                                       std::optional<std::string> component_path = std::nullopt, int priority = 10,
                                       const std::string& plugin = {}, const std::string& module = {},
                                       std::vector<std::string> permissions = {});
  // The zone's content by priority. With a non-empty permission list, only entries that name no
  // permission or one of the list (exact texts); absent or empty: everything.
  std::vector<InjectionZoneContent> get_injection_zone_content(
      const std::string& zone, const std::optional<std::vector<std::string>>& user_permissions = std::nullopt) const;

  // By ascending priority; equal priorities in registration order.
  std::vector<AdminHookRegistration> get_hooks(const std::string& hook_name) const;
  // Every handler of the owner, hook by hook.
  std::vector<AdminHookRegistration> get_hooks_for_plugin(const std::string& plugin) const;
  std::vector<AdminHookRegistration> get_hooks_for_module(const std::string& module) const;
  // Removes every handler of the plugin, else (no plugin given) of the module; hooks left without
  // handlers are dropped. The number removed.
  int unregister_hooks(const std::string& plugin = {}, const std::string& module = {});

  // Hook name -> [{priority, plugin, module, metadata}] in execution order.
  Json get_all_hooks() const;
  // Zone -> [{content, component_path, priority, plugin, module, permissions}] in display order.
  Json get_all_injection_zones() const;

  static bool is_hook_name(std::string_view name);
  static bool is_injection_zone(std::string_view zone);

 private:
  std::vector<AdminHookRegistration> handlers_where(
      const std::function<bool(const AdminHookRegistration&)>& pick) const;

  Logger log_{"core.admin.hooks"};
  mutable std::mutex mu_;
  KeyedList<std::vector<AdminHookRegistration>> hooks_;
  KeyedList<std::vector<InjectionZoneContent>> zones_;
};

}  // namespace qv::admin
