/*
 * Compares a registry channel's catalogue with what is installed and sorts the releases on offer
 * into compatible and blocked updates. CheckUpdatesUseCase::execute drives it: it normalises the
 * catalogue items into entries, gives each entry its list of possible versions, and then judges
 * those versions one by one. The order matters, because the later steps index fields without
 * checking that the earlier ones set them. Registry calls are run to completion on the calling
 * thread, so the check blocks. Nothing is kept from one run to the next but the sources, and an
 * unset source callback falls back to an empty object or a default client.
 */
#include "market/update_checks.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "http/run_to_completion.hpp"
#include "kernel/utf8.hpp"
#include "kernel/version.hpp"
#include "market/updates_config.hpp"
#include "market/json_fields.hpp"
#include "market/updates_registry_client.hpp"

namespace qv::market {
namespace {

std::string trimmed(std::string_view s) { return std::string(strip_ascii_space(s)); }

// A core bound: its trimmed text, nothing for null or empty text.
std::optional<std::string> bound_text(const Json& v) {
  std::string t = trimmed(as_text(v));
  if (t.empty()) return std::nullopt;
  return t;
}

// A bound as the entry carries it: text or null.
Json bound_value(const Json& v) {
  if (v.is_null()) return nullptr;
  return as_text(v);
}

// The reference can point into `config`, so it must not outlive it.
const Json& dotted(const Json& config, std::string_view section, std::string_view key) {
  return json_member(json_member(config, section), key);
}

// For callers to whom an unreadable version is an ordinary case, not an error.
std::optional<Version> parsed(std::string_view text) {
  try {
    return Version::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The sort key of a version text: an unparsable one is 0.0.0 with its whole text as pre-release.
struct VersionKey {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // True ranks above false, so 1.2.0 comes before 1.2.0-rc1 in a newest-first list.
  bool release = false;  // no pre-release part
  std::string prerelease;
};

VersionKey version_key(const std::string& text) {
  if (auto v = parsed(text)) return {v->major, v->minor, v->patch, !v->prerelease, v->prerelease.value_or("")};
  // "nightly" thus sorts below 0.0.0 and every higher version, and two such texts are ordered by
  // their characters.
  return {0, 0, 0, false, text};
}

// Newest first: a before b when its key is greater.
bool newer(const VersionKey& a, const VersionKey& b) {
  // The comparison is strict, as std::stable_sort requires: equal keys are not newer than each
  // other.
  return std::tie(a.major, a.minor, a.patch, a.release, a.prerelease) >
         std::tie(b.major, b.minor, b.patch, b.release, b.prerelease);
}

Json installed_modules(const UpdateCheckSources& s) {
  Json out = Json::object();
  if (!s.modules) return out;
  Json all = s.modules();
  // Without a readable list nothing counts as installed, and every catalogue module is then
  // offered as if new.
  if (!all.is_object()) return out;
  for (auto it = all.begin(); it != all.end(); ++it) {
    const Json& m = it.value();
    std::string version = as_text(json_member(m, "version"));
    std::string type = as_text(json_member(m, "type"));
    // Only a boolean is believed; a missing or other value counts as enabled.
    const Json& enabled = json_member(m, "enabled");
    out[it.key()] = Json{{"name", it.key()},
                         {"version", version.empty() ? "unknown" : version},
                         {"type", type.empty() ? "functional" : type},
                         {"enabled", enabled.is_boolean() ? enabled.get<bool>() : true}};
  }
  return out;
}

Json installed_plugins(const UpdateCheckSources& s) {
  Json out = Json::object();
  if (!s.plugins) return out;
  Json all = s.plugins();
  if (!all.is_object()) return out;
  for (auto it = all.begin(); it != all.end(); ++it) {
    // Just a literal false drops the plugin below; one without the field counts as installed.
    const Json& p = it.value();
    // Available-but-not-loaded plugins are not installed.
    if (json_member(p, "is_loaded") == false) continue;
    std::string version = as_text(json_member(p, "version"));
    // `enabled` is derived from this text: any status but "disabled" counts as enabled, "unknown"
    // included.
    std::string status = as_text(json_member(p, "status"));
    if (status.empty()) status = "unknown";
    out[it.key()] = Json{{"name", it.key()},
                         {"version", version.empty() ? "unknown" : version},
                         {"enabled", status != "disabled"},
                         {"status", status}};
  }
  return out;
}

// Gives every entry the full set of keys, whatever the registry sent. possible_versions and
// add_decisions rely on that, since operator[] on a const Json must not be used with a missing
// key. The list `possible_versions` starts empty and is filled by execute.
Json catalog_entry(const Json& item, const std::string& id, const std::string& type) {
  Json title = json_member(item, "title");
  Json releases = json_member(item, "releases");
  Json screenshots = json_member(item, "screenshots");
  Json pricing = json_member(item, "pricing_model");
  Json changelog = first_truthy(item, {"changelog", "release_notes"});
  return Json{{"artifact_id", id},
              {"artifact_type", type},
              {"title", json_truthy(title) ? title : Json(id)},
              {"description", item.contains("description") ? item["description"] : Json("")},
              {"publisher_id", item.contains("publisher_id") ? item["publisher_id"] : Json("")},
              {"latest_version", trimmed(as_text(first_truthy(item, {"latest_version", "version"})))},
              {"core_version_min", bound_value(json_member(item, "core_version_min"))},
              {"core_version_max", bound_value(json_member(item, "core_version_max"))},
              {"pricing_model", json_truthy(pricing) ? pricing : Json("free")},
              {"screenshots", screenshots.is_array() ? screenshots : Json::array()},
              {"changelog", changelog.is_null() ? Json("") : changelog},
              {"releases", releases.is_array() ? releases : Json::array()},
              {"possible_versions", Json::array()}};
}

// The release's bound when it gives one, else the entry's.
Json release_bound(const Json& release, const Json& entry, const char* key) {
  // Only null falls back to the entry. A release with an empty text replaces an entry bound of
  // 1.0.0, and bound_text later reads the empty text as no bound.
  const Json& own = json_member(release, key);
  return own.is_null() ? entry[key] : bound_value(own);
}

Json possible_versions(const Json& entry, const Json& releases, const std::string& channel) {
  Json out = Json::array();
  for (const Json& r : releases) {
    if (!r.is_object()) continue;
    std::string version = trimmed(as_text(json_member(r, "version")));
    // A release without a version could not be compared or installed as a target, so it is left
    // out.
    if (version.empty()) continue;
    std::string rel_channel = as_text(json_member(r, "channel"));
    const Json& metadata = json_member(r, "metadata");
    out.push_back(Json{{"version", version},
                       {"channel", rel_channel.empty() ? "stable" : rel_channel},
                       {"core_version_min", release_bound(r, entry, "core_version_min")},
                       {"core_version_max", release_bound(r, entry, "core_version_max")},
                       {"download_url", as_text(first_truthy(r, {"download_url", "url"}))},
                       {"metadata", metadata.is_object() ? metadata : Json::object()}});
  }
  sort_versions_newest_first(out);
  const std::string latest = entry["latest_version"].get<std::string>();
  // Tested after the filtering, so a list whose releases all lack a version ends here as well. An
  // entry with latest_version 2.1.0 then yields a single 2.1.0 in the requested channel, with the
  // entry's bounds and no download URL.
  if (out.empty() && !latest.empty())
    out.push_back(Json{{"version", latest},
                       {"channel", channel},
                       {"core_version_min", entry["core_version_min"]},
                       {"core_version_max", entry["core_version_max"]},
                       {"download_url", ""},
                       {"metadata", Json::object()}});
  return out;
}

// Nothing means not installed, or a type whose installations are not tracked; for the core it is
// the running version.
std::optional<std::string> installed_version_of(const std::string& type, const std::string& id,
                                                const std::string& core, const Json& installed) {
  if (type == "core") return core;
  const char* group = type == "module" ? "modules" : type == "plugin" ? "plugins" : nullptr;
  if (group == nullptr) return std::nullopt;
  const Json& item = json_member(installed[group], id);
  if (!item.is_object()) return std::nullopt;
  // Safe to index: installed_modules and installed_plugins put a version in each item, "unknown"
  // at worst.
  return as_text(item["version"]);
}

// One release's decision; a bound that does not parse blocks this release only.
UpdateDecision decide(const std::string& type, const Json& pv, const std::string& core) {
  try {
    // Catching here, per release, keeps one bad bound from ending the whole check; the parser's
    // text becomes the block reason.
    return decide_update_compatibility(type, pv["core_version_min"], pv["core_version_max"], core);
  } catch (const std::invalid_argument& e) {
    return {false, true, "Некорректные границы совместимости", std::string(e.what())};
  }
}

void add_decisions(const Json& entry, const std::string& core, const Json& installed, Json& compatible,
                   Json& blocked) {
  const std::string id = entry["artifact_id"].get<std::string>();
  const std::string type = entry["artifact_type"].get<std::string>();
  const auto installed_version = installed_version_of(type, id, core, installed);
  // Other types have no installed version to compare with, so all their versions are listed.
  const bool upgrades_only = type == "core" || type == "module" || type == "plugin";
  for (const Json& pv : entry["possible_versions"]) {
    const std::string target = pv["version"].get<std::string>();
    // With 1.4.0 installed, the targets 1.5.0, 1.4.0 and 1.3.0 leave only 1.5.0; the others appear
    // in neither list.
    if (upgrades_only && !is_update_upgrade(installed_version, target)) continue;
    UpdateDecision d = decide(type, pv, core);
    Json row = {{"artifact_id", id},
                {"artifact_type", type},
                {"installed_version", installed_version ? Json(*installed_version) : Json()},
                {"target_version", target}};
    const Json values = d.to_json();
    // Merges the decision's keys into the row, so a field added to UpdateDecision::to_json shows
    // up here by itself. A name already used in the row would be overwritten.
    for (auto it = values.begin(); it != values.end(); ++it) row[it.key()] = it.value();
    row["channel"] = pv["channel"];
    row["download_url"] = pv["download_url"];
    row["metadata"] = pv["metadata"];
    (d.is_blocked ? blocked : compatible).push_back(std::move(row));
  }
}

}  // namespace

Json UpdateDecision::to_json() const {
  return Json{{"is_compatible", is_compatible},
              {"is_blocked", is_blocked},
              {"compatibility_reason", compatibility_reason},
              {"block_reason", block_reason ? Json(*block_reason) : Json()}};
}

UpdateDecision decide_update_compatibility(std::string_view artifact_type, const Json& core_version_min,
                                           const Json& core_version_max, std::string_view current_core_version) {
  // The core and types other than module and plugin pass before any bound is read, so a broken
  // bound cannot block them.
  if (artifact_type == "core") return {true, false, "Обновление ядра разрешено политикой системы", std::nullopt};
  if (artifact_type != "module" && artifact_type != "plugin")
    return {true, false, "Тип артефакта не требует проверки", std::nullopt};
  const auto min = bound_text(core_version_min);
  const auto max = bound_text(core_version_max);
  // A release that states no bound at all is blocked, not let through; a single bound is enough
  // and leaves the other side open.
  if (!min && !max)
    return {false, true, "Не заданы границы совместимости", "Релиз не содержит core_version_min/core_version_max"};
  // Parsed before the bounds, so an unreadable core version gives a decision of its own instead of
  // an exception.
  const auto core = parsed(current_core_version);
  if (!core)
    return {false, true, "Невозможно определить текущую версию ядра",
            "Некорректная версия ядра: " + std::string(current_core_version)};
  // Version::parse throws the parser's own text for a bound that does not parse.
  if (min && core->compare(Version::parse(*min)) < 0)
    return {false, true, "Текущее ядро ниже минимально поддерживаемой версии", "Требуется ядро >= " + *min};
  // Both bounds are inclusive: with 2.0.0 to 3.0.0, core 3.0.0 passes and 3.0.1 is blocked. A core
  // below the minimum has returned already, so a broken maximum does not throw in that case.
  if (max && core->compare(Version::parse(*max)) > 0)
    return {false, true, "Текущее ядро выше максимально поддерживаемой версии", "Требуется ядро <= " + *max};
  return {true, false, "Совместимо с текущей версией ядра", std::nullopt};
}

void sort_versions_newest_first(Json& versions) {
  if (!versions.is_array()) return;
  std::vector<std::pair<VersionKey, Json>> keyed;
  keyed.reserve(versions.size());
  // std::move is only a cast here: the key is computed before the pair takes the value over, in
  // whichever order the arguments are evaluated. Each version is parsed once, not at every
  // comparison.
  for (Json& v : versions) keyed.emplace_back(version_key(as_text(json_member(v, "version"))), std::move(v));
  // Stable, so releases with equal keys keep the registry's order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  // The old elements have been moved from, so the array is rebuilt from the sorted pairs.
  versions = Json::array();
  for (auto& [key, v] : keyed) versions.push_back(std::move(v));
}

bool is_update_upgrade(const std::optional<std::string>& installed, std::string_view target) {
  if (!installed) return true;
  auto a = parsed(*installed);
  auto b = parsed(target);
  // When either side cannot be parsed the update is offered, not hidden; an installed version of
  // "unknown" therefore lets every target through. Equal versions are no upgrade.
  if (!a || !b) return true;
  return b->compare(*a) > 0;
}

std::string update_check_core_version(const Json& config, const std::string& builtin_core_version) {
  // The configured text wins without being parsed; if it is no version,
  // decide_update_compatibility blocks the modules and plugins that state a bound.
  std::string v = as_text(dotted(config, "app", "version"));
  if (!v.empty()) return v;
  if (!builtin_core_version.empty()) return builtin_core_version;
  return VersionManager().get_core_version_string();
}

std::string update_check_registry_url(const Json& config) {
  for (auto [section, key] : {std::pair{"updates", "registry_url"}, std::pair{"app", "module_registry_url"},
                              std::pair{"modules", "registry_url"}}) {
    std::string v = as_text(dotted(config, section, key));
    // Blank text counts as unset and the next setting is tried, but the winner is returned as
    // written, not trimmed.
    if (!trimmed(v).empty()) return v;
  }
  return DEFAULT_UPDATES_CONFIG["registry_url"].get<std::string>();
}

CheckUpdatesUseCase::CheckUpdatesUseCase(UpdateCheckSources sources) : sources_(std::move(sources)) {}

std::string CheckUpdatesUseCase::current_core_version() const {
  // Reads the configuration afresh at each call, so the answer follows a changed setting.
  return update_check_core_version(sources_.config ? sources_.config() : Json::object(), sources_.builtin_core_version);
}

std::string CheckUpdatesUseCase::registry_url() const {
  return update_check_registry_url(sources_.config ? sources_.config() : Json::object());
}

Json CheckUpdatesUseCase::execute(const std::string& channel) const {
  // Read once, so that the core version and the registry URL come from the same configuration.
  const Json config = sources_.config ? sources_.config() : Json::object();
  const std::string core = update_check_core_version(config, sources_.builtin_core_version);
  const std::string url = update_check_registry_url(config);
  // A factory given in the sources replaces the default client; its result is used at once, so it
  // must not be null.
  auto registry =
      sources_.registry ? sources_.registry(url) : std::make_shared<const UpdatesRegistryClient>(url);

  // Nothing in this method catches, so an exception raised here reaches the caller and no partial
  // result is returned.
  Json raw = http::run_to_completion(registry->fetch_catalog(core, channel));
  Json installed = {{"modules", installed_modules(sources_)}, {"plugins", installed_plugins(sources_)}};

  Json catalog = Json::array();
  // A reply that is no array leaves an empty catalogue, and the result still reports success.
  if (raw.is_array())
    for (const Json& item : raw) {
      if (!item.is_object()) continue;
      std::string id = trimmed(as_text(first_truthy(item, {"artifact_id", "name"})));
      std::string type = trimmed(as_text(first_truthy(item, {"artifact_type", "type"})));
      // Both are needed: the id to find the releases and the installed item, the type to choose
      // the rules. Duplicates are not merged.
      if (id.empty() || type.empty()) continue;
      catalog.push_back(catalog_entry(item, id, type));
    }
  // One registry request at a time, in catalogue order.
  for (Json& entry : catalog) {
    Json releases = entry["releases"];
    // Releases sent along with the catalogue save a request. Fetched ones go only into
    // possible_versions, and the entry's own `releases` stays empty.
    if (releases.empty())
      releases = http::run_to_completion(registry->fetch_releases(entry["artifact_id"].get<std::string>(), channel));
    entry["possible_versions"] = possible_versions(entry, releases.is_array() ? releases : Json::array(), channel);
  }

  Json compatible = Json::array();
  Json blocked = Json::array();
  // Runs before the result is put together, because the return below moves `installed` and
  // `catalog` away.
  for (const Json& entry : catalog) add_decisions(entry, core, installed, compatible, blocked);

  return Json{{"success", true},
              {"registry_url", url},
              {"channel", channel},
              {"current_core_version", core},
              {"installed", std::move(installed)},
              {"catalog", std::move(catalog)},
              {"decisions", {{"compatible_updates", std::move(compatible)}, {"blocked_updates", std::move(blocked)}}}};
}

}  // namespace qv::market
