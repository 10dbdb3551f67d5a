/*
 * Runs the MySQL driver and its connection pool against a real server. The early tests pin result
 * shapes, placeholder formatting, escaping and type conversion. The later ones check that a reused
 * connection carries no state from one call to the next, that dead connections are replaced, that
 * leases carry transactions, and that the pool keeps its limits under many threads. A separate
 * administrator connection prepares the databases and observes the driver from outside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/database_manager.hpp"
#include "db/mysql_async_driver.hpp"
#include "db_test_util.hpp"

using namespace qv;
using namespace qv::db;
using namespace std::chrono_literals;

namespace {

// Gives each test two databases of its own: db_ is the configured one, and other_ serves calls
// that name a different database.
class MysqlDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    admin_ = std::make_unique<dbtest::MysqlAdmin>();
    db_ = dbtest::unique_name("qvt_my_");
    other_ = db_ + "_b";
    admin_->run("CREATE DATABASE `" + db_ + "` CHARACTER SET utf8mb4");
    admin_->run("CREATE DATABASE `" + other_ + "` CHARACTER SET utf8mb4");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, so admin_ may still be null here.
    if (!admin_) return;
    admin_->run("DROP DATABASE IF EXISTS `" + db_ + "`");
    admin_->run("DROP DATABASE IF EXISTS `" + other_ + "`");
  }
  Json section(int pool = 10) {
    Json s = dbtest::mysql_section(db_);
    s["max_pool_size"] = pool;
    return s;
  }

  std::unique_ptr<dbtest::MysqlAdmin> admin_;
  std::string db_, other_;
};

// Two result shapes exist. Queries carry data and count; changes carry affected_rows,
// last_insert_id and an empty data array.
TEST_F(MysqlDriverTest, ResultShapesAndInsertIds) {
  MySQLAsyncDriver d(section());
  EXPECT_EQ(d.execute("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(20))"),
            (Json{{"success", true}, {"affected_rows", 0}, {"last_insert_id", 0}, {"data", Json::array()}}));
  Json ins = d.execute("INSERT INTO t (v) VALUES (%s)", {"a"});
  EXPECT_EQ(ins["last_insert_id"], 1);
  EXPECT_EQ(ins["affected_rows"], 1);
  // MySQL reports the first id of a multi-row insert: the rows get 2 and 3, and the answer is 2.
  EXPECT_EQ(d.execute("INSERT INTO t (v) VALUES (%s), (%s)", {"b", "c"})["last_insert_id"], 2);

  EXPECT_EQ(d.execute("  select id, v from t where id = %s", {1}),
            (Json{{"success", true}, {"data", {{{"id", 1}, {"v", "a"}}}}, {"count", 1}}));
  // Matched rows count, also when the value does not change.
  EXPECT_EQ(d.execute("UPDATE t SET v = v WHERE id <= 2")["affected_rows"], 2);
  // WITH is not a query statement by the prefix rule: the change shape, no rows.
  Json with = d.execute("WITH x AS (SELECT id FROM t) SELECT * FROM x");
  EXPECT_TRUE(with["success"]);
  EXPECT_EQ(with["data"], Json::array());
  EXPECT_FALSE(with.contains("count"));

  // A statement the server rejects comes back as a result with the server's message and an empty
  // data array; nothing is thrown.
  Json bad = d.execute("SELEC nothing");
  EXPECT_FALSE(bad["success"]);
  EXPECT_NE(bad["message"].get<std::string>().find("SQL syntax"), std::string::npos);
  EXPECT_EQ(bad["data"], Json::array());

  EXPECT_EQ(d.get_tables(), std::vector<std::string>{"t"});
  Json schema = d.get_schema("t");
  ASSERT_EQ(schema.size(), 2u);
  EXPECT_EQ(schema[0]["Field"], "id");
  EXPECT_EQ(d.get_schema("missing"), Json::array());
}

// The statement text goes through the formatter even without parameters, so a lone percent sign
// fails the call and a doubled one becomes one. A placeholder without a value fails too.
TEST_F(MysqlDriverTest, PercentSignsFollowTheFormattingRule) {
  MySQLAsyncDriver d(section());
  Json lone = d.execute("SELECT '50%' AS v");
  EXPECT_FALSE(lone["success"]);
  EXPECT_EQ(d.execute("SELECT '50%%' AS v")["data"][0]["v"], "50%");
  // Inserted values are not formatted again: the %s and %% inside the parameter come back
  // unchanged.
  EXPECT_EQ(d.execute("SELECT %s AS v", {"100%s %%"})["data"][0]["v"], "100%s %%");
  EXPECT_FALSE(d.execute("SELECT %s AS v")["success"]);
}

TEST_F(MysqlDriverTest, ValuesAreEscapedAndRoundTrip) {
  MySQLAsyncDriver d(section());
  ASSERT_TRUE(d.execute("CREATE TABLE t (id INT PRIMARY KEY, s TEXT, b BLOB)")["success"]);
  // Mixes both kinds of quotes, backslashes, a control character, a statement separator and a
  // four-byte character. The last one is why the databases are created as utf8mb4.
  const std::string nasty = "it's \"quoted\" \\ back\\slash \x1a; DROP TABLE t; -- ünï 😀";
  // Includes a quote (0x27), a backslash (0x5c) and zero bytes, one of them at the end, so a value
  // cut at the first zero would not compare equal.
  const Json bytes = Json::binary({0, 1, 0x27, 0x5c, 0xff, 0x00});
  ASSERT_TRUE(d.execute("INSERT INTO t VALUES (%s, %s, %s)", {1, nasty, bytes})["success"]);
  Json row = d.execute("SELECT s, b FROM t WHERE s = %s", {nasty})["data"][0];
  EXPECT_EQ(row["s"], nasty);
  EXPECT_EQ(row["b"], bytes);
  // An array parameter expands with its own parentheses, so the SQL says IN %s without any. Of the
  // ids 1 and 2 only 1 was inserted, hence the count of 1.
  EXPECT_EQ(d.execute("SELECT COUNT(*) AS n FROM t WHERE id IN %s", {Json::array({1, 2})})["data"][0]["n"], 1);
}

TEST_F(MysqlDriverTest, ColumnTypesConvert) {
  MySQLAsyncDriver d(section());
  struct Case {
    std::string type;
    std::string literal;
    Json want;
  };
  // Each literal is SQL text placed in the statement as it stands. DECIMAL comes back as text
  // padded to its scale, 12.5 as "12.50", so no digits are lost to floating point. DATETIME gets a
  // T separator, and its six-digit fraction is dropped when it is zero. The BIGINT UNSIGNED
  // maximum does not fit a signed 64-bit integer, and the bits 00000101 become the number 5.
  const Case cases[] = {
      {"INT", "-7", -7},
      {"BIGINT UNSIGNED", "18446744073709551615", 18446744073709551615ull},
      {"TINYINT(1)", "1", 1},
      {"DECIMAL(10,2)", "12.5", "12.50"},
      {"DOUBLE", "1.25", 1.25},
      {"DATE", "'2024-02-29'", "2024-02-29"},
      {"DATETIME", "'2024-01-02 03:04:05'", "2024-01-02T03:04:05"},
      {"DATETIME(6)", "'2024-01-02 03:04:05.000120'", "2024-01-02T03:04:05.000120"},
      {"DATETIME(6)", "'2024-01-02 03:04:05.000000'", "2024-01-02T03:04:05"},
      {"TIME", "'12:30:00'", "12:30:00"},
      {"VARCHAR(10)", "NULL", nullptr},
      {"VARBINARY(4)", "X'0102'", Json::binary({1, 2})},
      {"BIT(8)", "b'00000101'", 5},
      {"JSON", "'{\"a\": 1}'", "{\"a\": 1}"},
      {"ENUM('x','y')", "'y'", "y"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string table = "c" + std::to_string(n++);
    ASSERT_TRUE(d.execute("CREATE TABLE " + table + " (v " + c.type + ")")["success"]) << c.type;
    ASSERT_TRUE(d.execute("INSERT INTO " + table + " VALUES (" + c.literal + ")")["success"]) << c.type;
    EXPECT_EQ(d.execute("SELECT v FROM " + table)["data"][0]["v"], c.want) << c.type;
  }
}

TEST_F(MysqlDriverTest, PerCallDatabaseAndSessionStateDoNotLeak) {
  MySQLAsyncDriver d(section(1));  // one connection: every call reuses it
  // The database named in a call holds for that call alone. The next one is back in db_, and that
  // is also so after an explicit USE.
  EXPECT_EQ(d.execute("SELECT DATABASE() AS d", {}, other_)["data"][0]["d"], other_);
  EXPECT_EQ(d.execute("SELECT DATABASE() AS d")["data"][0]["d"], db_);
  ASSERT_TRUE(d.execute("USE `" + other_ + "`")["success"]);
  EXPECT_EQ(d.execute("SELECT DATABASE() AS d")["data"][0]["d"], db_);

  // A transaction left open by one call is rolled back before the next.
  ASSERT_TRUE(d.execute("CREATE TABLE t (id INT)")["success"]);
  ASSERT_TRUE(d.execute("START TRANSACTION")["success"]);
  ASSERT_TRUE(d.execute("INSERT INTO t VALUES (1)")["success"]);  // autocommits again
  // Counted over the administrator's connection, which would not see the row if the insert were
  // still inside an open transaction.
  EXPECT_EQ(admin_->rows("SELECT COUNT(*) AS n FROM `" + db_ + "`.t")[0]["n"], 1);

  // Names that fail the check or name nothing fail the call alone.
  EXPECT_EQ(d.execute("SELECT 1", {}, "a-b")["success"], false);
  Json unknown = d.execute("SELECT 1", {}, "qvt_no_such_db");
  EXPECT_FALSE(unknown["success"]);
  EXPECT_EQ(unknown["data"], Json::array());
  EXPECT_EQ(d.execute("SELECT DATABASE() AS d")["data"][0]["d"], db_);
  // The failed calls neither lost the single connection nor added a second one.
  EXPECT_EQ(d.pool_stats().size, 1u);

  // Without a configured database there is nothing to go back to: the connection is replaced.
  MySQLAsyncDriver bare(dbtest::mysql_section(""));
  EXPECT_EQ(bare.execute("SELECT DATABASE() AS d", {}, other_)["data"][0]["d"], other_);
  EXPECT_EQ(bare.execute("SELECT DATABASE() AS d")["data"][0]["d"], nullptr);
}

// The three entry points report the same trouble differently: connect gives a result with a
// message, execute a fixed result without a data key, and lease throws. Code that leases must
// therefore be ready for DbError.
TEST_F(MysqlDriverTest, UnreachableServerAnswersNoConnection) {
  Json s = section();
  s["port"] = 1;
  MySQLAsyncDriver d(s);
  Json c = d.connect();
  EXPECT_FALSE(c["success"]);
  EXPECT_FALSE(c["message"].get<std::string>().empty());
  EXPECT_EQ(d.execute("SELECT 1"), (Json{{"success", false}, {"message", "Нет соединения с базой данных"}}));
  EXPECT_THROW(d.lease(), DbError);
}

// A connection the server closed fails the one call that finds it, and is replaced.
TEST_F(MysqlDriverTest, KilledConnectionIsReplaced) {
  MySQLAsyncDriver d(section(1));
  const Json id = d.execute("SELECT CONNECTION_ID() AS id")["data"][0]["id"];
  admin_->run("KILL %s", {id});
  // The result is ignored on purpose, as this is the call that may run into the dead connection.
  // The next one must succeed, and its new connection id shows that the old connection was
  // replaced.
  d.execute("SELECT 1");
  Json again = d.execute("SELECT CONNECTION_ID() AS id");
  ASSERT_TRUE(again["success"]) << again.dump();
  EXPECT_NE(again["data"][0]["id"], id);
  EXPECT_EQ(d.pool_stats().size, 1u);
}

TEST_F(MysqlDriverTest, LeasedTransactions) {
  DatabaseManager m(section());
  ASSERT_TRUE(m.raw_query("CREATE TABLE t (id INT)", {}, {.system_internal = true, .allow_schema_changes = true})["success"]);
  // Passes no connection in the options, so the count runs on a different pooled connection from
  // the one tx holds and sees committed rows only.
  auto count = [&] { return m.raw_query("SELECT COUNT(*) AS n FROM t", {}, {.system_internal = true})["data"][0]["n"]; };

  LeasedConnection tx = m.begin_transaction();
  ASSERT_TRUE(m.raw_query("INSERT INTO t VALUES (%s)", {1}, {.system_internal = true, .connection = &tx})["success"]);
  EXPECT_EQ(count(), 0);  // not visible outside the transaction
  // Ending the transaction also empties the lease, which then tests false. The same variable can
  // take a new lease further down.
  m.rollback(tx);
  EXPECT_FALSE(tx);
  EXPECT_EQ(count(), 0);

  tx = m.begin_transaction();
  ASSERT_TRUE(tx.execute("INSERT INTO t VALUES (%s)", {2})["success"]);
  m.commit(tx);
  EXPECT_EQ(count(), 1);

  {
    LeasedConnection dropped = m.begin_transaction();
    ASSERT_TRUE(dropped.execute("INSERT INTO t VALUES (3)")["success"]);
  }  // a lease that ends inside a transaction rolls it back
  EXPECT_EQ(count(), 1);
  // Rollback, commit and destruction must each hand the connection back; a lease lost on any of
  // these paths would still be counted here.
  EXPECT_EQ(m.get_driver()->pool_stats().in_use, 0u);
}

// Connections of a dedicated user, counted by the server while 40 callers wait on SLEEP.
TEST_F(MysqlDriverTest, PoolNeverExceedsTwentyConnections) {
  const std::string user = dbtest::unique_name("qvp");
  // The host is written '%%' because the statement passes through the formatter, which leaves the
  // single % that MySQL reads as any host. The separate user lets the server count this driver's
  // connections apart from the administrator's.
  admin_->run("CREATE USER %s@'%%' IDENTIFIED BY 'pw'", {user});
  admin_->run("GRANT ALL ON `" + db_ + "`.* TO %s@'%%'", {user});
  Json s = dbtest::mysql_section(db_, user, "pw");
  // Asks for more than the driver grants: 50 is cut to 20, as max_size shows below.
  s["max_pool_size"] = 50;
  {
    MySQLAsyncDriver d(s);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // With 20 connections, 40 sleeps of 0.3 s need two rounds, about 0.6 s, which is also how long
    // the loop below samples the server.
    for (int i = 0; i < 40; ++i)
      threads.emplace_back([&] {
        if (!d.execute("SELECT SLEEP(0.3) AS s")["success"].get<bool>()) ++failures;
      });
    int peak = 0;
    const auto until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until) {
      Json n = admin_->rows("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE USER = %s", {user});
      peak = std::max(peak, n[0]["n"].get<int>());
      std::this_thread::sleep_for(20ms);
    }
    // The threads use d and failures by reference, so they must be joined before the block ends
    // and destroys both.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(peak, 20);
    // A lower bound, because a peak of 0 or 1 would meet the limit of 20 without showing that the
    // pool ran calls in parallel.
    EXPECT_GE(peak, 2);
    EXPECT_EQ(d.pool_stats().max_size, 20u);
    EXPECT_LE(d.pool_stats().size, 20u);
  }
  admin_->run("DROP USER %s@'%%'", {user});
}

// Runs far more callers than the ten connections of the default section for two seconds, mixing
// calls that switch the database with calls that rely on the configured one.
TEST_F(MysqlDriverTest, SixtyFourThreadsShareOnePool) {
  MySQLAsyncDriver d(section());
  ASSERT_TRUE(d.execute("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, n INT)")["success"]);
  ASSERT_TRUE(d.execute("CREATE TABLE `" + other_ + "`.u (id INT)")["success"]);
  std::atomic<int> errors{0};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&, i] {
      while (std::chrono::steady_clock::now() < until) {
        Json r;
        // The thread number picks the work: threads 0, 3, 6 insert, 1, 4, 7 read from other_, and
        // 2, 5, 8 check that the database is db_. A connection handed over while still set to
        // other_ would show up in that last group.
        switch (i % 3) {
          case 0: r = d.execute("INSERT INTO t (n) VALUES (%s)", {i}); break;
          case 1: r = d.execute("SELECT COUNT(*) AS c FROM u", {}, other_); break;
          default: r = d.execute("SELECT DATABASE() AS d"); if (r["data"][0]["d"] != db_) ++errors; break;
        }
        if (!r["success"].get<bool>()) ++errors;
        ++calls;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, 0);
  EXPECT_GT(calls, 64);
  // With the threads joined the pool must be at rest: nothing in use, and as many idle connections
  // as it has in total, so none was lost on the way.
  const PoolStats st = d.pool_stats();
  EXPECT_EQ(st.in_use, 0u);
  EXPECT_EQ(st.idle, st.size);
  EXPECT_LE(st.size, 10u);
}

}  // namespace
