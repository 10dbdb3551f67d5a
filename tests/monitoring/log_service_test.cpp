// The log viewer over files in a throwaway tree, and the audit query over MariaDB rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "kernel/config_loader.hpp"
#include "monitoring/log_service.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::monitoring {
namespace {

namespace fs = std::filesystem;

// Checks LogService without a web host. One group parses single lines, then builds a temporary
// tree of log files and checks which are found, how much of each is read, and how entries are
// filtered, sorted, paged and exported. The other group queries audit rows in a scratch database
// whose engine is passed through the options. Tests on files write the tree first and then ask a
// service built from the options, which point at that tree.
std::string json_line(const std::string& ts, const std::string& level, const std::string& logger, const std::string& event) {
  return Json{{"event", event}, {"logger", logger}, {"level", level}, {"timestamp", ts}}.dump();
}

// A working directory with a config file whose logging.file is logs/app.log.
class LogTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("logs"));
    Json cfg{{"logging", {{"file", "logs/app.log"}}}};
    test::write_file(dir_.file("config.yml"), to_yaml_text(cfg));
  }
  LogServiceOptions options() const {
    LogServiceOptions o;
    o.config_file = dir_.file("config.yml");
    o.working_dir = dir_.path();
    o.usual_dirs = {"logs", "var/log"};  // the host's own /var/log stays out of the test
    return o;
  }
  // Creates the parent folders first, so a test can name a nested path directly.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_.file(rel)).parent_path());
    test::write_file(dir_.file(rel), text);
  }
  // Keeps the order of the entries, so comparisons also check the sorting.
  std::vector<std::string> events(const Json& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs) out.push_back(e["event"].get<std::string>());
    return out;
  }
  test::TempDir dir_;
};

TEST(LogLine, JsonObjectsAndPlainText) {
  // Without a "message" the event text fills it in, other absent fields become empty strings, and
  // raw keeps the line exactly as written.
  Json e = LogService::parse_log_line(R"({"event": "started", "level": "info", "logger": "web", "timestamp": "2024-01-01T10:00:00Z", "line": 12})");
  EXPECT_EQ(e, (Json{{"timestamp", "2024-01-01T10:00:00Z"}, {"level", "info"}, {"logger", "web"}, {"event", "started"},
                     {"message", "started"}, {"module", ""}, {"function", ""}, {"line", 12}, {"exception", ""},
                     {"raw", R"({"event": "started", "level": "info", "logger": "web", "timestamp": "2024-01-01T10:00:00Z", "line": 12})"}}));
  // The fallback works the other way too: a message stands in for a missing event.
  EXPECT_EQ(LogService::parse_log_line(R"({"message": "only a message"})")["event"], "only a message");
  // "42" and "[1, 2]" are valid JSON but not objects, so they are treated as plain text just like
  // the broken line. Plain text gets the level INFO and an empty string as its line.
  for (const std::string plain : {"plain text", "42", "[1, 2]", "{broken"}) {
    Json p = LogService::parse_log_line(plain);
    EXPECT_EQ(p, (Json{{"timestamp", ""}, {"level", "INFO"}, {"logger", ""}, {"event", plain}, {"message", plain},
                       {"module", ""}, {"function", ""}, {"line", ""}, {"exception", ""}, {"raw", plain}}));
  }
}

