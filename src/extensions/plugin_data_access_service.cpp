/*
 * Turns a plugin's row calls into single parameterised SQL statements, runs them and reads the
 * answers out of the JSON result. The builder checks names and returns the text with its
 * parameters; the service hands both to run(), which restricts the statement kind and translates
 * database errors into SDK ones. The parameters must follow the order of the %s marks, so each
 * clause adds its values as it writes its marks. transaction() creates a second service tied to
 * one leased connection: calls on that service belong to the transaction, while calls on the outer
 * one do not.
 */
#include "extensions/plugin_data_access_service.hpp"

#include <cctype>
#include <sstream>

#include "db/database_manager.hpp"
#include "kernel/py_json.hpp"
#include "kernel/sql_safety.hpp"
#include "quillvane/errors.hpp"

namespace qv::extensions {

namespace {

// MySQL's largest LIMIT: an offset alone needs a limit in front of it.
constexpr const char* kNoLimit = "18446744073709551615";

// Does no escaping of its own, so a name must have passed is_plain_identifier before it gets here.
std::string quoted(const std::string& name) { return "`" + name + "`"; }

// Returns its argument so that the check can sit directly inside a quoted(...) call.
const std::string& checked_column(const std::string& name) {
  if (!is_plain_identifier(name)) throw sdk::ValueError("Invalid column name: " + name);
  return name;
}

// Null counts as an empty object, while any other non-object throws with the argument's name in
// the message. The static empty object keeps the returned reference valid after the call.
const Json& object_or_empty(const Json& value, const char* what) {
  static const Json empty = Json::object();
  if (value.is_null()) return empty;
  if (!value.is_object()) throw sdk::ValueError(std::string(what) + " must be a JSON object");
  return value;
}

// A missing list and an empty list both select every column.
std::string columns_clause(const std::optional<std::vector<std::string>>& columns) {
  if (!columns || columns->empty()) return "*";
  std::string out;
  for (const auto& c : *columns) {
    if (!out.empty()) out += ", ";
    out += quoted(checked_column(c));
  }
  return out;
}

// " WHERE `a` = %s AND `b` = %s" in the filters' order; the values join the parameters.
std::string where_clause(const Json& filters, db::SqlParams& params) {
  // Null or empty filters give an empty string, and so a statement that covers the whole table.
  // update and delete_rows rule that case out before they call this.
  const Json& f = object_or_empty(filters, "filters");
  std::string out;
  for (auto it = f.begin(); it != f.end(); ++it) {
    out += out.empty() ? " WHERE " : " AND ";
    out += quoted(checked_column(it.key())) + " = %s";
    params.push_back(it.value());
  }
  return out;
}

// Only the first two words count: "created desc" gives " ORDER BY `created` DESC". Blank text
// gives no clause, and a direction other than DESC, in whatever letter case, sorts ascending. The
// direction is written from fixed text, so the caller's second word never enters the SQL.
std::string order_clause(const std::string& order) {
  std::istringstream words(order);
  std::string column, direction;
  if (!(words >> column)) return {};
  words >> direction;
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast.
  for (auto& c : direction) c = char(std::toupper(static_cast<unsigned char>(c)));
  return " ORDER BY " + quoted(checked_column(column)) + (direction == "DESC" ? " DESC" : " ASC");
}

// Accepts a number in whichever form the result carries it: 42 and "42" both give 42, 3.9 is cut
// to 3, and null or another type gives 0.
int64_t as_integer(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number()) return int64_t(v.get<double>());
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return 0;
}

}  // namespace

PluginStatementBuilder::PluginStatementBuilder(std::string plugin, std::set<std::string> tables)
    : plugin_(std::move(plugin)), tables_(std::move(tables)) {}

// Malformed names fail with ValueError before the lookup; well-formed but undeclared ones fail
// with PluginDataAccessError. The result is already quoted and must not be quoted again. The
// builders call this before they look at columns or values, so a bad table is reported first.
std::string PluginStatementBuilder::checked_table(const std::string& table) const {
  if (!is_plain_identifier(table)) throw sdk::ValueError("Invalid table name: " + table);
  if (!tables_.count(table))
    throw sdk::PluginDataAccessError("Table '" + table + "' not in whitelist for plugin '" + plugin_ + "'");
  return quoted(table);
}

// There is no ORDER BY, so when several rows match, the database decides which one comes back.
PluginStatement PluginStatementBuilder::find_one(const std::string& table, const Json& filters,
                                                 const std::optional<std::vector<std::string>>& columns) const {
  PluginStatement s;
  std::string t = checked_table(table);
  std::string cols = columns_clause(columns);
  s.sql = "SELECT " + cols + " FROM " + t + where_clause(filters, s.params) + " LIMIT 1";
  return s;
}

