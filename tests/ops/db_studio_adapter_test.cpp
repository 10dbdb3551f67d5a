// The studio adapter against real MariaDB and PostgreSQL: the same fixture on each engine (a
// throwaway database or schema with a single-key table of Cyrillic rows, a composite-key table,
// a two-column foreign key, a view and a mixed-case table), every case run on both.
#include <gtest/gtest.h>

#include <memory>

#include "db/database_manager.hpp"
#include "db/db_test_util.hpp"
#include "db/schema_test_db.hpp"
#include "ops/db_studio_adapter.hpp"

namespace qv::ops {
namespace {

using dbtest::mysql_section;
using dbtest::pg_section;

// Runs each case once per engine. The parameter is the data source id itself, "core" for MariaDB
// and "pg" for PostgreSQL, and ds() hands it to both the driver and the adapter. SetUp lays the
// fixture down through the driver, so the adapter under test has no part in making the data it is
// checked against, and rows() reads back the same way. Each run has freshly named databases, so a
// test may change rows without undoing it.
class StudioAdapter : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Both servers are needed whichever engine the parameter names, because section_ configures
    // both connections.
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
    core_ = std::make_unique<test::ScratchDatabase>("studio");
    target_ = dbtest::unique_name("qv_studio_t_");
    empty_ = dbtest::unique_name("qv_studio_e_");
    // The scratch database is the "core" connection's and also the configured "database", which
    // makes it the gateway's own: DatabaseList expects it hidden unless platform databases are
    // asked for.
    section_ = Json{{"driver", "mysql"},
                    {"database", core_->name()},
                    {"connections", {{"core", mysql_section(core_->name())}, {"pg", pg_section("postgres")}}}};
    manager_ = std::make_shared<db::DatabaseManager>(section_);
    // What the studio calls a database is a schema on PostgreSQL, made inside the connected
    // "postgres" database, and a real database on MariaDB. The two table sets differ where the
    // engines do: MariaDB gets a second index on items, and PostgreSQL needs quotes around
    // MixedCase or it would fold the name to lower case.
    if (pg()) {
      run("CREATE SCHEMA " + target_, "");
      for (const char* ddl : {
               "CREATE TABLE items (id SERIAL PRIMARY KEY, name VARCHAR(100) NOT NULL, qty INT NULL DEFAULT 0)",
               "CREATE TABLE pairs (a INT NOT NULL, b INT NOT NULL, note VARCHAR(50), PRIMARY KEY (a, b))",
               "CREATE TABLE refs (id INT PRIMARY KEY, pa INT, pb INT, CONSTRAINT fk_refs_pair FOREIGN KEY (pa, pb) "
               "REFERENCES pairs (a, b))",
               "CREATE TABLE \"MixedCase\" (id INT PRIMARY KEY)",
               "CREATE TABLE nopk (x INT)",
               "CREATE VIEW items_view AS SELECT id, name FROM items"})
        run(ddl, target_);
    } else {
      run("CREATE DATABASE " + target_ + " CHARACTER SET utf8mb4", "");
      // Made on MariaDB only; DatabaseList uses it to check how a database with no tables is
      // described.
      run("CREATE DATABASE " + empty_, "");
      for (const char* ddl : {
               "CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100) NOT NULL, qty INT NULL "
               "DEFAULT 0, INDEX idx_name_qty (name, qty))",
               "CREATE TABLE pairs (a INT NOT NULL, b INT NOT NULL, note VARCHAR(50), PRIMARY KEY (a, b))",
               "CREATE TABLE refs (id INT PRIMARY KEY, pa INT, pb INT, CONSTRAINT fk_refs_pair FOREIGN KEY (pa, pb) "
               "REFERENCES pairs (a, b))",
               "CREATE TABLE MixedCase (id INT PRIMARY KEY)",
               "CREATE TABLE nopk (x INT)",
               "CREATE VIEW items_view AS SELECT id, name FROM items"})
        run(ddl, target_);
    }
    // The ids are left to the engine and come out as 1, 2 and 3 in this order. The tests count on
    // that: descending order starts with 'Ёжик', and the next insert must get id 4.
    run("INSERT INTO items (name, qty) VALUES ('Привет', 1), ('Мир', 2), ('Ёжик', 3)", target_);
    run("INSERT INTO pairs (a, b, note) VALUES (1, 1, 'один'), (1, 2, 'два')", target_);
    adapter_ = std::make_unique<DbStudioAdapter>(manager_, section_);
  }

