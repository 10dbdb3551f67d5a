/*
 * Keeps named providers with their owners in one vector guarded by a mutex. Registration replaces
 * the entry of the same name or appends one, lookups scan by name, and removal goes by owner.
 * Entries that leave the vector are moved to locals declared outside the locked block, so logging
 * and the release of providers happen after the lock is gone.
 */
#include "kernel/capability_registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace qv {

std::string_view to_text(CapabilityOwnerKind k) { return k == CapabilityOwnerKind::module ? "module" : "plugin"; }

CapabilityRegistry::CapabilityRegistry() : log_("capability_registry") {}

void CapabilityRegistry::register_capability(const std::string& name, std::shared_ptr<CapabilityProvider> provider,
                                             const std::optional<std::string>& plugin_name,
                                             const std::optional<std::string>& owner_name,
                                             CapabilityOwnerKind owner_kind) {
  // An empty string counts as not given: an empty owner_name falls back to plugin_name. The check
  // comes before the lock, so a refused call changes nothing.
  std::string owner;
  if (owner_name && !owner_name->empty()) owner = *owner_name;
  else if (plugin_name && !plugin_name->empty()) owner = *plugin_name;
  else throw std::invalid_argument("owner_name or plugin_name is required");

  std::optional<CapabilityEntry> replaced;
  {
    std::lock_guard lock(mu_);
    CapabilityEntry entry{name, std::move(provider), owner, owner_kind};
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.name == name; });
    if (it != entries_.end()) {
      // The old entry is moved out before it is overwritten; otherwise the assignment would drop
      // its provider reference while the lock is held.
      replaced = std::move(*it);
      *it = std::move(entry);  // a replaced name keeps its place in the listing
    } else {
      entries_.push_back(std::move(entry));
    }
  }
  // Logged outside the lock; the old provider is released here too, not under the lock.
  if (replaced) {
    log_.warning("Capability %s already registered by %s (%s); replacing with %s (%s)", name, replaced->owner_name,
                 std::string(to_text(replaced->owner_kind)), owner, std::string(to_text(owner_kind)));
  }
  log_.info("Capability %s registered by %s %s", name, std::string(to_text(owner_kind)), owner);
}

// There is no plugin name to fall back on, so an empty module_name throws std::invalid_argument.
void CapabilityRegistry::register_module(const std::string& name, std::shared_ptr<CapabilityProvider> provider,
                                         const std::string& module_name) {
  register_capability(name, std::move(provider), std::nullopt, module_name, CapabilityOwnerKind::module);
}

// The caller gets its own reference, so the provider stays alive even if it is replaced or
// unregistered while in use. An unknown name gives nullptr.
std::shared_ptr<CapabilityProvider> CapabilityRegistry::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.name == name) return e.provider;
  return nullptr;
}

std::optional<CapabilityEntry> CapabilityRegistry::get_entry(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.name == name) return e;
  return std::nullopt;
}

std::size_t CapabilityRegistry::unregister(const std::string& plugin_name) {
  return unregister_owner(CapabilityOwnerKind::plugin, plugin_name);
}

std::size_t CapabilityRegistry::unregister_module(const std::string& module_name) {
  return unregister_owner(CapabilityOwnerKind::module, module_name);
}

// Compacts the vector in one pass: keep marks the next slot for an entry that stays. With owners
// A, B, A, C and A removed, B moves to slot 0, C to slot 1, and everything from slot 2 on is
// erased. The order of the remaining entries does not change.
std::size_t CapabilityRegistry::unregister_owner(CapabilityOwnerKind owner_kind, const std::string& owner_name) {
  std::vector<CapabilityEntry> removed;
  {
    std::lock_guard lock(mu_);
    auto keep = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Kind and name must both match, so a plugin and a module with the same name do not remove
      // each other's entries.
      if (it->owner_kind == owner_kind && it->owner_name == owner_name) removed.push_back(std::move(*it));
      else if (keep != it) *keep++ = std::move(*it);
      else ++keep;
    }
    entries_.erase(keep, entries_.end());
  }
  if (!removed.empty()) {
    std::string names;
    for (const auto& e : removed) names += (names.empty() ? "" : ", ") + e.name;
    log_.info("Unregistered %d capability/capabilities for %s %s: %s", removed.size(),
              std::string(to_text(owner_kind)), owner_name, names);
  }
  return removed.size();
}

Json CapabilityRegistry::list_capabilities() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& e : entries_) out[e.name] = e.owner_name;
  return out;
}

}  // namespace qv
