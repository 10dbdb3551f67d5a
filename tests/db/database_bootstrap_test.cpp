/*
 * Runs bootstrap_database and checks its pair of success flag and message, then the state it
 * leaves on the server. The call first tries the application's own login and turns to the root
 * account only when that fails, so a repeated call answers "ok" where the first one reports a
 * creation. One test needs no database server and counts connection attempts on a loopback
 * listener. The MySQL and PostgreSQL fixtures look at the result through an admin connection and
 * drop every name that was registered with them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "db/database_bootstrap.hpp"
#include "db/mysql_async_driver.hpp"
#include "db/postgres_async_driver.hpp"
#include "db_test_util.hpp"

using namespace qv;
using namespace qv::db;

namespace {

// Returned whenever the root path succeeds, even if the database and the role already existed; a
// working application login gives "ok" instead.
const std::string kCreated = "БД и пользователь созданы через root";
const std::string kNoRoot =
    "Подключение к БД не удалось, а секция database.root не настроена в config.yml. Укажите root-учётные данные.";
// Characters that break connection URLs and printf-style formatting.
const std::string kOddPassword = "p@ss:w/rd%s%1'\"";

// A loopback listener that accepts and at once closes every connection, counting them: a server
// that no client can log in to, and a witness of how many connections were tried.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one; getsockname below reads
    // it back for port().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the close: a client whose login failed because the connection ended is
        // then already in the count, so the tests can compare it without waiting.
        ++accepted_;
        close(c);
      }
    });
  }
  ~CountingListener() {
    // On Linux this makes the blocked accept return an error, which ends the thread's loop.
    // Closing the descriptor alone would not wake it, and the join would hang.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(DatabaseBootstrap, RefusalsBeforeAnyServerWork) {
  // The driver name is lower-cased before it is looked up and reported, hence "oracle" in the
  // message.
  EXPECT_EQ(bootstrap_database(Json{{"driver", "Oracle"}}), std::make_pair(false, std::string("Неизвестный тип драйвера: oracle")));
  // A port that is not a number throws, unlike the other refusals, which come back as a false
  // pair.
  EXPECT_THROW(bootstrap_database(Json{{"driver", "mysql"}, {"port", "abc"}}), std::invalid_argument);

  // Alternative spellings of the two drivers, one with capitals; reaching the listener shows that
  // both are recognised.
  for (const char* driver : {"MariaDB", "psql"}) {
    CountingListener server;
    Json section = {{"driver", driver}, {"host", "127.0.0.1"}, {"port", server.port()}, {"database", "d"},
                    {"username", "u"}, {"password", "p"}, {"root", {{"username", ""}, {"password", "x"}}}};
    // A root section with an empty username counts as not configured, even though a password is
    // set.
    EXPECT_EQ(bootstrap_database(section), std::make_pair(false, kNoRoot)) << driver;
    EXPECT_EQ(server.accepted(), 1) << driver << ": only the application's own connection was tried";

    section["root"]["username"] = "admin";
    auto [ok, message] = bootstrap_database(section);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.rfind("Не удалось подключиться под root: ", 0), 0u) << message;
    // The second call adds two connections, the application's and then root's: 1 + 2 = 3.
    EXPECT_EQ(server.accepted(), 3) << driver;
  }
}

// Tests get their configuration from section(), which also registers the names for removal.
// Anything created under another name has to be added to dbs_ or users_ by the test itself.
class MysqlBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    admin_ = std::make_unique<dbtest::MysqlAdmin>();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, and then there is no admin
    // connection to use.
    if (!admin_) return;
    for (const auto& db : dbs_) admin_->run("DROP DATABASE IF EXISTS " + quote(db));
    // The doubled percent signs become a single one when the placeholder is filled, so the host
    // part reads '%'.
    for (const auto& u : users_) admin_->run("DROP USER IF EXISTS %s@'%%'", {u});
  }
  // Quoted for the statement text, percent signs doubled for the placeholder filling.
  static std::string quote(const std::string& name) {
    // A backtick inside the name is doubled as well: a`b%c becomes `a``b%%c`, which the server
    // receives as `a``b%c`.
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : c == '%' ? std::string("%%") : std::string(1, c);
    return out + "`";
  }
  Json section(const std::string& db, const std::string& user, const std::string& password) {
    // Registered before anything exists, so a test that fails halfway is still cleaned up; IF
    // EXISTS covers names that were not created.
    dbs_.push_back(db);
    users_.push_back(user);
    Json s = dbtest::mysql_section(db, user, password);
    s["root"] = {{"username", dbtest::env_or("QV_TEST_MYSQL_USER", "root")},
                 {"password", dbtest::env_or("QV_TEST_MYSQL_PASSWORD", "")}};
    return s;
  }
  std::unique_ptr<dbtest::MysqlAdmin> admin_;
  std::vector<std::string> dbs_, users_;
};

TEST_F(MysqlBootstrapTest, CreatesOnceThenConnects) {
  const std::string db = dbtest::unique_name("qvt_boot_");
  const std::string user = dbtest::unique_name("qvu");
  Json s = section(db, user, kOddPassword);
  EXPECT_EQ(bootstrap_database(s), std::make_pair(true, kCreated));
  EXPECT_EQ(bootstrap_database(s), std::make_pair(true, std::string("ok")));

  MySQLAsyncDriver app(s);
  ASSERT_TRUE(app.connect()["success"]);
  EXPECT_TRUE(app.execute("CREATE TABLE t (id INT)")["success"]);
  // Rights on its own database only: the "_" of the name does not match other databases.
  Json grants = admin_->rows("SELECT Db FROM mysql.db WHERE User = %s", {user});
  // In a MySQL grant an unescaped "_" matches any one character, so the stored name must carry
  // backslashes. "qvt_boot_" is 9 characters long, and substr(9) leaves the unique rest.
  EXPECT_EQ(grants, (Json{{{"Db", "qvt\\_boot\\_" + db.substr(9)}}}));
  // Differs from the real name only where the first "_" stands, so an unescaped grant would cover
  // it.
  const std::string lookalike = "qvtXboot_" + db.substr(9);
  dbs_.push_back(lookalike);
  admin_->run("CREATE DATABASE `" + lookalike + "`");
  EXPECT_FALSE(app.execute("CREATE TABLE `" + lookalike + "`.t (id INT)")["success"]);
  EXPECT_EQ(admin_->rows("SELECT DEFAULT_CHARACTER_SET_NAME AS c FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = %s",
                         {db})[0]["c"], "utf8mb4");
}

TEST_F(MysqlBootstrapTest, QuotesInNamesCreateExactlyThoseNames) {
  const std::string canary = dbtest::unique_name("qvt_cn_");
  dbs_.push_back(canary);
  admin_->run("CREATE DATABASE `" + canary + "`");
  // If the backtick were not doubled, the name would end the quoted identifier and the rest would
  // run as a statement dropping the canary.
  const std::string db = dbtest::unique_name("q`\"'%s") + "`;DROP DATABASE `" + canary + "`;--";
  // MySQL allows 64 characters in a database name; a longer one would fail for its length and
  // prove nothing about quoting.
  ASSERT_LE(db.size(), 64u);
  const std::string user = dbtest::unique_name("qv'u\"");
  EXPECT_EQ(bootstrap_database(section(db, user, "pw")), std::make_pair(true, kCreated));
  // Two rows mean that the new database carries the whole odd name and that the canary survived.
  EXPECT_EQ(admin_->rows("SELECT SCHEMA_NAME AS n FROM information_schema.SCHEMATA WHERE SCHEMA_NAME IN (%s, %s) ORDER BY n",
                         {db, canary})
                .size(),
            2u);
  // This section has no root entry: the new user has to get in with its own name and password.
  MySQLAsyncDriver app(dbtest::mysql_section(db, user, "pw"));
  EXPECT_EQ(app.execute("SELECT DATABASE() AS d")["data"][0]["d"], db);

  // A name the check refuses fails as a whole, before any statement.
  auto [ok, message] = bootstrap_database(section("bad\nname", dbtest::unique_name("qvu"), "pw"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("Ошибка при создании БД/пользователя через root: ", 0), 0u) << message;
}

// The PostgreSQL counterpart of the fixture above, with the same registration of names through
// section().
class PgBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
    admin_ = std::make_unique<dbtest::PgAdmin>();
  }
  void TearDown() override {
    if (!admin_) return;
    // Databases go before roles, because PostgreSQL refuses to drop a role that still owns a
    // database or holds rights on one. FORCE ends sessions that are still connected.
    for (const auto& db : dbs_) admin_->run("DROP DATABASE IF EXISTS " + quote(db) + " WITH (FORCE)");
    for (const auto& r : roles_) admin_->run("DROP ROLE IF EXISTS " + quote(r));
  }
  static std::string quote(const std::string& name) {
    // Percent signs stay single here, since the placeholders are $1 and not %s: a"b becomes
    // "a""b".
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
  Json section(const std::string& db, const std::string& user, const std::string& password) {
    dbs_.push_back(db);
    roles_.push_back(user);
    Json s = dbtest::pg_section(db, user, password);
    s["root"] = {{"username", dbtest::env_or("QV_TEST_PG_USER", "postgres")},
                 {"password", dbtest::env_or("QV_TEST_PG_PASSWORD", "")}};
    return s;
  }
  std::unique_ptr<dbtest::PgAdmin> admin_;
  std::vector<std::string> dbs_, roles_;
};

TEST_F(PgBootstrapTest, CreatesOnceThenConnects) {
  const std::string db = dbtest::unique_name("qvt_boot_");
  const std::string role = dbtest::unique_name("qvu");
  Json s = section(db, role, kOddPassword);
  EXPECT_EQ(bootstrap_database(s), std::make_pair(true, kCreated));
  EXPECT_EQ(bootstrap_database(s), std::make_pair(true, std::string("ok")));
  EXPECT_EQ(admin_->rows("SELECT pg_get_userbyid(datdba) AS owner FROM pg_database WHERE datname = $1", {db})[0]["owner"], role);
  // The server holds a verifier, not the password.
  Json stored = admin_->rows("SELECT rolpassword AS p FROM pg_authid WHERE rolname = $1", {role})[0]["p"];
  EXPECT_EQ(stored.get<std::string>().find(kOddPassword), std::string::npos);
  PostgresAsyncDriver app(s);
  // Runs without a connect() first, so execute has to open the connection itself.
  EXPECT_TRUE(app.execute("CREATE TABLE t (id INT)")["success"]);
}

TEST_F(PgBootstrapTest, ExistingRoleAndDatabaseOnlyGetTheGrant) {
  const std::string db = dbtest::unique_name("qvt_boot_");
  const std::string role = dbtest::unique_name("qvu");
  Json s = section(db, role, "pw");
  // NOLOGIN makes the application's own login fail, which forces the root path. The names are
  // unquoted here and PostgreSQL folds those to lower case, so they must be plain lower-case names
  // to match the section.
  admin_->run("CREATE ROLE " + role + " NOLOGIN");
  admin_->run("CREATE DATABASE " + db);
  EXPECT_EQ(bootstrap_database(s), std::make_pair(true, kCreated));
  // The role was left as it was (still unable to log in), and holds the database's rights.
  EXPECT_EQ(admin_->rows("SELECT rolcanlogin AS l FROM pg_roles WHERE rolname = $1", {role})[0]["l"], false);
  // CREATE on a database is not among the rights PostgreSQL gives to everyone by default, so a
  // true answer shows the grant was made.
  EXPECT_EQ(admin_->rows("SELECT has_database_privilege($1, $2, 'CREATE') AS p", {role, db})[0]["p"], true);
}

TEST_F(PgBootstrapTest, QuotesInNamesCreateExactlyThoseNames) {
  // Without doubling, the quote after the unique part would end the identifier, and the rest would
  // drop the postgres database; the count of 2 below shows it is still there.
  const std::string db = dbtest::unique_name("qvt_q\"x'y") + "\"; DROP DATABASE postgres; --";
  const std::string role = dbtest::unique_name("qv\"u'");
  EXPECT_EQ(bootstrap_database(section(db, role, "pw")), std::make_pair(true, kCreated));
  EXPECT_EQ(admin_->rows("SELECT datname FROM pg_database WHERE datname IN ($1, 'postgres')", {db}).size(), 2u);

  // Longer names would be cut short by the server: refused instead.
  auto [ok, message] = bootstrap_database(section(std::string(64, 'a'), dbtest::unique_name("qvu"), "pw"));
  // PostgreSQL keeps 63 bytes of a name, so 64 is the shortest length that has to be refused.
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("invalid database name"), std::string::npos) << message;
}

}  // namespace