  // GoogleTest calls this even when SetUp stopped early, hence the check of manager_. The drops go
  // through the manager's drivers, so they come before its reset, and the scratch database goes
  // last because the "core" connection is configured on it.
  void TearDown() override {
    adapter_.reset();
    if (manager_) {
      if (pg())
        run("DROP SCHEMA IF EXISTS " + target_ + " CASCADE", "");
      else {
        run("DROP DATABASE IF EXISTS " + target_, "");
        run("DROP DATABASE IF EXISTS " + empty_, "");
      }
    }
    manager_.reset();
    core_.reset();
  }

  bool pg() const { return GetParam() == "pg"; }
  const std::string& ds() const { return GetParam(); }

  // The assertion leaves only this function, not its caller. In SetUp that is enough, as
  // GoogleTest skips the test body after a fatal failure there; within a test the lines after the
  // call still run. An empty database name is passed for statements that create or drop the
  // database itself.
  void run(const std::string& sql, const std::string& database) {
    auto r = manager_->get_driver(ds())->execute(sql, {}, database);
    ASSERT_TRUE(r.value("success", false)) << sql << ": " << r.dump();
  }
  // Success is not checked here, so a failed query shows up as a mismatch in the caller's
  // comparison.
  Json rows(const std::string& sql) { return manager_->get_driver(ds())->execute(sql, {}, target_)["data"]; }

  std::unique_ptr<test::ScratchDatabase> core_;
  // A schema name on PostgreSQL and a database name on MariaDB; empty_ exists on the server only
  // in the MariaDB runs.
  std::string target_, empty_;
  Json section_;
  std::shared_ptr<db::DatabaseManager> manager_;
  std::unique_ptr<DbStudioAdapter> adapter_;
};

// The pointer leads into the caller's vector, so the list must be kept in a variable for as long
// as the item is used. A missing name gives nullptr.
const DatabaseListItem* find_item(const std::vector<DatabaseListItem>& items, const std::string& name) {
  for (const auto& i : items)
    if (i.name == name) return &i;
  return nullptr;
}

TEST_P(StudioAdapter, DatabaseList) {
  const auto plain = adapter_->list_databases_rich(ds());
  ASSERT_TRUE(plain.success) << plain.error.value_or("");
  const auto* t = find_item(plain.items, target_);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->is_system);
  // Five tables and one view: the view counts too.
  EXPECT_EQ(t->table_count, 6);
  EXPECT_GT(t->size_bytes.value_or(0), 0);
  // A lower bound, since the set of system databases depends on the server. They are counted even
  // though the plain list leaves them out, as the loop below checks, and asking for them must not
  // change the count.
  EXPECT_GE(plain.system_count, pg() ? 3 : 4);
  for (const auto& i : plain.items) EXPECT_FALSE(i.is_system) << i.name;
  const auto all = adapter_->list_databases_rich(ds(), true);
  EXPECT_EQ(all.system_count, plain.system_count);
  const auto* catalog = find_item(all.items, pg() ? "pg_catalog" : "mysql");
  ASSERT_NE(catalog, nullptr);
  EXPECT_EQ(catalog->system_reason, "catalog");
  if (pg()) {
    EXPECT_EQ(t->encoding, "UTF8");
  } else {
    EXPECT_EQ(t->encoding, "utf8mb4");
    const auto* e = find_item(plain.items, empty_);
    ASSERT_NE(e, nullptr);
    // The whole dictionary is compared, so an extra key such as an encoding would fail it. The
    // size of a database without tables is 0, not a missing value.
    EXPECT_EQ(e->to_dict(), (Json{{"name", empty_}, {"is_system", false}, {"size_bytes", 0}, {"table_count", 0}}));
    // The gateway's own database and the engine's catalogues are hidden separately: the third
    // argument brings back the first and still leaves "mysql" out.
    EXPECT_EQ(find_item(plain.items, core_->name()), nullptr);
    const auto with_platform = adapter_->list_databases_rich(ds(), false, true);
    ASSERT_NE(find_item(with_platform.items, core_->name()), nullptr);
    EXPECT_EQ(find_item(with_platform.items, "mysql"), nullptr);
  }
  EXPECT_EQ(adapter_->list_databases_rich("nowhere").error, "Источник данных 'nowhere' не найден");
}