PluginStatement PluginStatementBuilder::find_many(const std::string& table, const Json& filters,
                                                  const sdk::FindOptions& options) const {
  PluginStatement s;
  std::string t = checked_table(table);
  std::string cols = columns_clause(options.columns);
  s.sql = "SELECT " + cols + " FROM " + t + where_clause(filters, s.params);
  if (options.order) s.sql += order_clause(*options.order);
  if (options.limit) s.sql += " LIMIT " + std::to_string(*options.limit);
  // With offset 20 and limit 10 the text ends in " LIMIT 10 OFFSET 20"; with the offset alone,
  // kNoLimit takes the place of the 10.
  if (options.offset) {
    if (!options.limit) s.sql += std::string(" LIMIT ") + kNoLimit;
    s.sql += " OFFSET " + std::to_string(*options.offset);
  }
  return s;
}

PluginStatement PluginStatementBuilder::count(const std::string& table, const Json& filters) const {
  PluginStatement s;
  std::string t = checked_table(table);
  // The service's count() looks for the alias cnt first, so the two have to change together.
  s.sql = "SELECT COUNT(*) AS cnt FROM " + t + where_clause(filters, s.params);
  return s;
}

PluginStatement PluginStatementBuilder::insert(const std::string& table, const Json& row) const {
  std::string t = checked_table(table);
  const Json& r = object_or_empty(row, "row");
  if (r.empty()) throw sdk::ValueError("insert row cannot be empty");
  PluginStatement s;
  std::string cols, marks;
  // One pass fills columns, marks and parameters, which keeps them aligned: {"a": 1, "b": "x"}
  // gives (`a`, `b`) VALUES (%s, %s) with parameters 1 and "x".
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += quoted(checked_column(it.key()));
    marks += "%s";
    s.params.push_back(it.value());
  }
  s.sql = "INSERT INTO " + t + " (" + cols + ") VALUES (" + marks + ")";
  return s;
}

std::optional<PluginStatement> PluginStatementBuilder::update(const std::string& table, const Json& filters,
                                                              const Json& patch) const {
  std::string t = checked_table(table);
  const Json& p = object_or_empty(patch, "patch");
  // Tested before the filters, so an empty patch with empty filters returns nothing instead of
  // throwing.
  if (p.empty()) return std::nullopt;
  // Without filters there would be no WHERE clause and the patch would reach every row.
  if (object_or_empty(filters, "filters").empty()) throw sdk::ValueError("update requires filters");
  PluginStatement s;
  std::string sets;
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (!sets.empty()) sets += ", ";
    sets += quoted(checked_column(it.key())) + " = %s";
    s.params.push_back(it.value());
  }
  // The patch values are already in the parameters when where_clause adds the filter values,
  // matching SET before WHERE: patch {"a": 1} with filters {"id": 7} binds 1, then 7.
  s.sql = "UPDATE " + t + " SET " + sets + where_clause(filters, s.params);
  return s;
}

PluginStatement PluginStatementBuilder::delete_rows(const std::string& table, const Json& filters) const {
  std::string t = checked_table(table);
  // Refused for the same reason as in update: the statement would empty the table.
  if (object_or_empty(filters, "filters").empty()) throw sdk::ValueError("delete requires filters");
  PluginStatement s;
  s.sql = "DELETE FROM " + t + where_clause(filters, s.params);
  return s;
}

// A non-object is returned unchanged, leaving the builder to accept or reject it. Only top-level
// values are examined: {"a": [1, 2], "b": 3} keeps b as a number and turns a into the text "[1,
// 2]".
Json json_encoded_values(const Json& row) {
  if (!row.is_object()) return row;
  Json out = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it)
    out[it.key()] = it->is_object() || it->is_array() ? Json(py_json_dumps(*it)) : *it;
  return out;
}

PluginDataAccessService::PluginDataAccessService(std::shared_ptr<db::DatabaseManager> db, std::string plugin,
                                                 std::set<std::string> tables)
    : db_(std::move(db)), builder_(std::move(plugin), std::move(tables)) {}

// The connection is borrowed, not owned, so it must outlive this service.
PluginDataAccessService::PluginDataAccessService(std::shared_ptr<db::DatabaseManager> db,
                                                 PluginStatementBuilder builder, db::LeasedConnection* connection)
    : db_(std::move(db)), builder_(std::move(builder)), connection_(connection) {}

