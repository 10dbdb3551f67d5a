/*
 * Runs PostgresAsyncDriver against a live PostgreSQL server and checks the JSON it returns, its
 * pooling, its type conversions and its transactions. A separate admin connection creates a
 * uniquely named schema before each test and drops it with its contents afterwards, so tests leave
 * their tables behind. Drivers are built from section(), and statements qualify tables with
 * schema_ unless schema selection is itself being tested. A pool of one is used where a test must
 * know which connection the next call gets.
 */
#include <gtest/gtest.h>

#include "db/postgres_async_driver.hpp"
#include "db_test_util.hpp"

using namespace qv;
using namespace qv::db;

namespace {

// Each test works in schemas of its own inside the server's "postgres" database.
class PgDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
    admin_ = std::make_unique<dbtest::PgAdmin>();
    schema_ = dbtest::unique_name("qvt_pg_");
    admin_->run("CREATE SCHEMA " + schema_);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp ended early, and admin_ is then still null.
    if (admin_) admin_->run("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  Json section(int pool = 10) {
    Json s = dbtest::pg_section();
    s["max_pool_size"] = pool;
    return s;
  }

  std::unique_ptr<dbtest::PgAdmin> admin_;
  std::string schema_;
};

TEST_F(PgDriverTest, ResultShapes) {
  PostgresAsyncDriver d(section());
  const std::string t = schema_ + ".t";
  EXPECT_EQ(d.execute("CREATE TABLE " + t + " (id SERIAL PRIMARY KEY, n INT)"),
            (Json{{"success", true}, {"affected_rows", 0}, {"last_insert_id", nullptr}, {"data", Json::array()}}));
  // The SERIAL column hands out three ids here, yet last_insert_id stays null.
  Json ins = d.execute("INSERT INTO " + t + " (n) VALUES ($1), ($2), ($3)", {1, 2, 3});
  EXPECT_EQ(ins["affected_rows"], 3);
  EXPECT_EQ(ins["last_insert_id"], nullptr);
  // The stored values 1, 2, 3 become 11, 12, 13, which the following queries rely on.
  EXPECT_EQ(d.execute("UPDATE " + t + " SET n = n + $1", {10}),
            (Json{{"success", true}, {"affected_rows", 3}, {"last_insert_id", nullptr}, {"data", Json::array()}}));
  // The leading space and lower case still give the SELECT shape, with count in place of
  // affected_rows. Of 11, 12, 13 only the last two exceed 11.
  EXPECT_EQ(d.execute(" select n from " + t + " where n > $1 order by n", {11}),
            (Json{{"success", true}, {"data", {{{"n", 12}}, {{"n", 13}}}}, {"count", 2}}));
  // A text starting with WITH gets the non-SELECT shape: its rows are not returned, and their
  // number shows up as affected_rows.
  Json with = d.execute("WITH x AS (SELECT n FROM " + t + ") SELECT * FROM x");
  EXPECT_EQ(with["data"], Json::array());
  EXPECT_EQ(with["affected_rows"], 3);

  // Two statements in one text fail as a whole: nothing of the first one runs.
  Json two = d.execute("UPDATE " + t + " SET n = 0; DELETE FROM " + t);
  EXPECT_FALSE(two["success"]);
  EXPECT_EQ(two["message"].get<std::string>().rfind("Ошибка выполнения запроса PostgreSQL: ", 0), 0u) << two.dump();
  EXPECT_EQ(two["data"], Json::array());
  // All three values are still 11 to 13, so the UPDATE to 0 had no effect.
  EXPECT_EQ(d.execute("SELECT COUNT(*) AS c FROM " + t + " WHERE n > 0")["data"][0]["c"], 3);

  Json schema = d.get_schema("t");
  ASSERT_GE(schema.size(), 2u);
  EXPECT_EQ(schema[0]["column_name"], "id");
}

TEST_F(PgDriverTest, PerCallSchemaDoesNotLeak) {
  admin_->run("CREATE TABLE " + schema_ + ".only_here (v INT)");
  admin_->run("INSERT INTO " + schema_ + ".only_here VALUES (7)");
  PostgresAsyncDriver d(section(1));  // one connection: every call reuses it
  const Json default_path = d.execute("SHOW search_path")["data"][0]["search_path"];
  // The table name is unqualified, so it resolves only if this call switches the search path to
  // schema_.
  EXPECT_EQ(d.execute("SELECT v FROM only_here", {}, schema_)["data"][0]["v"], 7);
  EXPECT_EQ(d.execute("SHOW search_path")["data"][0]["search_path"], default_path);
  EXPECT_FALSE(d.execute("SELECT v FROM only_here")["success"]);

  // An open transaction or a failed one never reaches the next call.
  EXPECT_TRUE(d.execute("BEGIN")["success"]);
  // If the BEGIN were still open on the single connection, this error would abort its transaction
  // and PostgreSQL would reject the SELECT that follows.
  EXPECT_FALSE(d.execute("SELECT * FROM no_such_table")["success"]);
  EXPECT_TRUE(d.execute("SELECT 1 AS one")["success"]);
  EXPECT_FALSE(d.execute("SELECT 1", {}, "bad-name")["success"]);
  EXPECT_EQ(d.pool_stats().size, 1u);
}