TEST_P(StudioAdapter, TablesAndStructure) {
  const auto tables = adapter_->list_tables(ds(), target_);
  ASSERT_TRUE(tables.success) << tables.error;
  std::vector<std::string> names;
  for (const auto& t : tables.value) names.push_back(t.name + ":" + t.object_type);
  // The expected order is by character code on both engines, capitals before small letters, so
  // MixedCase precedes items.
  EXPECT_EQ(names, (std::vector<std::string>{"MixedCase:table", "items:table", "items_view:view", "nopk:table",
                                             "pairs:table", "refs:table"}));
  // "ITEM" matches both items and items_view without regard to case; the type filter then leaves
  // just the view.
  EXPECT_EQ(adapter_->list_tables(ds(), target_, "ITEM", std::string("view")).value.size(), 1u);
  EXPECT_EQ(adapter_->list_tables(ds(), "bad-name").error, "Недопустимое имя базы");

  const auto items = adapter_->get_table_structure(ds(), target_, "items");
  ASSERT_TRUE(items.success) << items.error;
  const Json s = items.value.to_dict();
  EXPECT_EQ(s["primary_key"], Json::array({"id"}));
  EXPECT_EQ(s["columns"].size(), 3u);
  EXPECT_EQ(s["columns"][1]["name"], "name");
  EXPECT_EQ(s["columns"][1]["nullable"], false);
  EXPECT_EQ(s["columns"][0]["is_primary_key"], true);
  // Despite the field's name, the exact number of inserted rows is expected on both engines.
  EXPECT_EQ(s["estimated_rows"], 3);
  // PostgreSQL also keeps an index behind the primary key, but it is not expected in the list,
  // while MariaDB's PRIMARY is. The index over name and qty must appear once, under its first
  // column, not once per column.
  if (pg()) {
    EXPECT_TRUE(s["indexes"].empty());
  } else {
    EXPECT_EQ(s["indexes"], (Json::array({{{"name", "PRIMARY"}, {"unique", true}, {"column", "id"}},
                                          {{"name", "idx_name_qty"}, {"unique", false}, {"column", "name"}}})));
  }
  const auto refs = adapter_->get_table_structure(ds(), target_, "refs");
  ASSERT_TRUE(refs.success) << refs.error;
  // A two-column key gives one entry per pair of columns, in key order: pa with a, then pb with b.
  // Matching by constraint name alone would cross them into four entries.
  EXPECT_EQ(refs.value.foreign_keys,
            (Json::array({{{"name", "fk_refs_pair"}, {"column", "pa"}, {"referenced_table", "pairs"}, {"referenced_column", "a"}},
                          {{"name", "fk_refs_pair"}, {"column", "pb"}, {"referenced_table", "pairs"}, {"referenced_column", "b"}}})));
  EXPECT_EQ(adapter_->get_table_structure(ds(), target_, "pairs").value.primary_key,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(adapter_->get_table_structure(ds(), target_, "bad-name").error, "Недопустимое имя таблицы");
  // A well-formed name in the wrong case is simply not found, on both engines. The names with a
  // hyphen or with SQL inside fail earlier, at the name check, and get a different error.
  EXPECT_EQ(adapter_->get_table_structure(ds(), target_, "mixedcase").error, "Таблица не найдена");
  EXPECT_TRUE(adapter_->get_table_structure(ds(), target_, "MixedCase").success);
  EXPECT_EQ(adapter_->get_table_structure(ds(), target_, "items; DROP TABLE items").error, "Недопустимое имя таблицы");
}

TEST_P(StudioAdapter, PagesOfRows) {
  // The query goes in; the other fields are what the reply must hold after the adapter has
  // corrected page, size, sort and order.
  struct Case {
    RowsQuery q;
    size_t rows;
    Json page, page_size, sort, order;
    std::string first_name;
  };
  RowsQuery zero;
  // Sizes are brought into the range 1 to 500 instead of being refused: 0 becomes 1 and 1000
  // becomes 500. Page 0 likewise becomes 1.
  zero.page_size = 0;
  RowsQuery big;
  big.page_size = 1000;
  big.page = 0;
  RowsQuery desc;
  // An unknown sort column falls back to the primary key, yet the requested direction is kept, in
  // lower case. Descending by id puts row 3 first.
  desc.sort = "nosuch";
  desc.order = "DESC";
  RowsQuery by_name;
  by_name.sort = "name";
  // A direction that is neither asc nor desc becomes asc.
  by_name.order = "sideways";
  RowsQuery filtered;
  // The filter on an unknown column is dropped, so the one on name still finds its row.
  filtered.filters = {{"name", "Мир"}, {"nosuch", "x"}};
  RowsQuery two_filters;
  // Filters must all hold: 'Мир' has qty 2, so asking for qty 3 as well finds nothing.
  two_filters.filters = {{"name", "Мир"}, {"qty", "3"}};
  RowsQuery far;  // its offset is past any count, not wrapped round to the first rows
  // The offset is (page - 1) * page_size, here 2^62 * 4 = 2^64, which in 64 bits wraps to 0 and
  // would return the first page.
  far.page = (int64_t{1} << 62) + 1;
  far.page_size = 4;
  const std::vector<Case> cases = {
      {zero, 1, 1, 1, "id", "asc", "Привет"},
      {big, 3, 1, 500, "id", "asc", "Привет"},
      {desc, 3, 1, 50, "id", "desc", "Ёжик"},
      {by_name, 3, 1, 50, "name", "asc", ""},
      {filtered, 1, 1, 50, "id", "asc", "Мир"},
      {two_filters, 0, 1, 50, "id", "asc", ""},
      {far, 0, far.page, 4, "id", "asc", ""},
  };
  for (const auto& c : cases) {
    const auto r = adapter_->list_rows(ds(), target_, "items", c.q);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.value["rows"].size(), c.rows);
    EXPECT_EQ(r.value["page"], c.page);
    EXPECT_EQ(r.value["page_size"], c.page_size);
    EXPECT_EQ(r.value["sort"], c.sort);
    EXPECT_EQ(r.value["order"], c.order);
    // An empty first_name means there is no row to compare, or, for the sort by name, that the
    // order of Cyrillic text is left to the engine's collation.
    if (!c.first_name.empty() && c.q.sort != std::optional<std::string>("name")) {
      EXPECT_EQ(r.value["rows"][0]["name"], c.first_name);
    }
  }
  const auto filtered_total = adapter_->list_rows(ds(), target_, "items", filtered);
  // The total counts the rows that pass the filters, not the table's three.
  EXPECT_EQ(filtered_total.value["total"], 1);
  // No primary key: the first column sorts.
  EXPECT_EQ(adapter_->list_rows(ds(), target_, "nopk", {}).value["sort"], "x");
  EXPECT_EQ(adapter_->list_rows(ds(), target_, "nosuch", {}).error, "Таблица не найдена");
  // A page the server refuses is the caller's error, not an empty page: PostgreSQL refuses a
  // text for an integer column, MariaDB compares it as 0.
  RowsQuery refused;
  refused.filters = {{"qty", "x"}};
  const auto bad_filter = adapter_->list_rows(ds(), target_, "items", refused);
  EXPECT_EQ(bad_filter.success, !pg()) << bad_filter.value;
  if (pg()) {
    EXPECT_FALSE(bad_filter.error_text().empty());
  }
}

