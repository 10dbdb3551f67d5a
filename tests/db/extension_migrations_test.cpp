/*
 * Checks how a JSON list from an extension turns into migrations, and how a run over several
 * sources goes on after failures. The shape test only parses; the run test needs a MySQL server
 * and keeps one scratch database throughout, so its second list acts on the table left by the
 * first.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "db/extension_migrations.hpp"
#include "schema_test_db.hpp"

using namespace qv;
using namespace qv::db;
using qv::test::ScratchDatabase;

TEST(ExtensionMigrations, ListShapes) {
  // Of six entries three survive: an entry must be an array with at least two elements. Further
  // elements are ignored and numbers become text, so [7, 8] gives "7" and "8".
  auto m = extension_migrations_from(Json::parse(
      R"J([["a", "CREATE TABLE x (id INT)"], ["b", "SELECT 1", "ignored"], "single text", ["only one"], [7, 8], {"k": 1} ])J"));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].description, "a");
  EXPECT_EQ(m[1].sql, "SELECT 1");
  EXPECT_EQ(m[2].description, "7");
  EXPECT_EQ(m[2].sql, "8");
  EXPECT_TRUE(extension_migrations_from(Json()).empty());
  EXPECT_TRUE(extension_migrations_from(Json::object()).empty());
}

TEST(ExtensionMigrations, RunsEveryStatementAndReportsFailures) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  ScratchDatabase d("ext_migrations");
  // The text is parsed when the source is built, not during the run. A source that throws is
  // tolerated there, so a typo in the test data would otherwise go unnoticed.
  auto list = [](const char* text) { return [j = Json::parse(text)] { return j; }; };

  // Blank SQL, a null list, a source that throws and an empty function contribute nothing, and
  // none of them turns the result false.
  const std::vector<MigrationSource> good = {
      {"plugin:notes",
       list(R"J([["blank", "  \n "], ["items", "CREATE TABLE IF NOT EXISTS notes_items (id INT PRIMARY KEY)"] ])J")},
      {"plugin:silent", [] { return Json(); }},
      {"plugin:broken", []() -> Json { throw std::runtime_error("no list"); }},
      {"module:empty", nullptr},
  };
  // Repeatable statements give true every time.
  EXPECT_TRUE(run_extension_schema_migrations(d.manager(), good));
  EXPECT_TRUE(run_extension_schema_migrations(d.manager(), good));
  EXPECT_EQ(d.rows("SHOW TABLES LIKE 'notes_items'").size(), 1u);

  const std::vector<MigrationSource> mixed = {
      {"module:cleanup", list(R"J([["drop", "DROP TABLE notes_items"], ["bad", "CREATE TABLE oops ("],
                                  ["after", "CREATE TABLE IF NOT EXISTS cleanup_after (id INT)"] ])J")},
      {"plugin:later", list(R"J([["later", "CREATE TABLE IF NOT EXISTS later_t (id INT)"] ])J")},
  };
  // The guard refuses the DROP and the server refuses the broken text; the rest still runs.
  EXPECT_FALSE(run_extension_schema_migrations(d.manager(), mixed));
  EXPECT_EQ(d.rows("SHOW TABLES LIKE 'notes_items'").size(), 1u);
  EXPECT_EQ(d.rows("SHOW TABLES LIKE 'cleanup_after'").size(), 1u);
  EXPECT_EQ(d.rows("SHOW TABLES LIKE 'later_t'").size(), 1u);

  EXPECT_TRUE(run_extension_schema_migrations(d.manager(), {}));
}
