/*
 * Turns a JSON request into one parameterized SQL statement, runs it through the datasource's
 * driver, and keeps the open transactions of API keys. prepare() sends a QueryBuild through a
 * fixed table of steps, each of which adds to it or returns a refusal that ends the run. Names are
 * checked and quoted into the text, while values travel apart as parameters in the order of their
 * marks. execute_parameterized_query() then calls the driver and removes secret columns from the
 * rows. Transactions are separate: a map under tx_mu_ finds them, and a mutex in each one orders
 * its ending.
 */
#include "ops/db_query_service.hpp"

#include <algorithm>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/datasource_driver.hpp"
#include "db/orm_session.hpp"
#include "db/sql_text.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"
#include "ops/db_studio_service.hpp"
#include "ops/system_database.hpp"

namespace qv::ops {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }


// The text of a request value as a refusal shows it.
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

Json refusal(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// list_of() returns a reference, so its "none" must be an object that outlives the call.
const Json kEmptyList = Json::array();

// A list member of the request (anything else counts as none).
const Json& list_of(const Json& request, std::string_view key) {
  const Json& v = json_member(request, key);
  return v.is_array() ? v : kEmptyList;
}

// An optional text member: null and a missing key give the default.
std::string text_or(const Json& object, std::string_view key, const char* def) {
  // A value that is not text is written out as JSON, not refused here: an op of 5 becomes "5" and
  // then fails the operator list with its own message.
  const Json& v = json_member(object, key);
  return v.is_null() ? std::string(def) : shown(v);
}

// ---- the statement, built in named steps over one state ----

struct QueryBuild {
  // Held by reference, so a QueryBuild must not outlive the prepare() call that made it. The
  // datasource and database are copies, as a later step rewrites the database name.
  const Json& request;
  const DBQueryService& service;
  std::string datasource_id;
  std::string database;

  std::string action;
  bool mutating = false;
  std::shared_ptr<db::DatasourceDriver> driver;
  std::string driver_type = "mysql";
  std::string table;  // quoted
  std::string sql;    // with "?" for every value until the placeholders step
  // One entry per "?" in sql, in the same order. Any step that writes a mark must push its value
  // at the same point.
  db::SqlParams values;
  std::vector<std::string> dropped_columns;
  // Filled by guard_secrets() for any action; dropped_columns gets a copy only for a select, the
  // one action whose rows are filtered.
  std::vector<std::string> secret_columns;  // of the entity on the gateway's own database
};

using Refusal = std::optional<Json>;

// Gives the refusal text, or nothing for a usable name. The label tells the caller which part of
// the request is meant, such as "filters[2].field".
std::optional<std::string> identifier_error(const Json& v, const std::string& label) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty())
    return "Поле " + label + " должно быть непустой строкой";
  if (!is_query_identifier(v.get_ref<const std::string&>()))
    return "Недопустимый идентификатор в поле " + label + ": " + v.get<std::string>();
  return std::nullopt;
}

// Depends on driver_type, so it gives the right quotes only after take_driver() has run.
std::string quote(const QueryBuild& b, std::string_view name) {
  return b.driver_type == "psql" ? db::quote_pg_identifier(name) : db::quote_mysql_identifier(name);
}

// 1. The action, in lower case, one of the four.
Refusal check_action(QueryBuild& b) {
  const Json& a = json_member(b.request, "action");
  // "SELECT" is accepted as "select". A missing action becomes an empty text, which is not in the
  // list, and is shown as "None" in the refusal.
  b.action = a.is_null() ? "" : ascii_lower(shown(a));
  if (!one_of(ALLOWED_ACTIONS, b.action)) return refusal("Недопустимое действие action: " + (a.is_null() ? "None" : shown(a)));
  // Everything but a select counts as a change, so an action added to the list is treated as
  // mutating unless this line says otherwise.
  b.mutating = b.action != "select";
  return std::nullopt;
}

