#pragma once
// Start-up merges that give the stored roles the permission ids newer features need, and the
// default public-authentication settings. The schema pass calls them; each is repeatable.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv::db {

class DatabaseManager;

// The stored permission list (JSON array text, may be NULL or unreadable: then empty) merged
// with `add`: sorted, without repeats. Entries that are not text are left out.
std::vector<std::string> merged_permission_list(const Json& stored, std::span<const std::string_view> add);

// api_docs_view and api_docs_execute for super_admin and admin roles, api_docs_view for
// operator and auditor roles. False without a manager or when the roles cannot be read.
bool ensure_api_explorer_role_permissions(DatabaseManager* db);

// plugin_ports_view, _manage and _operate for super_admin and admin, plugin_ports_view for
// operator and auditor. Failures are logged as warnings; false then.
bool ensure_plugin_ports_role_permissions(DatabaseManager* db);

// The public-authentication management ids for super_admin and admin roles.
bool ensure_public_auth_role_permissions(DatabaseManager* db);

// The nine auth_settings keys with their built-in values, in seeding order: the seed writes
// them, and the settings store falls back on them.
const std::vector<std::pair<std::string, Json>>& auth_settings_defaults();

// Inserts each of the nine default auth_settings keys that is absent, in order.
bool seed_auth_settings_defaults(DatabaseManager* db);

}  // namespace qv::db
