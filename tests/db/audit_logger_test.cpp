/*
 * Logs events through AuditLogger and reads them back by three routes: the log file, the logger's
 * own queries and, once, plain SQL. The first two tests need the MySQL test server and a scratch
 * database, where a ManualClock makes each timestamp exact. The last two do without a server: one
 * points the logger at a dead port and at an unwritable path, the other switches parts off in the
 * configuration. Temporary directories hold the log files.
 */
#include <gtest/gtest.h>

#include "db/audit_logger.hpp"
#include "db/orm_session.hpp"
#include "schema_test_db.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::db;
using qv::test::ScratchDatabase;
using qv::test::TempDir;

namespace {

// The file part stays on whatever `database` says, so a test that wants it silent has to clear the
// outer "enabled" itself.
Json audit_config(const std::string& file, bool database = true) {
  return Json{{"enabled", true}, {"database", {{"enabled", database}}}, {"file", {{"enabled", true}, {"path", file}}}};
}

// Splits at each newline; std::exchange hands over the finished line and empties `cur` for the
// next one. Text after the last newline fails the test and is left out of the result: "a\nb" gives
// {"a"} and one failure.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = qv::test::read_file(path), cur;
  for (char c : text) {
    if (c == '\n') out.push_back(std::exchange(cur, ""));
    else cur += c;
  }
  EXPECT_TRUE(cur.empty()) << "unterminated last line";
  return out;
}

}  // namespace

TEST(AuditLogger, OneEventGivesOneRowAndOneFileLine) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  ScratchDatabase d("audit_one");
  TempDir dir;
  // The test and the logger share this clock, so advancing it here moves the time the logger
  // stamps on its next event.
  auto clock = std::make_shared<ManualClock>();
  AuditLogger audit(audit_config(dir.file("audit.log")), OrmEngine::from_section(d.section()), clock);

  // `result` is left unset on purpose of the checks below, which expect the default "success".
  // Designated initializers have to follow the member order of AuditEvent.
  audit.log_event(AuditEvent{.event_type = AuditEventType::config_change,
                             .action = "config_update",
                             .user_id = 7,
                             .username = "админ",
                             .ip_address = "127.0.0.1",
                             .resource_type = "config",
                             .resource_id = "web",
                             .severity = AuditSeverity::high,
                             .details = "порт",
                             .metadata = Json{{"ключ", "значение"}, {"n", 1}}});

  auto file = lines(dir.file("audit.log"));
  // An ASSERT, because file[0] on an empty vector would be undefined behaviour.
  ASSERT_EQ(file.size(), 1u);
  // Compared as text, so key order, the spaces after colons and commas and the unescaped UTF-8 are
  // all part of the format. Metadata keeps its insertion order: sorted by bytes, "n" would come
  // before "ключ".
  EXPECT_EQ(file[0],
            R"({"timestamp": "2023-11-14T22:13:20", "event_type": "config_change", "severity": "high", "user_id": 7, )"
            R"("username": "админ", "ip_address": "127.0.0.1", "resource_type": "config", "resource_id": "web", )"
            R"("action": "config_update", "result": "success", "details": "порт", )"
            R"("metadata": {"ключ": "значение", "n": 1}})");

  Json logs = audit.get_audit_logs();
  ASSERT_EQ(logs.size(), 1u);
  // The query returns metadata as the stored JSON text, not as a nested object. The id is 1
  // because this is the first row of a fresh scratch database.
  EXPECT_EQ(logs[0], (Json{{"id", 1},
                           {"event_type", "config_change"},
                           {"severity", "high"},
                           {"user_id", 7},
                           {"username", "админ"},
                           {"ip_address", "127.0.0.1"},
                           {"resource_type", "config"},
                           {"resource_id", "web"},
                           {"action", "config_update"},
                           {"result", "success"},
                           {"details", "порт"},
                           {"metadata", R"({"ключ": "значение", "n": 1})"},
                           {"created_at", "2023-11-14T22:13:20"}}));

  // An empty metadata map is NULL in the table and {} in the file; absent fields are null.
  clock->advance(std::chrono::seconds(1));
  audit.log_event(AuditEvent{.event_type = AuditEventType::security, .action = "x", .metadata = Json::object()});
  file = lines(dir.file("audit.log"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1],
            R"({"timestamp": "2023-11-14T22:13:21", "event_type": "security", "severity": "medium", "user_id": null, )"
            R"("username": null, "ip_address": null, "resource_type": null, "resource_id": null, "action": "x", )"
            R"("result": "success", "details": null, "metadata": {}})");
  // Read with plain SQL, so the check sees the column itself and not what get_audit_logs makes of
  // it.
  EXPECT_TRUE(d.rows("SELECT metadata FROM audit_log WHERE action = 'x'")[0]["metadata"].is_null());
}