// 2. Every identifier of the request: the entity, fields, filter and sort fields, data keys.
Refusal check_identifiers(QueryBuild& b) {
  if (auto e = identifier_error(json_member(b.request, "entity"), "entity")) return refusal(*e);
  const Json& fields = list_of(b.request, "fields");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // "*" is no identifier but is allowed as a field; build_select() writes it unquoted.
    if (fields[i] == "*") continue;
    if (auto e = identifier_error(fields[i], "fields[" + std::to_string(i) + "]")) return refusal(*e);
  }
  for (const char* list : {"filters", "sort"}) {
    const Json& items = list_of(b.request, list);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_object()) continue;  // refused with its own text when the statement is built
      if (auto e = identifier_error(json_member(items[i], "field"), std::string(list) + "[" + std::to_string(i) + "].field"))
        return refusal(*e);
    }
  }
  // Data keys become column names in the statement, so they are held to the same rule as fields.
  // Data that is not an object passes here and is refused by the insert and update builders, which
  // need it; a select or delete ignores it.
  const Json& data = json_member(b.request, "data");
  if (data.is_object())
    for (const auto& [key, value] : data.items())
      if (auto e = identifier_error(Json(key), "data." + key)) return refusal(*e);
  return std::nullopt;
}

// 3. The datasource's driver; its type decides quoting and placeholders.
Refusal take_driver(QueryBuild& b) {
  b.driver = b.service.manager().get_driver(b.datasource_id);
  if (!b.driver) return refusal("Источник данных \"" + b.datasource_id + "\" не найден");
  // Two dialects are known: any driver type other than "psql" is handled as MySQL.
  b.driver_type = b.driver->driver_type() == "psql" ? "psql" : "mysql";
  return std::nullopt;
}

// 4. No change to a system database.
Refusal gate_mutating(QueryBuild& b) {
  // Called for selects as well; the mutating flag tells the check which kind of statement this is.
  const auto [allowed, error] = check_external_db_mutating_allowed(b.service.manager().section(), b.datasource_id,
                                                                   b.database, b.driver_type, b.mutating);
  if (!allowed) return refusal(error.value_or(kSystemDatabaseRefusal));
  return std::nullopt;
}

// 5. The database the statement runs in: empty keeps the connection's own.
Refusal check_database_name(QueryBuild& b) {
  if (b.database.empty()) return std::nullopt;
  auto name = db::sanitize_database_name(b.database);
  if (!name) return refusal("Недопустимое имя базы данных");
  // From here on the sanitized name is used, by guard_secrets() and in the end by the driver.
  b.database = *name;
  return std::nullopt;
}

// On the gateway's own database the secret columns stay there: a select drops them from its rows
// and a request naming one (field, filter, sort) is refused.
Refusal guard_secrets(QueryBuild& b) {
  const SystemDatabaseClassifier classifier(b.service.manager().section());
  const std::string name = classifier.resolve_database_name(b.datasource_id, b.database);
  // Outside the platform's own database, or when no name can be worked out, both column lists stay
  // empty and the later filtering does nothing.
  if (name.empty() || !is_platform_database(classifier.classify(b.datasource_id, name, b.driver_type).second))
    return std::nullopt;
  // get() cannot fail on the type, because check_identifiers() has already required a non-empty
  // string. Lower case makes the lookup independent of how the request spells the table.
  const std::string table = ascii_lower(json_member(b.request, "entity").get<std::string>());
  for (const auto& secret : db::CORE_SECRET_COLUMNS)
    if (secret.table == table) b.secret_columns.emplace_back(secret.column);
  if (b.secret_columns.empty()) return std::nullopt;
  auto check = [&](const Json& v) -> Refusal {
    if (!v.is_string()) return std::nullopt;
    const std::string column = ascii_lower(v.get<std::string>());
    if (std::find(b.secret_columns.begin(), b.secret_columns.end(), column) == b.secret_columns.end())
      return std::nullopt;
    Json r = refusal("Поле '" + v.get<std::string>() + "' недоступно для этого ключа");
    r["code"] = "entity_not_allowed";
    return r;
  };
  for (const auto& f : list_of(b.request, "fields"))
    if (auto r = check(f)) return r;
  // A filter or sort on a secret column is refused even though it returns no value: which rows
  // match, or their order, would tell something about the content.
  for (const char* list : {"filters", "sort"})
    for (const auto& item : list_of(b.request, list))
      if (auto r = check(json_member(item, "field"))) return r;
  // Naming the column was refused above, but "*" or an empty field list still brings it in, so the
  // rows are filtered after the query.
  if (b.action == "select") b.dropped_columns = b.secret_columns;
  return std::nullopt;
}

