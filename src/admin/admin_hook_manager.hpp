#pragma once
// Admin hooks and injection-zone contents that plugins and modules contribute to the admin
// panel. Registrations stay for the life of the process: stopping or unloading their plugin
// leaves them in place. Shared by all threads.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/hooks.hpp"

namespace qv::admin {

struct AdminHookRegistration {
  std::string hook_name;
  sdk::HookHandler handler;
  int priority = 10;
  std::string plugin;
  Json metadata = Json::object();
};

struct InjectionZoneContent {
  std::string zone;
  std::string content;
  std::optional<std::string> component_path;
  int priority = 10;
  std::string plugin;
  std::optional<std::vector<std::string>> permissions;
};

class AdminHookManager {
 public:
  // False, with the warning "Неизвестный хук: <name>", for a name outside the six admin hooks.
  bool register_hook(const std::string& hook_name, sdk::HookHandler handler, int priority = 10,
                     const std::string& plugin = {}, Json metadata = Json::object());
  // False, with the warning "Неизвестная зона вставки: <zone>", for a zone outside the nine.
  bool register_injection_zone_content(const std::string& zone, std::string content,
                                       std::optional<std::string> component_path = std::nullopt, int priority = 10,
                                       const std::string& plugin = {},
                                       std::optional<std::vector<std::string>> permissions = std::nullopt);

  // By ascending priority; equal priorities in registration order.
  std::vector<AdminHookRegistration> get_hooks(const std::string& hook_name) const;
  std::vector<InjectionZoneContent> get_zone_contents(const std::string& zone) const;

  static bool is_hook_name(std::string_view name);
  static bool is_injection_zone(std::string_view zone);

 private:
  Logger log_{"core.admin.hooks"};
  mutable std::mutex mu_;
  std::vector<AdminHookRegistration> hooks_;
  std::vector<InjectionZoneContent> zones_;
};

}  // namespace qv::admin
