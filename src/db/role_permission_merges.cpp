/*
 * Brings the stored roles and the auth_settings table up to what the code expects. The ensure
 * functions each hand merge a pair of id lists and a pair of role types; merge reads the roles,
 * extends each matching list through merged_permission_list and writes back only the lists that
 * changed. The seed looks up each default key and inserts those it does not find. A null manager
 * or a caught exception becomes false, so a caller learns of trouble from the result and the log.
 */
#include "db/role_permission_merges.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "db/database_manager.hpp"
#include "db/permission_type.hpp"
#include "db/row_values.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/logger.hpp"
#include "kernel/py_json.hpp"
#include "kernel/json_reader.hpp"

namespace qv::db {
namespace {

using Ids = std::span<const std::string_view>;

// Only system_internal is set and allow_schema_changes keeps its default: the statements here
// touch rows, not table definitions.
const RawQueryOptions kInternal{.system_internal = true};

constexpr std::array<std::string_view, 2> kApiDocsFull{PermissionType::API_DOCS_VIEW, PermissionType::API_DOCS_EXECUTE};
constexpr std::array<std::string_view, 1> kApiDocsView{PermissionType::API_DOCS_VIEW};
constexpr std::array<std::string_view, 3> kPluginPortsFull{
    PermissionType::PLUGIN_PORTS_VIEW, PermissionType::PLUGIN_PORTS_MANAGE, PermissionType::PLUGIN_PORTS_OPERATE};
constexpr std::array<std::string_view, 1> kPluginPortsView{PermissionType::PLUGIN_PORTS_VIEW};
constexpr std::array<std::string_view, 4> kPublicAuth{
    PermissionType::AUTH_SETTINGS_MANAGE, PermissionType::AUTH_PUBLIC_ACCESS_MANAGE,
    PermissionType::ROLES_PASSWORD_POLICY_MANAGE, PermissionType::USERS_EMAIL_RESEND};

// Text that cannot be parsed and text holding something other than an array both end as an empty
// array, so callers can loop over the result and compare it without further tests.
Json stored_list(const Json& stored) {
  if (!stored.is_string()) return Json::array();
  Json parsed = read_json_or_discarded(stored.get_ref<const std::string&>());
  return parsed.is_array() ? parsed : Json::array();
}

// Grants by role type; returns the number of roles whose list was rewritten.
// Throws DbError with the database's message when the roles cannot be read.
struct ReadFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads every role once, picks the ids by role_type and updates row by row. A failed read throws,
// but a failed update is logged and the loop goes on, so the count covers successful updates only.
// failure_prefix becomes part of the log format and must not contain a percent sign.
int merge(DatabaseManager& db, Ids full, std::span<const std::string_view> full_types, Ids partial,
          std::span<const std::string_view> partial_types, Logger& log, std::string_view failure_prefix) {
  QueryResult roles = db.raw_query("SELECT id, role_type, permissions FROM roles", {}, kInternal);
  if (!roles.value("success", false)) throw ReadFailed(roles.value("message", std::string("unknown")));
  int changed = 0;
  for (const auto& row : roles.value("data", Json::array())) {
    auto type = row_opt_text(row, "role_type");
    if (!type) continue;
    std::string t = ascii_lower(*type);
    Ids add;
    // The full list is tried first, so a type named in both lists gets the full grant; a type in
    // neither is left untouched.
    if (std::find(full_types.begin(), full_types.end(), t) != full_types.end()) add = full;
    else if (std::find(partial_types.begin(), partial_types.end(), t) != partial_types.end()) add = partial;
    else continue;
    Json before = stored_list(row_value(row, "permissions"));
    std::vector<std::string> after = merged_permission_list(row_value(row, "permissions"), add);
    // Stored order counts too: ["b", "a"] with nothing new still differs from the sorted ["a",
    // "b"] and is rewritten once. The next pass finds both equal and sends no update.
    if (Json(after) == before) continue;
    QueryResult upd = db.raw_query("UPDATE roles SET permissions = %s WHERE id = %s",
                                   {py_json_dumps(Json(after)), row_value(row, "id")}, kInternal);
    if (upd.value("success", false)) ++changed;
    else log.warning(std::string(failure_prefix) + "%s", upd.value("message", std::string("unknown")));
  }
  return changed;
}

constexpr std::array<std::string_view, 2> kAdminTypes{RoleType::SUPER_ADMIN, RoleType::ADMIN};
constexpr std::array<std::string_view, 2> kViewerTypes{RoleType::OPERATOR, RoleType::AUDITOR};

}  // namespace

// Sorting has to come before unique, which drops only neighbouring repeats. Stored ["b", 5, "a",
// "b"] with a and c added is collected as b, a, b, a, c, sorted to a, a, b, b, c and returned as
// a, b, c.
std::vector<std::string> merged_permission_list(const Json& stored, std::span<const std::string_view> add) {
  std::vector<std::string> out;
  for (const auto& e : stored_list(stored))
    if (e.is_string()) out.push_back(e.get<std::string>());
  for (auto id : add) out.emplace_back(id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool ensure_api_explorer_role_permissions(DatabaseManager* db) {
  Logger log("core.api_explorer");
  if (!db) return false;
  try {
    // n leaves out roles whose update failed; those are already logged by merge and do not turn
    // the result into false.
    int n = merge(*db, kApiDocsFull, kAdminTypes, kApiDocsView, kViewerTypes, log, "API Explorer RBAC merge failed: ");
    if (n > 0) log.info("API Explorer RBAC: обновлены permissions для %d ролей", n);
    return true;
  } catch (const ReadFailed& e) {
    log.warning("API Explorer RBAC: не удалось прочитать roles: %s", e.what());
  } catch (...) {
    log.warning("API Explorer RBAC merge failed: %s", exception_text(std::current_exception()));
  }
  return false;
}

bool ensure_plugin_ports_role_permissions(DatabaseManager* db) {
  Logger log("core.plugin_ports");
  if (!db) return false;
  try {
    // The count is not used here. A ReadFailed from merge lands in the general catch below with
    // its message.
    merge(*db, kPluginPortsFull, kAdminTypes, kPluginPortsView, kViewerTypes, log,
          "ensure_plugin_ports_role_permissions: ");
    return true;
  } catch (...) {
    log.warning("ensure_plugin_ports_role_permissions: %s", exception_text(std::current_exception()));
  }
  return false;
}

bool ensure_public_auth_role_permissions(DatabaseManager* db) {
  Logger log("core.public_auth");
  if (!db) return false;
  try {
    // The empty partial lists leave operator and auditor roles as they are.
    int n = merge(*db, kPublicAuth, kAdminTypes, {}, {}, log, "ensure_public_auth_role_permissions failed: ");
    if (n > 0) log.info("Public Auth RBAC: обновлены permissions для %d ролей", n);
    return true;
  } catch (const ReadFailed& e) {
    log.warning("Public Auth RBAC: не удалось прочитать roles: %s", e.what());
  } catch (...) {
    log.warning("ensure_public_auth_role_permissions failed: %s", exception_text(std::current_exception()));
  }
  return false;
}

// Built once on first use and alive until the program ends, so callers may keep the reference. A
// vector of pairs keeps the written order, which a sorted map would not. The lockout window of 300
// seconds is 5 minutes, the duration of 10800 seconds is 3 hours.
const std::vector<std::pair<std::string, Json>>& auth_settings_defaults() {
  static const std::vector<std::pair<std::string, Json>> defaults = {
      {"lockout.max_attempts", 3},
      {"lockout.window_seconds", 300},
      {"lockout.duration_seconds", 10800},
      {"public.require_email_verification", true},
      {"public.allow_public_registration", true},
      {"public.default_role_id", nullptr},
      {"public.confirmation_base_url", ""},
      {"public.jwt_access_ttl", 3600},
      {"public.jwt_refresh_ttl", 604800},
  };
  return defaults;
}

// A key that is already there is skipped, so a changed setting keeps its value. The first failed
// statement ends the loop through the catch; rows inserted before it are not undone here, and a
// later call goes on with the keys still absent.
bool seed_auth_settings_defaults(DatabaseManager* db) {
  Logger log("core.public_auth");
  if (!db) return false;
  try {
    for (const auto& [key, value] : auth_settings_defaults()) {
      QueryResult found = db->raw_query("SELECT `key` FROM auth_settings WHERE `key` = %s", {key}, kInternal);
      if (!found.value("success", false)) throw DbError(found.value("message", std::string("unknown")));
      if (!found.value("data", Json::array()).empty()) continue;
      QueryResult ins = db->raw_query(
          "INSERT INTO auth_settings (`key`, value_json, updated_at) VALUES (%s, %s, UTC_TIMESTAMP())",
          {key, py_json_dumps(value)}, kInternal);
      if (!ins.value("success", false)) throw DbError(ins.value("message", std::string("unknown")));
    }
    return true;
  } catch (...) {
    log.warning("seed_auth_settings_defaults failed: %s", exception_text(std::current_exception()));
  }
  return false;
}

}  // namespace qv::db