// 6. Quoting of the table.
Refusal quote_entity(QueryBuild& b) {
  b.table = quote(b, json_member(b.request, "entity").get<std::string>());
  return std::nullopt;
}

// 7. " WHERE " and the conditions, each after the first preceded by its own boolean; no
// parentheses, so AND binds tighter than OR.
Refusal append_where(QueryBuild& b) {
  // Filters {a eq 1} and {b in [2, 3], boolean "or"} give " WHERE a = ? OR b IN (?, ?)", names
  // shown unquoted, and add the values 1, 2, 3. With a, b and c joined by OR and then AND, the
  // database reads a OR (b AND c).
  const Json& filters = list_of(b.request, "filters");
  if (filters.empty()) return std::nullopt;
  b.sql += " WHERE ";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const std::string at = std::to_string(i);
    const Json& f = filters[i];
    if (!f.is_object()) return refusal("Элемент filters[" + at + "] должен быть объектом");
    if (auto e = identifier_error(json_member(f, "field"), "filters[" + at + "].field")) return refusal(*e);
    const std::string op = ascii_lower(text_or(f, "op", "eq"));
    if (!one_of(ALLOWED_FILTER_OPERATORS, op)) return refusal("Недопустимый оператор filters[" + at + "].op: " + op);
    const std::string boolean = ascii_upper(text_or(f, "boolean", "and"));
    if (boolean != "AND" && boolean != "OR")
      return refusal("Недопустимый boolean filters[" + at + "].boolean: " + boolean);
    // The first filter's boolean is checked like the others but not written, as nothing stands
    // before it.
    if (i > 0) b.sql += boolean + " ";
    const std::string field = quote(b, f["field"].get<std::string>());
    const Json& value = json_member(f, "value");
    if (op == "is_null" || op == "is_not_null") {
      b.sql += field + (op == "is_null" ? " IS NULL" : " IS NOT NULL");
    } else if (op == "in" || op == "not_in") {
      // An empty list is refused because "IN ()" is a syntax error in both MySQL and PostgreSQL.
      if (!value.is_array() || value.empty())
        return refusal("filters[" + at + "].value для оператора " + op + " должен быть непустым списком");
      b.sql += field + (op == "in" ? " IN (" : " NOT IN (");
      for (std::size_t k = 0; k < value.size(); ++k) {
        b.sql += k ? ", ?" : "?";
        b.values.push_back(value[k]);
      }
      b.sql += ")";
    } else {
      // An operator added to ALLOWED_FILTER_OPERATORS needs an entry here or a branch above, else
      // at() throws. In SQL a comparison with NULL matches no row, so testing for null takes
      // is_null or is_not_null.
      static const std::map<std::string_view, const char*> sql_of = {{"eq", " = ?"},  {"ne", " != ?"}, {"gt", " > ?"},
                                                                      {"gte", " >= ?"}, {"lt", " < ?"},  {"lte", " <= ?"},
                                                                      {"like", " LIKE ?"}};
      b.sql += field + sql_of.at(op);
      b.values.push_back(value);
    }
    // The space separates this condition from the next one's boolean; the last condition gets
    // none, since ORDER BY and LIMIT bring their own.
    if (i + 1 < filters.size()) b.sql += ' ';
  }
  return std::nullopt;
}

// 8. ORDER BY and the sort terms.
Refusal append_sort(QueryBuild& b) {
  const Json& sort = list_of(b.request, "sort");
  std::string terms;
  for (std::size_t i = 0; i < sort.size(); ++i) {
    const std::string at = std::to_string(i);
    const Json& s = sort[i];
    if (!s.is_object()) return refusal("Элемент sort[" + at + "] должен быть объектом");
    if (auto e = identifier_error(json_member(s, "field"), "sort[" + at + "].field")) return refusal(*e);
    const std::string direction = ascii_lower(text_or(s, "direction", "asc"));
    if (direction != "asc" && direction != "desc")
      return refusal("Недопустимое направление sort[" + at + "].direction: " + direction);
    if (!terms.empty()) terms += ", ";
    terms += quote(b, s["field"].get<std::string>()) + (direction == "asc" ? " ASC" : " DESC");
  }
  // Terms are gathered first so that an empty sort list leaves no dangling ORDER BY.
  if (!terms.empty()) b.sql += " ORDER BY " + terms;
  return std::nullopt;
}