TEST_F(LogTree, FiltersSortingAndPaging) {
  // Six lines in all; the empty one and the one with only spaces give no entry, which leaves a
  // total of 4. The order in the file differs from the order in time, so sorting is put to the
  // test.
  write("logs/app.log", json_line("2024-01-01T10:00:00Z", "error", "AuthService", "bad login a.b") + "\n" +
                            json_line("2024-01-01T12:00:00Z", "info", "web", "served axb") + "\n\n" +
                            "   \n" + "plain line without time\n" + json_line("2024-01-01T11:00:00Z", "ERROR", "db", "Ошибка Связи") + "\n");
  LogService s(options());
  Json all = s.get_logs({});
  EXPECT_EQ(all["total"], 4);
  // Newest first by time stamp text; the line without one last.
  EXPECT_EQ(events(all["logs"]), (std::vector<std::string>{"served axb", "Ошибка Связи", "bad login a.b", "plain line without time"}));

  // Levels match in either case: "error" also finds the entry written as "ERROR".
  EXPECT_EQ(events(s.get_logs({.level = "error"})["logs"]), (std::vector<std::string>{"Ошибка Связи", "bad login a.b"}));
  // The logger filter looks for part of the name and ignores case, so "auth" finds "AuthService".
  EXPECT_EQ(events(s.get_logs({.logger = "auth"})["logs"]), (std::vector<std::string>{"bad login a.b"}));
  EXPECT_EQ(events(s.get_logs({.search = "a.b"})["logs"]), (std::vector<std::string>{"bad login a.b"}));  // the dot is literal
  // Ignoring case has to work for Cyrillic as well as ASCII letters.
  EXPECT_EQ(events(s.get_logs({.search = "ошибка"})["logs"]), (std::vector<std::string>{"Ошибка Связи"}));
  auto at = [](const char* t) { return fromisoformat(t).to_utc(); };
  // An offset is converted; the line without a time stays.
  EXPECT_EQ(events(s.get_logs({.start_time = at("2024-01-01T12:30:00+02:00")})["logs"]),
            (std::vector<std::string>{"served axb", "Ошибка Связи", "plain line without time"}));
  // The end is inclusive: the entry at exactly 10:00:00 is kept.
  EXPECT_EQ(events(s.get_logs({.end_time = at("2024-01-01T10:00:00")})["logs"]),
            (std::vector<std::string>{"bad login a.b", "plain line without time"}));

  Json page = s.get_logs({}, 3, 1);  // each file gives its newest 6 lines: all of them here
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["limit"], 3);
  EXPECT_EQ(page["offset"], 1);
  // Offset 1 skips "served axb", and the three remaining entries fill the limit of 3.
  EXPECT_EQ(events(page["logs"]), (std::vector<std::string>{"Ошибка Связи", "bad login a.b", "plain line without time"}));
  EXPECT_EQ(s.get_logs({}, 2)["total"], 2);  // the newest 4 lines, two of them blank
  Json fixed = s.get_logs({}, 0, -5);  // a limit below 1 takes 1000, a negative offset 0
  EXPECT_EQ(fixed["limit"], 1000);
  EXPECT_EQ(fixed["offset"], 0);
}

TEST_F(LogTree, EachFileGivesAtMostTwiceTheLimitOfItsNewestLines) {
  std::string text;
  // Every line has the same time stamp, so sorting by time alone cannot decide their order.
  for (int i = 0; i < 1000; ++i) text += json_line("2024-01-01T10:00:00Z", "info", "x", "line " + std::to_string(i)) + "\n";
  write("logs/app.log", text);
  LogService s(options());
  Json r = s.get_logs({}, 10);
  // Twice the limit of 10 gives 20 lines read out of 1000. The total counts the entries read, not
  // everything in the file.
  EXPECT_EQ(r["total"], 20);
  // With equal time stamps the line further down the file counts as newer.
  EXPECT_EQ(r["logs"][0]["event"], "line 999");
}

