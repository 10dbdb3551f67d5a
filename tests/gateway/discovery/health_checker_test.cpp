/*
 * Runs HealthChecker's http, tcp and custom probes against real sockets, an in-process HTTP app
 * and shell scripts, and checks the JSON each one returns. The fixture's probe() helpers start
 * check_health on the shared runtime and block until its result is there, so each test reads as
 * plain sequential code. The loopback helpers stand for the peers a probe can meet: one that
 * answers, one that stays silent and one that refuses. They pick free ports through the kernel, so
 * no port number is fixed. Script tests extend the same fixture with a temporary directory that
 * holds the scripts.
 */
#include "gateway/discovery/health_checker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/served_app.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// A loopback TCP listener. Without a handler it never accepts: the kernel still completes the
// handshake, so clients connect and then hear nothing. With one, each accepted connection is
// handed to it on the server's thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> on_conn = nullptr) {
    // SOCK_CLOEXEC keeps this descriptor out of programs the process starts, such as the scripts
    // that custom probes run.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in a is still zero here, so bind lets the kernel choose a free one, and getsockname
    // then overwrites a with the port it chose. The backlog of 16 is what lets clients finish
    // connecting while nothing accepts them.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    if (on_conn)
      thread_ = std::thread([this, on_conn] {
        // Connections are served one after another: a handler that blocks holds up the next client
        // and also the join in the destructor.
        for (;;) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;  // shut down
          on_conn(c);
          ::close(c);
        }
      });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, join waits for it to leave,
  // and only then is the descriptor closed. Closing it first would let its number be reused while
  // the thread still passes it to accept4.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that is bound but not listening: connections to it are refused.
class ClosedPort {
 public:
  // The socket stays bound for the life of the object, so no other listener can take the port
  // between reading its number and probing it.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers "+PONG\r\n" to a PING, like a Redis server.
void pong(int fd) {
  // The two-second limit ends recv when a client stays connected without sending, so the server's
  // thread can still be joined.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  // A client that closes without sending gives n == 0 and a timeout gives -1; both go unanswered.
  // The reply is 7 bytes long (one plus sign, four letters, CR and LF), the count TcpProbe expects
  // back. MSG_NOSIGNAL keeps a client that has already left from killing the process with SIGPIPE.
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("PING") != std::string::npos)
    (void)!::send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
}

class HealthCheckerTest : public ::testing::Test {
 protected:
  // With no kind given, the checker picks one from the endpoint or falls back to its default.
  Json probe(const HealthChecker& hc, Json endpoint, std::optional<std::string> kind = std::nullopt,
             Json options = nullptr) {
    return qv::test::run_on(rt_, hc.check_health(std::move(endpoint), std::move(kind), std::move(options)));
  }
  Json probe(Json endpoint, std::optional<std::string> kind = std::nullopt, Json options = nullptr) {
    return probe(checker_, std::move(endpoint), std::move(kind), std::move(options));
  }

  http::Runtime rt_{http::RuntimeOptions{.io_threads = 2, .worker_threads = 2}};
  HealthChecker checker_;
};

TEST_F(HealthCheckerTest, DispatchAndSettings) {
  EXPECT_EQ(checker_.default_timeout(), 5.0);
  EXPECT_EQ(checker_.custom_scripts_dir(), "/app/health_scripts");
  HealthChecker configured(Json{{"timeout", 2}, {"custom_scripts_dir", "/srv/checks"}});
  // The configured timeout is the integer 2, which must come out as a floating-point number of
  // seconds.
  EXPECT_EQ(configured.default_timeout(), 2.0);
  EXPECT_EQ(configured.custom_scripts_dir(), "/srv/checks");

  const Json no_host = Json::parse(
      R"({"healthy": false, "status": "unhealthy", "response_time": 0.0, "error": "Host not specified", "details": {}})");
  // Comparing the whole object also fixes the zero response time and the empty details: a missing
  // host and an empty one are both answered before anything is timed.
  EXPECT_EQ(probe(Json{{"port", 80}}), no_host);
  EXPECT_EQ(probe(Json{{"host", ""}, {"port", 80}}, "tcp"), no_host);

  Json grpc = probe(Json{{"host", "127.0.0.1"}, {"port", 1}}, "grpc");
  EXPECT_EQ(grpc["error"], "Unknown health check type: grpc");
  EXPECT_EQ(grpc["healthy"], false);
  EXPECT_EQ(grpc["details"], Json::object());
  // The time has to be a JSON float even when no probe ran; an integer 0 would fail here.
  EXPECT_TRUE(grpc["response_time"].is_number_float());

  // The endpoint's own kind applies when none is given.
  LoopbackServer silent;
  Json tcp = probe(Json{{"host", "127.0.0.1"}, {"port", silent.port()}, {"health_check_type", "tcp"}});
  // The completed handshake alone makes a tcp probe healthy. Nothing was sent or expected, so the
  // received length is 0.
  EXPECT_EQ(tcp["healthy"], true) << tcp.dump();
  EXPECT_EQ(tcp["details"]["received_data_length"], 0);

  // A failure inside a probe becomes an unhealthy result.
  Json bad = probe(Json{{"host", "127.0.0.1"}, {"port", 70000}}, "tcp");
  EXPECT_EQ(bad["healthy"], false);
  // 70000 is above 65535, the highest TCP port. The text must reach the caller in the result, not
  // as an exception out of probe().
  EXPECT_EQ(bad["error"], "invalid port 70000");
  EXPECT_EQ(bad["details"], Json::object());
}

