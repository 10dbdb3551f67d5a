/*
 * Tests the ORM layer from its configuration up to transactions. An engine is built from a
 * section, sessions hold their work until commit, and a transaction manager commits when its
 * callback returns or rolls back and rethrows when it throws. The session tests run once on MySQL
 * and once on PostgreSQL, each with a new table, and check the outcome through a separate session.
 */
#include <gtest/gtest.h>

#include "db/orm_session.hpp"
#include "db_test_util.hpp"

using namespace qv;
using namespace qv::db;

namespace {

// The "connections" map is not consulted: the driver stays mysql although the entry inside says
// psql. Missing keys get the defaults "app", "root" and an empty password, and a user name with
// URL characters is kept as written.
TEST(OrmEngine, TakesTheTopLevelKeysWithItsOwnDefaults) {
  auto maria = OrmEngine::from_section(Json{{"driver", "mariadb"}, {"connections", {{"x", {{"driver", "psql"}}}}}});
  EXPECT_EQ(maria->driver_type(), "mysql");
  EXPECT_EQ(maria->settings().database, "app");
  EXPECT_EQ(maria->settings().username, "root");
  EXPECT_EQ(maria->settings().password, "");
  EXPECT_EQ(maria->settings().port_number(3306), 3306);
  auto pg = OrmEngine::from_section(Json{{"driver", "PSQL"}, {"username", "u@x:/%"}});
  EXPECT_EQ(pg->driver_type(), "psql");
  EXPECT_EQ(pg->settings().username, "u@x:/%");
  // 2^32 + 3306 would wrap to 3306.
  auto wide = OrmEngine::from_section(Json{{"port", 4294970602LL}});
  // The engine is still built with such a port; the range check comes when the number is asked
  // for.
  EXPECT_THROW(wide->settings().port_number(3306), std::invalid_argument);
}

struct Engine {
  const char* name;
  bool mysql;
};
// GoogleTest finds this function through the argument's namespace and uses it to show the
// parameter by name in its output.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// The same behaviour on both engines, each test in a table of its own.
class OrmSessionTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Isolation differs by engine. MySQL gets a database per test, so the table is plain "t".
  // PostgreSQL gets a schema inside the shared database, so the table name must carry the schema,
  // as in place_ + ".t".
  void SetUp() override {
    mysql_ = GetParam().mysql;
    if (mysql_) {
      QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
      my_admin_ = std::make_unique<dbtest::MysqlAdmin>();
      place_ = dbtest::unique_name("qvt_orm_");
      my_admin_->run("CREATE DATABASE `" + place_ + "`");
      section_ = dbtest::mysql_section(place_);
      table_ = "t";
      ddl_ = "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))";
    } else {
      QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
      pg_admin_ = std::make_unique<dbtest::PgAdmin>();
      place_ = dbtest::unique_name("qvt_orm_");
      pg_admin_->run("CREATE SCHEMA " + place_);
      section_ = dbtest::pg_section();
      table_ = place_ + ".t";
      ddl_ = "CREATE TABLE " + table_ + " (id SERIAL PRIMARY KEY, name VARCHAR(40))";
    }
    engine_ = OrmEngine::from_section(section_);
    Session s(engine_);
    s.execute(ddl_);
    // CREATE TABLE is transactional in PostgreSQL, so without this commit the table would vanish
    // when the session closes.
    s.commit();
  }
  void TearDown() override {
    if (my_admin_) my_admin_->run("DROP DATABASE IF EXISTS `" + place_ + "`");
    if (pg_admin_) pg_admin_->run("DROP SCHEMA IF EXISTS " + place_ + " CASCADE");
  }
  // Opens a session of its own, so it counts committed rows and not work still pending elsewhere.
  int64_t rows_named(const std::string& name) {
    Session s(engine_);
    return s.execute("SELECT COUNT(*) AS n FROM " + table_ + " WHERE name = :name", {{"name", name}}).rows[0]["n"].get<int64_t>();
  }

  bool mysql_ = false;
  std::unique_ptr<dbtest::MysqlAdmin> my_admin_;
  std::unique_ptr<dbtest::PgAdmin> pg_admin_;
  std::string place_, table_, ddl_;
  Json section_;
  std::shared_ptr<OrmEngine> engine_;
};

