#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

#include "kernel/log_sinks.hpp"
#include "kernel/logger.hpp"
#include "support/test_env.hpp"

namespace {

using qv::Json;
using qv::LogLevel;
using qv::test::read_file;
using qv::test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every test starts with no made loggers and points new ones at its own section.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { qv::reset_logging_for_tests(); }
  void TearDown() override {
    qv::reset_logging_for_tests();
    qv::set_logging_section(Json::object());
  }
  // A section writing only to a file in the temp dir.
  Json file_section(Json extra = Json::object()) {
    Json s = {{"console", false}, {"file", log_path()}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  std::string log_path() const { return dir.file("app.log"); }
  std::vector<std::string> logged() const { return lines_of(read_file(log_path())); }
  TempDir dir;
};

TEST(FormatPrintf, PythonStyleConversions) {
  struct Case {
    std::string fmt;
    std::vector<qv::LogArg> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Loaded %d of %d", {3, 5}, "Loaded 3 of 5"},
      {"name=%s", {"svc"}, "name=svc"},
      {"100% done", {}, "100% done"},  // no arguments: unchanged, lone percent kept
      {"%s|%s|%s|%s", {true, nullptr, 1.5, 180.0}, "True|None|1.5|180.0"},
      {"%r", {"it's"}, "\"it's\""},
      {"%r %r", {"a", Json::array({1, "b"})}, "'a' [1, 'b']"},
      {"%.2f%%", {12.345}, "12.35%"},
      {"%5d|%-4s|%05.1f", {42, "ab", 3.14159}, "   42|ab  |003.1"},
      {"%x %#x %X", {255, 255, -255}, "ff 0xff -FF"},
      {"%d", {7.9}, "7"},
      {"%s", {Json{{"k", "v"}}}, "{'k': 'v'}"},
      {"Привет, %s", {"мир"}, "Привет, мир"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::format_printf(c.fmt, c.args), c.want) << c.fmt;
}

TEST(FormatPrintf, MismatchThrows) {
  EXPECT_THROW(qv::format_printf("%s %s", {"one"}), std::invalid_argument);
  EXPECT_THROW(qv::format_printf("no placeholder", {"extra"}), std::invalid_argument);
  EXPECT_THROW(qv::format_printf("%d", {"text"}), std::invalid_argument);
  EXPECT_THROW(qv::format_printf("%q", {1}), std::invalid_argument);
  EXPECT_THROW(qv::format_printf("tail %", {1}), std::invalid_argument);
}

TEST_F(LoggerTest, JsonLineKeyOrderAndSeparators) {
  qv::set_logging_section(file_section());
  qv::Logger log("svc.alpha");
  log.info("Loaded %d of %d", 2, 3, qv::field("service", "users"), qv::field("n", 1));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  Json j = Json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "n", "event", "logger", "level", "timestamp"}));
  EXPECT_EQ(j["event"], "Loaded 2 of 3");
  EXPECT_EQ(j["logger"], "svc.alpha");
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(lines[0].rfind(R"({"service": "users", "n": 1, "event": "Loaded 2 of 3", "logger": "svc.alpha", )", 0), 0u)
      << lines[0];
  // ISO-8601 UTC with microseconds and Z
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << j["timestamp"];
}

TEST_F(LoggerTest, ExceptionSetsExcInfoFieldInJson) {
  qv::set_logging_section(file_section());
  qv::Logger log("svc.exc");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    log.exception("Сбой", qv::field("id", 7));
  }
  Json j = Json::parse(logged().at(0));
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["exc_info"], true);
  EXPECT_EQ(j["level"], "error");
}

TEST_F(LoggerTest, LevelThreshold) {
  struct Case {
    std::string level;
    bool info_written;
    bool warning_written;
  };
  for (const Case& c : std::vector<Case>{{"warning", false, true}, {"DEBUG", true, true}, {"verbose", true, true}}) {
    qv::reset_logging_for_tests();
    fs::remove(log_path());
    qv::set_logging_section(file_section({{"level", c.level}}));
    qv::Logger log("lvl");
    log.info("info line");
    log.warning("warning line");
    log.debug("debug line");
    auto text = read_file(log_path());
    EXPECT_EQ(text.find("info line") != std::string::npos, c.info_written) << c.level;
    EXPECT_EQ(text.find("warning line") != std::string::npos, c.warning_written) << c.level;
    EXPECT_EQ(text.find("debug line") != std::string::npos, c.level == "DEBUG") << c.level;
  }
}

TEST_F(LoggerTest, CyrillicUtf8OrEscapedByFirstLoggersChoice) {
  qv::set_logging_section(file_section());
  qv::Logger("cyr").info("Привет");
  EXPECT_NE(read_file(log_path()).find("\"event\": \"Привет\""), std::string::npos);

  qv::reset_logging_for_tests();
  fs::remove(log_path());
  qv::set_logging_section(file_section({{"json_ensure_ascii", true}}));
  qv::Logger("cyr").info("Привет");
  EXPECT_NE(read_file(log_path()).find(R"("event": "\u041f\u0440\u0438\u0432\u0435\u0442")"), std::string::npos);

  // The rendering stays as the first logger fixed it.
  qv::set_logging_section(file_section({{"json_ensure_ascii", false}}));
  qv::Logger("cyr.other").info("Привет");
  EXPECT_EQ(read_file(log_path()).find("Привет"), std::string::npos);
}

TEST_F(LoggerTest, FormatMismatchReachesCaller) {
  qv::set_logging_section(file_section());
  qv::Logger log("mismatch");
  EXPECT_THROW(log.info("%s and %s", "one"), std::invalid_argument);
  log.info("50% off");
  EXPECT_EQ(Json::parse(logged().at(0))["event"], "50% off");
}

}  // namespace