// A value that json_whole_number() does not accept counts as the default, without a refusal.
int64_t whole_or(const Json& v, int64_t def) {
  if (v.is_null()) return def;
  return json_whole_number(v).value_or(def);
}

Refusal build_select(QueryBuild& b) {
  const Json& fields = list_of(b.request, "fields");
  std::string columns;
  // No fields at all means "*". The names were checked by check_identifiers(), so each one is a
  // string here.
  for (const auto& f : fields) {
    if (!columns.empty()) columns += ", ";
    columns += f == "*" ? std::string("*") : quote(b, f.get<std::string>());
  }
  b.sql = "SELECT " + (columns.empty() ? std::string("*") : columns) + " FROM " + b.table;
  if (auto r = append_where(b)) return r;
  if (auto r = append_sort(b)) return r;
  // Limit and offset are bound last because their marks come after those of the WHERE part; moving
  // the pushes before append_where() would shift every value by two.
  b.sql += " LIMIT ? OFFSET ?";
  // Out-of-range numbers are pulled in, not refused: a limit of 0 or -5 becomes 1, one above
  // kMaxQueryLimit becomes that maximum, and a negative offset becomes 0.
  b.values.push_back(std::clamp<int64_t>(whole_or(json_member(b.request, "limit"), kDefaultQueryLimit), 1, kMaxQueryLimit));
  b.values.push_back(std::max<int64_t>(0, whole_or(json_member(b.request, "offset"), 0)));
  return std::nullopt;
}

Refusal build_insert(QueryBuild& b) {
  const Json& data = json_member(b.request, "data");
  if (!data.is_object() || data.empty()) return refusal("Для action=insert поле data должно быть непустым объектом");
  std::string columns, marks;
  // Column, mark and value are added in the same pass, which keeps the three lists aligned: {"a":
  // 1, "b": 2} gives (a, b) VALUES (?, ?) with 1, 2.
  for (const auto& [key, value] : data.items()) {
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += quote(b, key);
    marks += "?";
    b.values.push_back(value);
  }
  b.sql = "INSERT INTO " + b.table + " (" + columns + ") VALUES (" + marks + ")";
  return std::nullopt;
}

Refusal build_update(QueryBuild& b) {
  const Json& data = json_member(b.request, "data");
  if (!data.is_object() || data.empty()) return refusal("Для action=update поле data должно быть непустым объектом");
  // Without filters the statement would change every row of the table. Filters that are not a list
  // count as none and are refused too.
  if (list_of(b.request, "filters").empty()) return refusal("Для action=update обязательны filters");
  std::string set;
  // The SET values are pushed before append_where() adds its own, as their marks stand first: data
  // {a: 1} with filter id = 7 gives SET a = ? WHERE id = ? and the values 1, 7.
  for (const auto& [key, value] : data.items()) {
    if (!set.empty()) set += ", ";
    set += quote(b, key) + " = ?";
    b.values.push_back(value);
  }
  b.sql = "UPDATE " + b.table + " SET " + set;
  return append_where(b);
}

Refusal build_delete(QueryBuild& b) {
  // As for update: a delete without conditions would empty the table.
  if (list_of(b.request, "filters").empty()) return refusal("Для action=delete обязательны filters");
  b.sql = "DELETE FROM " + b.table;
  return append_where(b);
}

// 6 (continued). The statement of the action.
Refusal build_statement(QueryBuild& b) {
  // The last line takes whatever is left as a delete, relying on check_action(). An action added
  // to ALLOWED_ACTIONS needs its own branch here.
  if (b.action == "select") return build_select(b);
  if (b.action == "insert") return build_insert(b);
  if (b.action == "update") return build_update(b);
  return build_delete(b);
}

// 9. "?" becomes %s on MySQL and $1, $2, ... in order on PostgreSQL. No "?" comes from the
// request: identifiers hold none and values are bound.
Refusal to_placeholders(QueryBuild& b) {
  std::string out;
  // "%s" and "$1" to "$9" are one character longer than "?", "$10" to "$99" two, so this is enough
  // for 99 values; beyond that the string just grows.
  out.reserve(b.sql.size() + b.values.size() * 2);
  std::size_t n = 0;
  for (char c : b.sql) {
    if (c != '?') {
      out += c;
    } else if (b.driver_type == "psql") {
      out += '$';
      // Numbering starts at 1 and follows the order of values: a = ? AND b IN (?, ?) becomes a =
      // $1 AND b IN ($2, $3).
      out += std::to_string(++n);
    } else {
      out += "%s";
    }
  }
  b.sql = std::move(out);
  return std::nullopt;
}