TEST_P(StudioAdapter, ColumnNamesWithPercentSigns) {
  // Names come from the catalogue and may hold any character; MariaDB statements pass the
  // driver's %s filling.
  run(pg() ? "CREATE TABLE pct (\"rate%\" INT, \"a%sb\" VARCHAR(10))"
           : "CREATE TABLE pct (`rate%%` INT, `a%%sb` VARCHAR(10))",  // the fixture's run fills too
      target_);
  const auto inserted = adapter_->insert_row(ds(), target_, "pct", Json{{"rate%", 5}, {"a%sb", "x%s"}});
  ASSERT_TRUE(inserted.success) << inserted.error;
  RowsQuery q;
  // Both the column name and the value hold %s. If the one in the name were taken for a
  // placeholder, the value would land inside the identifier.
  q.filters = {{"a%sb", "x%s"}};
  const auto page = adapter_->list_rows(ds(), target_, "pct", q);
  ASSERT_TRUE(page.success) << page.error;
  // With no primary key the first column sorts, so a name ending in a percent sign has to survive
  // the ordering clause as well.
  EXPECT_EQ(page.value["sort"], "rate%");
  EXPECT_EQ(page.value["total"], 1);
  EXPECT_EQ(page.value["rows"], (Json::array({{{"rate%", 5}, {"a%sb", "x%s"}}})));
}

