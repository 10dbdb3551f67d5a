/*
 * Creates missing core tables, adds later columns, widens older ones and seeds first rows, then
 * reports what is present. check_and_migrate runs the steps in a fixed order, because later ones
 * need tables and columns from earlier ones; each tests the database before it acts, so the pass
 * can be repeated. Failed statements are mostly logged and passed over, so a finished pass does
 * not prove a complete schema. SchemaPassOnce therefore checks the table list itself, and lets
 * callers that arrive together share one pass and its result.
 */
#include "db/schema_checker.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/role_permission_merges.hpp"
#include "db/row_values.hpp"

namespace qv::db {
namespace {

// The map test comes first because value() throws on anything else; a map without the success key
// counts as failed.
bool ok(const Json& r) { return r.is_object() && r.value("success", false); }
std::string message(const Json& r) {
  if (r.is_object() && r.contains("message") && r["message"].is_string()) return r["message"].get<std::string>();
  return "unknown";
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The set of missing names in the form {'a', 'b'}.
std::string set_text(const std::set<std::string>& names) {
  std::string out = "{";
  for (const auto& n : names) {
    // out holds only the opening brace before the first name, so a length above 1 means a comma is
    // due.
    if (out.size() > 1) out += ", ";
    out += "'" + n + "'";
  }
  return out + "}";
}

// MySQL's column listing calls the name Field; the second key serves a listing that uses name. The
// empty text returned otherwise matches no required column.
std::string column_name(const Json& row) {
  if (auto f = row_opt_text(row, "Field")) return *f;
  if (auto n = row_opt_text(row, "name")) return *n;
  return "";
}

// Tables created in step 4, in this order.
constexpr std::string_view kCoreTables[] = {
    "login_history",      "sessions",       "routing_rule_history", "config_history",        "user_groups",
    "user_group_membership", "user_action_history", "ip_access_list", "security_events",      "waf_rules",
    "ssl_tls_config",     "secrets",        "system_settings",      "notification_channels", "notification_rules",
    "backups",            "integrations",   "api_keys",             "webhooks",              "webhook_deliveries"};

}  // namespace

SchemaChecker::SchemaChecker(DatabaseManager& db_manager) : db_(db_manager), log_("database.schema_checker") {}

// For statements that leave the schema alone: allow_schema_changes stays at its default here, so
// CREATE, ALTER and RENAME go through run_ddl. The elements of the params array are bound in their
// order to the %s marks.
Json SchemaChecker::run(std::string_view sql, const Json& params) {
  SqlParams p(params.begin(), params.end());
  return db_.raw_query(sql, p, RawQueryOptions{.system_internal = true});
}

Json SchemaChecker::run_ddl(std::string_view sql) {
  return db_.raw_query(sql, {}, RawQueryOptions{.system_internal = true, .allow_schema_changes = true});
}

// Asks the manager for the list on each call; steps that test several names fetch the list once
// and use contains on it.
bool SchemaChecker::has_table(std::string_view table) { return contains(db_.get_tables(), table); }

// Meant for users and roles only: any name other than users is measured against the required
// columns of roles. False covers missing columns, an absent table and a failed read alike, and
// check_and_migrate answers each of them with the migration.
bool SchemaChecker::check_columns(std::string_view table) {
  const bool users = table == "users";
  try {
    Json rows = db_.get_schema(table);
    // An empty listing ends here without the missing-columns warning, which would otherwise name
    // every required column.
    if (!rows.is_array() || rows.empty()) return false;
    std::set<std::string> present;
    for (const auto& row : rows) present.insert(column_name(row));
    std::set<std::string> missing;
    if (users) {
      for (auto c : USERS_REQUIRED_COLUMNS)
        if (!present.count(std::string(c))) missing.emplace(c);
    } else {
      for (auto c : ROLES_REQUIRED_COLUMNS)
        if (!present.count(std::string(c))) missing.emplace(c);
    }
    if (!missing.empty()) {
      log_.warning(std::string(users ? "Отсутствуют колонки в users: " : "Отсутствуют колонки в roles: ") +
                   set_text(missing));
      return false;
    }
    return true;
  } catch (...) {
    log_.error(std::string(users ? "Ошибка при проверке таблицы users: " : "Ошибка при проверке таблицы roles: ") +
               exception_text(std::current_exception()));
    return false;
  }
}

// A failed lookup also answers false. The caller then tries the ALTER; if the column does exist,
// the server refuses the duplicate and the refusal ends as a logged warning.
bool SchemaChecker::column_exists(std::string_view table, std::string_view column) {
  try {
    Json r = run(
        "SELECT COUNT(*) AS cnt FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s AND COLUMN_NAME = %s",
        Json::array({table, column}));
    if (!ok(r) || !r["data"].is_array() || r["data"].empty()) return false;
    // row_int accepts the count as a number or as text, whichever the driver returns.
    return row_int(r["data"][0], "cnt") > 0;
  } catch (...) {
    return false;
  }
}

// Adds whichever listed columns are absent, one ALTER each, so a refused column does not hold back
// the others. The closing UPDATE marks every account with an e-mail and an unset or false flag as
// verified, which is why check_and_migrate calls this only after check_columns answers false and
// not on each pass.
void SchemaChecker::migrate_users() {
  log_.info("Применение миграции для таблицы users...");
  for (const auto& add : CORE_COLUMN_ADDITIONS) {
    if (add.table != "users" || column_exists("users", add.column)) continue;
    // Identifiers and column definitions cannot be bound as parameters, so the statement is joined
    // from the CORE_COLUMN_ADDITIONS texts, which must be valid SQL as they stand.
    Json r = run_ddl("ALTER TABLE users ADD COLUMN " + std::string(add.column) + " " + std::string(add.definition));
    if (!ok(r)) {
      log_.warning("Не удалось добавить users." + std::string(add.column) + ": " + message(r));
      continue;
    }
    log_.info("Добавлена колонка users." + std::string(add.column));
    if (add.column == "role_id") {
      // Tried only right after role_id was added. The constraint needs the roles table to exist,
      // one reason why step 1 creates roles before any column work. If it is refused, the column
      // stays without it.
      Json fk = run_ddl("ALTER TABLE users ADD CONSTRAINT fk_users_role_id FOREIGN KEY (role_id) REFERENCES roles (id)");
      if (ok(fk)) log_.info("Добавлен FK users.role_id -> roles.id");
      else log_.warning("Не удалось добавить FK users.role_id: %s", message(fk));
    }
  }
  // Accounts from before e-mail verification existed count as verified.
  run("UPDATE users SET email_verified = TRUE, email_verified_at = UTC_TIMESTAMP() "
      "WHERE email IS NOT NULL AND email <> '' AND (email_verified IS NULL OR email_verified = FALSE)");
}

void SchemaChecker::migrate_roles() {
  log_.info("Применение миграции для таблицы roles...");
  for (const auto& add : CORE_COLUMN_ADDITIONS) {
    if (add.table != "roles" || column_exists("roles", add.column)) continue;
    Json r = run_ddl("ALTER TABLE roles ADD COLUMN " + std::string(add.column) + " " + std::string(add.definition));
    if (!ok(r)) {
      log_.warning("Не удалось добавить roles." + std::string(add.column) + ": " + message(r));
      continue;
    }
    log_.info("Добавлена колонка roles." + std::string(add.column));
    // Rows that existed before the column get an empty JSON list in place of NULL, so readers find
    // list text in every role.
    if (add.column == "permissions") run("UPDATE roles SET permissions = '[]' WHERE permissions IS NULL");
  }
}

// Tables of older releases kept state values as TEXT (64 KiB: a larger value made every save
// fail) and compared keys without regard to case (two keys differing in case shared one row).
void SchemaChecker::widen_state_table() {
  // One query fetches both columns. The aliases fix the key names in the result rows, since row
  // lookups match the column name exactly.
  Json r = run(
      "SELECT COLUMN_NAME AS name, DATA_TYPE AS type, COLLATION_NAME AS collation FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'quillvane_state' AND COLUMN_NAME IN ('key', 'value')");
  if (!ok(r) || !r["data"].is_array()) return;
  // Only a row that shows an older type or collation clears the flag. A value column of type text
  // does, for example; a result without rows leaves it set and no ALTER is sent.
  bool current = true;
  for (const auto& row : r["data"]) {
    const std::string name = row_opt_text(row, "name").value_or("");
    if (name == "value" && row_opt_text(row, "type").value_or("") != "longtext") current = false;
    if (name == "key" && row_opt_text(row, "collation").value_or("") != "utf8mb4_bin") current = false;
  }
  if (current) return;
  // MODIFY replaces the whole column definition, so type, character set, collation and nullability
  // are all restated; anything left out would fall back to a default. Under utf8mb4_bin the keys
  // 'Abc' and 'abc' are two different rows. Both changes share one ALTER.
  Json alter = run_ddl(
      "ALTER TABLE quillvane_state MODIFY `key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
      "MODIFY value LONGTEXT NULL");
  if (ok(alter)) log_.info("Таблица quillvane_state: значения LONGTEXT, ключи с учётом регистра");
  else log_.warning("Не удалось изменить quillvane_state: %s", message(alter));
}

// Older releases kept configuration and routing snapshots as TEXT (64 KiB): every snapshot of a
// larger one failed, so its changes went unrecorded.
void SchemaChecker::widen_snapshot_columns() {
  // Table and column names paired for the loop; another snapshot column that should grow the same
  // way needs only another pair.
  constexpr std::pair<std::string_view, std::string_view> kSnapshots[] = {{"config_history", "config_yaml"},
                                                                         {"routing_rule_history", "rules_json"}};
  for (const auto& [table, column] : kSnapshots) {
    Json r = run(
        "SELECT DATA_TYPE AS type FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = %s AND COLUMN_NAME = %s",
        Json::array({table, column}));
    // An absent table or column gives no rows and is skipped, as is a failed read; the other pair
    // is still handled.
    if (!ok(r) || !r["data"].is_array() || r["data"].empty()) continue;
    // Already wide enough: without this test every pass would send the ALTER again.
    if (row_opt_text(r["data"][0], "type").value_or("") == "longtext") continue;
    // NOT NULL is repeated because MODIFY would otherwise make the column nullable.
    Json alter = run_ddl("ALTER TABLE " + std::string(table) + " MODIFY " + std::string(column) + " LONGTEXT NOT NULL");
    if (ok(alter)) log_.info("Таблица %s: снимки LONGTEXT", std::string(table));
    else log_.warning("Не удалось изменить %s: %s", std::string(table), message(alter));
  }
}

// IGNORE turns a clash with a unique key into a warning, so an existing row is kept and the
// statement does not fail. check_and_migrate calls this only after it has created the roles table
// itself.
void SchemaChecker::seed_default_roles() {
  for (std::string name : {"admin", "user"}) {
    Json r = run("INSERT IGNORE INTO roles (name, role_type, description) VALUES (%s, 'system', %s)",
                 Json::array({name, "Роль " + name}));
    if (ok(r)) log_.info("Создана роль: %s", name);
    else log_.warning("Не удалось создать роль %s: %s", name, message(r));
  }
}

// Returns false only when an exception leaves a step; a refused statement does not change the
// result, and the steps after it still run. Callers that need proof must look at the tables
// afterwards, as run_shared and verify_core_schema do.
bool SchemaChecker::check_and_migrate() {
  try {
    // 1. Base tables: roles first, users refers to it.
    {
      // One list serves both tests: creating roles does not change whether users is there.
      auto tables = db_.get_tables();
      if (!contains(tables, "roles")) {
        log_.info("Создание базовой таблицы roles...");
        Json r = run_ddl(core_table_ddl("roles"));
        if (ok(r)) {
          log_.info("Таблица roles создана");
          // Seeded only along with a new table, so a default role that was deleted later does not
          // come back on the next start.
          seed_default_roles();
        } else {
          log_.error("Не удалось создать таблицу roles: %s", message(r));
        }
      }
      if (!contains(tables, "users")) {
        log_.info("Создание базовой таблицы users...");
        Json r = run_ddl(core_table_ddl("users"));
        if (ok(r)) log_.info("Таблица users создана");
        else log_.error("Не удалось создать таблицу users: %s", message(r));
      }
    }
    // 2-3. Later columns of users and roles.
    if (!check_columns("users")) migrate_users();
    // Has to precede the permission merges of steps 8, 10 and 12, which read role_type and
    // permissions from roles.
    if (!check_columns("roles")) migrate_roles();

    // 4. Core tables.
    {
      // The list is not refreshed inside the loop; the names in kCoreTables are distinct, so a
      // table created here is not tested again.
      auto tables = db_.get_tables();
      for (auto name : kCoreTables) {
        if (contains(tables, name)) continue;
        log_.info("Создание таблицы " + std::string(name) + "...");
        if (ok(run_ddl(core_table_ddl(name)))) log_.info("Таблица " + std::string(name) + " создана");
      }
    }

    // Placed after step 4 so that config_history and routing_rule_history have had their chance to
    // be created; new tables go through the same type test as old ones.
    widen_snapshot_columns();

    // 5. Service databases.
    if (!has_table("service_databases")) {
      log_.info("Создание таблицы service_databases...");
      Json r = run_ddl(core_table_ddl("service_databases"));
      if (ok(r)) log_.info("Таблица service_databases создана успешно");
      else log_.error("Не удалось создать таблицу service_databases: " + message(r));
    } else {
      log_.info("Таблица service_databases уже существует");
    }

    // 6. Audit and state tables; the state table had an older name.
    {
      auto tables = db_.get_tables();
      // Renaming keeps the stored state. When both tables exist the old one is left alone, since
      // the new name is taken.
      if (contains(tables, "gateway_state") && !contains(tables, "quillvane_state")) {
        log_.info("Миграция: переименование gateway_state -> quillvane_state...");
        Json r = run_ddl("RENAME TABLE gateway_state TO quillvane_state");
        if (ok(r)) {
          log_.info("Таблица gateway_state переименована в quillvane_state");
          // The list must be read again: with the old one, the test below would still miss
          // quillvane_state and send a CREATE for it. With only gateway_state present, the path is
          // rename, new list, then widen_state_table in the same pass.
          tables = db_.get_tables();
        } else {
          log_.warning("Не удалось переименовать gateway_state: %s", message(r));
        }
      }
      if (!contains(tables, "audit_log")) {
        log_.info("Создание таблицы audit_log...");
        Json r = run_ddl(core_table_ddl("audit_log"));
        if (ok(r)) log_.info("Таблица audit_log создана");
        else log_.warning("Не удалось создать audit_log: %s", message(r));
      }
      if (!contains(tables, "quillvane_state")) {
        log_.info("Создание таблицы quillvane_state...");
        Json r = run_ddl(core_table_ddl("quillvane_state"));
        if (ok(r)) log_.info("Таблица quillvane_state создана");
        else log_.warning("Не удалось создать quillvane_state: %s", message(r));
      } else {
        // Reached by tables that were already there or have just been renamed; one created above
        // in this pass is not examined.
        widen_state_table();
      }
    }

    // 7. Database Studio audit.
    if (has_table("db_admin_audit")) {
      log_.info("Таблица db_admin_audit уже существует");
    } else {
      log_.info("Создание таблицы db_admin_audit...");
      Json r = run_ddl(core_table_ddl("db_admin_audit"));
      if (ok(r)) log_.info("Таблица db_admin_audit создана");
      else log_.warning("Не удалось создать db_admin_audit: %s", message(r));
    }

    // 8. API Explorer permissions.
    try {
      // The function logs its own failures and returns false, which is not used here: missing
      // grants do not stop the pass. The catch handles only what escapes the function itself.
      ensure_api_explorer_role_permissions(&db_);
    } catch (...) {
      log_.warning("Не удалось обновить API Explorer permissions: %s", exception_text(std::current_exception()));
    }

    // 9. Plugin listeners.
    if (!has_table("core_plugin_listeners")) {
      log_.info("Создание таблицы core_plugin_listeners...");
      Json r = run_ddl(core_table_ddl("core_plugin_listeners"));
      if (ok(r)) log_.info("Таблица core_plugin_listeners создана");
      else log_.warning("Не удалось создать core_plugin_listeners: %s", message(r));
    }

    // 10. Plugin port permissions.
    try {
      // Same arrangement as step 8: the result is not used and the pass goes on without the
      // grants.
      ensure_plugin_ports_role_permissions(&db_);
    } catch (...) {
      log_.warning("Не удалось обновить plugin_ports permissions: %s", exception_text(std::current_exception()));
    }

    // 11. Public authentication schema.
    if (!check_columns("users")) migrate_users();
    // Repeats the column checks of steps 2 and 3. When those did their work this only reads the
    // schema; otherwise the missing columns get a second attempt.
    if (!check_columns("roles")) migrate_roles();
    {
      auto tables = db_.get_tables();
      for (std::string_view name : {"auth_email_tokens", "auth_ip_lockouts", "auth_settings"}) {
        if (contains(tables, name)) continue;
        log_.info("Создание таблицы " + std::string(name) + "...");
        run_ddl(core_table_ddl(name));
        // Defaults are written only in the pass that creates the table; with an existing
        // auth_settings the loop has already moved on. If the CREATE was refused, the first lookup
        // of the seed fails and is logged there.
        if (name == "auth_settings") {
          try {
            seed_auth_settings_defaults(&db_);
          } catch (...) {
            log_.warning("Не удалось seed auth_settings: %s", exception_text(std::current_exception()));
          }
        }
      }
    }

    // 12. Public authentication permissions.
    try {
      ensure_public_auth_role_permissions(&db_);
    } catch (...) {
      log_.warning("Не удалось обновить public auth permissions: %s", exception_text(std::current_exception()));
    }

    // 13. API key columns.
    if (has_table("api_keys")) {
      // All columns are read in one listing, in place of one column_exists query per addition.
      std::set<std::string> present;
      for (const auto& row : db_.get_schema("api_keys")) present.insert(column_name(row));
      for (const auto& add : CORE_COLUMN_ADDITIONS) {
        if (add.table != "api_keys" || present.count(std::string(add.column))) continue;
        // Kept apart from the ALTER prefix so that the log line can show just the added clause.
        std::string clause = "ADD COLUMN " + std::string(add.column) + " " + std::string(add.definition);
        Json r = run_ddl("ALTER TABLE api_keys " + clause);
        if (ok(r)) log_.info("api_keys: %s", clause);
        else log_.warning("api_keys alter failed: %s", message(r));
      }
    }

    // 14. Sign-in history source.
    if (has_table("login_history") && !column_exists("login_history", "source")) {
      // The default also fills the rows already stored, so earlier sign-ins read as 'admin' and
      // NOT NULL holds for them.
      Json r = run_ddl("ALTER TABLE login_history ADD COLUMN source VARCHAR(16) NOT NULL DEFAULT 'admin'");
      if (!ok(r)) log_.warning("Не удалось добавить login_history.source: %s", message(r));
    }

    log_.info("Проверка схемы БД завершена");
    return true;
  } catch (...) {
    log_.error("Ошибка при проверке схемы БД: " + exception_text(std::current_exception()));
    return false;
  }
}

// With apply_migrations false this only reads. The report has one entry per core table and one per
// column check, and success needs all of them. If the migration fails, the answer has an empty
// report, zero counts and a message, a key the normal answer lacks.
Json SchemaChecker::verify_core_schema(bool apply_migrations) {
  if (apply_migrations && !check_and_migrate()) {
    return Json{{"success", false},
                {"message", "Не удалось применить миграции схемы ядра"},
                {"report", Json::array()},
                {"summary", Json{{"total", 0}, {"ok", 0}, {"failed", 0}}}};
  }
  // Read after the migration, so tables it created count as present.
  auto tables = db_.get_tables();
  Json report = Json::array();
  int good = 0;
  for (const auto& t : CORE_SCHEMA_TABLES) {
    bool present = contains(tables, t.name);
    // A bool adds as 0 or 1, so good counts the entries that passed.
    good += present;
    report.push_back(Json{{"table", t.name},
                          {"group", t.group},
                          {"label", t.label},
                          {"ok", present},
                          {"msg", present ? "Присутствует" : "Отсутствует"}});
  }
  for (const auto& c : CORE_SCHEMA_COLUMN_CHECKS) {
    bool fine = check_columns(c.table);
    good += fine;
    // The ".*" suffix keeps the column entry distinct from the entry of the table itself.
    report.push_back(Json{{"table", std::string(c.table) + ".*"},
                          {"group", "schema"},
                          {"label", c.label},
                          {"ok", fine},
                          {"msg", fine ? "Колонки актуальны" : "Требуется миграция колонок"}});
  }
  // Taken before report is moved into the answer, after which its size could not be relied on.
  // With 10 entries of which 9 passed, failed is 1 and success is false.
  int total = static_cast<int>(report.size());
  return Json{{"success", good == total},
              {"report", std::move(report)},
              {"summary", Json{{"total", total}, {"ok", good}, {"failed", total - good}}}};
}

bool SchemaPassOnce::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

// Makes the next ensure run a pass again. A pass already under way still writes its own outcome to
// done_ when it ends.
void SchemaPassOnce::reset() {
  std::lock_guard lk(mu_);
  done_ = false;
}

// ensure is satisfied by an earlier success, while run wants a new pass; both join one that is
// already under way.
bool SchemaPassOnce::ensure(DatabaseManager& db) { return run_shared(db, true); }
bool SchemaPassOnce::run(DatabaseManager& db) { return run_shared(db, false); }

// The first caller becomes the runner and publishes a future under the lock; later callers copy
// that future and wait for its result. The pass itself must not call ensure or run on the same
// object, since that thread would wait for its own promise.
bool SchemaPassOnce::run_shared(DatabaseManager& db, bool skip_when_done) {
  std::promise<bool> mine;
  std::shared_future<bool> wait_for;
  {
    std::lock_guard lk(mu_);
    if (skip_when_done && done_) return true;
    // A valid future means a pass is under way. wait_for stays empty for the runner, which is how
    // the two roles are told apart below.
    if (in_flight_.valid()) {
      wait_for = in_flight_;
    } else {
      in_flight_ = mine.get_future().share();
    }
  }
  // Waiting happens with the mutex released: the runner needs it to store the outcome, and holding
  // it here would block both for good.
  if (wait_for.valid()) return wait_for.get();

  bool succeeded = false;
  try {
    succeeded = SchemaChecker(db).check_and_migrate();
    if (succeeded) {
      // A pass over an unreachable database also runs to its end; only tables that are really
      // there count as success.
      auto tables = db.get_tables();
      for (const auto& t : CORE_SCHEMA_TABLES)
        if (std::find(tables.begin(), tables.end(), t.name) == tables.end()) succeeded = false;
    }
  } catch (...) {
    // An exception is turned into a plain false so that set_value below is still reached and the
    // waiting callers get an answer.
    succeeded = false;
  }
  {
    std::lock_guard lk(mu_);
    // Outcome and cleared future change under one lock, so a newcomer sees either a running pass
    // or its result. A failed run also withdraws an earlier success, and the next ensure tries
    // again.
    done_ = succeeded;
    in_flight_ = {};
  }
  // Waiters hold their own copies of the shared future, so clearing in_flight_ beforehand does not
  // cut them off.
  mine.set_value(succeeded);
  return succeeded;
}

}  // namespace qv::db