// The order carries dependencies. Identifiers are checked before anything reads the entity as
// text, the driver is known before the system-database test and quoting, the database name is
// sanitized before guard_secrets() resolves it, the table is quoted before a builder uses it, and
// the marks are replaced only once the whole text stands.
constexpr Refusal (*kSteps[])(QueryBuild&) = {check_action, check_identifiers, take_driver,    gate_mutating,
                                              check_database_name, guard_secrets, quote_entity, build_statement,
                                              to_placeholders};

// The rows of a select without the dropped columns (the column names compared in any case).
void drop_columns(Json& rows, const std::vector<std::string>& columns) {
  if (columns.empty() || !rows.is_array()) return;
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    for (auto it = row.begin(); it != row.end();) {
      // erase() returns the next position, so the iterator moves on by itself only when the column
      // is kept.
      if (std::find(columns.begin(), columns.end(), ascii_lower(it.key())) != columns.end())
        it = row.erase(it);
      else
        ++it;
    }
  }
}

}  // namespace

// ASCII letters, digits and "_", not starting with a digit: "user_1" passes, "1user" does not. A
// dot is refused as well, so an entity cannot name another schema as in "other.users".
bool is_query_identifier(std::string_view text) {
  if (text.empty() || !(ascii_letter(text[0]) || text[0] == '_')) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; });
}

// ---- the service ----

struct DBQueryService::Transaction {
  std::mutex mu;  // held while the session commits or rolls back
  db::Session session;
  int64_t key_id;
  // Set under mu once the session is closed. It tells a second caller, who took the record before
  // it left the map, that the transaction is over.
  bool ended = false;
  Transaction(db::Session s, int64_t key) : session(std::move(s)), key_id(key) {}
};

DBQueryService::DBQueryService(std::shared_ptr<db::DatabaseManager> manager, SessionFactory sessions,
                               std::shared_ptr<RandomSource> random)
    : manager_(std::move(manager)),
      sessions_(sessions ? std::move(sessions) : SessionFactory([] { return db::get_session(); })),
      random_(random ? std::move(random) : RandomSource::secure()) {}

DBQueryService::~DBQueryService() = default;

std::variant<PreparedQuery, Json> DBQueryService::prepare(const Json& request, const std::string& datasource_id,
                                                          const std::string& database) const {
  // The first refusal is returned as it stands and the remaining steps do not run, so each step
  // can count on all earlier ones having passed.
  QueryBuild b{request, *this, datasource_id, database};
  for (auto step : kSteps)
    if (auto r = step(b)) return std::move(*r);
  // The driver goes along with the statement, so it stays alive until the caller has executed it.
  return PreparedQuery{std::move(b.sql),        std::move(b.values), std::move(b.database), b.driver_type,
                       b.action == "select",   std::move(b.dropped_columns), std::move(b.driver)};
}

db::QueryResult DBQueryService::execute_parameterized_query(const Json& request, const std::string& datasource_id,
                                                            const std::string& database) const {
  try {
    auto prepared = prepare(request, datasource_id, database);
    if (auto* r = std::get_if<Json>(&prepared)) return std::move(*r);
    auto& q = std::get<PreparedQuery>(prepared);
    db::QueryResult result = q.driver->execute(q.sql, q.params, q.database);
    // Only a select's rows are filtered; other results, and answers without "data", pass
    // unchanged.
    if (q.is_select && result.is_object() && result.contains("data")) drop_columns(result["data"], q.dropped_columns);
    return result;
  } catch (const std::exception& e) {
    // Driver failures and faults in building the statement both become an answer, so the caller
    // sees no std::exception. Refusals returned above carry no error_type, which sets them apart
    // from these.
    log_.error("Ошибка выполнения параметризованного запроса: %s", e.what());
    Json r = refusal(e.what());
    r["error_type"] = dynamic_cast<const db::DbError*>(&e) ? "database_error" : "internal_error";
    return r;
  }
}

