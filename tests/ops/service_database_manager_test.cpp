// The service-database manager on MariaDB and PostgreSQL: bindings (one per service, also when
// binds race), creation (a database on MariaDB, a schema on PostgreSQL) behind the system gate,
// validation of setup SQL with the statements that are always refused, and the install's one
// transaction with its refusals before anything runs.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/db_test_util.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "ops/service_database_manager.hpp"

namespace qv::ops {
namespace {

using dbtest::mysql_section;
using dbtest::pg_section;

// Checks one text, which the validator splits itself, against the default install lists. Returning
// Json lets the tests compare whole reports.
Json report(std::string_view sql) {
  return ServiceDatabaseManager::validate_sql_against_rules(sql, DEFAULT_INSTALL_ALLOWED, DEFAULT_INSTALL_FORBIDDEN)
      .to_dict();
}

TEST(ServiceDbValidation, PiecesWordsAndRules) {
  // Pieces are numbered from 1 and judged separately: CREATE stays valid in its own entry, while
  // the refused DROP makes the whole report invalid.
  EXPECT_EQ(report("CREATE TABLE t (id INT); DROP TABLE t"),
            (Json{{"valid", false},
                  {"errors", {"Предложение 2: операция DROP запрещена"}},
                  {"warnings", Json::array()},
                  {"statements", {{{"index", 1}, {"type", "CREATE"}, {"valid", true}}, {{"index", 2}, {"type", "DROP"}, {"valid", false}}}}}));
  struct Case {
    std::string sql;
    bool valid;
    Json errors, warnings;
    std::string first_type;
  };
  // An operation outside the allowed list only earns a warning and stays valid, as SELECT and SET
  // show. A leading comment is skipped when the first word is looked for, but a piece with nothing
  // except a comment is an error.
  const std::vector<Case> cases = {
      {"-- the users\nINSERT INTO t VALUES (1)", true, Json::array(), Json::array(), "INSERT"},
      {"CREATE TABLE t (id INT); -- only a comment", false, {"Предложение 2: Пустой SQL"}, Json::array(), "CREATE"},
      {"SELECT 1", true, Json::array(), {"Предложение 1: операция SELECT не в списке разрешённых"}, "SELECT"},
      {"DROP DATABASE x", false, {"Предложение 1: запрещённая операция"}, Json::array(), ""},
      {"SET NAMES utf8mb4", true, Json::array(), {"Предложение 1: операция SET не в списке разрешённых"}, "SET"},
  };
  for (const auto& c : cases) {
    const Json r = report(c.sql);
    EXPECT_EQ(r["valid"], c.valid) << c.sql << r;
    // An empty list here means the errors are not compared; those cases rely on the valid flag.
    if (!c.errors.empty()) {
      EXPECT_EQ(r["errors"], c.errors) << c.sql;
    }
    EXPECT_EQ(r["warnings"], c.warnings) << c.sql;
    if (!c.first_type.empty()) {
      EXPECT_EQ(r["statements"][0]["type"], c.first_type) << c.sql;
    }
  }
  // A ";" inside a literal splits the text: two pieces.
  const Json split = report("INSERT INTO t VALUES ('a;b')");
  // The pieces are INSERT INTO t VALUES ('a and b'). Adding the two sizes leaves open which list a
  // piece ends up in.
  EXPECT_EQ(split["statements"].size() + split["errors"].size(), 2u) << split;
}

TEST(ServiceDbValidation, StatementsReachingPastTheDatabaseAreAlwaysRefused) {
  // This allows the first word of each case below, and the forbidden list passed with it is empty.
  // A refusal can then come only from the fixed set, which shows that a service's own rules can't
  // lift it.
  const std::vector<std::string> everything = {"CREATE", "INSERT", "SET",  "USE",     "LOAD",  "SELECT", "COPY",
                                               "DO",     "PREPARE", "GRANT", "ALTER", "KILL", "EXECUTE"};
  // The second value is the operation's name as reported, which need not match the text:
  // @@global.max_connections counts as SET GLOBAL. Comments, letter case and line breaks make no
  // difference, a GLOBAL later in a SET list is still found, and LOAD_FILE is found inside a
  // SELECT.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE USER 'x'@'%' IDENTIFIED BY 'y'", "CREATE USER"},
      {"/* hi */ create\nuser x", "CREATE USER"},
      {"SET GLOBAL max_connections = 1", "SET GLOBAL"},
      {"SET @@global.max_connections = 1", "SET GLOBAL"},
      {"SET SESSION sql_mode = '', GLOBAL read_only = 1", "SET GLOBAL"},
      {"SET search_path TO public", "SET search_path"},
      {"SET ROLE admin", "SET ROLE"},
      {"SET PASSWORD = 'x'", "SET PASSWORD"},
      {"USE mysql", "USE"},
      {"LOAD DATA INFILE '/etc/passwd' INTO TABLE t", "LOAD DATA"},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", "INTO OUTFILE"},
      {"SELECT LOAD_FILE('/etc/passwd')", "LOAD_FILE"},
      {"COPY t FROM PROGRAM 'id'", "COPY"},
      {"DO $$ BEGIN NULL END $$", "DO"},
      {"DO SLEEP(1)", "DO"},
      {"PREPARE s FROM 'SELECT 1'", "PREPARE"},
      {"GRANT ALL ON *.* TO x", "GRANT"},
      {"ALTER SYSTEM SET work_mem = '1MB'", "ALTER SYSTEM"},
      {"CREATE EXTENSION plpython3u", "CREATE EXTENSION"},
      {"KILL 1", "KILL"},
  };
  for (const auto& [sql, word] : cases) {
    // The same input goes through the bare check and then through the validator, so the two can't
    // drift apart.
    EXPECT_EQ(always_forbidden_operation(sql), word) << sql;
    const Json r = ServiceDatabaseManager::validate_sql_against_rules(sql, everything, {}).to_dict();
    EXPECT_EQ(r["valid"], false) << sql;
    EXPECT_EQ(r["errors"][0], "Предложение 1: операция " + word + " запрещена") << sql;
  }
  // A MySQL executable comment is code.
  EXPECT_EQ(always_forbidden_operation("/*!50000 SET GLOBAL read_only = 1 */"), "SET GLOBAL");
  // These are near misses: forbidden words inside a string literal or a trailing comment, a user
  // variable, a session setting, and a table name that merely begins with "user". An empty result
  // means nothing was found.
  for (const std::string& ok : std::vector<std::string>{"SET NAMES utf8mb4", "SET @x = 'USE mysql'", "SET SESSION sql_mode = 'ANSI'",
                               "INSERT INTO t (note) VALUES ('GRANT ALL; SET GLOBAL x')", "CREATE TABLE users_role (id INT)",
                               "SELECT 1 -- INTO OUTFILE"})
    EXPECT_EQ(always_forbidden_operation(ok), "") << ok;
}

// The parameter is the datasource under test, "core" on MariaDB or "pg" on PostgreSQL. Bindings
// are kept in the MariaDB scratch database in both runs, while target_ is created on the chosen
// datasource, so each run needs both servers.
class ServiceDbManager : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
    core_ = std::make_unique<test::ScratchDatabase>("svcdb");
    // bind_service stores its rows in this table, so it must exist before the first bind.
    core_->sql(std::string(db::core_table_ddl("service_databases")));
    // This engine is global: bind and the tests open their sessions on whatever orm_engine()
    // returns. TearDown therefore has to clear it before the scratch database goes.
    db::set_orm_engine(db::OrmEngine::from_section(core_->section()));
    target_ = dbtest::unique_name("qv_svcdb_");
    section_ = core_->section();
    // The "core" connection points at the scratch database, which makes that database the system
    // one the gate must protect. The keys are the names that ds() returns.
    section_["connections"] = {{"core", mysql_section(core_->name())}, {"pg", pg_section("postgres")}};
    db_ = std::make_shared<db::DatabaseManager>(section_);
    manager_ = std::make_unique<ServiceDatabaseManager>(db_, section_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there is no manager to drop anything
    // with.
    if (db_) {
      if (pg()) run("DROP SCHEMA IF EXISTS " + target_ + " CASCADE");
      else run("DROP DATABASE IF EXISTS " + target_);
    }
    // What uses the scratch database is released first, and core_ itself last.
    manager_.reset();
    db_.reset();
    db::set_orm_engine(nullptr);
    core_.reset();
  }
  bool pg() const { return GetParam() == "pg"; }
  const std::string& ds() const { return GetParam(); }
  // Goes straight to the driver, past the manager's rules, so the tests can prepare and inspect
  // data the manager would refuse to touch. A failing statement comes back with success false,
  // which the install test relies on.
  Json run(const std::string& sql, const std::string& database = "") {
    return db_->get_driver(ds())->execute(sql, {}, database);
  }
  // Opens a session of its own for each call, so several threads can bind at once without sharing
  // one.
  BindResult bind(const std::string& service, const std::string& name, const std::string& type,
                  const Json& meta = Json()) {
    db::Session s(db::orm_engine());
    return manager_->bind_service(s, service, ds(), name, type, meta);
  }

