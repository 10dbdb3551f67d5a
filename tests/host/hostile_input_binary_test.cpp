// The real binary against what an attacker sends: JSON bodies built to exhaust the stack or the
// CPU on every route family that reads one, cross-origin writes signed by the session cookie,
// and the smaller abuses of the protocol, the cookies and the WebSocket endpoint.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/schema_test_db.hpp"
#include "host/admin_sessions.hpp"
#include "host/app_root.hpp"
#include "host/served_app.hpp"
#include "http/blocking_http_client.hpp"
#include "http/session.hpp"
#include "kernel/config_loader.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace qv::hosttest;
using qv::Json;
using qv::test::RawConn;

constexpr const char* kHostileSecret = "hostile-binary-secret";

Json signed_in() {
  Json s = admin_session();
  s["csrf_token"] = "tok";
  return s;
}

qv::http::ClientResponse call(int port, const std::string& method, const std::string& path, std::string body = {},
                              qv::http::HeaderList headers = {}) {
  static qv::http::BlockingHttpClient client([] {
    qv::http::ClientOptions o;
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(30);
    o.follow_redirects = false;
    return o;
  }());
  qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port) + path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return client.request(std::move(r));
}

qv::http::HeaderList session_headers(const std::string& type = "application/json") {
  return {session_cookie(signed_in(), kHostileSecret), {"X-CSRF-Token", "tok"}, {"Content-Type", type}};
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string wide_object(std::size_t keys) {
  std::string s = "{";
  s.reserve(keys * 16);
  for (std::size_t i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

// An upstream for the module proxy: answers every request 200.
struct Upstream {
  std::shared_ptr<qv::http::App> app = std::make_shared<qv::http::App>();
  std::unique_ptr<ServedApp> served;
  Upstream() {
    app->route("/<path:p>", {"GET", "POST"},
               [](qv::http::RequestContext&) { return qv::http::Response::json(Json{{"ok", true}}); });
    served = std::make_unique<ServedApp>(app);
  }
};

// One binary for the whole file: MariaDB, an administrator's session, a module routed to the
// upstream, and limits small enough to meet in a test.
class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qv::test::env("QV_TEST_MYSQL_PORT")) return;
    db_ = new qv::test::ScratchDatabase("hostile");
    upstream_ = new Upstream();
    app_ = new AppRoot();
    port_ = qv::test::free_tcp_port();
    Json cfg = {{"web",
                 {{"host", "127.0.0.1"},
                  {"port", port_},
                  {"secret_key", kHostileSecret},
                  {"body_total_timeout", 2},
                  {"max_connections_per_ip", 12}}},
                {"app", {{"setup_completed", true}}},
                {"database", db_->section()},
                {"service_discovery", {{"providers", Json::array({"static"})}}},
                {"routing",
                 {{"rules", Json::array({{{"module", "m"}, {"service", "up"}}})},
                  {"static_services", {{"up", {{"host", "127.0.0.1"}, {"port", upstream_->served->port()}}}}}}}};
    app_->config(qv::to_yaml_text(cfg));
    app_->start();
    if (!app_->wait_serving(port_)) return;
    call(port_, "GET", "/api/v1/admin/no-such-route");  // the start-up steps are done
    seed_admin_sessions(*db_, /*create_tables=*/false);
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (app_) app_->stop();
    delete app_;
    delete upstream_;
    delete db_;
    app_ = nullptr;
    upstream_ = nullptr;
    db_ = nullptr;
  }
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    ASSERT_TRUE(ready_) << (app_ ? app_->log() : "");
  }
  // The server still answers, on a fresh connection.
  static void still_serving() {
    auto r = qv::test::http_request(static_cast<std::uint16_t>(port_), "GET", "/api/v1/admin/no-such-route");
    ASSERT_TRUE(r) << "the server stopped answering\n" << app_->log();
    EXPECT_EQ(r->status, 404);
  }

  static inline qv::test::ScratchDatabase* db_ = nullptr;
  static inline Upstream* upstream_ = nullptr;
  static inline AppRoot* app_ = nullptr;
  static inline int port_ = 0;
  static inline bool ready_ = false;
};