TEST_F(HealthCheckerTest, HttpProbe) {
  auto app = std::make_shared<http::App>();
  app->get("/health", [](http::RequestContext&) { return http::Response::empty(204); });
  app->get("/fail", [](http::RequestContext&) { return http::Response::text("down", 500); });
  app->get("/moved", [](http::RequestContext&) { return http::Response::redirect("/ok"); });
  // The é takes two bytes in UTF-8, so this body has 5 characters in 6 bytes and tells the two
  // ways of counting apart.
  app->get("/ok", [](http::RequestContext&) { return http::Response::text("héllo"); });
  hosttest::ServedApp fake(app);
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.port());

  // A 500 is unhealthy by default but healthy once expected_status lists it. The redirect is
  // followed, so /moved ends with the 200 of /ok.
  struct Case {
    std::string path;
    Json options;
    bool healthy;
    int status_code;
  } cases[] = {
      {"/health", nullptr, true, 204},
      {"/fail", nullptr, false, 500},
      {"/fail", Json{{"expected_status", {500}}}, true, 500},
      {"/moved", nullptr, true, 200},
  };
  for (const auto& c : cases) {
    Json r = probe(Json{{"host", "127.0.0.1"}, {"port", fake.port()}, {"health_path", c.path}}, "http", c.options);
    SCOPED_TRACE(c.path + " " + r.dump());
    EXPECT_EQ(r["healthy"], c.healthy);
    EXPECT_EQ(r["status"], c.healthy ? "healthy" : "unhealthy");
    EXPECT_EQ(r["status_code"], c.status_code);
    // An unwanted status code makes the result unhealthy without an error text, unlike the refused
    // and timed-out probes further down.
    EXPECT_FALSE(r.contains("error"));
    // The reported URL is the one first requested: for the redirect case it ends in /moved
    // although /ok gave the answer.
    EXPECT_EQ(r["details"]["url"], base + c.path);
    EXPECT_EQ(r["details"]["method"], "GET");
  }
  // Neither the call nor the endpoint names a kind here, so this also shows that http is the
  // default.
  Json ok = probe(Json{{"host", "127.0.0.1"}, {"port", fake.port()}, {"health_path", "/ok"}});
  EXPECT_EQ(ok["details"]["response_length"], 5);  // characters, not bytes
  EXPECT_EQ(ok["details"]["expected_status"], Json({200, 201, 204}));
  EXPECT_EQ(probe(Json{{"host", "127.0.0.1"}, {"port", fake.port()}})["status_code"], 204);  // default path /health

  // A port written as a text or a whole float is the port the proxy forwards to: that one is probed.
  for (const Json& port : {Json(std::to_string(fake.port())), Json(static_cast<double>(fake.port()))}) {
    // For port 8080 the two forms would be the text "8080" and the number 8080.0; both must give a
    // URL with a plain :8080 in it.
    Json r = probe(Json{{"host", "127.0.0.1"}, {"port", port}});
    SCOPED_TRACE(port.dump() + " " + r.dump());
    EXPECT_EQ(r["status_code"], 204);
    EXPECT_EQ(r["details"]["url"], base + "/health");
  }

  // HTTPS against a plain-HTTP server: the handshake fails and the HTTPS URL is reported.
  Json tls = probe(Json{{"host", "127.0.0.1"}, {"port", fake.port()}, {"protocol", " HTTPS "}});
  // The protocol was given as " HTTPS ", so surrounding blanks and letter case must be ignored for
  // the https URL below to appear.
  EXPECT_EQ(tls["healthy"], false);
  EXPECT_EQ(tls["details"], Json({{"url", "https://127.0.0.1:" + std::to_string(fake.port()) + "/health"}}));
  EXPECT_FALSE(tls.value("error", "").empty());
  EXPECT_FALSE(tls.contains("status_code"));

  ClosedPort closed;
  Json refused = probe(Json{{"host", "127.0.0.1"}, {"port", closed.port()}});
  EXPECT_EQ(refused["healthy"], false);
  // The fallback value is "Timeout" so that a missing error fails this check too; a refusal must
  // be told apart from a timeout.
  EXPECT_NE(refused.value("error", "Timeout"), "Timeout");
  EXPECT_FALSE(refused.value("error", "").empty());
  EXPECT_EQ(refused["details"]["url"], "http://127.0.0.1:" + std::to_string(closed.port()) + "/health");

  LoopbackServer silent;
  // The option of 0.2 seconds overrides the default of 5. The bound below leaves slack for a slow
  // machine and still proves that the default was not used.
  Json slow = probe(Json{{"host", "127.0.0.1"}, {"port", silent.port()}}, "http", Json{{"timeout", 0.2}});
  EXPECT_EQ(slow["error"], "Timeout");
  EXPECT_LT(slow["response_time"].get<double>(), 5.0);
}

