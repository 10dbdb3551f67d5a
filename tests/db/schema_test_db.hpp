/*
 * Gives each test an empty database of its own and the means to run raw SQL in it. One manager,
 * connected without a database, creates and drops the scratch database; a second, connected to it,
 * serves the test.
 */
#pragma once
// A throwaway database on the MariaDB server that scripts/test starts, one per test, so
// parallel test processes never share one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "db/database_manager.hpp"
#include "support/test_env.hpp"

namespace qv::test {

// Without a database name the key is left out, which allows connecting before the scratch database
// exists. A port variable that is not a number makes std::stoi throw.
inline Json mysql_server_section(const std::string& database = "") {
  Json s{{"driver", "mysql"},
         {"host", env("QV_TEST_MYSQL_HOST").value_or("127.0.0.1")},
         {"port", std::stoi(env("QV_TEST_MYSQL_PORT").value_or("3306"))},
         {"username", env("QV_TEST_MYSQL_USER").value_or("root")},
         {"password", env("QV_TEST_MYSQL_PASSWORD").value_or("")},
         {"max_pool_size", 4}};
  if (!database.empty()) s["database"] = database;
  return s;
}

class ScratchDatabase {
 public:
  // `tag` keeps names readable in the server when a test fails.
  explicit ScratchDatabase(const std::string& tag) {
    // The process id separates parallel processes and the counter separates databases within one,
    // as in qv_listeners_4711_0.
    static std::atomic<int> seq{0};
    name_ = "qv_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
    admin_ = std::make_unique<db::DatabaseManager>(mysql_server_section());
    // Process ids get reused, so a crashed run may have left this name behind.
    admin_sql("DROP DATABASE IF EXISTS `" + name_ + "`");
    admin_sql("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    manager_ = std::make_unique<db::DatabaseManager>(section());
  }
  ~ScratchDatabase() {
    // The pool on the scratch database is closed before that database is dropped.
    manager_.reset();
    try {
      // admin_sql may throw, and an exception leaving a destructor would end the process.
      admin_sql("DROP DATABASE IF EXISTS `" + name_ + "`");
    } catch (...) {
    }
  }

  const std::string& name() const { return name_; }
  Json section() const { return mysql_server_section(name_); }
  db::DatabaseManager& manager() { return *manager_; }

  // Any statement, unguarded, in this database (fixtures and checks).
  db::QueryResult sql(const std::string& statement, const db::SqlParams& params = {}) {
    // A failure is recorded against the test, but the result is still returned and the test goes
    // on.
    auto r = manager_->get_driver()->execute(statement, params);
    EXPECT_TRUE(r.value("success", false)) << statement << ": " << r.dump();
    return r;
  }
  Json rows(const std::string& statement, const db::SqlParams& params = {}) {
    return sql(statement, params).value("data", Json::array());
  }

 private:
  void admin_sql(const std::string& statement) {
    auto r = admin_->get_driver()->execute(statement);
    // Throwing stops the constructor, so no test starts without its database.
    if (!r.value("success", false)) throw std::runtime_error(statement + ": " + r.dump());
  }

  std::string name_;
  std::unique_ptr<db::DatabaseManager> admin_;
  std::unique_ptr<db::DatabaseManager> manager_;
};

}  // namespace qv::test
