/*
 * Checks how a configuration section becomes named datasources, and which raw SQL text the manager
 * refuses to send. The configuration tests build a manager from JSON, or from a loaded file, and
 * look at ids, driver types and the listing; none of them needs a server. The guard test sends a
 * table of statements through raw_query with different options. There a DbAccessError means the
 * guard refused, and an ordinary failure result means the statement got past it.
 */
#include <gtest/gtest.h>

#include "db/database_manager.hpp"
#include "db_test_util.hpp"
#include "kernel/config_loader.hpp"

using namespace qv;
using namespace qv::db;

namespace {

// A section without "connections" describes one datasource. Its id is "core" even when "default"
// names something else, and the driver name is matched without regard to case, so "PSQL" gives
// "psql".
TEST(DatabaseManagerConfig, SingleSourceForm) {
  DatabaseManager pg(Json{{"driver", "PSQL"}, {"database", "x"}, {"default", "ignored"}});
  EXPECT_EQ(pg.default_datasource_id(), "core");
  EXPECT_EQ(pg.get_driver_type(), "psql");
  EXPECT_EQ(pg.get_driver()->driver_type(), "psql");
  EXPECT_EQ(pg.get_driver("core"), pg.get_driver());
  auto list = get_datasources_list(Json{{"driver", "PSQL"}});
  ASSERT_EQ(list.size(), 1u);
  // The listing has its own word for the type, "postgresql" where the driver says "psql". A
  // missing database becomes an empty string, and host and port get their defaults. The whole
  // object is compared, so an added key fails here.
  EXPECT_EQ(list[0].to_json(), (Json{{"id", "core"}, {"type", "postgresql"}, {"database", ""}, {"host", "localhost"}, {"port", 5432}}));

  DatabaseManager maria(Json{{"driver", "mariadb"}});
  EXPECT_EQ(maria.get_driver_type(), "mysql");
  EXPECT_EQ(get_datasources_list(Json{{"driver", "mariadb"}})[0].port, 3306);
}

// With "connections" present the datasources come from that map: "b" gives no host and is listed
// with localhost, not with the top-level value. The entry that is not a map is passed over without
// losing "b" after it. The port "3307" is given as text and listed as a number.
TEST(DatabaseManagerConfig, MultiSourceFormAndLookups) {
  const Json section = {
      {"host", "top-level-is-not-read"},
      {"default", "core"},
      {"connections",
       {{"a", {{"driver", "mysql"}, {"host", "h1"}, {"port", "3307"}, {"database", "d1"}, {"username", "u"}, {"password", "secret"}}},
        {"skipped", "not a map"},
        {"b", {{"driver", "psql"}, {"database", "d2"}, {"username", "u"}, {"password", "secret"}}}}}};
  DatabaseManager m(section);
  EXPECT_EQ(m.default_datasource_id(), "a");  // "core" names no datasource: the first one
  EXPECT_EQ(m.get_driver(), m.get_driver("a"));
  EXPECT_EQ(m.get_driver_type("b"), "psql");
  EXPECT_EQ(m.get_driver("nope"), nullptr);
  // An unknown id still gets a type although get_driver gives null for it, so a type is no proof
  // that the datasource exists.
  EXPECT_EQ(m.get_driver_type("nope"), "mysql");
  EXPECT_EQ(m.get_driver("skipped"), nullptr);

  Json listed = Json::array();
  for (const auto& e : get_datasources_list(section)) listed.push_back(e.to_json());
  EXPECT_EQ(listed, (Json{{{"id", "a"}, {"type", "mysql"}, {"database", "d1"}, {"host", "h1"}, {"port", 3307}},
                          {{"id", "b"}, {"type", "postgresql"}, {"database", "d2"}, {"host", "localhost"}, {"port", 5432}}}));
  // The search runs over the serialised listing, so a password leaking under any key would be
  // found.
  EXPECT_EQ(listed.dump().find("secret"), std::string::npos);
}

TEST(DatabaseManagerConfig, ReadsTheLoadersDatabaseSection) {
  test::TempDir dir;
  test::write_file(dir.file("config.json"), R"({"database": {"driver": "psql", "database": "z"}})");
  ConfigLoader loader(dir.file("config.json"));
  ASSERT_TRUE(loader.load());
  DatabaseManager m(loader);
  EXPECT_EQ(m.get_driver_type(), "psql");
}

// The one entry is a number, so no datasource results. Asking for the driver then gives null,
// while connect throws.
TEST(DatabaseManagerConfig, NoDatasourceMeansNoDefaultDriver) {
  DatabaseManager m(Json{{"connections", {{"x", 1}}}});
  EXPECT_EQ(m.get_driver(), nullptr);
  EXPECT_THROW(m.connect(), DbError);
}

// The guard runs before any connection: a manager pointed at a closed loopback port shows a
// statement that passed the guard as the no-connection result.
TEST(RawQueryGuard, Table) {
  DatabaseManager m(Json{{"host", "127.0.0.1"}, {"port", 1}, {"database", "x"}, {"username", "u"}});
  struct Case {
    std::string sql;
    RawQueryOptions options;
    std::string refusal;  // empty: passes the guard
  };
  const std::string kMigrations = " запрещена. Используйте миграции для изменения схемы.";
  // Default options refuse even a plain SELECT. system_internal opens the gate, and
  // allow_schema_changes lifts the ban on CREATE and ALTER but not on DROP or GRANT. Words match
  // whole, so created_at passes, yet quotes are not parsed, so DROP inside a literal is refused.
  // allowed_operations is compared with the first word, ignoring case and leading spaces, and the
  // message repeats the list as it was written.
  const Case cases[] = {
      {"SELECT 1", {}, "Вызов raw_query запрещён. Используйте ORM/QueryBuilder."},
      {"SELECT created_at FROM users", {.system_internal = true}, ""},
      {"SELECT * FROM t WHERE note = 'do not DROP'", {.system_internal = true}, "Опасная операция DROP" + kMigrations},
      {"truncate t", {.system_internal = true}, "Опасная операция TRUNCATE" + kMigrations},
      {"GRANT ALL ON x.* TO u", {.system_internal = true, .allow_schema_changes = true}, "Опасная операция GRANT" + kMigrations},
      {"REVOKE ALL ON x.* FROM u", {.system_internal = true}, "Опасная операция REVOKE" + kMigrations},
      {"CREATE TABLE t (id INT)", {.system_internal = true}, "Опасная операция CREATE" + kMigrations},
      {"CREATE TABLE t (id INT)", {.system_internal = true, .allow_schema_changes = true}, ""},
      {"ALTER TABLE t ADD c INT", {.system_internal = true, .allow_schema_changes = true}, ""},
      {"DROP TABLE t", {.system_internal = true, .allow_schema_changes = true}, "Опасная операция DROP" + kMigrations},
      {"RENAME TABLE a TO b", {.system_internal = true}, ""},
      // Words are tested in a fixed order: DROP before CREATE.
      {"CREATE TABLE a; DROP TABLE b", {.system_internal = true}, "Опасная операция DROP" + kMigrations},
      {"   insert into t values (1)", {.system_internal = true, .allowed_operations = {"SELECT"}},
       "Операция не разрешена. Разрешенные операции: SELECT"},
      {"  select 1", {.system_internal = true, .allowed_operations = {"Select", "insert"}}, ""},
      {"DELETE FROM t", {.system_internal = true, .allowed_operations = {"select", "Insert"}},
       "Операция не разрешена. Разрешенные операции: select, Insert"},
  };
  for (const auto& c : cases) {
    // Both wrong outcomes are caught: a statement that should be refused but returns fails the
    // first check, and one refused by mistake has a message that differs from its empty refusal
    // text.
    try {
      Json r = m.raw_query(c.sql, {}, c.options);
      EXPECT_TRUE(c.refusal.empty()) << c.sql << " passed the guard";
      EXPECT_EQ(r, (Json{{"success", false}, {"message", "Нет соединения с базой данных"}})) << c.sql;
    } catch (const DbAccessError& e) {
      EXPECT_EQ(e.what(), c.refusal) << c.sql;
    }
  }
}

}  // namespace