Json DBQueryService::begin_transaction(const std::optional<std::string>& transaction_id, int64_t key_id) {
  const std::string id = transaction_id && !transaction_id->empty() ? *transaction_id : random_->uuid4();
  std::shared_ptr<Transaction> record;
  try {
    // The session is opened before the map is locked, so a slow connection does not hold up other
    // transactions. If the id or the limit is refused below, the record is dropped and its session
    // goes with it.
    record = std::make_shared<Transaction>(sessions_(), key_id);
  } catch (const std::exception& e) {
    log_.error("Ошибка при начале транзакции %s: %s", id, e.what());
    return refusal(e.what());
  }
  {
    // The id is tested and registered in one step: of two begins with one id, one succeeds.
    std::lock_guard lock(tx_mu_);
    if (transactions_.count(id)) return refusal("Транзакция " + id + " уже существует");
    // Counted under the same lock as the insertion, so parallel begins of one key cannot pass the
    // limit together. Transactions of other keys do not count.
    const auto open = std::count_if(transactions_.begin(), transactions_.end(),
                                    [&](const auto& t) { return t.second->key_id == key_id; });
    if (static_cast<std::size_t>(open) >= kMaxOpenTransactionsPerKey)
      return refusal("Превышено число открытых транзакций (" + std::to_string(kMaxOpenTransactionsPerKey) + ")");
    transactions_.emplace(id, record);
  }
  return Json{{"success", true}, {"transaction_id", id}, {"message", "Транзакция начата"}};
}

Json DBQueryService::end_transaction(const std::string& transaction_id, int64_t key_id, bool commit) {
  std::shared_ptr<Transaction> record;
  {
    std::lock_guard lock(tx_mu_);
    auto it = transactions_.find(transaction_id);
    // Copying the pointer keeps the record alive after the lock is released, even if another
    // thread erases it from the map meanwhile.
    if (it != transactions_.end()) record = it->second;
  }
  const std::string missing = "Транзакция " + transaction_id + " не найдена";
  if (!record) return refusal(missing);
  // Read without the record's mutex, which is fine because key_id is set in the constructor and
  // not changed later.
  if (record->key_id != key_id) return refusal("Транзакция принадлежит другому API-ключу");
  {
    // The session's work happens outside the map's lock; the record stays listed until it ended.
    std::lock_guard lock(record->mu);
    // Of two calls ending the same transaction, the second waits for the mutex and then gets the
    // same "not found" answer as for an unknown id.
    if (record->ended) return refusal(missing);
    try {
      if (commit)
        record->session.commit();
      else
        record->session.rollback();
    } catch (const std::exception& e) {
      if (commit) {
        // A failed commit is rolled back at once. An error of that rollback is swallowed so that
        // the answer still gives the reason the commit failed.
        try {
          record->session.rollback();
        } catch (const std::exception&) {
        }
      }
      log_.error(commit ? "Ошибка при коммите транзакции %s: %s" : "Ошибка при откате транзакции %s: %s", transaction_id,
                 e.what());
      // Returns before the session is closed or marked ended: the record stays in the map, still
      // counts toward the key's limit, and can be ended by another call.
      return refusal(e.what());
    }
    record->session.close();
    record->ended = true;
  }
  {
    std::lock_guard lock(tx_mu_);
    auto it = transactions_.find(transaction_id);
    // The pointer is compared so that only this record is erased, not another one registered under
    // the same id.
    if (it != transactions_.end() && it->second == record) transactions_.erase(it);
  }
  return Json{{"success", true},
              {"message", commit ? "Транзакция успешно зафиксирована" : "Транзакция успешно откачена"}};
}

Json DBQueryService::commit_transaction(const std::string& transaction_id, int64_t key_id) {
  return end_transaction(transaction_id, key_id, true);
}

Json DBQueryService::rollback_transaction(const std::string& transaction_id, int64_t key_id) {
  return end_transaction(transaction_id, key_id, false);
}

std::vector<std::string> DBQueryService::get_active_transactions(std::optional<int64_t> key_id) const {
  std::vector<std::string> ids;
  std::lock_guard lock(tx_mu_);
  // Without a key id the transactions of all keys are listed. One that is just being ended still
  // appears until it is erased.
  for (const auto& [id, t] : transactions_)
    if (!key_id || t->key_id == *key_id) ids.push_back(id);
  return ids;
}

}  // namespace qv::ops