db::QueryResult PluginDataAccessService::run(const PluginStatement& statement, const char* kind) {
  db::RawQueryOptions o;
  o.system_internal = true;
  // The kind passed in must match the verb the builder wrote, as it is the one operation allowed
  // for this call.
  o.allowed_operations = {kind};
  // Null outside a transaction; inside one, this is what keeps the statements on the same
  // connection.
  o.connection = connection_;
  db::QueryResult r;
  try {
    r = db_->raw_query(statement.sql, statement.params, o);
  } catch (const db::DbAccessError& e) {
    throw sdk::PermissionError(e.what());
  } catch (const db::DbError& e) {
    throw sdk::DatabaseError(e.what());
  }
  // A failure can also arrive as a result instead of an exception, and a result with no success
  // field counts as failed.
  if (!r.value("success", false)) throw sdk::DatabaseError(r.value("message", std::string("Statement failed")));
  return r;
}

std::optional<Json> PluginDataAccessService::find_one(const std::string& table, const Json& filters,
                                                      const std::optional<std::vector<std::string>>& columns) {
  db::QueryResult r = run(builder_.find_one(table, filters, columns), "SELECT");
  const Json& rows = r["data"];
  if (!rows.is_array() || rows.empty()) return std::nullopt;
  return rows[0];
}

Json PluginDataAccessService::find_many(const std::string& table, const Json& filters,
                                        const sdk::FindOptions& options) {
  db::QueryResult r = run(builder_.find_many(table, filters, options), "SELECT");
  // Anything but an array becomes an empty one, so callers can iterate without a check.
  return r["data"].is_array() ? r["data"] : Json::array();
}

int64_t PluginDataAccessService::count(const std::string& table, const Json& filters) {
  db::QueryResult r = run(builder_.count(table, filters), "SELECT");
  const Json& rows = r["data"];
  // Ruling out an empty row here is what makes row.begin() valid in the last fallback below, which
  // takes the first column whatever its name.
  if (!rows.is_array() || rows.empty() || !rows[0].is_object() || rows[0].empty()) return 0;
  const Json& row = rows[0];
  if (row.contains("cnt")) return as_integer(row["cnt"]);
  if (row.contains("COUNT(*)")) return as_integer(row["COUNT(*)"]);
  return as_integer(row.begin().value());
}

std::optional<int64_t> PluginDataAccessService::insert(const std::string& table, const Json& row) {
  db::QueryResult r = run(builder_.insert(table, row), "INSERT");
  // A missing or zero id gives no value, as for a MySQL table without an AUTO_INCREMENT column.
  // That does not mean the insert failed, since run() throws in that case.
  int64_t id = r.contains("last_insert_id") ? as_integer(r["last_insert_id"]) : 0;
  if (id == 0) return std::nullopt;
  return id;
}

int64_t PluginDataAccessService::update(const std::string& table, const Json& filters, const Json& patch) {
  auto statement = builder_.update(table, filters, patch);
  // An empty patch reports 0 rows without contacting the database.
  if (!statement) return 0;
  return as_integer(run(*statement, "UPDATE").value("affected_rows", Json(0)));
}

int64_t PluginDataAccessService::delete_rows(const std::string& table, const Json& filters) {
  return as_integer(run(builder_.delete_rows(table, filters), "DELETE").value("affected_rows", Json(0)));
}

std::optional<int64_t> PluginDataAccessService::insert_json(const std::string& table, const Json& row) {
  return insert(table, json_encoded_values(row));
}

int64_t PluginDataAccessService::update_json(const std::string& table, const Json& filters, const Json& patch) {
  // Only the patch is encoded; the filters go on as they were given.
  return update(table, filters, json_encoded_values(patch));
}

void PluginDataAccessService::transaction(const std::function<void(sdk::PluginDataAccessService& tx)>& fn) {
  if (connection_) {  // already inside one: the calls join it
    // This inner call neither commits nor rolls back, so the outermost transaction() decides the
    // fate of its statements too.
    fn(*this);
    return;
  }
  db::LeasedConnection connection;
  try {
    connection = db_->begin_transaction();
  } catch (const db::DbError& e) {
    throw sdk::DatabaseError(e.what());
  }
  // Copies the builder, so the same tables are allowed, but points at the local connection. fn
  // must not keep a reference to tx, because both end with this call.
  PluginDataAccessService tx(db_, builder_, &connection);
  try {
    fn(tx);
  } catch (...) {
    // Any exception from fn undoes the work and is then rethrown unchanged, so the plugin sees its
    // own error.
    db_->rollback(connection);
    throw;
  }
  try {
    db_->commit(connection);
  } catch (const db::DbError& e) {
    throw sdk::DatabaseError(e.what());
  }
}

}  // namespace qv::extensions
