/*
 * Finds one release in a fresh update check, tests its dependencies, and reads the stored
 * installation and rollback history. resolve_target_decision runs the check and returns the
 * matching entry together with the whole result; validate_dependencies_structured can take that
 * same pair, so that the release and the installed versions come from one check. The fields of a
 * dependency object pass through request_text, which makes null and blank alike an empty string.
 * The history methods share a database engine with their store, which prepares the tables before
 * each read.
 */
#include "market/updates_targets.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"
#include "market/updates_db_store.hpp"
#include "quillvane/version.hpp"

namespace qv::market {

namespace {

// An unparsable version becomes nullopt, which lets the callers treat it as not comparable instead
// of failing the whole check.
std::optional<Version> parsed(std::string_view text) {
  try {
    return Version::parse(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

// The installed version under that name of installed.modules / installed.plugins; nothing when
// not installed.
std::optional<std::string> installed_version(const Json& updates_result, const char* kind, const std::string& name) {
  const Json& map = json_member(json_member(updates_result, "installed"), kind);
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  // An installed artifact without a version gives an empty string, not nullopt;
  // validate_dependency_version reports that case, while nullopt counts as missing.
  return request_text(json_member(*it, "version"));
}

// Tests presence only: the optional is true even when the version text inside it is empty.
bool installed_anywhere(const Json& updates_result, const std::string& name) {
  return installed_version(updates_result, "modules", name) || installed_version(updates_result, "plugins", name);
}

// The fallback key is read only when the first gives blank text, so `version` wins over
// `exact_version` when both are set.
std::string dependency_text(const Json& dep, const char* key, const char* fallback = nullptr) {
  std::string v = request_text(json_member(dep, key));
  if (v.empty() && fallback) v = request_text(json_member(dep, fallback));
  return v;
}

std::optional<std::string> iso_or_null(const Json& row, const char* column) {
  auto t = db::row_opt_time(row, column);
  if (!t) return std::nullopt;
  return isoformat(std::chrono::floor<std::chrono::seconds>(*t));
}

// Only a lacking value becomes null; an empty text stays "", which keeps a blocked entry without a
// reason apart from one that is not blocked.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string request_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return std::string(strip_ascii_space(v.get_ref<const std::string&>()));
  return std::string(strip_ascii_space(py_str(v)));
}

Json TargetDecision::to_json() const {
  return {{"found", found},
          {"is_blocked", is_blocked},
          {"block_reason", text_or_null(block_reason)},
          {"entry", entry},
          {"updates_result", updates_result}};
}

TargetDecision resolve_target_decision(const UpdateCheck& check, const std::string& artifact_id,
                                       const std::string& artifact_type, const std::string& target_version) {
  TargetDecision d;
  // The check is stored first since the entries walked below refer into it; it is returned even
  // when nothing matches.
  d.updates_result = check("stable");
  const Json& decisions = json_member(d.updates_result, "decisions");
  for (const char* list : {"compatible_updates", "blocked_updates"}) {
    const Json& entries = json_member(decisions, list);
    if (!entries.is_array()) continue;
    for (const Json& e : entries) {
      // The comparison is between JSON values, without trimming or conversion, so a numeric
      // target_version in an entry does not match the text "2".
      if (json_member(e, "artifact_id") != Json(artifact_id) || json_member(e, "artifact_type") != Json(artifact_type) ||
          json_member(e, "target_version") != Json(target_version))
        continue;
      d.found = true;
      d.entry = e;
      d.is_blocked = std::string_view(list) == "blocked_updates";
      if (d.is_blocked) {
        const Json& reason = json_member(e, "block_reason");
        d.block_reason = reason.is_null() ? std::string() : request_text(reason);
      }
      return d;
    }
  }
  // is_blocked keeps its default of true here, so a caller that looks only at that flag sees an
  // unknown release as blocked.
  d.block_reason = "not_found";
  return d;
}

Json DependencyCheckResult::to_json() const {
  return {{"ok", ok}, {"missing", missing}, {"invalid_versions", invalid_versions}, {"message", message}};
}

// The tests run as exact, minimum, maximum, and the first that fails gives the text. With
// installed 1.5.0, minimum 1.0.0 and maximum 1.4.0 the minimum holds, then the comparison with the
// maximum is positive and the text ends in "=1.5.0, требуется <= 1.4.0". An empty bound is no
// bound, but an empty installed version is an error of its own.
std::string validate_dependency_version(std::string_view name, std::string_view installed_version,
                                        std::string_view exact_version, std::string_view min_version,
                                        std::string_view max_version) {
  const std::string who(name);
  if (installed_version.empty()) return who + " (версия не определена)";
  auto installed = parsed(installed_version);
  if (!installed) return "";
  auto prefix = [&] { return who + "=" + std::string(installed_version) + ", требуется "; };
  if (!exact_version.empty()) {
    auto exact = parsed(exact_version);
    if (!exact) return "";
    if (installed->compare(*exact) != 0) return prefix() + std::string(exact_version);
  }
  if (!min_version.empty()) {
    auto min = parsed(min_version);
    if (!min) return "";
    if (installed->compare(*min) < 0) return prefix() + ">= " + std::string(min_version);
  }
  if (!max_version.empty()) {
    auto max = parsed(max_version);
    if (max && installed->compare(*max) > 0) return prefix() + "<= " + std::string(max_version);
  }
  return "";
}

// Walks the whole list instead of stopping at the first problem, then words one message. For a
// module `auth` installed at 1.0.0 with min_version 2.0.0, `test` gets "module:auth" and adds to
// invalid_versions; if `auth` is not in the installed map, "module:auth" goes to missing and no
// version is tested.
DependencyCheckResult validate_dependencies_structured(const Json& entry, const Json& updates_result) {
  DependencyCheckResult r;
  const Json& deps = json_member(json_member(entry, "metadata"), "dependencies");
  // Only a list names dependencies; a release without one has none.
  if (!deps.is_array() || deps.empty()) return r;
  const std::string core = request_text(json_member(updates_result, "current_core_version"));

  auto test = [&](const std::string& name, const std::string& installed, const Json& dep) {
    std::string error = validate_dependency_version(name, installed, dependency_text(dep, "version", "exact_version"),
                                                    dependency_text(dep, "min_version"),
                                                    dependency_text(dep, "max_version"));
    if (!error.empty()) r.invalid_versions.push_back(std::move(error));
  };

  for (const Json& dep : deps) {
    // A bare name carries no bounds, so it need only be installed as a module or a plugin.
    if (dep.is_string()) {
      const auto& name = dep.get_ref<const std::string&>();
      if (!installed_anywhere(updates_result, name)) r.missing.push_back(name);
      continue;
    }
    if (!dep.is_object()) continue;
    const std::string id = dependency_text(dep, "artifact_id", "name");
    if (id.empty()) continue;
    const std::string type = request_text(json_member(dep, "artifact_type"));
    if (type == "module" || type == "plugin") {
      auto version = installed_version(updates_result, type == "module" ? "modules" : "plugins", id);
      if (!version)
        r.missing.push_back(type + ":" + id);
      else
        test(type + ":" + id, *version, dep);
    } else if (type == "core") {
      // The core is not looked up in the installed maps; its version comes from the check result,
      // and a blank one counts as missing.
      if (core.empty())
        r.missing.push_back("core");
      else
        test("core:" + id, core, dep);
    } else if (!installed_anywhere(updates_result, id)) {
      r.missing.push_back(id);
    }
  }

  // Missing artifacts take the message; version faults are then found only in invalid_versions,
  // which is filled either way.
  if (!r.missing.empty()) {
    r.ok = false;
    r.message = "Отсутствуют зависимости: " + joined(r.missing);
  } else if (!r.invalid_versions.empty()) {
    r.ok = false;
    r.message = "Неверные версии зависимостей: " + joined(r.invalid_versions);
  }
  return r;
}

void audit_security_gate(std::optional<std::int64_t> user_id, const std::string& action,
                         const std::string& artifact_id, const std::string& artifact_type,
                         const std::string& target_version, const std::string& reason, const std::string& result) {
  const Logger log("quillvane.updates.security");
  log.info("Updates security gate event", field("event_type", "updates_security_gate"), field("action", action),
           field("result", result), field("user_id", user_id ? Json(*user_id) : Json(nullptr)),
           field("artifact_id", artifact_id), field("artifact_type", artifact_type),
           field("target_version", target_version), field("reason", reason));
}

std::int64_t history_limit(const std::optional<std::string>& text) {
  if (!text) return 100;
  std::string_view t = strip_ascii_space(*text);
  if (t.empty()) return 100;
  std::int64_t n = 0;
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // Eighteen digits at most keeps n * 10 + digit within int64_t, whose maximum has nineteen; a
  // longer number throws instead of being clamped. A lone sign is refused here too.
  if (i == t.size() || t.size() - i > 18) throw std::invalid_argument("limit должен быть целым числом: " + *text);
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') throw std::invalid_argument("limit должен быть целым числом: " + *text);
    n = n * 10 + (t[i] - '0');
  }
  // The sign is applied before the clamp: "-5" becomes -5 and then 1, while "900" becomes 500.
  if (t[0] == '-') n = -n;
  return std::clamp<std::int64_t>(n, 1, 500);
}

// `engine` is copied into engine_ before it is moved into the store; members are initialised in
// declaration order, so engine_ must stay declared ahead of store_.
UpdatesHistory::UpdatesHistory(std::shared_ptr<db::OrmEngine> engine)
    : engine_(engine), store_(std::make_unique<UpdatesDbStore>(std::move(engine))) {}

// Defined here because unique_ptr needs the complete UpdatesDbStore to delete it, and the header
// only declares that class.
UpdatesHistory::~UpdatesHistory() = default;

Json UpdatesHistory::installed_artifacts(std::int64_t limit) {
  store_->ensure_schema();
  // The id breaks ties between rows of the same installed_at, which keeps the order under LIMIT
  // stable.
  auto rows = db::execute_once(engine_,
                               "SELECT artifact_id, artifact_type, version, source_job_id, installed_at, metadata_json "
                               "FROM installed_artifacts ORDER BY installed_at DESC, id DESC LIMIT :limit",
                               {{"limit", limit}});
  Json out = Json::array();
  for (const Json& row : rows.rows)
    out.push_back({{"artifact_id", db::row_text(row, "artifact_id")},
                   {"artifact_type", db::row_text(row, "artifact_type")},
                   {"version", db::row_text(row, "version")},
                   {"source_job_id", db::row_text(row, "source_job_id")},
                   {"installed_at", text_or_null(iso_or_null(row, "installed_at"))},
                   {"metadata_json", text_or_null(db::row_opt_text(row, "metadata_json"))}});
  return out;
}

Json UpdatesHistory::rollback_points(std::int64_t limit, const std::string& artifact_id,
                                     const std::string& artifact_type) {
  store_->ensure_schema();
  // `WHERE 1 = 1` gives and_where a condition to extend, so either filter, both or neither make
  // valid SQL; the values go in as named parameters, not into the text.
  std::string sql =
      "SELECT artifact_id, artifact_type, from_version, to_version, reason, created_by, source_job_id, created_at, "
      "metadata_json FROM rollback_points WHERE 1 = 1";
  Json params{{"limit", limit}};
  db::and_where(sql, params, artifact_id.empty() ? std::nullopt : std::optional(artifact_id), "artifact_id = :artifact_id",
                "artifact_id");
  db::and_where(sql, params, artifact_type.empty() ? std::nullopt : std::optional(artifact_type),
                "artifact_type = :artifact_type", "artifact_type");
  sql += " ORDER BY created_at DESC, id DESC LIMIT :limit";
  auto rows = db::execute_once(engine_, sql, params);
  Json out = Json::array();
  for (const Json& row : rows.rows) {
    auto created_by = db::row_opt_int(row, "created_by");
    out.push_back({{"artifact_id", db::row_text(row, "artifact_id")},
                   {"artifact_type", db::row_text(row, "artifact_type")},
                   {"from_version", text_or_null(db::row_opt_text(row, "from_version"))},
                   {"to_version", db::row_text(row, "to_version")},
                   {"reason", text_or_null(db::row_opt_text(row, "reason"))},
                   {"created_by", created_by ? Json(*created_by) : Json(nullptr)},
                   {"source_job_id", db::row_text(row, "source_job_id")},
                   {"created_at", text_or_null(iso_or_null(row, "created_at"))},
                   {"metadata_json", text_or_null(db::row_opt_text(row, "metadata_json"))}});
  }
  return out;
}

Json fetch_installed_artifacts(std::int64_t limit) { return UpdatesHistory().installed_artifacts(limit); }

Json fetch_rollback_points(std::int64_t limit, const std::string& artifact_id, const std::string& artifact_type) {
  return UpdatesHistory().rollback_points(limit, artifact_id, artifact_type);
}

}  // namespace qv::market
