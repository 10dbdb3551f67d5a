// The data access service of plugins: the statements it builds, and its calls on the real
// MariaDB (and on a PostgreSQL default datasource, where every call fails).
#include <gtest/gtest.h>

#include "db/database_manager.hpp"
#include "db/db_test_util.hpp"
#include "extensions/plugin_data_access_service.hpp"

namespace qv::extensions {
namespace {

// Supplies the statement tests with a builder for plugin demo whose whitelist holds notes and
// tags. Those tests need no server, as they compare SQL text, parameters and error messages. The
// fixture further down sends the same kinds of calls through the service to a real database and
// reads the result back over a separate admin connection.
PluginStatementBuilder builder() { return PluginStatementBuilder("demo", {"notes", "tags"}); }

TEST(PluginStatements, TheStatementsAndTheirParameters) {
  auto b = builder();
  struct Case {
    PluginStatement statement;
    std::string sql;
    db::SqlParams params;
  };
  // Values never enter the SQL text: each becomes a %s and its value joins params in the order of
  // the placeholders. An update therefore lists the patch first and the filters last, {"u", 4, 7}.
  // Columns follow the insertion order of the Json object. A blank order adds no ORDER BY, and an
  // offset without a limit gets the largest unsigned 64-bit number as LIMIT, because MariaDB has
  // no OFFSET without LIMIT.
  std::vector<Case> cases = {
      {b.find_one("notes", Json{{"a", 1}, {"b", nullptr}}, std::nullopt),
       "SELECT * FROM `notes` WHERE `a` = %s AND `b` = %s LIMIT 1", {1, nullptr}},
      {b.find_one("notes", Json::object(), std::vector<std::string>{"id", "title"}),
       "SELECT `id`, `title` FROM `notes` LIMIT 1", {}},
      {b.find_many("notes", Json::object(), {.order = "created_at desc"}),
       "SELECT * FROM `notes` ORDER BY `created_at` DESC", {}},
      {b.find_many("notes", Json{{"k", "v"}}, {.order = "created_at", .limit = 5, .offset = 10}),
       "SELECT * FROM `notes` WHERE `k` = %s ORDER BY `created_at` ASC LIMIT 5 OFFSET 10", {"v"}},
      {b.find_many("notes", Json::object(), {.order = "  ", .offset = 3}),
       "SELECT * FROM `notes` LIMIT 18446744073709551615 OFFSET 3", {}},
      {b.count("tags", Json{{"x", 2}}), "SELECT COUNT(*) AS cnt FROM `tags` WHERE `x` = %s", {2}},
      {b.insert("notes", Json{{"title", "t"}, {"n", 3}}), "INSERT INTO `notes` (`title`, `n`) VALUES (%s, %s)", {"t", 3}},
      {*b.update("notes", Json{{"id", 7}}, Json{{"title", "u"}, {"n", 4}}),
       "UPDATE `notes` SET `title` = %s, `n` = %s WHERE `id` = %s", {"u", 4, 7}},
      {b.delete_rows("notes", Json{{"id", 7}}), "DELETE FROM `notes` WHERE `id` = %s", {7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.statement.sql, c.sql);
    // Both lists are turned into Json so that null, numbers and strings are compared by type and
    // value in one step.
    EXPECT_EQ(Json(c.statement.params), Json(c.params)) << c.sql;
  }
  // An empty patch needs no statement, not even filters.
  EXPECT_FALSE(b.update("notes", Json::object(), Json::object()));
}

TEST(PluginStatements, NamesAndArgumentsAreCheckedFirst) {
  auto b = builder();
  struct Case {
    std::function<void()> call;
    std::string message;
    // Chooses the exception type expected for the case: true for PluginDataAccessError, false for
    // ValueError.
    bool whitelist;
  };
  // The shape of a name is tested before the whitelist: bad-name is in no whitelist either, yet it
  // is reported as invalid. An order is cut at blanks first, so the message for "name; DROP TABLE
  // x" names just "name;". Updates and deletes without filters are refused, which keeps an empty
  // object from touching the whole table.
  std::vector<Case> cases = {
      {[&] { b.count("bad-name", Json::object()); }, "Invalid table name: bad-name", false},
      {[&] { b.count("", Json::object()); }, "Invalid table name: ", false},
      {[&] { b.count("users", Json::object()); }, "Table 'users' not in whitelist for plugin 'demo'", true},
      {[&] { b.count("notes", Json{{"a b", 1}}); }, "Invalid column name: a b", false},
      {[&] { b.find_many("notes", Json::object(), {.order = "name; DROP TABLE x"}); }, "Invalid column name: name;", false},
      {[&] { b.find_one("notes", Json::object(), std::vector<std::string>{"ok", "9bad"}); }, "Invalid column name: 9bad", false},
      {[&] { b.insert("notes", Json::object()); }, "insert row cannot be empty", false},
      {[&] { b.update("notes", Json::object(), Json{{"a", 1}}); }, "update requires filters", false},
      {[&] { b.delete_rows("notes", Json::object()); }, "delete requires filters", false},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const sdk::PluginDataAccessError& e) {
      EXPECT_TRUE(c.whitelist);
      EXPECT_EQ(e.what(), c.message);
    } catch (const sdk::ValueError& e) {
      EXPECT_FALSE(c.whitelist);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Arrays and objects become JSON text with a blank after commas and colons and with non-ASCII
  // characters escaped; the plain number stays a number.
  EXPECT_EQ(json_encoded_values(Json{{"tags", {"a", "b"}}, {"m", {{"k", "é"}}}, {"n", 1}}),
            (Json{{"tags", "[\"a\", \"b\"]"}, {"m", "{\"k\": \"\\u00e9\"}"}, {"n", 1}}));
}

class PluginDataOnMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    admin_.run("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    // The column named create exists for the guard test: its name is an SQL keyword, although it
    // is an ordinary column here.
    admin_.run("CREATE TABLE `" + name_ +
               "`.notes (id BIGINT AUTO_INCREMENT PRIMARY KEY, title VARCHAR(100), tags TEXT, `create` INT)");
    // Without an AUTO_INCREMENT column an insert yields no generated id, which the row test relies
    // on.
    admin_.run("CREATE TABLE `" + name_ + "`.plain (k VARCHAR(10))");
    db_ = std::make_shared<db::DatabaseManager>(dbtest::mysql_section(name_));
    ASSERT_TRUE(db_->connect().value("success", false));
    // The whitelist also names gone, which is never created, so a call on it passes the plugin's
    // own checks and fails in the database.
    service_ = std::make_shared<PluginDataAccessService>(db_, "demo", std::set<std::string>{"notes", "plain", "gone"});
  }
  // GoogleTest runs this after a skipped SetUp too. Then db_ is still null and no database was
  // created, hence the two conditions.
  void TearDown() override {
    if (db_) db_->disconnect();
    if (!IsSkipped()) admin_.run("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
  // Reads through the admin connection, past the service, so a test sees what is stored and
  // committed.
  Json raw(const std::string& sql) { return admin_.rows(sql); }

  dbtest::MysqlAdmin admin_;
  // GoogleTest builds a new fixture object for each test, so each test works in its own database.
  std::string name_ = dbtest::unique_name("qvt_plugin_");
  std::shared_ptr<db::DatabaseManager> db_;
  std::shared_ptr<PluginDataAccessService> service_;
};

TEST_F(PluginDataOnMariaDB, RowsGoInAndOut) {
  sdk::PluginDataAccessService& s = *service_;
  EXPECT_EQ(s.count("notes"), 0);
  auto id = s.insert_json("notes", Json{{"title", "first"}, {"tags", {"a", "b"}}});
  ASSERT_TRUE(id);
  s.insert_json("notes", Json{{"title", "second"}, {"tags", {{"k", "é"}}}});
  EXPECT_EQ(raw("SELECT tags FROM `" + name_ + "`.notes ORDER BY id"),
            (Json{{{"tags", "[\"a\", \"b\"]"}}, {{"tags", "{\"k\": \"\\u00e9\"}"}}}));
  EXPECT_EQ(s.insert("plain", Json{{"k", "x"}}), std::nullopt);  // no generated id

  EXPECT_EQ(s.find_one("notes", Json{{"id", *id}}).value()["title"], "first");
  // In SQL a comparison with NULL is never true, so a null filter matches no row.
  EXPECT_EQ(s.find_one("notes", Json{{"title", nullptr}}), std::nullopt);
  Json newest = s.find_many("notes", Json::object(), {.order = "id DESC", .limit = 1, .columns = std::vector<std::string>{"title"}});
  EXPECT_EQ(newest, (Json{{{"title", "second"}}}));
  // Two rows less an offset of one leave one row. No limit is given, so this also runs the
  // statement with the huge LIMIT.
  EXPECT_EQ(s.find_many("notes", Json::object(), {.order = "id", .offset = 1}).size(), 1u);
  EXPECT_EQ(s.update("notes", Json{{"id", *id}}, Json{{"title", "renamed"}}), 1);
  EXPECT_EQ(s.update_json("notes", Json{{"id", *id}}, Json{{"tags", Json::array()}}), 1);
  EXPECT_EQ(s.count("notes", Json{{"title", "renamed"}}), 1);
  EXPECT_EQ(s.delete_rows("notes", Json{{"title", "nobody"}}), 0);
  EXPECT_EQ(s.delete_rows("notes", Json{{"id", *id}}), 1);

  // A column named like a schema keyword is refused by the core's guard.
  EXPECT_THROW(s.find_many("notes", Json{{"create", 1}}), sdk::PermissionError);
  // A table the plugin declared but the database does not have: the driver's message.
  try {
    s.count("gone");
    ADD_FAILURE();
  } catch (const sdk::DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("gone"), std::string::npos) << e.what();
  }
}

TEST_F(PluginDataOnMariaDB, EveryCallRaisesOnceItsTableIsDropped) {
  sdk::PluginDataAccessService& s = *service_;
  s.insert("notes", Json{{"title", "t"}});
  admin_.run("DROP TABLE `" + name_ + "`.notes");
  // The arguments must pass the service's own checks, or the error would come from there and have
  // another type. The updates carry a patch that isn't empty for the same reason: an empty one
  // builds no statement and could not fail.
  std::vector<std::function<void()>> calls = {
      [&] { s.find_one("notes"); },
      [&] { s.find_many("notes"); },
      [&] { s.count("notes"); },
      [&] { s.insert("notes", Json{{"title", "t"}}); },
      [&] { s.insert_json("notes", Json{{"tags", {1}}}); },
      [&] { s.update("notes", Json{{"id", 1}}, Json{{"title", "u"}}); },
      [&] { s.update_json("notes", Json{{"id", 1}}, Json{{"tags", {1}}}); },
      [&] { s.delete_rows("notes", Json{{"id", 1}}); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_THROW(calls[i](), sdk::DatabaseError) << "call " << i;
}

TEST_F(PluginDataOnMariaDB, TransactionsCommitWholeOrNothing) {
  sdk::PluginDataAccessService& s = *service_;
  // The exception thrown in the callback undoes the insert and reaches the caller with its own
  // type.
  EXPECT_THROW(s.transaction([](sdk::PluginDataAccessService& tx) {
                 tx.insert("notes", Json{{"title", "lost"}});
                 throw std::runtime_error("changed my mind");
               }),
               std::runtime_error);
  EXPECT_EQ(s.count("notes"), 0);

  // Filled while the transaction is open and checked after it. The counts must come from s and the
  // admin connection, not from tx, which already sees its own two rows.
  std::vector<int64_t> seen_outside;
  s.transaction([&](sdk::PluginDataAccessService& tx) {
    tx.insert("notes", Json{{"title", "one"}});
    tx.insert("notes", Json{{"title", "two"}});
    EXPECT_EQ(tx.count("notes"), 2);
    seen_outside.push_back(s.count("notes"));  // another pooled connection
    seen_outside.push_back(raw("SELECT COUNT(*) AS n FROM `" + name_ + "`.notes")[0]["n"].get<int64_t>());
  });
  EXPECT_EQ(seen_outside, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(s.count("notes"), 2);
}

TEST(PluginDataOnPostgreSQL, EveryCallRaises) {
  QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
  auto db = std::make_shared<db::DatabaseManager>(dbtest::pg_section());
  ASSERT_TRUE(db->connect().value("success", false));
  PluginDataAccessService service(db, "demo", {"notes"});
  sdk::PluginDataAccessService& s = service;
  // Names are quoted with backquotes, which PostgreSQL doesn't accept as identifier quotes. The
  // filters and patches are filled in so that the calls get past the argument checks.
  std::vector<std::function<void()>> calls = {
      [&] { s.find_one("notes"); }, [&] { s.find_many("notes"); }, [&] { s.count("notes"); },
      [&] { s.insert("notes", Json{{"a", 1}}); }, [&] { s.update("notes", Json{{"a", 1}}, Json{{"a", 2}}); },
      [&] { s.delete_rows("notes", Json{{"a", 1}}); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_THROW(calls[i](), sdk::DatabaseError) << "call " << i;
  db->disconnect();
}

}  // namespace
}  // namespace qv::extensions
