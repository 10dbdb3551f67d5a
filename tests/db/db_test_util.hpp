#pragma once
// Shared by the database tests: configuration sections for the servers that scripts/test starts,
// unique names so parallel test processes never collide, and administrator helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "db/mysql_async_driver.hpp"
#include "db/postgres_async_driver.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "support/test_env.hpp"

namespace qv::dbtest {

inline std::string env_or(const char* name, const char* def) {
  auto v = test::env(name);
  return v ? *v : std::string(def);
}

// A name no other test process uses: prefix + 10 random hex digits.
inline std::string unique_name(std::string_view prefix) {
  return std::string(prefix) + RandomSource::secure()->hex(5);
}

inline Json mysql_section(const std::string& database = "", const std::string& user = "",
                          const std::string& password = "") {
  Json s = Json::object();
  s["driver"] = "mysql";
  s["host"] = env_or("QV_TEST_MYSQL_HOST", "127.0.0.1");
  s["port"] = std::stoi(env_or("QV_TEST_MYSQL_PORT", "3306"));
  s["database"] = database;
  s["username"] = user.empty() ? env_or("QV_TEST_MYSQL_USER", "root") : user;
  s["password"] = user.empty() ? env_or("QV_TEST_MYSQL_PASSWORD", "") : password;
  return s;
}

inline Json pg_section(const std::string& database = "postgres", const std::string& user = "",
                       const std::string& password = "") {
  Json s = Json::object();
  s["driver"] = "psql";
  s["host"] = env_or("QV_TEST_PG_HOST", "127.0.0.1");
  s["port"] = std::stoi(env_or("QV_TEST_PG_PORT", "5432"));
  s["database"] = database;
  s["username"] = user.empty() ? env_or("QV_TEST_PG_USER", "postgres") : user;
  s["password"] = user.empty() ? env_or("QV_TEST_PG_PASSWORD", "") : password;
  return s;
}

// The administrator's view of a server, for setting up and checking what a test did.
template <class Driver>
class ServerAdmin {
 public:
  explicit ServerAdmin(const Json& section) : driver_(section) {}
  Json run(const std::string& sql, const db::SqlParams& params = {}) {
    Json r = driver_.execute(sql, params);
    EXPECT_TRUE(r.value("success", false)) << sql << ": " << r.dump();
    return r;
  }
  Json rows(const std::string& sql, const db::SqlParams& params = {}) { return run(sql, params)["data"]; }

 private:
  Driver driver_;
};

struct MysqlAdmin : ServerAdmin<db::MySQLAsyncDriver> {
  MysqlAdmin() : ServerAdmin(mysql_section()) {}
};

struct PgAdmin : ServerAdmin<db::PostgresAsyncDriver> {
  PgAdmin() : ServerAdmin(pg_section()) {}
};

}  // namespace qv::dbtest
