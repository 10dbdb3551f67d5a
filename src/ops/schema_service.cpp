/*
 * Builds single MySQL schema statements from caller-supplied pieces and hands each to one
 * executor, which either returns the text or runs it. The builders pass table, column, index and
 * key names through one quoting check, so a bad name raises ValueError before the executor is
 * reached, in a dry run as well. Column types and default values are not names and go into the
 * statement as given. For a real run the executor looks up the database manager, sends the
 * statements in order and translates database exceptions into the sdk error types.
 */
#include "ops/schema_service.hpp"

#include <algorithm>

#include "db/database_manager.hpp"
#include "quillvane/errors.hpp"

namespace qv::ops {

namespace {

// A letter or "_", then letters, digits and "_" (ASCII).
bool is_identifier(const std::string& s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || !letter(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Returns the name in backquotes, ready to be joined into SQL. No escaping is needed because
// is_identifier admits neither a backquote nor a space. `kind` is the Russian noun, already in the
// genitive, that completes the error text.
std::string checked(const std::string& name, const char* kind) {
  if (!is_identifier(name)) throw sdk::ValueError(std::string("Некорректное имя ") + kind + ": " + name);
  return "`" + name + "`";
}

// Text made only of whitespace gives an empty string, which is how create_table recognises a blank
// column type.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// A JSON string is inserted raw, without SQL quotes: "CURRENT_TIMESTAMP" works as an expression,
// while a text default must bring its own quotes, as in "'new'". Other values are dumped, so 0
// gives 0.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The result goes into the SQL unquoted, so only four exact actions are accepted after
// upper-casing: "set null" passes as "SET NULL", while the same words with two spaces between them
// throw.
std::string rule(std::string r) {
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (r != "CASCADE" && r != "RESTRICT" && r != "SET NULL" && r != "NO ACTION")
    throw sdk::ValueError("Недопустимые правила ON DELETE/ON UPDATE");
  return r;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

SchemaService::SchemaService(std::function<std::shared_ptr<db::DatabaseManager>()> database)
    : database_(std::move(database)) {}

Json SchemaService::execute_plan(const std::vector<std::string>& statements, bool dry_run,
                                 const std::vector<std::string>& rollback_statements) {
  // Answered before the manager is looked up, so a dry run works with no database attached.
  if (dry_run)
    return Json{{"success", true}, {"dry_run", true}, {"statements", statements}, {"rollback", rollback_statements}};
  auto manager = database_ ? database_() : nullptr;
  if (!manager) throw sdk::DatabaseError("Database manager is not initialized");
  db::RawQueryOptions options;
  options.system_internal = true;
  options.allow_schema_changes = true;
  Json executed = Json::array();
  for (const auto& statement : statements) {
    db::QueryResult r;
    try {
      r = manager->raw_query(statement, {}, options);
    } catch (const db::DbAccessError& e) {
      // An access refusal keeps a type of its own, so callers can tell it from a query that
      // failed.
      throw sdk::PermissionError(e.what());
    } catch (const db::DbError& e) {
      throw sdk::DatabaseError(e.what());
    }
    // A failure can also come back as a result map instead of an exception; a map without
    // `success` counts as failed.
    if (!r.value("success", false)) {
      const Json& m = json_member(r, "message");
      throw sdk::DatabaseError(m.is_string() ? m.get<std::string>() : "Ошибка выполнения запроса");
    }
    executed.push_back(statement);
  }
  // The rollback statements are handed back as they came; running them is left to the caller.
  return Json{{"success", true}, {"dry_run", false}, {"executed", std::move(executed)}, {"rollback", rollback_statements}};
}

Json SchemaService::create_table(const std::string& table_name, const Json& columns, bool if_not_exists,
                                 bool dry_run) {
  const std::string table = checked(table_name, "таблицы");
  if (!columns.is_array() || columns.empty()) throw sdk::ValueError("Список колонок не может быть пустым");
  std::vector<std::string> clauses, primary;
  for (const auto& c : columns) {
    // A missing or non-string name becomes "" and fails the identifier check, so the caller gets a
    // ValueError and not a JSON type error.
    const Json& name_v = json_member(c, "name");
    const std::string name = checked(name_v.is_string() ? name_v.get<std::string>() : "", "колонки");
    const Json& type_v = json_member(c, "type");
    const std::string type = trim(type_v.is_string() ? type_v.get<std::string>() : "");
    if (type.empty()) throw sdk::ValueError("Для колонки обязательно поле type");
    const Json& nullable = json_member(c, "nullable");
    // Absent or null `nullable` means NULL is allowed; a present, falsy value gives NOT NULL.
    // Example: name id, type INT, nullable false and auto_increment true yield `id` INT NOT NULL
    // AUTO_INCREMENT.
    std::string clause = name + " " + type + ((nullable.is_null() || json_truthy(nullable)) ? " NULL" : " NOT NULL");
    if (const Json& def = json_member(c, "default"); !def.is_null()) clause += " DEFAULT " + text_of(def);
    if (json_truthy(json_member(c, "auto_increment"))) clause += " AUTO_INCREMENT";
    // Key columns are gathered for one table-level clause, since a table has a single primary key:
    // flagged columns a and b give PRIMARY KEY (`a`, `b`), in input order.
    if (json_truthy(json_member(c, "primary_key"))) primary.push_back(name);
    clauses.push_back(std::move(clause));
  }
  if (!primary.empty()) clauses.push_back("PRIMARY KEY (" + joined(primary) + ")");
  const std::string sql =
      std::string("CREATE TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + table + " (" + joined(clauses) + ")";
  return execute_plan({sql}, dry_run);
}

Json SchemaService::add_column(const std::string& table_name, const std::string& column_name,
                               const std::string& column_type, bool nullable,
                               const std::optional<std::string>& default_value, bool dry_run) {
  const std::string table = checked(table_name, "таблицы");
  const std::string column = checked(column_name, "колонки");
  if (column_type.empty()) throw sdk::ValueError("column_type обязателен");
  std::string sql = "ALTER TABLE " + table + " ADD COLUMN " + column + " " + column_type + (nullable ? " NULL" : " NOT NULL");
  // Inserted as written, so a string literal must come with its quotes.
  if (default_value) sql += " DEFAULT " + *default_value;
  return execute_plan({sql}, dry_run);
}

Json SchemaService::create_index(const std::string& table_name, const std::string& index_name,
                                 const std::vector<std::string>& columns, bool unique, bool dry_run) {
  if (columns.empty()) throw sdk::ValueError("Для индекса требуется минимум одна колонка");
  const std::string table = checked(table_name, "таблицы");
  const std::string index = checked(index_name, "индекса");
  // The caller's order is kept, because it decides which column prefixes the index can serve.
  std::vector<std::string> quoted;
  for (const auto& c : columns) quoted.push_back(checked(c, "колонки"));
  const std::string sql = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + index + " ON " + table +
                          " (" + joined(quoted) + ")";
  return execute_plan({sql}, dry_run);
}

Json SchemaService::add_foreign_key(const std::string& table_name, const std::string& fk_name,
                                    const std::string& column_name, const std::string& ref_table,
                                    const std::string& ref_column, const std::string& on_delete,
                                    const std::string& on_update, bool dry_run) {
  const std::string table = checked(table_name, "таблицы");
  const std::string key = checked(fk_name, "внешнего ключа");
  const std::string column = checked(column_name, "колонки");
  const std::string referenced = checked(ref_table, "таблицы");
  const std::string referenced_column = checked(ref_column, "колонки");
  // Both actions are validated before the statement is put together, so an unknown one throws
  // ValueError in a dry run too.
  const std::string del = rule(on_delete), upd = rule(on_update);
  const std::string sql = "ALTER TABLE " + table + " ADD CONSTRAINT " + key + " FOREIGN KEY (" + column +
                          ") REFERENCES " + referenced + " (" + referenced_column + ") ON DELETE " + del +
                          " ON UPDATE " + upd;
  return execute_plan({sql}, dry_run);
}

}  // namespace qv::ops
