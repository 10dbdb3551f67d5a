// The log viewer and audit log routes of the real web host, reading the host's own log file.
#include <gtest/gtest.h>

#include <thread>

#include "host/admin_host.hpp"
#include "kernel/logger.hpp"

namespace qv::monitoring {
namespace {

using namespace std::chrono_literals;

// Sends requests to the log and audit endpoints of a running AdminHost that has its own scratch
// database. Set-up gives the logger and the host's configuration the same file, so an error the
// host logs can be read back through /logs. The tests provoke such an error, export it, filter
// audit rows and check who is refused. Logging settings are put back after the host is gone.
class LogRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    // The host logs into a file of this test, which `logging.file` names.
    log_file_ = logs_.file("logs/app.log");
    // Clears the logging state before the new section is set, so the file named here takes effect
    // for this test.
    reset_logging_for_tests();
    set_logging_section(Json{{"console", false}, {"file", log_file_}});
    db_ = std::make_unique<test::ScratchDatabase>("logs_api");
    Json cfg{{"logging", {{"file", log_file_}}}};
    // The host is built on the database object, which therefore has to be created first and
    // outlive it.
    host_ = std::make_unique<hosttest::AdminHost>(*db_, std::vector<std::string>{"user_action_history"}, cfg);
  }
  void TearDown() override {
    // The host stops before logging is reset, so it does not log while the settings change.
    host_.reset();
    reset_logging_for_tests();
    // An empty section keeps this test's file path from carrying over to the next test.
    set_logging_section(Json::object());
  }
  // Acts as an administrator unless another session is given; a null session stands for a caller
  // who is not logged in.
  hosttest::AdminHost::Reply call(const std::string& path, const Json& session = hosttest::admin_session()) {
    return host_->call("GET", "/api/v1/admin" + path, nullptr, session);
  }

  test::TempDir logs_;
  std::string log_file_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<hosttest::AdminHost> host_;
};

TEST_F(LogRoutesTest, TheServersOwnErrorLinesAreListedAndExported) {
  // The first request runs the schema pass; then the channels table goes, so listing the
  // channels fails and is logged as an error.
  EXPECT_EQ(call("/notification-channels").status, 200);
  db_->sql("DROP TABLE notification_channels");
  EXPECT_EQ(call("/notification-channels").status, 500);
  Json errors;
  // The error line may reach the file after the response has arrived, so this polls up to 50
  // times, 20 ms apart, for about one second.
  for (int i = 0; i < 50; ++i) {
    errors = call("/logs?level=error&limit=abc&offset=-3").body;
    if (errors["total"].get<int>() > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(errors["total"].get<int>(), 0) << errors;
  // The unreadable limit "abc" became 1000 and the negative offset became 0; neither is refused.
  EXPECT_EQ(errors["limit"], 1000);
  EXPECT_EQ(errors["offset"], 0);
  bool found = false;
  for (const auto& e : errors["logs"]) {
    EXPECT_EQ(e["level"], "error");
    // rfind with position 0 tests for a prefix. Other error lines may be listed too, so one match
    // is enough.
    found |= e["event"].get<std::string>().rfind("Ошибка при получении каналов: ", 0) == 0;
  }
  EXPECT_TRUE(found) << errors;

  auto csv = host_->call("GET", "/api/v1/admin/logs/export?format=csv&level=error");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.text.rfind("timestamp,level,logger,event,message,module,function,line\r\n", 0), 0u);
  auto header = [](const hosttest::AdminHost::Reply& r, const char* name) {
    auto v = http::find_header(r.headers, name);
    return v ? std::string(*v) : std::string();
  };
  EXPECT_EQ(header(csv, "Content-Type"), "text/csv; charset=utf-8");
  const std::string disposition = header(csv, "Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"logs_export_", 0), 0u) << disposition;
  EXPECT_EQ(disposition.substr(disposition.size() - 5), ".csv\"");
  // The time in the file name varies, so only the length is compared, against a sample name of the
  // same shape.
  EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"logs_export_20240101_120000.csv\"").size());

  auto xml = host_->call("GET", "/api/v1/admin/logs/export?format=xml");
  // An unknown format is not an HTTP error: the message itself comes back as a .txt download.
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.text, "Ошибка экспорта: Неподдерживаемый формат: xml");
  EXPECT_EQ(header(xml, "Content-Disposition").substr(header(xml, "Content-Disposition").size() - 5), ".txt\"");
  auto json = host_->call("GET", "/api/v1/admin/logs/export");
  EXPECT_EQ(header(json, "Content-Type"), "application/json");
  EXPECT_TRUE(json.body.is_array());
}

TEST_F(LogRoutesTest, AuditLogRouteAndGuards) {
  db_->sql("INSERT INTO user_action_history (user_id, action_type, created_at) VALUES "
           "(1, 'login', '2024-01-01 10:00:00'), (2, 'login', '2024-01-02 10:00:00'), (2, 'logout', '2024-01-03 10:00:00')");
  // user_id=0 means no filter. The newest row comes first, here the logout of user 2.
  Json all = call("/audit-logs?user_id=0").body;
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["logs"][0]["username"], "op");
  EXPECT_EQ(call("/audit-logs?user_id=2&action_type=login").body["total"], 1);
  EXPECT_EQ(call("/audit-logs?user_id=two").body["total"], 3);  // not a number: no filter
  // The start at noon drops the row of 1 January and leaves two. The offset skips 3 January, so
  // the page holds 2 January while total still counts both.
  Json page = call("/audit-logs?limit=1&offset=1&start_time=2024-01-01T12:00:00Z").body;
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["logs"].size(), 1u);
  EXPECT_EQ(page["logs"][0]["timestamp"], "2024-01-02T10:00:00");
  // A time that cannot be read is ignored, like a user_id that is not a number.
  EXPECT_EQ(call("/audit-logs?end_time=not-a-time").body["total"], 3);

  // Strangers and operators are refused.
  for (const char* path : {"/logs", "/logs/export", "/audit-logs"}) {
    // Without a session the answer is 401; an operator is known but lacks the right, hence 403.
    EXPECT_EQ(call(path, nullptr).status, 401) << path;
    auto op = call(path, hosttest::operator_session());
    EXPECT_EQ(op.status, 403) << path;
    EXPECT_EQ(op.body, (Json{{"success", false}, {"error", "Недостаточно прав"}}));
  }
}

}  // namespace
}  // namespace qv::monitoring