TEST_F(PgDriverTest, ColumnTypesConvert) {
  PostgresAsyncDriver d(section());
  struct Case {
    std::string expr;
    Json want;
  };
  // The int8 value is 2^53 + 1, which a double cannot hold, so it has to stay an integer. Numeric
  // arrives as text and keeps its trailing zero, timestamptz is shifted to UTC (03:04:05+02
  // becomes 01:04:05+00:00), and jsonb stays unparsed text.
  const Case cases[] = {
      {"42::int4", 42},
      {"9007199254740993::int8", 9007199254740993LL},
      {"true", true},
      {"12.50::numeric(10,2)", "12.50"},
      {"1.5::float8", 1.5},
      {"'2024-02-29'::date", "2024-02-29"},
      {"'2024-01-02 03:04:05.000120'::timestamp", "2024-01-02T03:04:05.000120"},
      {"'2024-01-02 03:04:05+02'::timestamptz", "2024-01-02T01:04:05+00:00"},
      {"NULL::text", nullptr},
      {"'\\x0102ff'::bytea", Json::binary({1, 2, 0xff})},
      {"ARRAY[1,NULL,3]::int[]", Json::array({1, nullptr, 3})},
      {"ARRAY['a b','c\"d']::text[]", Json::array({"a b", "c\"d"})},
      {"'{\"a\": 1}'::jsonb", "{\"a\": 1}"},
      {"'ünï'::text", "ünï"},
  };
  for (const auto& c : cases) {
    Json r = d.execute("SELECT " + c.expr + " AS v");
    ASSERT_TRUE(r["success"]) << c.expr << r.dump();
    EXPECT_EQ(r["data"][0]["v"], c.want) << c.expr;
  }
  // Parameters travel unchanged, whatever characters they hold.
  const std::string nasty = "it's \"quoted\" \\ $1; DROP SCHEMA x; --";
  EXPECT_EQ(d.execute("SELECT $1::text AS v", {nasty})["data"][0]["v"], nasty);
  // Byte 0 would end a C string and byte 39 is the single quote, so both must survive binding and
  // reading back.
  EXPECT_EQ(d.execute("SELECT $1::bytea AS v", {Json::binary({0, 39})})["data"][0]["v"], Json::binary({0, 39}));
  EXPECT_EQ(d.execute("SELECT $1::int[] AS v", {Json::array({1, 2})})["data"][0]["v"], Json::array({1, 2}));
}

TEST_F(PgDriverTest, MissingKeysAndUnreachableServer) {
  Json no_user = section();
  no_user.erase("username");
  PostgresAsyncDriver d(no_user);
  EXPECT_EQ(d.connect(), (Json{{"success", false}, {"message", "Не указано имя пользователя для подключения к БД"}}));
  // The constructor accepts the incomplete section; execute then reports a missing connection,
  // while connect names the missing key.
  EXPECT_EQ(d.execute("SELECT 1"), (Json{{"success", false}, {"message", "Нет соединения с базой данных"}}));

  Json no_db = section();
  // An empty database name is refused like an absent one.
  no_db["database"] = "";
  EXPECT_EQ(PostgresAsyncDriver(no_db).connect()["message"], "Не указано имя базы данных");

  Json closed = section();
  closed["port"] = 1;
  Json c = PostgresAsyncDriver(closed).connect();
  // Just the prefix is compared, because the rest is the detail of the failed connection.
  EXPECT_EQ(c["message"].get<std::string>().rfind("Ошибка подключения к PostgreSQL: ", 0), 0u) << c.dump();
}

// A connection the server closed fails the one call that finds it, and is replaced.
TEST_F(PgDriverTest, TerminatedConnectionIsReplaced) {
  PostgresAsyncDriver d(section(1));
  const Json pid = d.execute("SELECT pg_backend_pid() AS pid")["data"][0]["pid"];
  admin_->run("SELECT pg_terminate_backend($1::int)", {pid});
  // The result is ignored because this call may be the one that meets the dead connection.
  d.execute("SELECT 1");
  Json again = d.execute("SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(again["success"]) << again.dump();
  // A different backend pid proves a new connection, and the pool size of 1 shows that the dead
  // one is no longer counted.
  EXPECT_NE(again["data"][0]["pid"], pid);
  EXPECT_EQ(d.pool_stats().size, 1u);
}

TEST_F(PgDriverTest, LeasedTransactions) {
  PostgresAsyncDriver d(section());
  const std::string t = schema_ + ".t";
  ASSERT_TRUE(d.execute("CREATE TABLE " + t + " (v INT)")["success"]);
  {
    LeasedConnection tx = d.lease();
    tx.begin();
    ASSERT_TRUE(tx.execute("INSERT INTO " + t + " VALUES (1)")["success"]);
    tx.rollback();
    // A rollback ends the transaction but not the lease, so the same connection can begin again.
    tx.begin();
    ASSERT_TRUE(tx.execute("INSERT INTO " + t + " VALUES (2)")["success"]);
    tx.commit();
    // A statement that failed inside a transaction makes its COMMIT a failure, not a success.
    tx.begin();
    ASSERT_TRUE(tx.execute("INSERT INTO " + t + " VALUES (3)")["success"]);
    EXPECT_FALSE(tx.execute("SELECT * FROM no_such_table")["success"]);
    // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error, so
    // commit() has to detect this itself.
    EXPECT_THROW(tx.commit(), DbError);
    EXPECT_FALSE(tx.in_transaction());
  }
  // 1 was rolled back and 3 was lost with the failed commit, leaving 2 alone.
  EXPECT_EQ(d.execute("SELECT array_agg(v) AS v FROM " + t)["data"][0]["v"], Json::array({2}));
  LeasedConnection in_schema = d.lease(schema_);
  EXPECT_EQ(in_schema.execute("SELECT COUNT(*) AS c FROM t")["data"][0]["c"], 1);
  // The first lease ended with its block; this one must be handed back before in_use can be 0.
  in_schema.release();
  EXPECT_EQ(d.pool_stats().in_use, 0u);
}

}  // namespace
