// A person's way through the login page of the real binary: headless Chromium, a wrong password,
// the TOTP field, the computed code and the guarded JSON behind it; the screenshot is left in the
// test output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/db_test_util.hpp"
#include "host/app_root.hpp"
#include "kernel/process_runner.hpp"
#include "identity/password_hash.hpp"
#include "support/test_env.hpp"

namespace qv::hosttest {
namespace {

TEST(LoginBrowser, WrongPasswordThenTotpThenTheGuardedPage) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  QV_REQUIRE_PROGRAM(test::CHROMIUM);
  dbtest::MysqlAdmin admin;
  const std::string dbname = dbtest::unique_name("qv_login_browser_");
  admin.run("CREATE DATABASE `" + dbname + "`");
  struct Drop {
    dbtest::MysqlAdmin& admin;
    std::string name;
    ~Drop() { admin.run("DROP DATABASE IF EXISTS `" + name + "`"); }
  } drop{admin, dbname};

  AppRoot app;
  const int port = test::free_tcp_port();
  app.config(set_up_config(port, dbname, "browser-secret"));
  app.start();
  ASSERT_TRUE(app.wait_serving(port)) << app.log();

  // The schema pass ran before serving: the administrator goes straight into `users`.
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  admin.run("INSERT INTO `" + dbname +
                "`.users (username, password, email, is_admin, mfa_enabled, mfa_secret) "
                "VALUES ('root_admin', %s, 'a@example.com', 1, 1, %s)",
            {identity::bcrypt_hash("Str0ng-pass", 4), secret});

  const auto out_dir = AppRoot::build_dir() / "test-output";
  std::filesystem::create_directories(out_dir);
  const auto shot = out_dir / "login_page.png";
  std::filesystem::remove(shot);
  ProcessSpec spec;
  spec.argv = {"python3",
               std::string(QV_SOURCE_DIR) + "/tests/browser/drive_login_page.py",
               test::CHROMIUM,
               "http://127.0.0.1:" + std::to_string(port),
               "/api/v1/admin/routing/rules",
               "root_admin",
               "Str0ng-pass",
               secret,
               shot.string()};
  spec.timeout = std::chrono::seconds(120);
  ProcessResult r = ProcessRunner::run(spec);
  EXPECT_TRUE(r.ok()) << r.out << r.err << app.log();
  EXPECT_NE(r.out.find("Требуется код MFA"), std::string::npos) << r.out;
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u);
  Json history = admin.rows("SELECT failure_reason FROM `" + dbname + "`.login_history ORDER BY id");
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history[0]["failure_reason"], "Invalid password");
  EXPECT_EQ(history[1]["failure_reason"], "MFA code required");
  EXPECT_TRUE(history[2]["failure_reason"].is_null());
}

}  // namespace
}  // namespace qv::hosttest
