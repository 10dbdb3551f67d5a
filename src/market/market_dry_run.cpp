/*
 * Assembles the dry-run report purely from the maps it is given: nothing is installed, fetched or
 * stored here. The configured mode and the entry's artifact type are first turned into a restart
 * estimate, which then feeds both the notes and the report. The check results are copied or given
 * defaults, not computed again, so the report is only as current as its inputs.
 */
#include "market/market_dry_run.hpp"

#include <string>

#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"
#include "market/json_fields.hpp"

namespace qv::market {

namespace {

// A flag of a result map: its boolean, `fallback` when absent or not a boolean.
bool flag_or(const Json& map, const char* key, bool fallback) {
  const Json& v = json_member(map, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

// Trims and lower-cases the configured text, so " Agent " gives "agent". Only a value that is not
// text falls back to "dry_run"; unknown text is returned as it is and ends in the last branch of
// restart_impact.
std::string execution_mode(const Json& updates_config) {
  const Json& v = json_member(updates_config, "execution_mode");
  if (!v.is_string()) return "dry_run";
  return ascii_lower(strip_ascii_space(v.get_ref<const std::string&>()));
}

// The mode is tested before the type matters: "dry_run" never asks for a restart. For a "module",
// "agent" gives medium and any other mode high, both with a restart; a type outside the three
// gives low or medium without one. Types are compared exactly, case included.
Json restart_impact(const std::string& mode, const std::string& artifact_type) {
  const bool restart = artifact_type == "core" || artifact_type == "module" || artifact_type == "plugin";
  if (mode == "dry_run")
    return Json{{"level", "none"}, {"requires_restart", false},
                {"message", "Режим dry_run: изменения среды не применяются."}};
  if (mode == "agent")
    return Json{{"level", restart ? "medium" : "low"}, {"requires_restart", restart},
                {"message", "Update Agent выполнит установку; возможен перезапуск затронутых сервисов."}};
  return Json{{"level", restart ? "high" : "medium"}, {"requires_restart", restart},
              {"message", "Режим in_process: установка может потребовать перезапуска компонентов."}};
}

}  // namespace

Json build_market_dry_run_report(const Json& decision, const Json& policy_result, const Json& dependency_result,
                                 const Json& security_result, const Json& updates_config) {
  const Json& entry = object_or_empty(json_member(decision, "entry"));
  const Json& metadata = object_or_empty(json_member(entry, "metadata"));
  const Json& deps = object_or_empty(dependency_result);
  const Json& security = object_or_empty(security_result);
  // The const operator[] needs an existing key, which the is_string test ensures. A type that is
  // not text counts as empty here, so it asks for no restart, while the report still carries the
  // raw value.
  const std::string artifact_type =
      json_member(entry, "artifact_type").is_string() ? entry["artifact_type"].get<std::string>() : std::string();

  Json invalid = list_or_empty(json_member(deps, "invalid_versions"));
  Json impact = restart_impact(execution_mode(updates_config), artifact_type);
  const bool confirm = flag_or(policy_result, "requires_explicit_confirm", false);

  Json notes = Json::array({"Выполнена предварительная оценка влияния установки."});
  if (confirm) notes.push_back("Для third-party модуля требуется явное confirm_third_party=true.");
  // Reads `impact`, so it must run before the move into the report below.
  if (impact["requires_restart"].get<bool>()) notes.push_back("Операция может потребовать перезапуска затронутых компонентов.");

  Json security_error = json_member(security, "error");
  if (!security_error.is_string()) security_error = "";

  Json report = Json::object();
  report["artifact_id"] = json_member(entry, "artifact_id");
  report["artifact_type"] = json_member(entry, "artifact_type");
  report["target_version"] = json_member(entry, "target_version");
  report["source_host"] = json_member(policy_result, "source_host");
  report["source_type"] = json_member(policy_result, "source_type");
  report["publisher_trust"] = json_member(policy_result, "publisher_trust");
  report["dependencies"] = list_or_empty(json_member(metadata, "dependencies"));
  // `ok` is the checker's own flag, not derived from the lists beside it. `invalid` is copied here
  // because "version_conflicts" takes the same list by move afterwards.
  report["dependency_check"] = Json{{"ok", flag_or(deps, "ok", true)},
                                    {"missing", list_or_empty(json_member(deps, "missing"))},
                                    {"invalid_versions", invalid}};
  report["security_check"] = Json{{"ok", flag_or(security, "ok", true)}, {"error", security_error}};
  // Compatibility is the negated block flag: a decision without a boolean `is_blocked` reports as
  // compatible.
  report["compatibility"] = Json{{"is_compatible", !flag_or(decision, "is_blocked", false)},
                                 {"block_reason", json_member(decision, "block_reason")}};
  report["restart_impact"] = std::move(impact);
  report["version_conflicts"] = std::move(invalid);
  report["requires_explicit_confirm"] = confirm;
  report["notes"] = std::move(notes);
  return report;
}

}  // namespace qv::market