TEST(AuditLogger, QueriesFilterAndCountNewestFirst) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  ScratchDatabase d("audit_query");
  auto clock = std::make_shared<ManualClock>();
  // An empty configuration means database on and file off, so these events go to the table only.
  AuditLogger audit(Json::object(), OrmEngine::from_section(d.section()), clock);
  // Taken before the clock moves: event act0 lies at t0, act1 at t0 + 1 min, act2 at t0 + 2 min
  // and act3 at t0 + 3 min. The two "same" events share t0 + 4 min.
  const UtcTime t0 = utc_now(*clock);

  struct Spec {
    AuditEventType type;
    int64_t user;
    AuditSeverity severity;
    const char* result;
    const char* resource;
  };
  // The values overlap so that each filter below picks a different mix; changing a row changes the
  // expected lists and the counts in the statistics.
  const Spec specs[] = {
      {AuditEventType::security, 1, AuditSeverity::low, "success", "a"},
      {AuditEventType::config_change, 2, AuditSeverity::high, "failure", "b"},
      {AuditEventType::security, 2, AuditSeverity::high, "success", "a"},
      {AuditEventType::plugin_port, 1, AuditSeverity::critical, "error", "c"},
  };
  int i = 0;
  for (const auto& s : specs) {
    audit.log_event(AuditEvent{.event_type = s.type,
                               .action = "act" + std::to_string(i++),
                               .result = s.result,
                               .user_id = s.user,
                               .resource_type = "res",
                               .resource_id = s.resource,
                               .severity = s.severity});
    clock->advance(std::chrono::minutes(1));
  }
  // Two events within one second keep newest-first order too.
  audit.log_event(AuditEvent{.event_type = AuditEventType::security, .action = "same1"});
  audit.log_event(AuditEvent{.event_type = AuditEventType::security, .action = "same2"});

  // Reduces the rows to their action names, which shows both which events matched and in what
  // order.
  auto actions = [](const Json& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l["action"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(actions(audit.get_audit_logs()), (V{"same2", "same1", "act3", "act2", "act1", "act0"}));
  EXPECT_EQ(actions(audit.get_audit_logs({.event_type = "security"})), (V{"same2", "same1", "act2", "act0"}));
  EXPECT_EQ(actions(audit.get_audit_logs({.user_id = 2})), (V{"act2", "act1"}));
  // A user_id of 0 sets no filter: both events found belong to user 2, and a literal match on 0
  // would find none.
  EXPECT_EQ(actions(audit.get_audit_logs({.user_id = 0, .severity = "high"})), (V{"act2", "act1"}));
  EXPECT_EQ(actions(audit.get_audit_logs({.resource_type = "res", .resource_id = "a"})), (V{"act2", "act0"}));
  // Both ends of the range are inclusive, as act1 and act2 lie exactly on them.
  EXPECT_EQ(actions(audit.get_audit_logs({.start_date = t0 + std::chrono::minutes(1),
                                          .end_date = t0 + std::chrono::minutes(2)})),
            (V{"act2", "act1"}));
  // The offset counts from the newest event: same2 is skipped, then two are taken.
  EXPECT_EQ(actions(audit.get_audit_logs({.limit = 2, .offset = 1})), (V{"same1", "act3"}));

  Json stats = audit.get_audit_stats();
  EXPECT_EQ(stats["total_events"], 6);
  // Security is act0, act2, same1 and same2, which makes 4. The two "same" events set neither
  // severity nor result, so they also supply the 2 "medium" below and half of the 4 "success".
  EXPECT_EQ(stats["by_event_type"], (Json{{"config_change", 1}, {"plugin_port", 1}, {"security", 4}}));
  EXPECT_EQ(stats["by_severity"]["high"], 2);
  EXPECT_EQ(stats["by_severity"]["medium"], 2);
  EXPECT_EQ(stats["by_result"]["success"], 4);
  // Counts act3, which lies exactly on the start, and the two events a minute later.
  EXPECT_EQ(audit.get_audit_stats(t0 + std::chrono::minutes(3))["total_events"], 3);
  // When the query works but matches nothing, the groups are present and empty. The bare {}
  // expected in the next test stands for a query that could not run.
  EXPECT_EQ(audit.get_audit_stats(t0 + std::chrono::hours(9)),
            (Json{{"total_events", 0}, {"by_event_type", Json::object()}, {"by_severity", Json::object()},
                  {"by_result", Json::object()}}));
}

TEST(AuditLogger, DatabaseDownStillWritesTheFileAndNeverThrows) {
  TempDir dir;
  // Nothing listens on port 1 of the loopback address.
  auto engine = OrmEngine::from_section(Json{{"host", "127.0.0.1"}, {"port", 1}, {"database", "x"}});
  // Building the logger on an unreachable engine has to succeed as well; the failure may only show
  // once an event is logged or queried, and then as an empty answer.
  AuditLogger audit(audit_config(dir.file("audit.log")), engine);
  EXPECT_NO_THROW(audit.log_event(AuditEvent{.event_type = AuditEventType::auth_failure, .action = "login"}));
  // The failed database write must not keep the event from the file.
  EXPECT_EQ(lines(dir.file("audit.log")).size(), 1u);
  EXPECT_EQ(audit.get_audit_logs(), Json::array());
  EXPECT_EQ(audit.get_audit_stats(), Json::object());

  // A file that cannot be written is logged too, not thrown.
  AuditLogger no_dir(audit_config(dir.file("missing/dir/audit.log"), false));
  EXPECT_NO_THROW(no_dir.log_event(AuditEvent{.event_type = AuditEventType::security, .action = "x"}));
}

TEST(AuditLogger, SwitchedOffPartsDoNothing) {
  TempDir dir;
  Json off = audit_config(dir.file("audit.log"), false);
  // The file part is still enabled here, so this shows that the outer switch overrides it.
  off["enabled"] = false;
  AuditLogger disabled(off);
  disabled.log_event(AuditEvent{.event_type = AuditEventType::security, .action = "x"});
  // Not even an empty file may appear, so existence is checked and not the content.
  EXPECT_FALSE(std::filesystem::exists(dir.file("audit.log")));

  // Storage off: no database is touched, queries answer empty.
  AuditLogger file_only(audit_config(dir.file("audit.log"), false));
  EXPECT_FALSE(file_only.database_enabled());
  EXPECT_EQ(file_only.get_audit_logs(), Json::array());
  EXPECT_EQ(file_only.get_audit_stats(), Json::object());

  // Without a configuration the database counts as enabled even though no engine was given.
  AuditLogger defaults;
  EXPECT_TRUE(defaults.enabled());
  EXPECT_TRUE(defaults.database_enabled());
  EXPECT_FALSE(defaults.file_enabled());
  EXPECT_EQ(defaults.file_path(), "audit.log");
  EXPECT_EQ(parse_audit_event_type("api_explorer_execute"), AuditEventType::api_explorer_execute);
  // Names are matched with their case: "security" is the spelling the logger writes.
  EXPECT_FALSE(parse_audit_event_type("SECURITY"));
}
