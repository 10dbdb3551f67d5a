#pragma once
// Tables of plugins and modules, created by the extensions' own repeatable statements at every
// start (and every "ensure the database"). Nothing records which statements already ran.
#include <functional>
#include <string>
#include <vector>

#include "kernel/json.hpp"

namespace qv::db {

class DatabaseManager;

// One statement of an extension's schema, with a description for the log.
struct ExtensionMigration {
  std::string description;
  std::string sql;
};

// The list an extension answers: every element that is an array of at least two items gives
// one migration of the text forms of its first two items; other elements are skipped.
std::vector<ExtensionMigration> extension_migrations_from(const Json& list);

// One extension offering migrations: label "plugin:<name>" or "module:<name>", and its
// get_schema_migrations (may be empty: no migrations; a throwing one contributes nothing).
struct MigrationSource {
  std::string label;
  std::function<Json()> get_schema_migrations;
};

// Runs every migration of every source in order (the plugins in load order, then the module
// classes in registration order, enabled or not) through the guarded raw-SQL call with schema
// changes allowed. True when every statement ran without error; a failure never stops the rest.
bool run_extension_schema_migrations(DatabaseManager& db, const std::vector<MigrationSource>& sources);

}  // namespace qv::db