  std::unique_ptr<test::ScratchDatabase> core_;
  std::string target_;
  Json section_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::unique_ptr<ServiceDatabaseManager> manager_;
};

TEST_P(ServiceDbManager, OneBindingPerService) {
  // "PSQL" is accepted as another spelling and stored as postgresql. The type is whatever the
  // caller states; it isn't compared with the datasource, as the same call passes on both engines.
  auto first = bind("billing", "billing_db", "PSQL", Json{{"entities", {"invoice"}}});
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  EXPECT_EQ((*first.record)["database_type"], "postgresql");
  EXPECT_EQ((*first.record)["metadata"], (Json{{"entities", {"invoice"}}}));
  // Binding again updates the row in place and keeps its id. The name is trimmed, and metadata
  // left out is reset to an empty object, so the earlier entities don't survive.
  auto second = bind("billing", " other_db ", "mysql");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ((*second.record)["id"], (*first.record)["id"]);
  EXPECT_EQ((*second.record)["database_name"], "other_db");
  EXPECT_EQ((*second.record)["metadata"], Json::object());
  EXPECT_EQ(bind("billing", "bad-name", "mysql").error, "Недопустимое имя базы данных");
  EXPECT_EQ(bind("billing", "x", "oracle").error, "Тип БД должен быть mysql или postgresql");

  // Binds of one new service from several threads leave one row.
  std::vector<std::thread> threads;
  // The names differ per thread, from db_0 to db_5, but the service is the same, so the threads
  // compete for one row. Which name wins is left open. The index is captured by value because the
  // loop goes on changing it.
  for (int i = 0; i < 6; ++i) threads.emplace_back([this, i] { bind("racer", "db_" + std::to_string(i), "mysql"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(core_->sql("SELECT COUNT(*) AS n FROM service_databases WHERE service_name = 'racer'")["data"][0]["n"], 1);

  db::Session s(db::orm_engine());
  // One row for billing and one for racer; the refused binds above added none.
  EXPECT_EQ(manager_->list_service_databases(s).size(), 2u);
  EXPECT_EQ(manager_->delete_binding(s, 999999).second, "Запись не найдена");
  EXPECT_TRUE(manager_->delete_binding(s, (*first.record)["id"].get<int64_t>()).first);
  // The deletion was made in this session, and it is the caller who commits it.
  s.commit();
  EXPECT_FALSE(manager_->get_by_service(s, "billing"));
}

TEST_P(ServiceDbManager, CreationBehindTheGate) {
  // The core datasource's database, from either datasource.
  EXPECT_EQ(manager_->create_database(ds(), core_->name()).second, "Системная БД: platform");
  const std::string bad_charset = "utf8mb4; DROP";
  // On PostgreSQL a schema is made and the charset plays no part, so this call already creates the
  // target. On MariaDB the charset is refused, and the valid call below has to create it.
  auto made = manager_->create_database(ds(), target_, "mysql", bad_charset);
  if (pg()) {
    ASSERT_TRUE(made.first) << made.second.value_or("");
  } else {
    EXPECT_EQ(made.second, "Недопустимый charset: " + bad_charset);
    made = manager_->create_database(ds(), target_, "mysql", "utf8mb4", "utf8mb4_unicode_ci");
    ASSERT_TRUE(made.first) << made.second.value_or("");
    // Reads the collation back from the server, since a success result alone wouldn't show that it
    // was applied.
    EXPECT_EQ(run("SELECT DEFAULT_COLLATION_NAME AS c FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + target_ + "'")
                  ["data"][0]["c"],
              "utf8mb4_unicode_ci");
  }
  auto list = manager_->list_databases_on_datasource_rich(ds(), true, true);
  ASSERT_TRUE(list.ok) << list.error.value_or("");
  bool found = false;
  // On PostgreSQL the target is a schema, yet it is listed under the same name key as a database.
  for (const auto& d : list.databases) found = found || d["name"] == target_;
  EXPECT_TRUE(found) << list.databases;
  EXPECT_EQ(manager_->create_database(ds(), "bad-name").second, "Недопустимое имя базы данных");
  EXPECT_EQ(manager_->create_database("nowhere", "x_db").second, "Источник данных 'nowhere' не найден");
}

TEST_P(ServiceDbManager, InstallRunsInOneTransaction) {
  ASSERT_TRUE(manager_->create_database(ds(), target_).first);
  // Created outside the install, so the table outlives the rollback and its row count shows what
  // was undone.
  ASSERT_EQ(run("CREATE TABLE pre (id INT)", target_)["success"], true);
  // The third of three fails: three results, nothing of the first two stays.
  const std::vector<std::string> failing =
      pg() ? std::vector<std::string>{"CREATE TABLE made (id INT)", "INSERT INTO pre VALUES (1)", "INSERT INTO nosuch VALUES (3)"}
           : std::vector<std::string>{"INSERT INTO pre VALUES (1)", "INSERT INTO pre VALUES (2)", "INSERT INTO nosuch VALUES (3)"};
  // The lists differ by engine: PostgreSQL can roll back a CREATE TABLE, while MariaDB commits the
  // open transaction when it meets one, so its list holds inserts alone.
  auto r = manager_->run_sql_in_database(ds(), target_, failing);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_TRUE(r.results[0].success);
  EXPECT_TRUE(r.results[1].success);
  EXPECT_FALSE(r.results[2].success);
  // Two statements were reported as successful, yet no row is left: success in a result says that
  // the statement ran, not that its effect was kept.
  EXPECT_EQ(run("SELECT COUNT(*) AS n FROM pre", target_)["data"][0]["n"], 0);
  if (pg()) {
    EXPECT_EQ(run("SELECT COUNT(*) AS n FROM made", target_)["success"], false);
  }

  // The blank entry is dropped and gets no result. The percent sign must arrive unchanged, which
  // it wouldn't if the text were treated as a parameter format.
  auto ok = manager_->run_sql_in_database(ds(), target_, {"CREATE TABLE t (note VARCHAR(20))", "INSERT INTO t VALUES ('50%')", " "});
  ASSERT_TRUE(ok.ok) << ok.error.value_or("");
  EXPECT_EQ(ok.results_json(), (Json{{{"sql_preview", "CREATE TABLE t (note VARCHAR(20))"}, {"success", true}},
                                     {{"sql_preview", "INSERT INTO t VALUES ('50%')"}, {"success", true}}}));
  EXPECT_EQ(run("SELECT note FROM t", target_)["data"][0]["note"], "50%");

  // Refusals before anything runs.
  struct Case {
    std::vector<std::string> sql;
    std::string error;
  };
  // Lists that start with an insert of 7 would leave that row if anything ran before the check.
  // Entries are validated one by one, so the second entry is still reported as "Предложение 1". An
  // entry holding two statements is refused here, although the validator itself would split it.
  const std::vector<Case> cases = {
      {{"INSERT INTO pre VALUES (7)", "INSERT INTO " + core_->name() + ".users (username) VALUES ('x')"},
       "Системная БД: platform"},
      {{"INSERT INTO pre VALUES (7)", "INSERT INTO pg_catalog.pg_class VALUES (1)"},
       pg() ? "Системная БД: catalog" : ""},
      {{"INSERT INTO pre VALUES (7)", "DELETE FROM pre"}, "Предложение 1: операция DELETE запрещена"},
      {{"INSERT INTO pre VALUES (7)", "SET GLOBAL x = 1"}, "Предложение 1: операция SET GLOBAL запрещена"},
      {{"INSERT INTO pre VALUES (7)", "DROP SCHEMA x"}, "Запрещённый SQL (DROP DATABASE/SCHEMA)"},
      {{"INSERT INTO pre VALUES (7); INSERT INTO pre VALUES (8)"}, "Множественные SQL-запросы запрещены"},
      {{" "}, "Нет SQL для выполнения"},
  };
  for (const auto& c : cases) {
    // pg_catalog is a system schema on PostgreSQL only, so on MariaDB that case has no refusal to
    // expect.
    if (c.error.empty()) continue;
    auto refused = manager_->run_sql_in_database(ds(), target_, c.sql);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, c.error) << c.sql.back();
    // Empty results tell a refusal apart from a failed run, which lists the statements it tried.
    EXPECT_TRUE(refused.results.empty());
  }
  EXPECT_EQ(run("SELECT COUNT(*) AS n FROM pre", target_)["data"][0]["n"], 0);
  // The gate covers the database named as target as well as those named inside the SQL.
  EXPECT_EQ(manager_->run_sql_in_database(ds(), core_->name(), {"SELECT 1"}).error, "Системная БД: platform");
}

// The values double as connection names in section_. The suffixes are spelled out because
// googletest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, ServiceDbManager, ::testing::Values("core", "pg"),
                         [](const auto& info) { return info.param == "pg" ? "PostgreSQL" : "MariaDB"; });

}  // namespace
}  // namespace qv::ops
