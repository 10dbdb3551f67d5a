/*
 * Collects schema statements from extensions as JSON lists and runs them through DatabaseManager
 * one at a time. Each source's list is fetched and converted first, then its statements run before
 * the next source is asked. A reported failure and a thrown one both end as a warning in the log
 * and a false result, while the loop moves on.
 */
#include "db/extension_migrations.hpp"

#include <exception>

#include "db/database_manager.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
namespace {

// Non-string items become their JSON text, so the number 5 gives "5" and null gives "null".
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For "  a b " the first kept index is 2 and the last is 4, so the length is 4 - 2 + 1 = 3.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::vector<ExtensionMigration> extension_migrations_from(const Json& list) {
  std::vector<ExtensionMigration> out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_array() && item.size() >= 2) out.push_back({text_of(item[0]), text_of(item[1])});
  return out;
}

bool run_extension_schema_migrations(DatabaseManager& db, const std::vector<MigrationSource>& sources) {
  Logger log("database.extension_migrations");
  bool all_applied = true;
  for (const auto& source : sources) {
    // Declared outside the try, so it stays empty when the fetch throws and the loop below has
    // nothing to run.
    std::vector<ExtensionMigration> migrations;
    try {
      if (source.get_schema_migrations) migrations = extension_migrations_from(source.get_schema_migrations());
    } catch (...) {
      // An extension that cannot list its migrations contributes none.
    }
    for (const auto& m : migrations) {
      std::string sql = trimmed(m.sql);
      // A blank statement is skipped without a log line and leaves the result unchanged.
      if (sql.empty()) continue;
      try {
        QueryResult r = db.raw_query(sql, {}, RawQueryOptions{.system_internal = true, .allow_schema_changes = true});
        if (r.value("success", false)) {
          log.info("[%s] Миграция применена: %s", source.label, m.description);
        } else {
          std::string msg = "unknown";
          if (r.contains("message") && r["message"].is_string() && !r["message"].get<std::string>().empty())
            msg = r["message"].get<std::string>();
          log.warning("[%s] Миграция не применена (%s): %s", source.label, m.description, msg);
          all_applied = false;
        }
      } catch (const std::exception& e) {
        log.warning("[%s] Ошибка миграции %s: %s", source.label, m.description, e.what());
        all_applied = false;
      } catch (...) {
        log.warning("[%s] Ошибка миграции %s: %s", source.label, m.description, "unknown error");
        all_applied = false;
      }
    }
  }
  return all_applied;
}

}  // namespace qv::db