// Every route family that reads a JSON body: nesting far past the reader's bound is answered as
// the route answers a body that is no JSON at all; half a million keys are read in linear time
// and answered; and the server goes on serving.
TEST_F(HostileInput, JsonBodiesOfEveryRouteFamily) {
  struct Route {
    const char* method;
    const char* path;
    bool session;
    int deep_status = 0;  // what deep nesting gets, when not the answer to a body that is no JSON
  };
  const Route routes[] = {
      {"POST", "/api/v1/auth/login", false},
      {"POST", "/api/v1/auth/register", false},
      {"POST", "/api/v1/auth/token/refresh", false},
      {"POST", "/api/v1/auth/email/verify", false},
      {"POST", "/api/v1/admin/auth/token", false},
      {"PATCH", "/api/v1/admin/auth/settings/public", true},
      {"POST", "/api/v1/admin/users/add", true},
      {"POST", "/api/base/db/test", true},
      {"POST", "/api/base/db/config", true},
      {"POST", "/api/v1/admin/routing/rules", true},
      {"POST", "/api/v1/admin/plugins/execution-order", true},
      {"POST", "/api/v1/admin/modules/install", true},
      // The module proxy forwards a body that is no JSON as it came; one nested past the bound
      // it refuses itself.
      {"POST", "/api/module/m/items", false, 400},
  };
  const std::string bodies[] = {nested(50000), nested(200000), wide_object(500000)};
  for (const Route& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto headers = [&] { return r.session ? session_headers() : qv::http::HeaderList{{"Content-Type", "application/json"}}; };
    const auto malformed = call(port_, r.method, r.path, "{", headers());
    ASSERT_GT(malformed.status, 0);
    ASSERT_NE(malformed.status, 404) << "no such route";
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
      const auto reply = call(port_, r.method, r.path, bodies[i], headers());
      if (i < 2) {
        EXPECT_EQ(reply.status, r.deep_status ? r.deep_status : malformed.status) << reply.body.substr(0, 300);
        if (!r.deep_status) {
          EXPECT_EQ(reply.body, malformed.body);
        }
      } else {
        EXPECT_GT(reply.status, 0);
        EXPECT_LT(reply.status, 500) << reply.body.substr(0, 300);
      }
    }
    still_serving();
  }
}