TEST_F(LogTree, OnlyLogFilesInsideTheFoldersAreRead) {
  // The first three names are accepted: .log, a rotated .log.1, and .txt in any case.
  write("logs/app.log", "in app.log\n");
  write("logs/app.log.1", "in the rotated copy\n");
  write("logs/old/NOTES.TXT", "in a txt file\n");
  // These names contain "log" without being log files, so matching on the word alone would let
  // them in.
  write("logs/catalog.json", "catalog\n");
  write("logs/login.html", "login page\n");
  write("logs/logo.png", "logo\n");
  write("logs/app.log.bak", "backup\n");
  test::TempDir outside;
  test::write_file(outside.file("secret.log"), "outside secret\n");
  // A link inside the folder whose target lies outside it must not be read, even though its own
  // name ends in .log.
  fs::create_symlink(outside.file("secret.log"), dir_.file("logs/escape.log"));
  fs::create_symlink(dir_.file("logs/app.log"), dir_.file("logs/alias.log"));  // inside: read once with its target
  // Walking through this link would reach the same outside file by another path.
  fs::create_directory_symlink(outside.path(), dir_.file("logs/linked_dir"));
  // A folder whose name looks like a log file is not a file to read.
  fs::create_directory(dir_.file("logs/dir.log"));

  LogService s(options());
  std::vector<std::string> names;
  for (const auto& f : s.find_log_files()) names.push_back(f.filename().string());
  // The walk promises no order, so both sides are compared sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"NOTES.TXT", "app.log", "app.log.1"}));
  auto got = events(s.get_logs({})["logs"]);
  std::sort(got.begin(), got.end());
  // "in app.log" appears once although alias.log points at the same file.
  EXPECT_EQ(got, (std::vector<std::string>{"in a txt file", "in app.log", "in the rotated copy"}));
}

TEST_F(LogTree, FoldersAreWalkedOnceAndFilesReadOnce) {
  // logging.file in the working directory: "." is walked, and "logs" below it is a folder of its own.
  test::write_file(dir_.file("config.yml"), to_yaml_text(Json{{"logging", {{"file", "app.log"}}}}));
  // This file can be reached both from the working directory and from "logs", so it would count
  // twice if folders overlapped.
  write("logs/app.log", "once\n");
  fs::create_directories(dir_.file("var/log"));
  LogService s(options());
  std::vector<std::string> dirs;
  for (const auto& d : s.log_dirs()) dirs.push_back(d.string());
  // The service reports resolved paths, so the expected root is resolved too, in case the
  // temporary path itself contains links.
  const std::string root = fs::canonical(dir_.path()).string();
  // Guards the three index reads below; more folders may follow them.
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], root);
  EXPECT_EQ(dirs[1], root + "/logs");
  EXPECT_EQ(dirs[2], root + "/var/log");
  EXPECT_EQ(s.get_logs({.search = "once"})["total"], 1);
}

TEST_F(LogTree, WalksAndReadsAreBounded) {
  write("logs/app.log", "");
  LogServiceOptions o = options();
  o.max_walk_entries = 5;
  for (int i = 0; i < 20; ++i) write("logs/d" + std::to_string(i) + "/x.log", "x\n");
  // Twenty folders lie far over the bound of 5. Directory order is not fixed, so the test limits
  // the count and does not name the files found.
  EXPECT_LE(LogService(o).find_log_files().size(), 5u);
  // Clears the tree so that the byte bounds below meet only the files written for them.
  for (int i = 0; i < 20; ++i) fs::remove_all(dir_.file("logs/d" + std::to_string(i)));

  // A file larger than the bound is read from its end; the cut line at the window's start is dropped.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line-" + std::to_string(1000 + i) + "\n";  // 10 bytes a line
  write("logs/app.log", text);
  o = options();
  // 55 bytes hold five whole lines of 10 bytes and half of line-1094. That half line is dropped,
  // which leaves line-1095 to line-1099.
  o.max_file_bytes = 55;
  Json r = LogService(o).get_logs({.search = "line-"});
  EXPECT_EQ(r["total"], 5);
  EXPECT_EQ(r["logs"][0]["event"], "line-1099");
  EXPECT_EQ(r["logs"][4]["event"], "line-1095");
  // The request's budget: a second file gets what is left, then nothing.
  write("logs/b/other.log", text);
  // The first file uses 55 of the 60 bytes. The 5 left hold only the tail of a line in the second
  // file, which is dropped, so the total stays 5.
  o.max_request_bytes = 60;
  EXPECT_EQ(LogService(o).get_logs({.search = "line-"})["total"], 5);
}

