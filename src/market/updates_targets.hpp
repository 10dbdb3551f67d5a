// What the updates routes and the market share around one chosen release: finding the decision
// for an artifact, type and version in a fresh check, the release's dependencies against what is
// installed, the security-gate log event, and the installation and rollback history.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::market {

class UpdatesDbStore;

// One update check of a channel (blocking: registry requests): the check's result map (success,
// registry_url, channel, current_core_version, installed, catalog, decisions).
using UpdateCheck = std::function<Json(const std::string& channel)>;

struct TargetDecision {
  bool found = false;
  bool is_blocked = true;
  std::optional<std::string> block_reason;  // "not_found" when nothing matched
  Json entry = Json::object();              // the decision entry, {} when none
  Json updates_result = Json::object();     // the check it came from

  Json to_json() const;
};

// Runs the check on "stable" (whatever the caller browsed) and takes the first entry of the
// compatible, then the blocked decisions, whose id, type and target version equal the given ones.
// Blocking.
TargetDecision resolve_target_decision(const UpdateCheck& check, const std::string& artifact_id,
                                       const std::string& artifact_type, const std::string& target_version);

struct DependencyCheckResult {
  bool ok = true;
  std::vector<std::string> missing;
  std::vector<std::string> invalid_versions;
  std::string message;  // empty when ok

  Json to_json() const;
};

// The release's `metadata.dependencies` against the installed modules and plugins and the core
// version of the check's result.
DependencyCheckResult validate_dependencies_structured(const Json& entry, const Json& updates_result);
inline std::string validate_dependencies(const Json& entry, const Json& updates_result) {
  return validate_dependencies_structured(entry, updates_result).message;
}

// The version test of one dependency: empty when satisfied, else the reason ("plugin:auth=1.5.0,
// требуется >= 2.0.0"). Bounds are inclusive; a version or bound that does not parse passes.
std::string validate_dependency_version(std::string_view name, std::string_view installed_version,
                                        std::string_view exact_version, std::string_view min_version,
                                        std::string_view max_version);

// The info log event "Updates security gate event" (event_type "updates_security_gate").
void audit_security_gate(std::optional<std::int64_t> user_id, const std::string& action,
                         const std::string& artifact_id, const std::string& artifact_type,
                         const std::string& target_version, const std::string& reason, const std::string& result);

// A history limit as the routes read it: none or empty gives 100; a whole number is clamped to
// 1..500; anything else throws std::invalid_argument.
std::int64_t history_limit(const std::optional<std::string>& text);

// The installation and rollback history, newest first. The tables are made first (an empty list
// before any job); a failing database throws with its text. Blocking.
class UpdatesHistory {
 public:
  // `engine` null: the process's core database.
  explicit UpdatesHistory(std::shared_ptr<db::OrmEngine> engine = nullptr);
  ~UpdatesHistory();

  // [{artifact_id, artifact_type, version, source_job_id, installed_at, metadata_json}].
  Json installed_artifacts(std::int64_t limit);
  // [{artifact_id, artifact_type, from_version, to_version, reason, created_by, source_job_id,
  //   created_at, metadata_json}]; id and type filter when not empty.
  Json rollback_points(std::int64_t limit, const std::string& artifact_id = "", const std::string& artifact_type = "");

 private:
  std::shared_ptr<db::OrmEngine> engine_;
  std::unique_ptr<UpdatesDbStore> store_;
};

// The same over a history of their own (the process's core database).
Json fetch_installed_artifacts(std::int64_t limit);
Json fetch_rollback_points(std::int64_t limit, const std::string& artifact_id = "",
                           const std::string& artifact_type = "");

// A request value as text, trimmed: null is empty, other non-texts their plain text form.
std::string request_text(const Json& v);

}  // namespace qv::market