TEST_P(StudioAdapter, SingleRowWrites) {
  // "junk" is no column of the table and is left out of the statement without an error; only a
  // body with no known column at all is refused, as checked below.
  const auto inserted = adapter_->insert_row(ds(), target_, "items", Json{{"name", "Новый"}, {"qty", 5}, {"junk", 1}});
  ASSERT_TRUE(inserted.success) << inserted.error;
  // The result differs by engine: PostgreSQL gives the inserted row in an array, MariaDB the
  // generated id. For pairs, which generates none, MariaDB's value is 0 although the insert
  // worked.
  if (pg()) {
    ASSERT_TRUE(inserted.value.is_array());
    EXPECT_EQ(inserted.value[0]["id"], 4);
    EXPECT_EQ(inserted.value[0]["name"], "Новый");
  } else {
    EXPECT_EQ(inserted.value, 4);
    EXPECT_EQ(adapter_->insert_row(ds(), target_, "pairs", Json{{"a", 2}, {"b", 1}}).value, 0);
  }
  EXPECT_EQ(adapter_->insert_row(ds(), target_, "items", Json{{"junk", 1}}).error, "Нет допустимых полей");

  // The key column in the body is ignored: the row keeps id 2, where the next query finds it, and
  // a body holding nothing but the key leaves no field to update.
  const auto updated = adapter_->update_row(ds(), target_, "items", "2", Json{{"name", "Мир!"}, {"id", 9}});
  ASSERT_TRUE(updated.success) << updated.error;
  EXPECT_EQ(updated.value, 1);
  EXPECT_EQ(rows("SELECT name FROM items WHERE id = 2")[0]["name"], "Мир!");
  EXPECT_EQ(adapter_->update_row(ds(), target_, "items", "2", Json{{"id", 9}}).error, "Нет полей для обновления");
  EXPECT_EQ(adapter_->update_row(ds(), target_, "pairs", "1", Json{{"note", "x"}}).error,
            "Composite PK не поддерживается в MVP");
  // A table without a primary key gets the same refusal as one with a composite key, because
  // neither has the single key column that picks the row.
  EXPECT_EQ(adapter_->delete_row(ds(), target_, "nopk", "1").error, "Composite PK не поддерживается в MVP");
  EXPECT_EQ(adapter_->update_row(ds(), target_, "items", "1", Json{{"name", "x"}}, std::string("nosuch")).error,
            "Недопустимая колонка PK");
  EXPECT_EQ(adapter_->delete_row(ds(), target_, "items", "3").value, 1);
  // Deleting a row that is already gone is no error; it reports 0 rows affected.
  EXPECT_EQ(adapter_->delete_row(ds(), target_, "items", "3").value, 0);
  // A value that is no number of the key's type is the server's refusal, not a crash.
  const auto bad = adapter_->delete_row(ds(), target_, "items", "x' OR '1'='1");
  EXPECT_EQ(bad.success, !pg());
  // Three rows at the start, one inserted and one deleted. Had the quote in the key above ended
  // the literal, the condition would have held for the whole table.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM items")[0]["n"], 3);
}