TEST_F(LogTree, AFileOverTheRequestBudgetAnswersWithItsNewestLines) {
  // Real bounds: 16 MiB from a file's end, 64 MiB a request.
  {
    // The inner block closes the stream, so everything is on disk before the service reads it.
    std::ofstream f(dir_.file("logs/app.log"), std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    // 65 lines of 1 MiB, each with a line break, push the file past the whole request budget; the
    // three short entries at the end are what must still be found.
    for (int i = 0; i < 65; ++i) f << chunk << '\n';
    for (int i = 0; i < 3; ++i) f << json_line("2024-02-0" + std::to_string(i + 1) + "T00:00:00Z", "info", "big", "newest " + std::to_string(i)) << '\n';
  }
  test::LogCapture log;
  // The filler lines are plain text with an empty logger, so this filter leaves only the three
  // entries.
  Json r = LogService(options()).get_logs({.logger = "big"});
  EXPECT_EQ(events(r["logs"]), (std::vector<std::string>{"newest 2", "newest 1", "newest 0"}));
  // A partial read is reported in the service's own log, not hidden from the operator.
  EXPECT_TRUE(log.contains("прочитан частично"));
}

TEST_F(LogTree, ExportsInThreeFormats) {
  // The comma and quotes in the first event force the CSV writer to quote the field.
  write("logs/app.log", json_line("2024-01-01T10:00:00Z", "error", "db", "x, \"quoted\"") + "\n" +
                            R"({"event": "e2", "message": "m2", "level": "info", "logger": "web", "timestamp": "2024-01-01T11:00:00Z", "module": "mod", "function": "fn", "line": 7})" +
                            "\n");
  LogService s(options());
  // The format name is accepted in capitals too.
  auto csv = s.export_logs("CSV", {});
  EXPECT_EQ(csv.content_type, "text/csv");
  // Rows run newest first and end in CRLF. The quoted text appears twice because the entry has no
  // message and takes its event instead; inner quotes are doubled.
  EXPECT_EQ(csv.content,
            "timestamp,level,logger,event,message,module,function,line\r\n"
            "2024-01-01T11:00:00Z,info,web,e2,m2,mod,fn,7\r\n"
            "2024-01-01T10:00:00Z,error,db,\"x, \"\"quoted\"\"\",\"x, \"\"quoted\"\"\",,,\r\n");
  auto txt = s.export_logs("txt", {});
  EXPECT_EQ(txt.content_type, "text/plain");
  // The text form prints the message, so m2 and not e2, and has no line break after the last
  // entry.
  EXPECT_EQ(txt.content, "[2024-01-01T11:00:00Z] [info] [web] m2\n[2024-01-01T10:00:00Z] [error] [db] x, \"quoted\"");
  auto json = s.export_logs("json", {.level = "info"});
  EXPECT_EQ(json.content_type, "application/json");
  // The key order and the indent of two spaces are part of the format. The raw line is dumped as a
  // JSON string here to get the same escaping.
  EXPECT_EQ(json.content,
            "[\n  {\n    \"timestamp\": \"2024-01-01T11:00:00Z\",\n    \"level\": \"info\",\n    \"logger\": \"web\",\n"
            "    \"event\": \"e2\",\n    \"message\": \"m2\",\n    \"module\": \"mod\",\n    \"function\": \"fn\",\n"
            "    \"line\": 7,\n    \"exception\": \"\",\n    \"raw\": " +
                Json(R"({"event": "e2", "message": "m2", "level": "info", "logger": "web", "timestamp": "2024-01-01T11:00:00Z", "module": "mod", "function": "fn", "line": 7})").dump() +
                "\n  }\n]");
  // When nothing matches, the CSV is empty and even the header row is left out.
  EXPECT_EQ(s.export_logs("csv", {.level = "nothing"}).content, "");
  auto xml = s.export_logs("xml", {});
  EXPECT_EQ(xml.content_type, "text/plain");
  // An unknown format returns its error as plain text content and does not throw.
  EXPECT_EQ(xml.content, "Ошибка экспорта: Неподдерживаемый формат: xml");
}

class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("audit");
    for (const char* t : {"roles", "users", "user_action_history"}) db_->sql(std::string(db::core_table_ddl(t)));
    db_->sql("INSERT INTO users (id, username, password) VALUES (1, 'alice', 'x'), (2, 'bob', 'x')");
    // Times rise with the ids, so newest first means 3, 2, 1. Some columns are left out or NULL to
    // show how they are reported.
    db_->sql("INSERT INTO user_action_history (user_id, action_type, resource_type, resource_id, description, success, created_at) VALUES "
             "(1, 'login', NULL, NULL, 'in', 1, '2024-01-01 10:00:00'),"
             "(2, 'update', 'route', 5, 'changed', 0, '2024-01-02 10:00:00'),"
             "(1, 'update', 'service', 6, 'svc', 1, '2024-01-03 10:00:00')");
    // The audit query reaches the database through this engine; the file settings keep their
    // defaults.
    options_.engine = db::OrmEngine::from_section(db_->section());
  }
  std::vector<std::int64_t> ids(const Json& r) {
    std::vector<std::int64_t> out;
    for (const auto& e : r["logs"]) out.push_back(e["id"].get<std::int64_t>());
    return out;
  }
  std::unique_ptr<test::ScratchDatabase> db_;
  LogServiceOptions options_;
};