TEST_F(HealthCheckerTest, ProbesOfAnIPv6Address) {
  auto app = std::make_shared<http::App>();
  app->get("/health", [](http::RequestContext&) { return http::Response::empty(204); });
  http::Runtime server_rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  http::Server server(server_rt, app, {http::Bind{"::1", 0}});
  try {
    // Starting fails where the machine has no IPv6 loopback; the test is then skipped, not failed.
    server.start();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  const std::string port = std::to_string(server.ports().at(0));
  // Discovery reports the address bare (Kubernetes, Consul); a bracketed one is kept as it is.
  for (const char* host : {"::1", "[::1]"}) {
    Json r = probe(Json{{"host", host}, {"port", server.ports().at(0)}});
    SCOPED_TRACE(std::string(host) + " " + r.dump());
    EXPECT_EQ(r["healthy"], true);
    EXPECT_EQ(r["status_code"], 204);
    // Both spellings of the host give exactly one pair of brackets in the URL, while the tcp
    // details below repeat the host as it was written.
    EXPECT_EQ(r["details"]["url"], "http://[::1]:" + port + "/health");
    Json tcp = probe(Json{{"host", host}, {"port", server.ports().at(0)}}, "tcp");
    EXPECT_EQ(tcp["healthy"], true) << tcp.dump();
    EXPECT_EQ(tcp["details"]["host"], host);
  }
}

TEST_F(HealthCheckerTest, TcpProbe) {
  LoopbackServer redis(pong);
  LoopbackServer silent;
  ClosedPort closed;
  // For cases with an error, received is not compared and -1 only fills the field. Silence is
  // judged by what was asked: after sending PING without expect_data it is healthy, but with
  // expect_data set it is unhealthy.
  struct Case {
    const char* name;
    int port;
    Json options;
    bool healthy;
    int received;
    const char* error;
  } cases[] = {
      {"ping-pong", redis.port(), Json{{"send_data", "PING"}, {"expect_data", "PONG"}}, true, 7, nullptr},
      {"wrong reply", redis.port(), Json{{"send_data", "PING"}, {"expect_data", "PANG"}}, false, 7, nullptr},
      {"connect only", redis.port(), nullptr, true, 0, nullptr},
      {"send to a silent server", silent.port(), Json{{"send_data", "PING"}, {"timeout", 0.2}}, true, 0, nullptr},
      {"expect from a silent server", silent.port(), Json{{"expect_data", "PONG"}, {"timeout", 0.2}}, false, 0, nullptr},
      {"refused", closed.port(), nullptr, false, -1, "Connection refused"},
  };
  for (const auto& c : cases) {
    Json r = probe(Json{{"host", "127.0.0.1"}, {"port", c.port}}, "tcp", c.options);
    SCOPED_TRACE(std::string(c.name) + " " + r.dump());
    EXPECT_EQ(r["healthy"], c.healthy);
    EXPECT_EQ(r["details"]["host"], "127.0.0.1");
    EXPECT_EQ(r["details"]["port"], c.port);
    // A refused connection carries an error and no received length. A reply that does not match is
    // the reverse: a length and no error.
    if (c.error) {
      EXPECT_EQ(r["error"], c.error);
      EXPECT_FALSE(r["details"].contains("received_data_length"));
    } else {
      EXPECT_FALSE(r.contains("error"));
      EXPECT_EQ(r["details"]["received_data_length"], c.received);
    }
    EXPECT_LT(r["response_time"].get<double>(), 5.0);
  }
  Json text_port = probe(Json{{"host", "127.0.0.1"}, {"port", std::to_string(redis.port())}}, "tcp");
  EXPECT_EQ(text_port["healthy"], true) << text_port.dump();
  // The port went in as text and must come back as a number.
  EXPECT_EQ(text_port["details"]["port"], redis.port());
}

class HealthCheckerScriptTest : public HealthCheckerTest {
 protected:
  // The mode is set after writing because a newly written file is normally not executable. Passing
  // 0644 gives the script that must be turned down.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_.file(name);
    test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), mode);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(HealthCheckerScriptTest, ExitStatusAndOutput) {
  // 500 characters are kept; the undecodable byte is dropped.
  auto path = script("fail.sh",
                     "printf '\\377'; i=0; while [ $i -lt 600 ]; do printf '\\303\\251'; i=$((i+1)); done\n"
                     "echo oops >&2\nexit 1\n");
  Json r = probe(Json{{"host", "127.0.0.1"}, {"port", 80}}, "custom", Json{{"script_path", path}});
  EXPECT_EQ(r["healthy"], false);
  EXPECT_EQ(r["status"], "unhealthy");
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(r["details"]["script"], path);
  // The script prints one stray byte and 600 times é, 1201 bytes in all. Dropping the stray byte
  // and keeping 500 characters leaves 1000 bytes, so a limit counted in bytes would show only half
  // of this text.
  std::string e_acute500;
  for (int i = 0; i < 500; ++i) e_acute500 += "é";
  EXPECT_EQ(r["details"]["stdout"], e_acute500);
  EXPECT_EQ(r["details"]["stderr"], "oops\n");
}