// A page of another origin can post text/plain, signed by the administrator's cookie, without
// asking first: a session-signed write whose body reads as JSON must say it is JSON.
TEST_F(HostileInput, SessionWritesNeedTheJsonType) {
  const std::string user = R"({"username": "plainuser", "password": "Str0ng!Passw0rd", "email": "p@example.com"})";
  auto refused = call(port_, "POST", "/api/v1/admin/users/add", user, session_headers("text/plain"));
  EXPECT_EQ(refused.status, 415) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["errors"][0]["code"], "unsupported_media_type");
  EXPECT_TRUE(db_->rows("SELECT id FROM users WHERE username = 'plainuser'").empty());
  // A form whose fields are no JSON passes on to the route as before.
  auto form = call(port_, "POST", "/api/v1/admin/users/add", "username=x", session_headers("application/x-www-form-urlencoded"));
  EXPECT_NE(form.status, 415);

  auto added = call(port_, "POST", "/api/v1/admin/users/add", user, session_headers());
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(db_->rows("SELECT id FROM users WHERE username = 'plainuser'").size(), 1u);

  // Signing in replaces a token planted in the session before; /logout clears the cookie with
  // the session cookie's own attributes.
  auto login = call(port_, "POST", "/login", "username=plainuser&password=Str0ng%21Passw0rd",
                    {session_cookie(Json{{"csrf_token", "planted"}}, kHostileSecret),
                     {"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(login.status, 302) << login.body;
  auto set = login.header("Set-Cookie");
  ASSERT_TRUE(set);
  const std::string value(set->substr(8, set->find(';') - 8));
  auto session = qv::http::verify_session(value, kHostileSecret);
  ASSERT_TRUE(session) << *set;
  EXPECT_EQ((*session)["authenticated"], true);
  EXPECT_NE((*session)["csrf_token"], "planted");
  EXPECT_EQ((*session)["csrf_token"].get<std::string>().size(), 43u);

  auto logout = call(port_, "GET", "/logout", {}, {{"Cookie", "session=" + value}});
  auto cleared = logout.header("Set-Cookie");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->rfind("session=;", 0), 0u) << *cleared;
  EXPECT_NE(cleared->find("Max-Age=0"), std::string::npos);
  EXPECT_NE(cleared->find("HttpOnly"), std::string::npos);
  EXPECT_NE(cleared->find("SameSite=Lax"), std::string::npos);
}

// A WebSocket client frame with any payload size.
std::string ws_frame(int opcode, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(HostileInput, SmallerAbusesOfProtocolCookiesAndSockets) {
  const auto port = static_cast<std::uint16_t>(port_);
  // The sticky id goes back into a Set-Cookie: one that is no plain id is replaced.
  struct Sticky {
    const char* sent;
    bool kept;
  };
  static const std::string too_long(65, 'a');
  for (const Sticky& s : {Sticky{"abc; Domain=evil.example", false}, Sticky{too_long.c_str(), false},
                          Sticky{"Client_id-42", true}}) {
    auto r = call(port_, "GET", "/api/module/m/items", {}, {{"X-Session-ID", s.sent}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto cookie = r.header("Set-Cookie");
    ASSERT_TRUE(cookie);
    const std::string id(cookie->substr(cookie->find('=') + 1, cookie->find(';') - cookie->find('=') - 1));
    if (s.kept) {
      EXPECT_EQ(id, s.sent);
    } else {
      EXPECT_EQ(id.size(), 32u) << *cookie;
      EXPECT_EQ(cookie->find("evil"), std::string::npos) << *cookie;
    }
  }

  // Host: exactly one on HTTP/1.1; HTTP/1.0 needs none. A decoded NUL in a path is refused
  // before any file is looked up.
  struct Raw {
    const char* request;
    int status;
  };
  for (const Raw& c : {Raw{"GET /api/v1/admin/x HTTP/1.1\r\n\r\n", 400},
                       Raw{"GET /api/v1/admin/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
                       Raw{"GET /api/v1/admin/x HTTP/1.0\r\n\r\n", 404},
                       Raw{"GET /static/plugins/auth/admin/test.js%00.png HTTP/1.1\r\nHost: a\r\n\r\n", 400},
                       Raw{"GET /static/plugins/auth/admin/a%0a.js HTTP/1.1\r\nHost: a\r\n\r\n", 400}}) {
    RawConn conn(port);
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
  }

  // A body trickled in under the pause limit ends at its total deadline (2 s here).
  {
    RawConn conn(port, 10000);
    ASSERT_TRUE(conn.send("POST /api/v1/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                          "Content-Length: 1000\r\n\r\n"));
    int sent = 0;
    for (; sent < 100 && !conn.peer_closed_now(); ++sent) {
      conn.send("[");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(sent, 100) << "the body was still being read after 10 s";
  }

  // Connections from one address beyond the cap (12 here) are closed unanswered; one that ends
  // frees its place.
  {
    std::vector<std::unique_ptr<RawConn>> open;
    int refused_at = -1;
    for (int i = 0; i < 20 && refused_at < 0; ++i) {
      auto conn = std::make_unique<RawConn>(port);
      if (!conn->send("GET /api/v1/admin/x HTTP/1.1\r\nHost: a\r\n\r\n") || !conn->read_response()) refused_at = i;
      else open.push_back(std::move(conn));
    }
    ASSERT_GE(refused_at, 0) << "20 connections from one address were all served";
    EXPECT_LE(refused_at, 12);
    open.pop_back();
    for (int i = 0; i < 50; ++i) {  // the server learns of the close asynchronously
      RawConn again(port);
      if (again.send("GET /api/v1/admin/x HTTP/1.1\r\nHost: a\r\n\r\n") && again.read_response()) break;
      ASSERT_LT(i, 49) << "a freed place was never given again";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A WebSocket message over 1 MiB closes the connection instead of being echoed.
  {
    RawConn ws(port);
    ASSERT_TRUE(ws.send("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      std::string part = ws.recv_some();
      ASSERT_FALSE(part.empty());
      got += part;
    }
    ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
    ws.send(ws_frame(2, std::string(2 * 1024 * 1024, 'x')));
    // Nothing echoed: a close frame with 1009 (message too big), or the connection just ends.
    std::string after = got.substr(got.find("\r\n\r\n") + 4);
    while (after.size() < 4) {
      std::string part = ws.recv_some();
      if (part.empty()) break;
      after += part;
    }
    if (!after.empty()) {
      ASSERT_GE(after.size(), 4u);
      EXPECT_EQ(static_cast<unsigned char>(after[0]) & 0x0F, 8) << "not a close frame";
      EXPECT_EQ((static_cast<unsigned char>(after[2]) << 8) | static_cast<unsigned char>(after[3]), 1009);
      ws.send(ws_frame(8, std::string("\x03\xf1", 2)));
    }
    EXPECT_TRUE(ws.closed_by_peer());
  }
  still_serving();
}

// A worker held by a database that never answers does not hold the process after SIGTERM.
TEST_F(HostileInput, SigtermEndsTheProcessWhileAWorkerIsBusy) {
  // A listener that never accepts: the database client's connect completes and then waits for a
  // greeting that never comes (10 s).
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const int silent_port = ntohs(a.sin_port);

  const Json target = {{"driver", "mysql"}, {"host", "127.0.0.1"}, {"port", silent_port},
                       {"database", "x"},   {"username", "u"},      {"password", "p"}};
  std::thread caller([&] {
    try {
      (void)call(port_, "POST", "/api/base/db/test", target.dump(), session_headers());
    } catch (const std::exception&) {
      // the server went away under the call: expected
    }
  });
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the test connection never came";

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(app_->pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(app_->pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - signalled < std::chrono::seconds(9))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done, app_->pid) << "still running 9 s after SIGTERM, with the worker blocked for 10 s";
  if (done == app_->pid) app_->pid = -1;
  ::close(silent);
  caller.join();
  ready_ = false;  // the suite's binary is gone
}

}  // namespace

namespace {

// The first-run setup API, open before setup completes to whoever holds the setup token: the
// same bodies, the same verdicts.
TEST(HostileInputSetup, JsonBodiesOfTheSetupApi) {
  AppRoot app;
  const int port = qv::test::free_tcp_port();
  app.config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  secret_key: s\n" +
             "database:\n  driver: mysql\n  host: 127.0.0.1\n  port: " + std::to_string(qv::test::free_tcp_port()) +
             "\n  database: qv\n  username: qv\n  password: x\n");
  app.start({"--dev"});
  ASSERT_TRUE(app.wait_serving(port)) << app.log();
  std::string token = qv::test::read_file(app.dir.file("setup_token"));
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  ASSERT_FALSE(token.empty()) << app.log();
  const qv::http::HeaderList headers{{"Content-Type", "application/json"}, {"X-Setup-Token", token}};
  for (const char* path : {"/api/db/test", "/api/admin/create"}) {
    SCOPED_TRACE(path);
    const auto malformed = call(port, "POST", path, "{", headers);
    ASSERT_NE(malformed.status, 404);
    ASSERT_NE(malformed.status, 403) << malformed.body;
    for (const std::string& deep : {nested(50000), nested(200000)}) {
      const auto reply = call(port, "POST", path, deep, headers);
      EXPECT_EQ(reply.status, malformed.status);
      EXPECT_EQ(reply.body, malformed.body);
    }
    const auto wide = call(port, "POST", path, wide_object(500000), headers);
    EXPECT_GT(wide.status, 0);
    EXPECT_LT(wide.status, 500) << wide.body.substr(0, 300);
  }
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
