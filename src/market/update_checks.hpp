// The update check: what can be installed or updated now. Reads the running core version, the
// installed modules and plugins, asks the registry for one channel's catalogue and the releases
// of every entry, and decides each release that would be an upgrade (or each release of
// something not installed) as compatible with the running core or blocked, with a reason.
// Nothing is cached: every call asks the registry again.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv::market {

class UpdatesRegistryClient;

// The four values of one compatibility decision.
struct UpdateDecision {
  bool is_compatible = false;
  bool is_blocked = true;
  std::string compatibility_reason;
  std::optional<std::string> block_reason;

  // {is_compatible, is_blocked, compatibility_reason, block_reason (text or null)}.
  Json to_json() const;
};

// Whether a release of `artifact_type` with these core bounds (text or null; an empty text counts
// as not given) suits `current_core_version`. Bounds are inclusive. A bound that does not parse
// throws std::invalid_argument with the version parser's text ("Неверный формат версии: x").
UpdateDecision decide_update_compatibility(std::string_view artifact_type, const Json& core_version_min,
                                           const Json& core_version_max, std::string_view current_core_version);

// Sorts a list of maps by their "version" newest first, stably: major, minor, patch as numbers,
// a release before its pre-releases, pre-releases as text (greater first); a version that does not
// parse sorts as 0.0.0 with its whole text as the pre-release.
void sort_versions_newest_first(Json& versions);

// Whether `target` would be an upgrade of `installed`: true for no installed version, when either
// does not parse, or when the target compares greater.
bool is_update_upgrade(const std::optional<std::string>& installed, std::string_view target);

// What the check reads, handed in by the host (or a test).
struct UpdateCheckSources {
  // The whole configuration map as loaded (ConfigLoader::get_all(): no updates defaults laid over).
  std::function<Json()> config;
  // Module manager's module map: name -> {name, version, type, enabled} (missing or empty values
  // get "unknown", "functional", true). Null: no module manager.
  std::function<Json()> modules;
  // Plugin manager's loaded plugins (get_all_plugins without the available ones): name ->
  // {name, version, status, ...}. Null: no plugin manager.
  std::function<Json()> plugins;
  // The registry client for a base URL; null: UpdatesRegistryClient(url) with its 8 s time-out.
  std::function<std::shared_ptr<const UpdatesRegistryClient>(const std::string& registry_url)> registry;
  // The built-in core version, used when `app.version` is not set; empty: the build's version.
  std::string builtin_core_version;
};

class CheckUpdatesUseCase {
 public:
  explicit CheckUpdatesUseCase(UpdateCheckSources sources);

  // The UpdateCheckResult: {success true, registry_url, channel, current_core_version, installed
  // {modules, plugins}, catalog, decisions {compatible_updates, blocked_updates}}. Blocking
  // (registry requests one after another, each bounded by the client's time-out): call it on the
  // worker pool, never on an io thread. Never throws for registry failures (an empty catalogue);
  // a release bound that does not parse blocks only that release.
  Json execute(const std::string& channel = "stable") const;

  // `app.version` when set and not empty (as text), else the built-in core version.
  std::string current_core_version() const;
  // The first non-empty of updates.registry_url, app.module_registry_url, modules.registry_url
  // of the configuration as loaded, else the default registry URL. As configured (no trimming of
  // a trailing "/").
  std::string registry_url() const;

 private:
  UpdateCheckSources sources_;
};

// The same two readings over a configuration map (for routes that show them without a check).
std::string update_check_core_version(const Json& config, const std::string& builtin_core_version = {});
std::string update_check_registry_url(const Json& config);

}  // namespace qv::market