TEST_F(HealthCheckerScriptTest, EnvironmentAndNamedScripts) {
  script("billing.sh", "printf '%s|%s|%s' \"$HOST\" \"$PORT\" \"$SERVICE_NAME\"\n");
  const char* old = std::getenv("HOST");
  // The value is copied because setenv may invalidate the pointer that getenv returned; it is put
  // back after the probe so that later tests see the old environment. The decoy shows that the
  // endpoint's host replaces an inherited HOST.
  std::string saved = old ? old : "";
  ::setenv("HOST", "not-the-endpoint", 1);
  // No script path is given, so the service name "billing" leads to billing.sh in this directory.
  HealthChecker hc(Json{{"custom_scripts_dir", dir_.path()}});
  Json r = probe(hc, Json{{"host", "10.9.8.7"}, {"port", 8081}, {"service_name", "billing"}}, "custom");
  if (old) ::setenv("HOST", saved.c_str(), 1);
  else ::unsetenv("HOST");
  EXPECT_EQ(r["healthy"], true) << r.dump();
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["details"]["stdout"], "10.9.8.7|8081|billing");

  // A service name is a file name: one holding a separator finds no script, even one that exists.
  std::filesystem::create_directory(dir_.file("scripts"));
  HealthChecker nested(Json{{"custom_scripts_dir", dir_.file("scripts")}});
  // The path scripts/../billing.sh would resolve to the billing.sh written above, so only a check
  // of the name itself can give "not found" here.
  Json escaped = probe(nested, Json{{"host", "h"}, {"service_name", "../billing"}}, "custom");
  EXPECT_EQ(escaped["error"], "Script not found: " + dir_.file("scripts") + "/../billing.sh");
}

TEST_F(HealthCheckerScriptTest, Failures) {
  Json missing = probe(Json{{"host", "h"}, {"service_name", "billing"}}, "custom");
  EXPECT_EQ(missing["error"], "Script not found: /app/health_scripts/billing.sh");
  EXPECT_EQ(missing["details"], Json::object());
  EXPECT_EQ(missing["healthy"], false);

  auto plain = script("plain.sh", "exit 0\n", 0644);
  // The script is named by the endpoint's own health_script field here, not by the script_path
  // option.
  Json not_exec = probe(Json{{"host", "h"}, {"health_script", plain}}, "custom");
  EXPECT_EQ(not_exec["error"], "Script is not executable: " + plain);
  EXPECT_EQ(not_exec["details"], Json::object());

  auto sleeper = script("sleep.sh", "sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  Json slow = probe(Json{{"host", "h"}}, "custom", Json{{"script_path", sleeper}, {"timeout", 0.3}});
  // The script sleeps for 30 seconds, so ending within 10 proves that the probe did not wait for
  // it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(slow["error"], "Script execution timeout");
  EXPECT_EQ(slow["details"], Json({{"script", sleeper}}));
  // The details name the script because it was started, but a script stopped by the timeout has no
  // exit code to report.
  EXPECT_FALSE(slow.contains("exit_code"));
}

}  // namespace
}  // namespace qv::gateway