TEST_F(AuditLogTest, FiltersPagingAndTotal) {
  LogService s(options_);
  Json all = s.get_audit_logs({});
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{3, 2, 1}));
  // The name comes from the users table, the stored 1 becomes true, and columns without a value
  // become null.
  EXPECT_EQ(all["logs"][0], (Json{{"id", 3}, {"timestamp", "2024-01-03T10:00:00"}, {"user_id", 1},
                                  {"username", "alice"}, {"action_type", "update"}, {"resource_type", "service"},
                                  {"resource_id", 6}, {"description", "svc"}, {"ip_address", nullptr},
                                  {"user_agent", nullptr}, {"success", true}, {"error_message", nullptr}}));
  // A user id of 0 means no filter, not a search for user 0.
  EXPECT_EQ(ids(s.get_audit_logs({.user_id = 0})), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(ids(s.get_audit_logs({.user_id = 1})), (std::vector<std::int64_t>{3, 1}));
  // Filters are combined: "update" alone would match rows 2 and 3, and the resource type leaves
  // row 2.
  EXPECT_EQ(ids(s.get_audit_logs({.action_type = "update", .resource_type = "route"})), (std::vector<std::int64_t>{2}));
  auto at = [](const char* t) { return fromisoformat(t).to_utc(); };
  // 12:00 at +02:00 is 10:00 UTC, exactly the time of row 2, so the start is inclusive. The end
  // lies one second before row 3.
  EXPECT_EQ(ids(s.get_audit_logs({.start_time = at("2024-01-02T12:00:00+02:00"), .end_time = at("2024-01-03T09:59:59Z")})),
            (std::vector<std::int64_t>{2}));
  // The page skips row 3 and holds row 2, while the total still counts all three matches.
  Json page = s.get_audit_logs({}, 1, 1);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(s.get_audit_logs({}, 1000000)["total"], 3);
}

TEST_F(AuditLogTest, AFailingQueryAnswersTheFailureMap) {
  // Without its table the query fails. The answer keeps the keys logs and total, empty and zero,
  // so a caller can read it like a normal result.
  db_->sql("DROP TABLE user_action_history");
  Json r = LogService(options_).get_audit_logs({});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["logs"], Json::array());
  EXPECT_EQ(r["total"], 0);
}

}  // namespace
}  // namespace qv::monitoring