TEST_P(StudioAdapter, ConsoleStatements) {
  // The two flags are the permissions passed to execute_sql, write for changes to data and schema
  // for DDL. Neither implies the other, as the refused CREATE with only write and UPDATE with only
  // schema show.
  struct Case {
    std::string sql;
    bool write, schema;
    std::string error;  // empty: runs
  };
  // The cases run in order on one fixture, so a refused statement must leave nothing behind: the
  // CREATE TABLE refused first succeeds later under the schema flag. Refusals listed with both
  // flags set are those no permission lifts. Keywords inside literals and quoted names do not
  // count. The escaped names spell pg_read_file with code point 005F, the underscore, once with
  // the default escape character and once with '!' and six digits; the harmless escaped alias
  // shows that escapes alone are no reason to refuse.
  const std::vector<Case> cases = {
      {"SELECT 'a;b' AS x", false, false, ""},
      {"  SELECT name FROM items WHERE name LIKE 'М%'  ", false, false, ""},
      {"SELECT 1; SELECT 2", true, true, "Множественные SQL-запросы запрещены"},
      {"   ", true, true, "Пустой SQL"},
      {"GRANT SELECT ON items TO nobody", true, true, "Запрещено: GRANT"},
      {"REPLACE INTO items (id, name) VALUES (1, 'x')", true, true, "Запрещено: REPLACE"},
      {"SET @a = 1", true, true, "Запрещено: SET"},
      {"DROP DATABASE " + std::string("x"), true, true, "Запрещено: DROP DATABASE/SCHEMA"},
      {"drop schema x", true, true, "Запрещено: DROP DATABASE/SCHEMA"},
      {"CREATE TABLE extra (id INT)", true, false, "DDL требует разрешения db_schema"},
      {"UPDATE items SET qty = 0", false, true, "DML требует разрешения db_sql_execute"},
      {"VALUES (1)", false, false, "DML требует разрешения db_sql_execute"},
      {"CREATE TABLE extra (id INT)", false, true, ""},
      {pg() ? "SELECT * INTO items_copy FROM items" : "SELECT * FROM items INTO OUTFILE '/tmp/qv-items'", true,
       false, pg() ? "DDL требует разрешения db_schema" : "Запрещено: INTO OUTFILE"},
      // The database server's files and programs are never the console's, whatever the permissions.
      {"COPY items TO '/tmp/qv-items-copy'", true, true, "Запрещено: COPY"},
      {pg() ? "SELECT pg_read_file('/etc/hostname') AS f" : "SELECT LOAD_FILE('/etc/hostname') AS f", false, false,
       pg() ? "Запрещено: PG_READ_FILE" : "Запрещено: LOAD_FILE"},
      {"SELECT 'load_file(pg_read_file)' AS x", false, false, ""},
      {pg() ? "SELECT $$set_config$$ AS x" : "SELECT \"set_config\" AS x", false, false, ""},  // the engine's own literals
      // PostgreSQL nests comments: the quote inside one hides nothing there (MariaDB reads a literal).
      {"SELECT /* /* */ ' */ pg_read_file($$/etc/hostname$$) AS f -- '", false, false,
       pg() ? "Запрещено: PG_READ_FILE" : ""},
      {"SELECT /* /* */ ' */ * INTO items_copy2 FROM items -- '", true, false,
       pg() ? "DDL требует разрешения db_schema" : ""},
      // Names with escapes, and inline code, call what their plain form would.
      {pg() ? "SELECT U&\"pg\\005fread\\005Ffile\"('/etc/hostname') AS f" : "SELECT 1 AS f", false, false,
       pg() ? "Запрещено: PG_READ_FILE" : ""},
      {pg() ? "SELECT u&\"pg!005fread!+00005Ffile\" UESCAPE '!' ('/etc/hostname') AS f" : "SELECT 1 AS f", false,
       false, pg() ? "Запрещено: PG_READ_FILE" : ""},
      {pg() ? "SELECT 1 AS U&\"a\\0062\"" : "SELECT 1 AS f", false, false, ""},
      {pg() ? "DO $$BEGIN PERFORM 1; END$$" : "DO 1", true, true, "Запрещено: DO"},
  };
  for (const auto& c : cases) {
    const auto r = adapter_->execute_sql(ds(), target_, c.sql, c.write, c.schema);
    EXPECT_EQ(r.success, c.error.empty()) << c.sql << ": " << r.error.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.sql;
    }
  }
  // The leading comment must not hide that this is a read, and the percent signs in the literal
  // must not be taken for placeholders. 'р' occurs in 'Привет' and 'Мир', hence two rows.
  const auto read = adapter_->execute_sql(ds(), target_, "/* why */ SELECT name FROM items WHERE name LIKE '%р%' ORDER BY id");
  ASSERT_TRUE(read.success) << read.error.dump();
  EXPECT_EQ(read.value["count"], 2);
  EXPECT_EQ(read.value["data"][0]["name"], "Привет");
  EXPECT_TRUE(read.value["affected_rows"].is_null());
  // The quantities are 1, 2 and 3, so two rows change. This also shows that the refused "SET qty =
  // 0" above never ran, as it would have made the number three.
  const auto change = adapter_->execute_sql(ds(), target_, "UPDATE items SET qty = qty + 1 WHERE qty < 3", true);
  ASSERT_TRUE(change.success) << change.error.dump();
  EXPECT_EQ(change.value["affected_rows"], 2);
  // A read reports count and a change reports affected_rows; the other field is null in each case.
  EXPECT_TRUE(change.value["count"].is_null());
  const auto failed = adapter_->execute_sql(ds(), target_, "SELECT nosuch FROM items");
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.error.get<std::string>().empty());
  EXPECT_EQ(adapter_->execute_sql(ds(), "a-b", "SELECT 1").error, "Недопустимое имя базы");
}

// The values are data source ids, which the tests pass on as they are; the lambda only makes the
// readable suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Engines, StudioAdapter, ::testing::Values("core", "pg"),
                         [](const auto& info) { return info.param == "pg" ? "PostgreSQL" : "MariaDB"; });

}  // namespace
}  // namespace qv::ops
