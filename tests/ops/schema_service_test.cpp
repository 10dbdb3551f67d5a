// Plugins' schema changes: the statements each operation builds (dry runs, no database), and
// executed plans on MariaDB, refusals and server failures included.
#include <gtest/gtest.h>

#include <memory>

#include "db/database_manager.hpp"
#include "db/schema_test_db.hpp"
#include "ops/schema_service.hpp"
#include "quillvane/errors.hpp"

namespace qv::ops {
namespace {

// The getter hands out an empty pointer, so a service built here has no database behind it. That
// is enough for dry runs and for calls refused on their arguments; a plan run for real ends in
// DatabaseError, as the last check of Refusals shows.
SchemaService dry() {
  return SchemaService([] { return std::shared_ptr<db::DatabaseManager>(); });
}

// Returns just the first statement, which fits plans that build a single one. The flag is checked
// with EXPECT because ASSERT macros return without a value and so can't be used in a function that
// returns a string.
std::string statement(const Json& plan) {
  EXPECT_EQ(plan["dry_run"], true);
  return plan["statements"][0].get<std::string>();
}

TEST(SchemaService, DryRunStatements) {
  auto s = dry();
  // Between them the columns show that the type is trimmed (" INT " becomes INT), that a missing
  // nullable means NULL even on a key column, and that two primary_key flags merge into one
  // PRIMARY KEY (`id`, `k`). Defaults go in as raw SQL: 0 gives DEFAULT 0, and a string value has
  // to bring its own quotes.
  const Json cols = Json::array({{{"name", "id"}, {"type", " INT "}, {"auto_increment", true}, {"primary_key", true}},
                                 {{"name", "k"}, {"type", "INT"}, {"nullable", false}, {"primary_key", true}, {"default", 0}},
                                 {{"name", "note"}, {"type", "VARCHAR(20)"}, {"default", "'x'"}}});
  // In create_table the first flag adds IF NOT EXISTS and the second asks for a dry run. Reserved
  // words such as drop and grant pass as names because they are put in backquotes, and foreign key
  // rules may come in lower case.
  const std::vector<std::pair<Json, std::string>> cases = {
      {s.create_table("_t", cols, true, true),
       "CREATE TABLE IF NOT EXISTS `_t` (`id` INT NULL AUTO_INCREMENT, `k` INT NOT NULL DEFAULT 0, `note` VARCHAR(20) "
       "NULL DEFAULT 'x', PRIMARY KEY (`id`, `k`))"},
      {s.create_table("t", Json::array({{{"name", "a"}, {"type", "INT"}}}), false, true), "CREATE TABLE `t` (`a` INT NULL)"},
      {s.add_column("t", "c", "TEXT", false, std::string("''"), true), "ALTER TABLE `t` ADD COLUMN `c` TEXT NOT NULL DEFAULT ''"},
      {s.add_column("t", "c", "INT", true, std::nullopt, true), "ALTER TABLE `t` ADD COLUMN `c` INT NULL"},
      {s.create_index("t", "ix", {"a", "b"}, true, true), "CREATE UNIQUE INDEX `ix` ON `t` (`a`, `b`)"},
      {s.add_foreign_key("t", "fk", "a", "u", "id", "set null", "cascade", true),
       "ALTER TABLE `t` ADD CONSTRAINT `fk` FOREIGN KEY (`a`) REFERENCES `u` (`id`) ON DELETE SET NULL ON UPDATE CASCADE"},
      {s.create_table("drop", Json::array({{{"name", "grant"}, {"type", "INT"}}}), true, true),
       "CREATE TABLE IF NOT EXISTS `drop` (`grant` INT NULL)"},
  };
  for (const auto& [plan, sql] : cases) EXPECT_EQ(statement(plan), sql);
  // "A", "B" and "C" are not SQL: a dry run returns both lists as given, without judging their
  // text.
  EXPECT_EQ(s.execute_plan({"A", "B"}, true, {"C"}),
            (Json{{"success", true}, {"dry_run", true}, {"statements", {"A", "B"}}, {"rollback", {"C"}}}));
}

TEST(SchemaService, Refusals) {
  auto s = dry();
  // Only ValueError is turned into text; another exception type leaves the lambda and fails the
  // test. A call that isn't refused yields "no error", so it shows up as a mismatch.
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const sdk::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const Json col = Json::array({{{"name", "a"}, {"type", "INT"}}});
  EXPECT_EQ(message([&] { s.create_table("1t", col, true, true); }), "Некорректное имя таблицы: 1t");
  EXPECT_EQ(message([&] { s.create_table("a-b", col, true, true); }), "Некорректное имя таблицы: a-b");
  EXPECT_EQ(message([&] { s.create_table("t", Json::array(), true, true); }), "Список колонок не может быть пустым");
  // A column without a name is treated as having an empty one, hence nothing after the colon.
  EXPECT_EQ(message([&] { s.create_table("t", Json::array({{{"type", "INT"}}}), true, true); }), "Некорректное имя колонки: ");
  EXPECT_EQ(message([&] { s.create_table("t", Json::array({{{"name", "a"}, {"type", "  "}}}), true, true); }),
            "Для колонки обязательно поле type");
  EXPECT_EQ(message([&] { s.add_column("t", "c", "", true, std::nullopt, true); }), "column_type обязателен");
  // Both the table name and the empty column list are wrong here. The expected message shows that
  // the list is checked before the name.
  EXPECT_EQ(message([&] { s.create_index("bad name", "ix", {}, false, true); }), "Для индекса требуется минимум одна колонка");
  EXPECT_EQ(message([&] { s.create_index("t", "i-x", {"a"}, false, true); }), "Некорректное имя индекса: i-x");
  EXPECT_EQ(message([&] { s.add_foreign_key("t", "f k", "a", "u", "id", "RESTRICT", "RESTRICT", true); }),
            "Некорректное имя внешнего ключа: f k");
  // One message covers both rules, so it doesn't tell the caller which of the two was refused.
  EXPECT_EQ(message([&] { s.add_foreign_key("t", "fk", "a", "u", "id", "SET DEFAULT", "RESTRICT", true); }),
            "Недопустимые правила ON DELETE/ON UPDATE");
  EXPECT_THROW(s.execute_plan({"CREATE TABLE x (a INT)"}), sdk::DatabaseError);  // no database manager
}

TEST(SchemaService, ExecutedPlans) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  test::ScratchDatabase db("schema_service");
  auto manager = std::make_shared<db::DatabaseManager>(db.section());
  SchemaService s([manager] { return manager; });
  const Json plan = s.create_table("widgets", Json::array({{{"name", "id"}, {"type", "INT"}, {"primary_key", true}, {"nullable", false}}}));
  // A plan that ran lists its SQL under "executed", where a dry run uses "statements". The call
  // gave neither flag, so this also fixes the defaults: IF NOT EXISTS, and a real run.
  EXPECT_EQ(plan, (Json{{"success", true}, {"dry_run", false}, {"executed", {"CREATE TABLE IF NOT EXISTS `widgets` (`id` INT NOT NULL, PRIMARY KEY (`id`))"}}, {"rollback", Json::array()}}));
  // The server's refusal stops the plan with its message; what ran before stays.
  try {
    // The failing statement stands in the middle so that both sides can be checked: first_one must
    // exist afterwards and never must not. MariaDB commits each CREATE TABLE on its own, so
    // nothing takes the first one back.
    s.execute_plan({"CREATE TABLE first_one (a INT)", "ALTER TABLE no_such_table ADD COLUMN b INT", "CREATE TABLE never (a INT)"});
    // FAIL returns from the test, so the table checks below don't run if no error was thrown.
    FAIL() << "the failing statement was not reported";
  } catch (const sdk::DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
  EXPECT_EQ(db.rows("SHOW TABLES LIKE 'first_one'").size(), 1u);
  EXPECT_EQ(db.rows("SHOW TABLES LIKE 'never'").size(), 0u);
  // A table named drop passes the names and the dry run; the guard refuses to run it.
  const Json drop_cols = Json::array({{{"name", "a"}, {"type", "INT"}}});
  EXPECT_NO_THROW(s.create_table("drop", drop_cols, true, true));
  // The arguments match the dry run above; leaving out the flags is what takes the plan on to
  // execution and the guard.
  EXPECT_THROW(s.create_table("drop", drop_cols), sdk::PermissionError);
  EXPECT_EQ(db.rows("SHOW TABLES LIKE 'drop'").size(), 0u);
}

}  // namespace
}  // namespace qv::ops
