/*
 * Follows log calls from the formatter through the loggers to the outputs: file, console, syslog,
 * and remote UDP, TCP and HTTP. Most tests set a logging section, create a logger, which takes its
 * settings from that section, log, and read back what reached a temporary file or a loopback
 * socket. Loggers and settings are shared by the process, so the fixture resets them around each
 * test. Sinks with a queue are also tested directly, with a manual clock or a fake transport, for
 * retries, dropped lines and calls that must not block.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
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

// A final newline does not add an empty last line: "a\nb\n" gives two lines.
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
  // Clears the section as well, since it names a file in a directory that belongs to this test.
  void TearDown() override {
    qv::reset_logging_for_tests();
    qv::set_logging_section(Json::object());
  }
  // A section writing only to a file in the temp dir.
  Json file_section(Json extra = Json::object()) {
    Json s = {{"console", false}, {"file", log_path()}};
    // Extras are assigned after the defaults, so a test can override "console" or "file" as well
    // as add keys.
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  std::string log_path() const { return dir.file("app.log"); }
  // Reads the current file only; lines moved to numbered copies by rotation are not included.
  std::vector<std::string> logged() const { return lines_of(read_file(log_path())); }
  TempDir dir;
};

TEST(FormatPrintf, PythonStyleConversions) {
  struct Case {
    std::string fmt;
    std::vector<qv::LogArg> args;
    std::string want;
  };
  // Values print as Python would show them: True, None, 180.0, and text inside containers in
  // quotes. Hexadecimal uses sign and magnitude, so -255 is -FF, and %d cuts 7.9 to 7.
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

// Too few arguments, too many, a wrong type, an unknown conversion and a lone percent at the end
// are all refused once there are arguments to place.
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
  // Parsing proves the line is valid JSON and keeps the order of its members, so the keys can be
  // compared as a list: the caller's fields first, then the logger's own.
  Json j = Json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "n", "event", "logger", "level", "timestamp"}));
  EXPECT_EQ(j["event"], "Loaded 2 of 3");
  EXPECT_EQ(j["logger"], "svc.alpha");
  EXPECT_EQ(j["level"], "info");
  // rfind with position 0 tests for a prefix. The raw text is compared because the blanks after
  // ',' and ':' are lost in parsing.
  EXPECT_EQ(lines[0].rfind(R"({"service": "users", "n": 1, "event": "Loaded 2 of 3", "logger": "svc.alpha", )", 0), 0u)
      << lines[0];
  // ISO-8601 UTC with microseconds and Z
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << j["timestamp"];
}

// The exception itself is not passed to the call; the line carries exc_info as true, after the
// caller's own fields, at level error.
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
  // The level name is matched in any case, and the unknown name "verbose" behaves like info: info
  // lines pass, debug lines do not.
  for (const Case& c : std::vector<Case>{{"warning", false, true}, {"DEBUG", true, true}, {"verbose", true, true}}) {
    // Without the reset the name "lvl" would keep the level of the previous round, and the old
    // file would still hold its lines.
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

// The choice between plain and escaped text is fixed once for the process, by the first logger
// made after a reset, unlike the level and outputs, which go by name.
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
  // The file was not removed before this step, so it holds both escaped lines; plain text would
  // show that the newer section had taken effect.
  EXPECT_EQ(read_file(log_path()).find("Привет"), std::string::npos);
}

// Bad arguments throw out of the log call itself, and nothing is written for it: the first line in
// the file is the one from the next call.
TEST_F(LoggerTest, FormatMismatchReachesCaller) {
  qv::set_logging_section(file_section());
  qv::Logger log("mismatch");
  EXPECT_THROW(log.info("%s and %s", "one"), std::invalid_argument);
  log.info("50% off");
  EXPECT_EQ(Json::parse(logged().at(0))["event"], "50% off");
}

// --- outputs -------------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The destructor closes the descriptor, so a copy would close it twice, perhaps hitting a
  // descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens a loopback socket and returns its descriptor, which the caller must close, or -1 if
// binding fails. Port 0 lets the kernel choose a free one; the number really used is written back
// to port.
int bound_inet(int type, int& port, bool listen_too) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Taken from getsockname, since after a bind to port 0 only the kernel knows the number.
  port = ntohs(sa.sin_port);
  if (listen_too) ::listen(fd, 8);
  return fd;
}

// A loopback TCP port that nothing listens on.
int closed_tcp_port() {
  int port = 0;
  // Fd closes the socket on return, when the port number has already been stored, so connections
  // to it are refused.
  Fd fd(bound_inet(SOCK_STREAM, port, false));
  return port;
}

// Also true for a listening socket with a connection waiting, which accept_within relies on, and
// for one closed by its peer, where the next recv returns 0.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// An empty string means that nothing came in time or recv failed, so callers check for it before
// they parse.
std::string recv_datagram(int fd, int timeout_ms = 2000) {
  if (!readable(fd, timeout_ms)) return {};
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads byte by byte so that whatever follows the newline stays in the socket for the next call.
// The time-out applies to each byte, not to the whole line.
std::string read_tcp_line(int conn, int timeout_ms = 2000) {
  std::string out;
  char c;
  while (readable(conn, timeout_ms) && ::recv(conn, &c, 1, 0) == 1) {
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

int accept_within(int listener, int timeout_ms) {
  // accept on a blocking socket would wait for ever if the sink never connected; -1 lets the test
  // fail instead.
  if (!readable(listener, timeout_ms)) return -1;
  return ::accept(listener, nullptr, nullptr);
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// A line here is about 105 bytes, so a 400-byte file holds three and 60 lines rotate about twenty
// times. Three files left at the end show that the older copies were deleted.
TEST_F(LoggerTest, RotationKeepsExactlyBackupCountFiles) {
  qv::set_logging_section(file_section({{"max_size", 400}, {"backup_count", 2}}));
  qv::Logger log("rot");
  for (int i = 0; i < 60; ++i) log.info("line number %d", i);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app.log.1", "app.log.2"}));
  for (const auto& n : names) EXPECT_LT(fs::file_size(dir.file(n)), 400u) << n;
  // The newest line is in the file itself, the older ones in the numbered copies.
  EXPECT_NE(read_file(log_path()).find("line number 59"), std::string::npos);
  EXPECT_NE(read_file(dir.file("app.log.1")).find("line number"), std::string::npos);
}

// The limits are generous on purpose: 800 short lines fill a handful of 20000-byte files, well
// under 50 copies, so a missing line cannot be blamed on rotation.
TEST_F(LoggerTest, ConcurrentCallsWriteWholeLines) {
  qv::set_logging_section(file_section({{"max_size", 20000}, {"backup_count", 50}}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The threads share three logger names and one file, and make loggers while others write, so
      // creation races with logging too.
      for (int i = 0; i < 200; ++i) qv::Logger("conc." + std::to_string(i % 3)).info("thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    for (const auto& l : lines_of(read_file(e.path().string()))) {
      // Two lines mixed together would not parse as JSON.
      EXPECT_TRUE(Json::accept(l)) << l;
      ++total;
    }
  }
  EXPECT_EQ(total, 800u);
}

TEST_F(LoggerTest, FileInMissingDirectoryIsCreated) {
  std::string path = dir.file("a/b/c.log");
  qv::set_logging_section({{"console", false}, {"file", path}});
  qv::Logger("mkdir").warning("hello");
  EXPECT_NE(read_file(path).find("\"event\": \"hello\""), std::string::npos);
}

// A line goes to its own logger's outputs and to those of existing loggers whose name is a dotted
// prefix, but not downwards: the parent file gets both lines, the child file just its own.
TEST_F(LoggerTest, LineReachesOutputsOfDottedPrefixNames) {
  std::string parent_file = dir.file("parent.log");
  std::string child_file = dir.file("child.log");
  qv::set_logging_section({{"console", false}, {"file", parent_file}});
  qv::Logger parent("svc");
  qv::Logger unrelated("svcx");  // not a dotted prefix of "svc.breaker.b1"
  // A logger takes the section in force when it is made, so the parent keeps its file and the
  // child gets this one.
  qv::set_logging_section({{"console", false}, {"file", child_file}});
  qv::Logger child("svc.breaker.b1");
  child.info("from child");
  parent.info("from parent");

  auto parent_lines = lines_of(read_file(parent_file));
  auto child_lines = lines_of(read_file(child_file));
  ASSERT_EQ(parent_lines.size(), 2u);
  EXPECT_EQ(Json::parse(parent_lines[0])["logger"], "svc.breaker.b1");
  ASSERT_EQ(child_lines.size(), 1u);
  EXPECT_EQ(Json::parse(child_lines[0])["event"], "from child");

  // A destination shared by the name and its prefix gets the line once.
  qv::set_logging_section({{"console", false}, {"file", parent_file}});
  qv::Logger("svc.same").info("once");
  auto text = read_file(parent_file);
  // Equal first and last positions mean there is no second copy.
  EXPECT_EQ(text.find("once"), text.rfind("once"));
}

// The number in front is facility * 8 + severity, and a warning has severity 4: local0 is 16,
// giving 132; local7 is 23, giving 188; user is 1, giving 12. A missing or unknown facility falls
// back to user, and the name is matched in any case.
TEST_F(LoggerTest, SyslogOverUnixSocketAndUdp) {
  // Local socket: the port is ignored.
  std::string sock_path = dir.file("log.sock");
  Fd unix_fd(::socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock_path.c_str());
  // Bound before a logger is made, so the socket's path exists when the output first sends to it.
  ASSERT_EQ(::bind(unix_fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int udp_port = 0;
  Fd udp_fd(bound_inet(SOCK_DGRAM, udp_port, false));

  struct Case {
    Json syslog;
    int fd;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{{"enabled", true}, {"address", sock_path}, {"port", 1}, {"facility", "local0"}}, unix_fd.fd, "<132>"},
      {{{"enabled", true}, {"address", "127.0.0.1"}, {"port", udp_port}}, udp_fd.fd, "<12>"},
      {{{"enabled", true}, {"address", "127.0.0.1"}, {"port", udp_port}, {"facility", "LOCAL7"}}, udp_fd.fd, "<188>"},
      {{{"enabled", true}, {"address", "127.0.0.1"}, {"port", udp_port}, {"facility", "nonsense"}}, udp_fd.fd, "<12>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    qv::reset_logging_for_tests();
    qv::set_logging_section({{"console", false}, {"syslog", c.syslog}});
    // Three cases share one UDP socket; a fresh name each time proves that the datagram belongs to
    // the current case.
    std::string name = "sys" + std::to_string(n++);
    qv::Logger(name).warning("Тревога");
    std::string got = recv_datagram(c.fd);
    ASSERT_FALSE(got.empty()) << c.syslog;
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
    // The message ends in a NUL byte, which the substr below cuts off along with the prefix, as it
    // would not parse as JSON.
    ASSERT_EQ(got.back(), '\0');
    Json line = Json::parse(got.substr(c.prefix.size(), got.size() - c.prefix.size() - 1));
    EXPECT_EQ(line["event"], "Тревога");
    EXPECT_EQ(line["logger"], name);
  }
}

TEST_F(LoggerTest, RemoteUdpAndTcpRecords) {
  int udp_port = 0;
  Fd udp_fd(bound_inet(SOCK_DGRAM, udp_port, false));
  int tcp_port = 0;
  Fd tcp_fd(bound_inet(SOCK_STREAM, tcp_port, true));

  qv::set_logging_section(
      {{"console", false}, {"remote", {{"enabled", true}, {"url", "udp://127.0.0.1:" + std::to_string(udp_port)}, {"protocol", "udp"}}}});
  qv::Logger("remote.udp").info("Привет %s", "UDP");
  std::string got = recv_datagram(udp_fd.fd);
  ASSERT_FALSE(got.empty());
  // A datagram marks its own end, so no newline is added; over TCP the newline separates the
  // records.
  EXPECT_NE(got.back(), '\n');
  EXPECT_NE(got.find("\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442"), std::string::npos) << "non-ASCII escaped: " << got;
  EXPECT_EQ(got.find("Привет"), std::string::npos);
  Json rec = Json::parse(got);
  EXPECT_EQ(keys_of(rec),
            (std::vector<std::string>{"timestamp", "level", "logger", "message", "module", "function", "line"}));
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["logger"], "remote.udp");
  // message holds the finished log line, which is JSON itself, so it takes a second parse to reach
  // the event.
  EXPECT_EQ(Json::parse(rec["message"].get<std::string>())["event"], "Привет UDP");
  // The name of the calling source file without directory and extension, so renaming this file
  // changes the expected value.
  EXPECT_EQ(rec["module"], "logger_test");
  EXPECT_TRUE(rec["line"].is_number_integer());
  EXPECT_GT(rec["line"].get<int>(), 0);

  // Upper-case protocol selects the same output.
  qv::set_logging_section(
      {{"console", false}, {"remote", {{"enabled", true}, {"url", "tcp://127.0.0.1:" + std::to_string(tcp_port)}, {"protocol", "TCP"}}}});
  qv::Logger tcp_log("remote.tcp");
  tcp_log.error("Ошибка %d", 1);
  tcp_log.info("second");
  // Accepting after the log calls is enough: the kernel completes connections into the listen
  // queue, and the data waits in the socket.
  Fd conn(accept_within(tcp_fd.fd, 2000));
  ASSERT_GE(conn.fd, 0);
  std::string l1 = read_tcp_line(conn.fd);
  std::string l2 = read_tcp_line(conn.fd);
  EXPECT_EQ(l1.find("Ошибка"), std::string::npos) << "non-ASCII escaped";
  Json r1 = Json::parse(l1);
  EXPECT_EQ(r1["level"], "ERROR");
  EXPECT_EQ(Json::parse(r1["message"].get<std::string>())["event"], "Ошибка 1");
  EXPECT_EQ(Json::parse(Json::parse(l2)["message"].get<std::string>())["event"], "second");
}

TEST(TcpLogSink, DownPeerIsRetriedWithBackoffOnTheClock) {
  auto clock = std::make_shared<qv::ManualClock>();
  int port = closed_tcp_port();
  // The manual clock drives the pauses between attempts, while the 500 ms limit bounds a single
  // connection attempt.
  qv::TcpLogSink sink("127.0.0.1", port, clock, std::chrono::milliseconds(500));
  qv::LogRecord rec;
  rec.line = "x";
  // One line per simulated second; note the seconds at which a connection was tried.
  std::vector<int> tried_at;
  for (int t = 0; t <= 100; ++t) {
    int before = sink.connect_attempts();
    sink.write(rec);
    // Waits for the line to be dealt with, so a connection attempt has been counted before the
    // counter is read and the clock moves on.
    sink.flush();
    if (sink.connect_attempts() != before) tried_at.push_back(t);
    clock->advance(std::chrono::seconds(1));
  }
  // The gaps are 1, 2, 4, 8, 16, 30 and 30 seconds: the pause doubles after each failure up to a
  // limit of 30. Lines written between these times make no attempt.
  EXPECT_EQ(tried_at, (std::vector<int>{0, 1, 3, 7, 15, 31, 61, 91}));

  // The peer comes up: the line written at the next retry time arrives, earlier ones were dropped.
  Fd listener(bound_inet(SOCK_STREAM, port, true));
  ASSERT_GE(listener.fd, 0);
  // The loop left the clock at 101 s and the next attempt is due at 121 s, so this line is
  // discarded although the peer is now listening.
  rec.line = "dropped";
  sink.write(rec);
  sink.flush();
  clock->advance(std::chrono::seconds(20));  // now 121 = 91 + 30
  rec.line = "delivered";
  sink.write(rec);
  sink.flush();
  Fd conn(accept_within(listener.fd, 2000));
  ASSERT_GE(conn.fd, 0);
  // The first line on the connection is the later one, so the dropped line was not kept and sent
  // afterwards.
  Json got = Json::parse(read_tcp_line(conn.fd));
  EXPECT_EQ(got["message"], "delivered");
}

// A refused connection fails at once and would prove little, so the listener's queue is filled to
// leave new connections without any answer.
TEST_F(LoggerTest, DeadTcpPeerNeverBlocksTheCaller) {
  // A listener that never accepts, with its queue full: new connections hang unanswered.
  int port = 0;
  Fd listener(bound_inet(SOCK_STREAM, port, false));
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  std::vector<std::unique_ptr<Fd>> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so the connects that overflow the queue return at once and do not hang the
    // test. The vector keeps the sockets open, and the queue full, until the test ends.
    fillers.push_back(std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fillers.back()->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  qv::set_logging_section(
      {{"console", false}, {"remote", {{"enabled", true}, {"url", "tcp://127.0.0.1:" + std::to_string(port)}, {"protocol", "tcp"}}}});
  qv::Logger log("remote.dead");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) log.info("line %d", i);
  // A caller that waited on the peer would spend at least the 2 s connection time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The peer really hangs: a direct attempt runs into its connection time-out.
  {
    // Used directly with a flush, which does wait for the attempt, to show that the setup hangs
    // and the fast loop above was not fast for another reason.
    qv::TcpLogSink sink("127.0.0.1", port, nullptr, std::chrono::milliseconds(200));
    qv::LogRecord rec;
    rec.line = "x";
    auto t0 = std::chrono::steady_clock::now();
    sink.write(rec);
    sink.flush();
    // Slightly under the 200 ms limit, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  }
  // Closing the output does not wait out the connection time-out either.
  start = std::chrono::steady_clock::now();
  // Destroys the remote output while its connection attempt may still be pending; the bound stays
  // below the 2 s time-out.
  qv::reset_logging_for_tests();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// Captures what the HTTP output hands over; never touches the network.
struct FakeTransport {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<qv::HttpLogRequest> requests;
  // The returned function holds a plain pointer to this object, so the object must outlive the
  // function's use.
  qv::HttpLogTransport fn() {
    return [this](const qv::HttpLogRequest& r) {
      std::lock_guard lk(mu);
      requests.push_back(r);
      cv.notify_all();
    };
  }
  // Returns false after two seconds. The predicate is checked before waiting, so a request that
  // came in earlier is not missed.
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(2), [&] { return requests.size() >= n; });
  }
};

TEST_F(LoggerTest, HttpOutputGoesThroughTheRegisteredTransport) {
  auto fake = std::make_shared<FakeTransport>();
  qv::set_http_log_transport(fake->fn());
  qv::set_logging_section({{"console", false},
                           {"remote",
                            {{"enabled", true},
                             {"url", "http://127.0.0.1:9/ingest?token=secret#frag"},
                             {"protocol", "HTTPS"},
                             {"headers", {{"X-Api-Key", "k1"}}},
                             {"timeout", 2}}}});
  qv::Logger("remote.http").warning("Сообщение");
  ASSERT_TRUE(fake->wait_for(1));
  // The output may call the transport from another thread, so requests is read under the same
  // mutex that guards the writes.
  std::lock_guard lk(fake->mu);
  const auto& r = fake->requests[0];
  // The query and fragment are cut off, so the token in the configured URL is not passed on. The
  // scheme stays as configured although the protocol says HTTPS.
  EXPECT_EQ(r.url, "http://127.0.0.1:9/ingest");
  // The setting is in seconds: 2 becomes 2000 ms.
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Api-Key", "k1"}, {"Content-Type", "application/json"}}));
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["level"], "WARNING");
  EXPECT_EQ(Json::parse(body["message"].get<std::string>())["event"], "Сообщение");
  // The registration is shared by the process and points into fake, which ends with this test.
  qv::set_http_log_transport(nullptr);
}

TEST(HttpLogSink, BoundedQueueNeverBlocksAndSwallowsFailures) {
  std::mutex mu;
  std::condition_variable cv;
  // While false, the transport blocks like a peer that does not answer, which lets the queue fill
  // up.
  bool release = false;
  std::vector<std::string> delivered;
  auto transport = [&](const qv::HttpLogRequest& r) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    delivered.push_back(Json::parse(r.body)["message"].get<std::string>());
    // Thrown after the text was recorded, so the failed first request counts as delivered here;
    // the later ones arriving show that the sink goes on after a failure.
    if (delivered.size() == 1) throw std::runtime_error("peer answered 500");
  };
  // Declared after the mutex, condition and vector the transport refers to, so it is destroyed
  // before them. The last argument limits the queue to 3 lines.
  qv::HttpLogSink sink("http://127.0.0.1:9/x", {{"content-type", "text/plain"}}, std::chrono::milliseconds(100), transport, 3);
  auto start = std::chrono::steady_clock::now();
  qv::LogRecord rec;
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back("m" + std::to_string(i));
  for (const auto& t : texts) {
    rec.line = t;
    sink.write(rec);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  sink.flush();
  std::lock_guard lk(mu);
  // Three lines wait in the queue, and one more may already be held by the blocked transport when
  // it fills, hence three or four.
  ASSERT_GE(delivered.size(), 3u);
  ASSERT_LE(delivered.size(), 4u);  // at most one taken before the queue filled up
  // The newest line survives, so a full queue gives up its oldest entry.
  EXPECT_EQ(delivered.back(), "m9");
  // Each line is either handed to the transport or counted as dropped: with 4 delivered, 6 were
  // dropped.
  EXPECT_EQ(sink.dropped(), 10 - delivered.size());
}

// "http" is a known protocol but has no transport registered, and "ftp" is unknown. Both leave out
// just the remote output; the file still gets its single line.
TEST_F(LoggerTest, RemoteOutputsLeftOutWithoutTransportOrKnownProtocol) {
  qv::set_http_log_transport(nullptr);
  for (std::string protocol : {"http", "ftp"}) {
    qv::reset_logging_for_tests();
    fs::remove(log_path());
    qv::set_logging_section(file_section(
        {{"remote", {{"enabled", true}, {"url", "http://127.0.0.1:9/x"}, {"protocol", protocol}}}}));
    qv::Logger("remote.none").info("still logged");
    EXPECT_EQ(logged().size(), 1u) << protocol;
  }
}

TEST_F(LoggerTest, ConsoleRenderingSortsFieldsAfterLoggerName) {
  qv::set_logging_section(file_section({{"format", "console"}}));
  // The fields are given in reverse order, so finding alpha before zeta shows that the console
  // form sorts them, while JSON keeps the caller's order.
  qv::Logger("cons").info("Готово", qv::field("zeta", 1), qv::field("alpha", "a"));
  std::string line = read_file(log_path());
  // The line starts with an escape byte, which begins a colour code, even though it goes to a
  // file.
  EXPECT_EQ(line.front(), '\x1b') << "coloured, not JSON";
  auto logger_at = line.find("cons");
  auto alpha_at = line.find("alpha");
  auto zeta_at = line.find("zeta");
  ASSERT_NE(logger_at, std::string::npos);
  EXPECT_LT(line.find("Готово"), logger_at);
  EXPECT_LT(logger_at, alpha_at);
  EXPECT_LT(alpha_at, zeta_at);
}

// A logger reads the configuration when its name is first used and keeps the result, so the
// rewritten file affects new names only.
TEST_F(LoggerTest, NamesReadTheConfiguredFileOnFirstUse) {
  std::string cfg = dir.file("config.yml");
  qv::test::write_file(cfg, "logging:\n  console: false\n  level: WARNING\n  file: " + log_path() + "\n");
  qv::set_logging_config_file(cfg);
  qv::Logger a("from.file");
  a.info("dropped");
  a.warning("kept");
  // The loader's own names do not read the file (built-in defaults: console only).
  qv::Logger("utils.config_loader.x").warning("not in file");
  // Later changes reach only names made after them.
  qv::test::write_file(cfg, "logging:\n  console: false\n  level: DEBUG\n  file: " + log_path() + "\n");
  // The file now says DEBUG, but this logger still has WARNING from when it was made.
  a.info("still dropped");
  qv::Logger("from.file.later").info("new name");
  auto text = read_file(log_path());
  // Covers both info calls on the first logger, as "still dropped" contains the same word.
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("not in file"), std::string::npos);
  EXPECT_NE(text.find("new name"), std::string::npos);
}

TEST(BaseLog, LineFormOnStandardError) {
  testing::internal::CaptureStderr();
  qv::base_log(LogLevel::warning, "utils.config_loader", "Конфигурационный файл не найден: x");
  qv::base_log(LogLevel::debug, "utils.config_loader", "hidden");
  std::string err = testing::internal::GetCapturedStderr();
  // regex_match has to match the whole output, so this checks the line's form and also that the
  // debug call wrote nothing.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[WARNING\] utils\.config_loader: Конфигурационный файл не найден: x\n)")))
      << err;
}

}  // namespace
