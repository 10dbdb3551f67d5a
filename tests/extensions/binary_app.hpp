/*
 * Carries one test from an empty database to signed-in HTTP calls. SetUp only prepares the
 * database, the application root and a port, which leaves room to place plugins and modules before
 * start() writes the configuration and launches the binary. Once the port is served, start() adds
 * the users and sessions that the signed cookies refer to, so calls with a session come after it.
 * The database name, port and secret are shared by the configuration, the rows and the requests.
 */
#pragma once
// The real binary in a fresh application root on a database of its own on the test MariaDB,
// with sample plugins placed in its plugins directory, signed-in sessions and calls over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db_test_util.hpp"
#include "host/app_root.hpp"
#include "http/blocking_http_client.hpp"
#include "http/session.hpp"
#include "kernel/time_util.hpp"

namespace qv::plugintest {

class BinaryApp : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR");
    admin_ = std::make_unique<dbtest::MysqlAdmin>();
    admin_->run("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
    app_ = std::make_unique<hosttest::AppRoot>();
    port_ = test::free_tcp_port();
  }
  void TearDown() override {
    app_.reset();
    // Runs after the application is released, so the database is not dropped under it. admin_ is
    // null when SetUp stopped at a missing requirement, as GoogleTest calls TearDown even then.
    if (admin_) admin_->run("DROP DATABASE IF EXISTS `" + name_ + "`");
  }

  static std::filesystem::path sample(const std::string& name) {
    // The variable is dereferenced unchecked; SetUp has already required it.
    return std::filesystem::path(*test::env("QV_SAMPLE_PLUGINS_DIR")) / name;
  }
  // A sample file placed at plugins/<as> of the application root.
  void place(const std::string& sample_file, const std::string& as) {
    auto to = std::filesystem::path(app_->dir.file("plugins")) / as;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(sample(sample_file), to, std::filesystem::copy_options::overwrite_existing);
  }
  void write(const std::string& relative, const std::string& text) {
    auto to = std::filesystem::path(app_->dir.file("plugins")) / relative;
    std::filesystem::create_directories(to.parent_path());
    test::write_file(to.string(), text);
  }
  // app_lines: further lines of the `app` section (indented).
  std::string config_text(const std::string& app_lines) {
    std::string yml = hosttest::set_up_config(port_, name_, kSecret);
    // Inserts after the line holding setup_completed. If that line were the whole text,
    // "setup_completed: true\n", the newline would be at 21 and the insertion at 22. Non-empty
    // app_lines must end with a newline, or they run into the next line.
    return yml.insert(yml.find('\n', yml.find("setup_completed")) + 1, app_lines);
  }
  // app_lines: further lines of the `app` section (indented); sections: further top-level sections.
  void start(const std::string& app_lines = {}, const std::string& sections = {}, std::vector<std::string> env = {}) {
    app_->config(config_text(app_lines) + sections);
    app_->start({}, std::move(env));
    // The database starts out empty and the binary creates its tables, so the rows below can go in
    // only after this wait.
    ASSERT_TRUE(app_->wait_serving(port_)) << app_->log();
    auto later = format_utc(utc_now() + std::chrono::hours(1), "%Y-%m-%d %H:%M:%S");
    for (const auto& [user, is_admin] : std::vector<std::pair<std::string, int>>{{"root_admin", 1}, {"op", 0}}) {
      // The password x is no usable hash, because the session rows below replace signing in. A
      // test that uses the login page has to store a real hash first.
      admin_->run("INSERT INTO `" + name_ + "`.users (username, password, email, is_admin) VALUES (%s, 'x', '', %s)",
                  {user, is_admin});
      // Takes the user's id from the table by name, so nothing depends on the numbers the database
      // hands out.
      admin_->run("INSERT INTO `" + name_ + "`.sessions (user_id, session_id, created_at, expires_at, last_activity, "
                  "is_active) SELECT id, %s, %s, %s, %s, 1 FROM `" + name_ + "`.users WHERE username = %s",
                  {"s-" + user, later, later, later, user});
    }
  }
  http::HeaderList session(bool is_admin) {
    std::string user = is_admin ? "root_admin" : "op";
    Json record = {{"authenticated", true}, {"_id", "s-" + user}, {"is_admin", is_admin}, {"user_id", 1},
                   {"username", user}, {"user_role", is_admin ? "super_admin" : "operator"}};
    return {{"Cookie", "session=" + http::sign_session(record, kSecret)}};
  }
  http::HeaderList as_admin() { return session(true); }
  http::ClientResponse call(const std::string& method, const std::string& path, http::HeaderList h = {},
                            const std::string& body = {}) {
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    // One client serves all tests of the process and is set up on the first call. The port is part
    // of each request's URL, so a new fixture needs no new client.
    static http::BlockingHttpClient client([] {
      http::ClientOptions o;
      // Lets a test see a redirect's own status instead of that of its target.
      o.follow_redirects = false;
      o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);  // the start-up schema pass on a loaded machine
      return o;
    }());
    http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port_) + path);
    r.headers = std::move(h);
    r.body = body;
    return client.request(std::move(r));
  }
  // A call as administrator whose JSON reply must have the status.
  Json admin_call(const std::string& method, const std::string& path, int status, const std::string& body = {}) {
    auto r = call(method, path, as_admin(), body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  Json rows(const std::string& sql) { return admin_->rows(sql); }

  // Goes into the configuration and signs the cookies; with two different values the binary would
  // reject each session.
  static constexpr const char* kSecret = "plugin-binary-secret";
  std::unique_ptr<dbtest::MysqlAdmin> admin_;
  std::string name_ = dbtest::unique_name("qvt_plugbin_");
  std::unique_ptr<hosttest::AppRoot> app_;
  int port_ = 0;
};

}  // namespace qv::plugintest
