/*
 * Browses and edits the tables of a MySQL or PostgreSQL datasource and runs single console
 * statements, folding the driver's answers into lists, structures and result objects. Each row
 * operation starts with get_table_structure, which calls list_tables, so table and column names
 * enter statement text only once the catalogue has confirmed them, while values travel as
 * parameters. Engine supplies the quoting and markers that differ between the two servers. On
 * PostgreSQL the database argument names a schema of the connected database. execute_sql takes
 * another path: the caller's text goes through a chain of classification checks before it runs.
 * Exceptions raised inside the try blocks come back as failed results.
 */
#include "ops/db_studio_adapter.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <variant>

#include "db/connection_pool.hpp"
#include "db/database_manager.hpp"
#include "db/datasource_driver.hpp"
#include "db/sql_text.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/json.hpp"
#include "kernel/sql_safety.hpp"
#include "ops/service_database_manager.hpp"

namespace qv::ops {

namespace {

using db::DatasourceDriver;
using db::QueryResult;
using db::SqlParams;

constexpr const char* kBadDatabase = "Недопустимое имя базы";
constexpr const char* kNoDatasource = "Datasource не найден";

// Null becomes empty text and a non-string value its JSON form, so 5 gives "5" and true gives
// "true". Null and an empty string look alike afterwards, so callers that must tell them apart
// test for null first.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Reads a number in whichever form the driver reports it; MySQL sums, for one, are decimals that
// may arrive as text. Anything else, null included, gives no value, and the callers choose their
// own default.
std::optional<int64_t> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return whole_part(v.get<double>());
  if (v.is_string()) {
    try {
      size_t pos = 0;
      const auto s = v.get<std::string>();
      // stoll throws on text without a leading number and on one too large for the type; the catch
      // turns both into no value. The position test demands that the whole text was used: "12"
      // gives 12, while "12.5" stops after two characters and gives nothing.
      const long long n = std::stoll(s, &pos);
      if (pos == s.size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}

// A result without a success field counts as failed.
bool ok(const QueryResult& r) { return r.value("success", false); }

// The fallback also covers a message that is present but empty or not text, so the caller gets
// some wording for each failure.
std::string failure_text(const QueryResult& r, const char* fallback) {
  const Json& m = json_member(r, "message");
  return m.is_string() && !m.get_ref<const std::string&>().empty() ? m.get<std::string>() : fallback;
}

// Returns a reference, so the result passed in must outlive its use; the static empty array stands
// in when the data is not an array, which lets callers loop without a check.
const Json& rows_of(const QueryResult& r) {
  static const Json empty = Json::array();
  const Json& d = json_member(r, "data");
  return d.is_array() ? d : empty;
}

// The first value of the first row.
const Json& first_value(const QueryResult& r) {
  // Null for an empty result, which whole() then reads as no value.
  static const Json none;
  const Json& rows = rows_of(r);
  if (rows.empty() || !rows[0].is_object() || rows[0].empty()) return none;
  // Taken by position, not by name: the COUNT queries read through here select a single column, so
  // the letter case of its name does not matter.
  return rows[0].begin().value();
}

}  // namespace

// The statement texts that differ between the engines.
struct DbStudioAdapter::Engine {
  bool pg;

  // Column names need not match the identifier pattern, so on MySQL a column called rate% becomes
  // `rate%%` here and the driver's filling brings it back to one sign.
  std::string quote(std::string_view name) const {
    if (pg) return db::quote_pg_identifier(name);
    // Every MySQL statement here passes the driver's %s filling: a "%" of a catalogue name is doubled.
    return db::double_percent_signs(db::quote_mysql_identifier(name));
  }
  // The marker of the n-th parameter (1-based).
  std::string marker(size_t n) const { return pg ? "$" + std::to_string(n) : std::string("%s"); }
};

// A check of shape alone; whether the table exists is settled in get_table_structure.
bool matches_table_name_pattern(std::string_view name) { return is_sql_identifier(name); }

// The manager may be null: engine() then answers "mysql", and the operations that need a driver
// report the datasource as not found.
DbStudioAdapter::DbStudioAdapter(std::shared_ptr<db::DatabaseManager> manager, const Json& db_config)
    : manager_(std::move(manager)), classifier_(db_config) {}

std::string DbStudioAdapter::engine(const std::string& datasource_id) const {
  return manager_ ? manager_->get_driver_type(datasource_id) : "mysql";
}

SystemVerdict DbStudioAdapter::classify_database(const std::string& datasource_id, const std::string& database,
                                                 std::optional<bool> datallowconn) const {
  return classifier_.classify(datasource_id, database, engine(datasource_id), datallowconn);
}

namespace {

// Size, table count and character set of one MySQL database; nothing when the read fails.
void mysql_details(DatasourceDriver& driver, DatabaseListItem& item) {
  // A name refused here leaves the item in the list with the figures it started with.
  if (!db::sanitize_database_name(item.name)) return;
  // Aggregates without GROUP BY give one row even when nothing matches. A database without tables
  // therefore yields a null sum, a count of 0 and a null encoding: the size becomes 0 below and
  // the encoding keeps its initial value.
  const auto r = driver.execute(
      "SELECT SUM(t.DATA_LENGTH + t.INDEX_LENGTH) AS size_bytes, COUNT(t.TABLE_NAME) AS table_count, "
      "MAX(s.DEFAULT_CHARACTER_SET_NAME) AS encoding FROM information_schema.TABLES t "
      "JOIN information_schema.SCHEMATA s ON s.SCHEMA_NAME = t.TABLE_SCHEMA WHERE t.TABLE_SCHEMA = %s",
      {item.name});
  if (!ok(r)) return;
  const Json& rows = rows_of(r);
  const Json row = rows.empty() ? Json::object() : rows[0];
  item.size_bytes = whole(json_member(row, "size_bytes")).value_or(0);
  item.table_count = whole(json_member(row, "table_count")).value_or(0);
  const Json& enc = json_member(row, "encoding");
  if (enc.is_string()) item.encoding = enc.get<std::string>();
}

}  // namespace

// Lists the databases, or the schemas on PostgreSQL, with size, table count and encoding. System
// entries are hidden unless asked for, but they are counted either way, so system_count can exceed
// the number of system entries in items.
DatabaseList DbStudioAdapter::list_databases_rich(const std::string& datasource_id, bool include_system,
                                                  bool include_platform) const {
  DatabaseList out;
  try {
    auto driver = manager_ ? manager_->get_driver(datasource_id) : nullptr;
    if (!driver) {
      out.error = "Источник данных '" + datasource_id + "' не найден";
      return out;
    }
    // The database configured for this datasource, in lower case for the comparison in the loop.
    // It may be empty, and then it matches no entry.
    const std::string platform = ascii_lower(classifier_.configured_database(datasource_id));
    const bool pg = engine(datasource_id) == "psql";
    // PostgreSQL: the schemas of the connected database, as every other operation works on schemas.
    const auto r = pg ? driver->execute(
                            "SELECT n.nspname AS name, "
                            "COALESCE(SUM(pg_total_relation_size(c.oid)) FILTER (WHERE c.relkind IN "
                            "('r','m','p')), 0)::bigint AS size_bytes, "
                            "COUNT(c.oid) FILTER (WHERE c.relkind IN ('r','v','m','p','f'))::bigint AS table_count, "
                            "(SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = "
                            "current_database()) AS encoding "
                            "FROM pg_namespace n LEFT JOIN pg_class c ON c.relnamespace = n.oid "
                            "GROUP BY n.nspname ORDER BY n.nspname")
                      : driver->execute("SHOW DATABASES");
    if (!ok(r)) {
      out.error = failure_text(r, "Ошибка запроса");
      return out;
    }
    for (const auto& row : rows_of(r)) {
      if (!row.is_object() || row.empty()) continue;
      DatabaseListItem item;
      // SHOW DATABASES calls its only column Database; under any other name the first column is
      // taken.
      item.name = text_of(pg ? json_member(row, "name")
                             : (row.contains("Database") ? row["Database"] : row.begin().value()));
      const auto [is_system, reason] = classifier_.classify(datasource_id, item.name, pg ? "psql" : "mysql");
      item.is_system = is_system;
      item.system_reason = reason;
      // Counted before the filter. With include_system off and include_platform on, a system entry
      // "main" stays when the configured database is "Main", while the other system entries are
      // skipped.
      if (is_system) {
        ++out.system_count;
        const bool keep_platform = include_platform && !platform.empty() && platform == ascii_lower(item.name);
        if (!include_system && !keep_platform) continue;
      }
      // PostgreSQL brought the figures with the listing. Its LEFT JOIN keeps schemas without
      // relations, with size and count 0. Indexes are not summed on their own because
      // pg_total_relation_size already includes those of each table; views and foreign tables are
      // counted but add no size.
      if (pg) {
        item.size_bytes = whole(json_member(row, "size_bytes")).value_or(0);
        item.table_count = whole(json_member(row, "table_count")).value_or(0);
        if (const Json& enc = json_member(row, "encoding"); enc.is_string()) item.encoding = enc.get<std::string>();
      } else {
        // One more query per database, made after the filter so that hidden entries cost nothing.
        mysql_details(*driver, item);
      }
      out.items.push_back(std::move(item));
    }
    out.success = true;
  } catch (const std::exception& e) {
    // Drops the items and the count gathered so far: a failed listing carries an error and no
    // partial content.
    out = DatabaseList{};
    out.error = e.what();
  }
  return out;
}

// Reads the whole catalogue of the database and filters it here, so search is a plain substring
// test that ignores ASCII letter case, and "%" or "_" in it stand for themselves.
// get_table_structure relies on this list as its proof that a table exists.
StudioResult<std::vector<TableInfo>> DbStudioAdapter::list_tables(const std::string& datasource_id,
                                                                  const std::string& database,
                                                                  const std::string& search,
                                                                  const std::optional<std::string>& object_type) const {
  using R = StudioResult<std::vector<TableInfo>>;
  const auto name = db::sanitize_database_name(database);
  if (!name) return R::fail(kBadDatabase);
  try {
    auto driver = manager_ ? manager_->get_driver(datasource_id) : nullptr;
    if (!driver) return R::fail(kNoDatasource);
    const bool pg = engine(datasource_id) == "psql";
    // For pg_catalog and information_schema the PostgreSQL query gives no rows.
    // get_table_structure then finds no table there, which keeps the row operations out of the
    // catalogues as well.
    const auto r =
        pg ? driver->execute("SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = $1 "
                             "AND table_schema NOT IN ('pg_catalog', 'information_schema')",
                             {*name}, *name)
           : driver->execute("SELECT TABLE_NAME AS table_name, TABLE_TYPE AS table_type FROM "
                             "information_schema.TABLES WHERE TABLE_SCHEMA = %s",
                             {*name});
    if (!ok(r)) return R::fail(failure_text(r, "Ошибка"));
    const std::string needle = ascii_lower(search);
    std::vector<TableInfo> tables;
    for (const auto& row : rows_of(r)) {
      TableInfo t;
      t.name = text_of(json_member(row, "table_name"));
      const Json& type = json_member(row, "table_type");
      // "VIEW" and "SYSTEM VIEW" both count as views; "BASE TABLE", "FOREIGN" and a missing type
      // count as tables.
      const std::string type_text = type.is_null() ? "BASE TABLE" : ascii_upper(text_of(type));
      t.object_type = type_text.find("VIEW") != std::string::npos ? "view" : "table";
      // An exact match, so a type other than "table" or "view" gives an empty list and no error.
      if (object_type && *object_type != t.object_type) continue;
      if (!needle.empty() && ascii_lower(t.name).find(needle) == std::string::npos) continue;
      tables.push_back(std::move(t));
    }
    // Neither query orders its rows. The comparison goes by bytes, so "Zeta" comes before "alpha".
    std::sort(tables.begin(), tables.end(), [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
    return R::ok(std::move(tables));
  } catch (const std::exception& e) {
    return R::fail(e.what());
  }
}

namespace {

// Only the column read is required: when the index, count or foreign key query is refused, its
// part of the structure stays empty and the call still succeeds. The row operations come through
// here too, so a query added here also runs before each of them.
StudioResult<TableStructure> mysql_structure(DatasourceDriver& driver, const std::string& database,
                                             const std::string& table) {
  using R = StudioResult<TableStructure>;
  const std::string q = db::quote_mysql_identifier(table);
  TableStructure s;
  s.name = table;
  const auto cols = driver.execute("DESCRIBE " + q, {}, database);
  if (!ok(cols)) return R::fail(failure_text(cols, "Ошибка"));
  for (const auto& row : rows_of(cols)) {
    ColumnInfo c;
    c.name = text_of(json_member(row, "Field"));
    c.data_type = text_of(json_member(row, "Type"));
    const Json& null = json_member(row, "Null");
    c.nullable = null.is_null() || text_of(null) == "YES";
    const Json& def = json_member(row, "Default");
    // Null means no default was reported, while a default of empty text stays "". Calling text_of
    // straight away would merge the two.
    c.default_value = def.is_null() ? Json() : Json(text_of(def));
    // MySQL also shows PRI for a unique index over NOT NULL columns when the table has no primary
    // key, and such columns then serve as the key. Columns arrive in table order, so PRIMARY KEY
    // (b, a) on a table with columns a, b is recorded as a, b.
    c.is_primary_key = text_of(json_member(row, "Key")) == "PRI";
    if (c.is_primary_key) s.primary_key.push_back(c.name);
    s.columns.push_back(std::move(c));
  }
  const auto idx = driver.execute("SHOW INDEX FROM " + q, {}, database);
  if (ok(idx)) {
    std::vector<std::string> seen;
    for (const auto& row : rows_of(idx)) {
      const std::string key = text_of(json_member(row, "Key_name"));
      // SHOW INDEX gives one row per indexed column. An index over (a, b) comes as two rows with
      // the same Key_name; the first is kept, so the entry names column a.
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      // An index whose flag cannot be read is reported as not unique.
      const auto non_unique = whole(json_member(row, "Non_unique")).value_or(1);
      s.indexes.push_back(
          Json{{"name", key}, {"unique", non_unique == 0}, {"column", text_of(json_member(row, "Column_name"))}});
    }
  }
  // A real count of the rows at this moment, despite the field's name; it stays unset if the query
  // is refused.
  const auto count = driver.execute("SELECT COUNT(*) AS cnt FROM " + q, {}, database);
  if (ok(count)) s.estimated_rows = whole(first_value(count));
  // One entry per column, so a key over two columns gives two entries with the same name, in the
  // order of the key.
  const auto fks = driver.execute(
      "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM "
      "information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s AND "
      "REFERENCED_TABLE_NAME IS NOT NULL ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION",
      {database, table}, database);
  if (ok(fks))
    for (const auto& row : rows_of(fks))
      s.foreign_keys.push_back(Json{{"name", text_of(json_member(row, "CONSTRAINT_NAME"))},
                                    {"column", text_of(json_member(row, "COLUMN_NAME"))},
                                    {"referenced_table", text_of(json_member(row, "REFERENCED_TABLE_NAME"))},
                                    {"referenced_column", text_of(json_member(row, "REFERENCED_COLUMN_NAME"))}});
  return R::ok(std::move(s));
}

// As in mysql_structure, only the column read must succeed. The index list is not filled for
// PostgreSQL.
StudioResult<TableStructure> pg_structure(DatasourceDriver& driver, const std::string& schema,
                                          const std::string& table) {
  using R = StudioResult<TableStructure>;
  TableStructure s;
  s.name = table;
  const auto cols = driver.execute(
      "SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns "
      "WHERE table_schema = $1 AND table_name = $2 ORDER BY ordinal_position",
      {schema, table}, schema);
  if (!ok(cols)) return R::fail(failure_text(cols, "Ошибка"));
  // Here $1 is the table and $2 the schema, the reverse of the other queries in this function.
  // Ordering by position in indkey gives the key's own order: PRIMARY KEY (b, a) yields b, then a,
  // and list_rows sorts by b by default. If this read is refused the key stays empty, and
  // key_column then turns down updates and deletes.
  const auto pk = driver.execute(
      "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
      "JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE i.indisprimary AND c.relname = $1 AND n.nspname = $2 "
      "ORDER BY array_position(i.indkey::int2[], a.attnum)",
      {table, schema}, schema);
  if (ok(pk))
    for (const auto& row : rows_of(pk)) s.primary_key.push_back(text_of(json_member(row, "attname")));
  for (const auto& row : rows_of(cols)) {
    ColumnInfo c;
    c.name = text_of(json_member(row, "column_name"));
    c.data_type = text_of(json_member(row, "data_type"));
    c.nullable = text_of(json_member(row, "is_nullable")) == "YES";
    const Json& def = json_member(row, "column_default");
    c.default_value = def.is_null() ? Json() : Json(text_of(def));
    // The key must be read before this loop, since information_schema.columns does not say which
    // columns belong to it.
    c.is_primary_key = std::find(s.primary_key.begin(), s.primary_key.end(), c.name) != s.primary_key.end();
    s.columns.push_back(std::move(c));
  }
  // The table name carries no schema, so the statement depends on the schema handed to execute to
  // reach the right table.
  const auto count = driver.execute("SELECT COUNT(*) AS cnt FROM " + db::quote_pg_identifier(table), {}, schema);
  if (ok(count)) s.estimated_rows = whole(first_value(count));
  // From the catalogue, so that a key over several columns pairs each column with its own
  // referenced column.
  const auto fks = driver.execute(
      "SELECT con.conname AS name, a.attname AS column_name, rc.relname AS referenced_table, "
      "ra.attname AS referenced_column FROM pg_constraint con "
      "JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_class rc ON rc.oid = con.confrelid "
      "CROSS JOIN LATERAL unnest(con.conkey, con.confkey) WITH ORDINALITY AS k(att, ref_att, ord) "
      "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.att "
      "JOIN pg_attribute ra ON ra.attrelid = con.confrelid AND ra.attnum = k.ref_att "
      "WHERE con.contype = 'f' AND n.nspname = $1 AND c.relname = $2 ORDER BY con.conname, k.ord",
      {schema, table}, schema);
  if (ok(fks))
    for (const auto& row : rows_of(fks))
      s.foreign_keys.push_back(Json{{"name", text_of(json_member(row, "name"))},
                                    {"column", text_of(json_member(row, "column_name"))},
                                    {"referenced_table", text_of(json_member(row, "referenced_table"))},
                                    {"referenced_column", text_of(json_member(row, "referenced_column"))}});
  return R::ok(std::move(s));
}

}  // namespace

// The gate in front of the row operations: it checks the name's shape, then the database name,
// then the catalogue, and only then reads the structure. The first two refusals cost no query.
StudioResult<TableStructure> DbStudioAdapter::get_table_structure(const std::string& datasource_id,
                                                                  const std::string& database,
                                                                  const std::string& table_name) const {
  using R = StudioResult<TableStructure>;
  if (!matches_table_name_pattern(table_name)) return R::fail("Недопустимое имя таблицы");
  const auto name = db::sanitize_database_name(database);
  if (!name) return R::fail(kBadDatabase);
  // The catalogue look-up is what makes the name safe to place in statements.
  const auto tables = list_tables(datasource_id, *name);
  if (!tables.success) return R::fail(tables.error);
  // The comparison is exact, so "Users" does not find "users", even on a server that would accept
  // either.
  const bool found = std::any_of(tables.value.begin(), tables.value.end(),
                                 [&](const TableInfo& t) { return t.name == table_name; });
  if (!found) return R::fail("Таблица не найдена");
  try {
    // No null test on the manager is needed: list_tables has just succeeded, which it cannot do
    // without one.
    auto driver = manager_->get_driver(datasource_id);
    if (!driver) return R::fail(kNoDatasource);
    return engine(datasource_id) == "psql" ? pg_structure(*driver, *name, table_name)
                                           : mysql_structure(*driver, *name, table_name);
  } catch (const std::exception& e) {
    return R::fail(e.what());
  }
}

// Returns one page of rows with the total for the same filters. Filters on unknown columns are
// ignored and an unknown sort column gives way to a default, so the answer reports the page, size,
// sort and order really used. Failures carry an empty object as their value.
StudioResult<Json> DbStudioAdapter::list_rows(const std::string& datasource_id, const std::string& database,
                                              const std::string& table_name, const RowsQuery& query) const {
  using R = StudioResult<Json>;
  const auto st = get_table_structure(datasource_id, database, table_name);
  if (!st.success) return R::fail(st.error.is_null() ? Json("Структура не найдена") : st.error, Json::object());
  try {
    const TableStructure& s = st.value;
    const Engine e{engine(datasource_id) == "psql"};
    // At least 1, which also keeps the division in the offset check valid; a size of 0 becomes 1
    // and one above the maximum becomes the maximum.
    const int64_t page_size = std::clamp<int64_t>(query.page_size, 1, MAX_PAGE_SIZE);
    // Page numbers start at 1, and zero or less means the first page, so the offset cannot be
    // negative. Page 3 with 50 rows skips (3 - 1) * 50 = 100.
    const int64_t page = std::max<int64_t>(query.page, 1);
    // A page past any table saturates instead of wrapping round to the first rows.
    const int64_t offset =
        page - 1 > INT64_MAX / page_size ? INT64_MAX : (page - 1) * page_size;
    // The requested column if it exists, else the first key column, else the first column. Without
    // ORDER BY the server may return rows in any order, and pages could then repeat or miss some.
    std::string sort;
    if (query.sort && s.has_column(*query.sort))
      sort = *query.sort;
    else if (!s.primary_key.empty())
      sort = s.primary_key.front();
    else if (!s.columns.empty())
      sort = s.columns.front().name;
    // Anything but "desc" means ascending. The request's own text is not copied into the
    // statement.
    const std::string order = ascii_lower(query.order) == "desc" ? "desc" : "asc";
    SqlParams params;
    std::string where;
    for (const auto& [column, value] : query.filters) {
      if (!s.has_column(column)) continue;
      // The value goes in before its marker is made, because the new size is its 1-based number:
      // filters on a and b give WHERE "a" = $1 AND "b" = $2 on PostgreSQL and two %s in the same
      // order on MySQL.
      params.push_back(value);
      where += (where.empty() ? " WHERE " : " AND ") + e.quote(column) + " = " + e.marker(params.size());
    }
    const std::string table = e.quote(table_name);
    auto driver = manager_->get_driver(datasource_id);
    if (!driver) return R::fail(kNoDatasource, Json::object());
    // Uses the filters alone, without limit and offset, so the total covers all pages. It is a
    // separate statement from the page read.
    const auto count = driver->execute("SELECT COUNT(*) AS total FROM " + table + where, params, database);
    std::string select = "SELECT * FROM " + table + where;
    if (!sort.empty()) select += " ORDER BY " + e.quote(sort) + (order == "desc" ? " DESC" : " ASC");
    // A copy, extended with the page size and then the offset. After two filters these are $3 and
    // $4; on MySQL the order of the values alone ties them to their markers.
    SqlParams page_params = params;
    page_params.push_back(page_size);
    select += " LIMIT " + e.marker(page_params.size());
    page_params.push_back(offset);
    select += " OFFSET " + e.marker(page_params.size());
    const auto rows = driver->execute(select, page_params, database);
    // A refused statement is the caller's error, never an empty page.
    if (!ok(count)) return R::fail(failure_text(count, "Ошибка"), Json::object());
    if (!ok(rows)) return R::fail(failure_text(rows, "Ошибка"), Json::object());
    return R::ok(Json{{"rows", rows_of(rows)},
                      {"total", whole(first_value(count)).value_or(0)},
                      {"page", page},
                      {"page_size", page_size},
                      {"sort", sort.empty() ? Json() : Json(sort)},
                      {"order", order}});
  } catch (const std::exception& ex) {
    return R::fail(ex.what(), Json::object());
  }
}

// Keys of data that are not columns are dropped. The result differs by engine: PostgreSQL gives
// the inserted row in an array, MySQL the last insert id unless the driver returned rows.
StudioResult<Json> DbStudioAdapter::insert_row(const std::string& datasource_id, const std::string& database,
                                               const std::string& table_name, const Json& data) const {
  using R = StudioResult<Json>;
  const auto st = get_table_structure(datasource_id, database, table_name);
  if (!st.success) return R::fail(st.error);
  try {
    const Engine e{engine(datasource_id) == "psql"};
    std::string columns, markers;
    SqlParams params;
    if (data.is_object())
      for (auto it = data.begin(); it != data.end(); ++it) {
        if (!st.value.has_column(it.key())) continue;
        params.push_back(it.value());
        columns += (columns.empty() ? "" : ", ") + e.quote(it.key());
        // Columns, markers and parameters grow together, one of each per accepted key, so the n-th
        // column keeps the n-th value.
        markers += (markers.empty() ? "" : ", ") + e.marker(params.size());
      }
    // Reached when data is not an object, is empty or names no known column. It also prevents an
    // INSERT with empty lists.
    if (params.empty()) return R::fail("Нет допустимых полей");
    std::string sql = "INSERT INTO " + e.quote(table_name) + " (" + columns + ") VALUES (" + markers + ")";
    auto driver = manager_->get_driver(datasource_id);
    if (!driver) return R::fail(kNoDatasource);
    if (e.pg) {
      // The new row comes back through the held connection, which reports rows of any statement.
      auto lease = driver->lease(database);
      // RETURNING * shows the row as stored, with defaults and generated keys filled in.
      const auto r = lease.run(sql + " RETURNING *", params);
      if (!r.ok) return R::fail(r.error.empty() ? "Ошибка" : r.error);
      return R::ok(r.rows.empty() ? Json() : r.rows);
    }
    const auto r = driver->execute(sql, params, database);
    if (!ok(r)) return R::fail(failure_text(r, "Ошибка"));
    if (const Json& rows = rows_of(r); !rows.empty()) return R::ok(rows);
    return R::ok(json_member(r, "last_insert_id"));
  } catch (const std::exception& ex) {
    return R::fail(ex.what());
  }
}

namespace {

// The key column of a single-row write, or the refusal.
std::variant<std::string, const char*> key_column(const TableStructure& s, const std::optional<std::string>& pk_column) {
  // Covers a table without a key as well as one with a key over several columns. The literal
  // selects the const char* alternative of the variant, which is how callers tell a refusal from a
  // column name.
  if (s.primary_key.size() != 1) return "Composite PK не поддерживается в MVP";
  std::string column = pk_column.value_or(s.primary_key.front());
  // The callers quote this name into their WHERE clause, so a column supplied by the request must
  // be one the structure knows.
  if (!s.has_column(column)) return "Недопустимая колонка PK";
  return column;
}

}  // namespace

// Changes the named columns of the row picked by the key value and returns the affected row count.
// No match is a success with 0, not an error.
StudioResult<Json> DbStudioAdapter::update_row(const std::string& datasource_id, const std::string& database,
                                               const std::string& table_name, const Json& pk_value,
                                               const Json& data, const std::optional<std::string>& pk_column) const {
  using R = StudioResult<Json>;
  const auto st = get_table_structure(datasource_id, database, table_name);
  if (!st.success) return R::fail(st.error.is_null() ? Json("Структура не найдена") : st.error);
  const auto key = key_column(st.value, pk_column);
  if (const auto* refusal = std::get_if<const char*>(&key)) return R::fail(*refusal);
  const std::string& column = std::get<std::string>(key);
  try {
    const Engine e{engine(datasource_id) == "psql"};
    SqlParams params;
    // PostgreSQL: the key is $1 and the values follow; MySQL: the values first, the key last.
    if (e.pg) params.push_back(pk_value);
    std::string sets;
    if (data.is_object())
      for (auto it = data.begin(); it != data.end(); ++it) {
        // The key column is passed over even when data holds it, so this call cannot set it;
        // unknown columns are ignored.
        if (it.key() == column || !st.value.has_column(it.key())) continue;
        params.push_back(it.value());
        sets += (sets.empty() ? "" : ", ") + e.quote(it.key()) + " = " + e.marker(params.size());
      }
    // Tests the SET text and not the parameters, because on PostgreSQL those already hold the key.
    if (sets.empty()) return R::fail("Нет полей для обновления");
    if (!e.pg) params.push_back(pk_value);
    // With columns a and b and key id, PostgreSQL gets SET "a" = $2, "b" = $3 WHERE "id" = $1.
    // MySQL's %s markers are filled from left to right, so the key has to be the last value there.
    const std::string sql = "UPDATE " + e.quote(table_name) + " SET " + sets + " WHERE " + e.quote(column) + " = " +
                            e.marker(e.pg ? 1 : params.size());
    auto driver = manager_->get_driver(datasource_id);
    if (!driver) return R::fail(kNoDatasource);
    const auto r = driver->execute(sql, params, database);
    if (!ok(r)) return R::fail(failure_text(r, "Ошибка"));
    return R::ok(whole(json_member(r, "affected_rows")).value_or(0));
  } catch (const std::exception& ex) {
    return R::fail(ex.what());
  }
}

// Goes through the same table and key checks as update_row, and likewise reports 0 as a success
// when nothing matches.
StudioResult<Json> DbStudioAdapter::delete_row(const std::string& datasource_id, const std::string& database,
                                               const std::string& table_name, const Json& pk_value,
                                               const std::optional<std::string>& pk_column) const {
  using R = StudioResult<Json>;
  const auto st = get_table_structure(datasource_id, database, table_name);
  if (!st.success) return R::fail(st.error);
  const auto key = key_column(st.value, pk_column);
  if (const auto* refusal = std::get_if<const char*>(&key)) return R::fail(*refusal);
  try {
    const Engine e{engine(datasource_id) == "psql"};
    // The key is the only parameter, so marker 1 suits both engines and no ordering is needed.
    const std::string sql =
        "DELETE FROM " + e.quote(table_name) + " WHERE " + e.quote(std::get<std::string>(key)) + " = " + e.marker(1);
    auto driver = manager_->get_driver(datasource_id);
    if (!driver) return R::fail(kNoDatasource);
    const auto r = driver->execute(sql, {pk_value}, database);
    if (!ok(r)) return R::fail(failure_text(r, "Ошибка"));
    return R::ok(whole(json_member(r, "affected_rows")).value_or(0));
  } catch (const std::exception& ex) {
    return R::fail(ex.what());
  }
}

// Runs one statement typed by the user, without parameters. The order is: one statement only, then
// its kind, then the refusals that no permission lifts, then the two permissions. The permissions
// are independent: allow_write does not admit DDL, nor allow_schema DML. Failures carry an empty
// object as their value.
StudioResult<Json> DbStudioAdapter::execute_sql(const std::string& datasource_id, const std::string& database,
                                                const std::string& sql, bool allow_write, bool allow_schema) const {
  using R = StudioResult<Json>;
  const auto name = db::sanitize_database_name(database);
  if (!name) return R::fail(kBadDatabase, Json::object());
  // A view into sql that is trimmed without copying; it stays valid because sql outlives the call.
  std::string_view text = sql;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return R::fail("Пустой SQL", Json::object());
  const bool pg = engine(datasource_id) == "psql";
  // Quoting and comment rules differ between the servers, so each check below must get the same
  // dialect to read the text as the server will.
  const SqlDialect dialect = pg ? SqlDialect::postgresql : SqlDialect::mysql;
  // Must come first, since the later checks give one verdict for the whole text: in "SELECT 1;
  // DROP TABLE t" the second statement could pass under the kind of the first.
  if (const auto single = assert_single_statement(text, dialect); !single.ok)
    return R::fail(single.message.value_or("Множественные SQL-запросы запрещены"), Json::object());
  std::string kind = classify_sql(text, dialect);
  if (kind == "read") {
    // Only these four openings keep the read kind. A statement that begins with WITH, for example,
    // needs allow_write even when classify_sql calls it a read.
    const std::string first = sql_first_word(text, dialect);
    if (first != "SELECT" && first != "SHOW" && first != "DESCRIBE" && first != "EXPLAIN") kind = "dml";
  }
  if (kind == "read") {
    // A read that writes: a file on the database server is never the console's to write; a
    // table made by SELECT INTO is a schema change.
    const std::string into = sql_read_into(text, dialect);
    // The result has two forms: text starting with "INTO " is refused outright, and any other
    // non-empty text turns the statement into DDL, which then needs allow_schema.
    if (into.starts_with("INTO ")) return R::fail("Запрещено: " + into, Json::object());
    if (!into.empty()) kind = "ddl";
  }
  if (kind == "blocked") return R::fail("Запрещено: " + blocked_statement_word(text, dialect), Json::object());
  // The database server's files, programs and other sessions are never the console's, whatever
  // the permissions: a plain SELECT can read a file or end a session through a function.
  if (const std::string op = server_reaching_operation(text, dialect); !op.empty())
    return R::fail("Запрещено: " + op, Json::object());
  // Looks at the kind after the adjustments above. A statement still marked as a read passes with
  // neither permission.
  if (kind == "ddl" && !allow_schema) return R::fail("DDL требует разрешения db_schema", Json::object());
  if (kind == "dml" && !allow_write) return R::fail("DML требует разрешения db_sql_execute", Json::object());
  try {
    auto driver = manager_ ? manager_->get_driver(datasource_id) : nullptr;
    if (!driver) return R::fail(kNoDatasource, Json::object());
    // MySQL statements pass the driver's %s filling even without parameters: a percent sign of
    // the user's text is doubled so that it reaches the server as written.
    const std::string statement = pg ? std::string(text) : db::double_percent_signs(text);
    // The held connection reports rows for whatever statement ran, so one path serves reads and
    // writes. It is opened on the checked name, not on the raw argument.
    auto lease = driver->lease(*name);
    const auto r = lease.run(statement, {});
    if (!r.ok) return R::fail(r.error.empty() ? "Ошибка" : r.error, Json::object());
    // Tells a query that found nothing from a statement that has no rows to give: the first has
    // count 0 and null affected_rows, the second a null count and the number of affected rows. The
    // data is an empty array in both.
    if (r.has_rows)
      return R::ok(Json{{"data", r.rows}, {"affected_rows", nullptr}, {"count", r.rows.size()}});
    return R::ok(Json{{"data", Json::array()}, {"affected_rows", r.affected_rows}, {"count", nullptr}});
  } catch (const std::exception& ex) {
    return R::fail(ex.what(), Json::object());
  }
}

}  // namespace qv::ops