TEST_P(OrmSessionTest, TransactionCommitsOrRollsBackAndRethrows) {
  TransactionManager tm(engine_);
  // A type known only to this test: catching it below proves that the original exception came
  // through, not a wrapped or sliced one.
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    tm.transaction([&](Session& s) {
      s.execute("INSERT INTO " + table_ + " (name) VALUES (:name)", {{"name", "lost"}});
      throw Boom("boom");
    });
    ADD_FAILURE() << "the error was swallowed";
  } catch (const Boom& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(rows_named("lost"), 0);

  // The callback's return value becomes the result of transaction, so the affected row count is
  // available after the commit.
  const int64_t affected = tm.transaction([&](Session& s) {
    return s.execute("INSERT INTO " + table_ + " (name) VALUES (:a), (:b)", {{"a", "kept"}, {"b", "kept"}}).affected_rows;
  });
  EXPECT_EQ(affected, 2);
  EXPECT_EQ(rows_named("kept"), 2);

  // A failing statement is an error like any other.
  EXPECT_THROW(tm.transaction([&](Session& s) {
    // This insert succeeds on its own, so its absence afterwards shows that the failure of the
    // second statement undid the whole transaction.
    s.execute("INSERT INTO " + table_ + " (name) VALUES ('gone')");
    s.execute("INSERT INTO no_such_table VALUES (1)");
  }),
               DbError);
  EXPECT_EQ(rows_named("gone"), 0);
  EXPECT_EQ(engine_->pool_stats().in_use, 0u);
}

TEST_P(OrmSessionTest, HandedInSessionStaysOpenAndOwnsItsWork) {
  Session s(engine_);
  // With a session passed in, the callback works in that session, and the manager leaves it open
  // for the caller. The insert of 'b' and the commit below go through the same session.
  transaction_manager.transaction([&](Session& inner) { inner.execute("INSERT INTO " + table_ + " (name) VALUES ('a')"); }, &s);
  EXPECT_FALSE(s.is_closed());
  SessionResult r = s.execute("INSERT INTO " + table_ + " (name) VALUES ('b')");
  if (mysql_) {
    // value_or(0) turns a missing id into a failure, since the generated ids start at 1.
    EXPECT_GT(r.last_insert_id.value_or(0), 0u);
  }
  s.commit();
  EXPECT_EQ(rows_named("a") + rows_named("b"), 2);

  {
    Session uncommitted(engine_);
    uncommitted.execute("INSERT INTO " + table_ + " (name) VALUES ('c')");
  }  // closing without commit rolls back
  EXPECT_EQ(rows_named("c"), 0);
  // An open session holds its connection, so it must be closed before the pool can report nothing
  // in use.
  s.close();
  EXPECT_TRUE(s.is_closed());
  EXPECT_EQ(engine_->pool_stats().in_use, 0u);
}

TEST_P(OrmSessionTest, CredentialsWithUrlCharactersConnect) {
  const std::string user = dbtest::unique_name("qvo");
  // Each part would break a careless connection string: @, : and / are URL separators, %2F would
  // decode to a slash, and %s looks like a placeholder.
  const std::string password = "p@ss:w/rd%2F%s";
  Json s = section_;
  s["username"] = user;
  s["password"] = password;
  if (mysql_) {
    my_admin_->run("CREATE USER %s@'%%' IDENTIFIED BY %s", {user, password});
    my_admin_->run("GRANT ALL ON `" + place_ + "`.* TO %s@'%%'", {user});
  } else {
    // PostgreSQL takes no bound parameters in CREATE ROLE, so the password is part of the text
    // here and must stay equal to the constant above.
    pg_admin_->run("CREATE ROLE " + user + " LOGIN PASSWORD 'p@ss:w/rd%2F%s'");
    pg_admin_->run("GRANT ALL ON SCHEMA " + place_ + " TO " + user);
    pg_admin_->run("GRANT ALL ON ALL TABLES IN SCHEMA " + place_ + " TO " + user);
    // The id column is SERIAL and draws its values from a sequence, so the right to insert into
    // the table is not enough.
    pg_admin_->run("GRANT ALL ON ALL SEQUENCES IN SCHEMA " + place_ + " TO " + user);
  }
  {
    auto engine = OrmEngine::from_section(s);
    TransactionManager tm(engine);
    tm.transaction([&](Session& session) { session.execute("INSERT INTO " + table_ + " (name) VALUES ('u')"); });
  }
  EXPECT_EQ(rows_named("u"), 1);
  if (mysql_) {
    my_admin_->run("DROP USER %s@'%%'", {user});
  } else {
    // PostgreSQL refuses to drop a role that still holds privileges; DROP OWNED removes the grants
    // made above first.
    pg_admin_->run("DROP OWNED BY " + user);
    pg_admin_->run("DROP ROLE " + user);
  }
}

// The names become test name suffixes, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Engines, OrmSessionTest, ::testing::Values(Engine{"mysql", true}, Engine{"postgresql", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
