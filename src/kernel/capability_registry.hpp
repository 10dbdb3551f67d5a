#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/capability.hpp"

namespace qv {

enum class CapabilityOwnerKind { plugin, module };
std::string_view to_text(CapabilityOwnerKind k);

struct CapabilityEntry {
  std::string name;
  std::shared_ptr<CapabilityProvider> provider;
  std::string owner_name;
  CapabilityOwnerKind owner_kind = CapabilityOwnerKind::plugin;

  // The owner when it is a plugin, else "".
  std::string plugin_name() const { return owner_kind == CapabilityOwnerKind::plugin ? owner_name : std::string(); }
};

// Directory of named capabilities ("mail", "files", ...) that plugins and functional modules
// provide. At most one provider per name; the last registration wins. Registered from plugin
// and module threads and read everywhere, so every operation takes the registry's lock.
class CapabilityRegistry {
 public:
  CapabilityRegistry();

  // The owner is owner_name when given, else plugin_name; with neither it throws
  // std::invalid_argument("owner_name or plugin_name is required") and registers nothing.
  void register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider,
                           const std::optional<std::string>& plugin_name = std::nullopt,
                           const std::optional<std::string>& owner_name = std::nullopt,
                           CapabilityOwnerKind owner_kind = CapabilityOwnerKind::plugin);
  void register_module(const std::string& name, std::shared_ptr<CapabilityProvider> provider,
                       const std::string& module_name);

  std::shared_ptr<CapabilityProvider> get(std::string_view name) const;
  std::optional<CapabilityEntry> get_entry(std::string_view name) const;

  // Each removes every capability of that owner and returns how many it removed.
  std::size_t unregister(const std::string& plugin_name);
  std::size_t unregister_module(const std::string& module_name);
  std::size_t unregister_owner(CapabilityOwnerKind owner_kind, const std::string& owner_name);

  // {name: owner name}, in the order names were first registered.
  Json list_capabilities() const;

 private:
  Logger log_;
  mutable std::mutex mu_;
  std::vector<CapabilityEntry> entries_;  // few entries: a vector keeps first-registration order
};

}  // namespace qv
