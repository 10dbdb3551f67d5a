// The real binary from a fresh application root against the real MariaDB, over loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/mysql_async_driver.hpp"
#include "host/app_root.hpp"
#include "host/served_app.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/process_runner.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {


// A value that is found wins over def. The port goes through std::stoi later, so
// QV_TEST_MYSQL_PORT must hold a number, or the test ends with an exception.
std::string env_value(const char* name, const char* def) {
  auto v = qv::test::env(name);
  return v ? *v : std::string(def);
}

// The number is picked, not held: the started binary has to bind it itself, and a test that wants
// a refused connection relies on nobody listening there. HeldPort is the choice when a port must
// stay taken.
int unused_port() { return qv::test::free_tcp_port(); }

// The search resumes one character after each match, so overlapping matches count too: "aaa" holds
// "aa" twice.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

using qv::hosttest::AppRoot;
using qv::hosttest::port_open;

// The client is static, so its options are set on the first call and shared by later ones,
// whichever port they go to.
qv::http::ClientResponse call(int port, const std::string& method, const std::string& path) {
  static qv::http::BlockingHttpClient client([] {
    qv::http::ClientOptions o;
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);  // start-up schema pass on a loaded machine
    return o;
  }());
  qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port) + path);
  return client.request(std::move(r));
}

// The password is derived from the user as "pw-" + user, and a test that logs in itself must build
// it the same way. The text ends in a newline at the top level of the YAML, so callers can append
// further sections directly. The root password is quoted so that an empty one stays a string and
// is not read as null.
std::string db_yml(const std::string& database, const std::string& user, int port, bool with_root) {
  std::string y = "database:\n  driver: mysql\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                  "\n  database: " + database + "\n  username: " + user + "\n  password: pw-" + user + "\n";
  if (with_root)
    y += "  root:\n    username: " + env_value("QV_TEST_MYSQL_USER", "root") + "\n    password: '" +
         env_value("QV_TEST_MYSQL_PASSWORD", "") + "'\n";
  return y;
}

// One random name serves as both database and user. The binary gets root credentials to create
// them, and the test then logs in as the new user to prove that the account works.
TEST(WebHostBinary, FirstStartCreatesTheDatabaseAndServes) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  std::string name = "qv_host_" + qv::RandomSource::secure()->hex(4);
  qv::Json root_section = {{"driver", "mysql"}, {"host", "127.0.0.1"},
                           {"port", std::stoi(env_value("QV_TEST_MYSQL_PORT", "3306"))},
                           {"username", env_value("QV_TEST_MYSQL_USER", "root")},
                           {"password", env_value("QV_TEST_MYSQL_PASSWORD", "")}, {"database", ""}};
  qv::db::MySQLAsyncDriver admin(root_section);
  // The destructor also runs when a failed ASSERT leaves the test early. Locals are destroyed in
  // reverse order, so app goes first, then this drops the database and user, while the admin
  // connection it refers to is still alive. IF EXISTS covers a start that failed before creating
  // them.
  struct Cleanup {
    qv::db::MySQLAsyncDriver& a;
    std::string n;
    ~Cleanup() {
      a.execute("DROP DATABASE IF EXISTS " + n);
      a.execute("DROP USER IF EXISTS '" + n + "'@'%'");
    }
  } cleanup{admin, name};

  AppRoot app;
  int port = unused_port();
  app.config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  secret_key: s3\n" +
             db_yml(name, name, std::stoi(env_value("QV_TEST_MYSQL_PORT", "3306")), true));
  app.start();
  ASSERT_TRUE(app.wait_serving(port)) << app.log();

  auto r = call(port, "GET", "/api/nope/a/b");
  EXPECT_EQ(r.status, 404);
  // The whole object is compared, so an extra or missing key fails the test as well as a wrong
  // value.
  EXPECT_EQ(qv::Json::parse(r.body), (qv::Json{{"success", false}, {"error", "Not Found"},
                                               {"message", "Маршрут \"/api/nope/a/b\" не найден"},
                                               {"path", "/api/nope/a/b"}}));
  auto o = call(port, "OPTIONS", "/anything");
  EXPECT_EQ(o.status, 200);
  // value_or turns an absent header into a plain mismatch instead of reading an empty optional.
  EXPECT_EQ(std::string(o.header("Access-Control-Allow-Methods").value_or("")), "GET,POST,PUT,DELETE,PATCH,OPTIONS");

  // Database, user and schema exist: the application's own user sees the core tables.
  qv::Json own = root_section;
  own["username"] = name;
  own["password"] = "pw-" + name;
  own["database"] = name;
  qv::db::MySQLAsyncDriver as_app(own);
  // MySQL lists in information_schema only the tables a user has some privilege on, so this count
  // checks the grants as well as the schema.
  qv::Json t = as_app.execute("SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = %s", {name});
  // Stops here with the error text, since a failed result may have no data rows to index below.
  ASSERT_TRUE(t.value("success", false)) << t.dump();
  // A lower bound, so tables added later do not break the test.
  EXPECT_GE(t["data"][0]["n"].get<int>(), 28);
  EXPECT_EQ(app.stop(), 0);
  EXPECT_NE(app.log().find("Bootstrap БД: БД и пользователь созданы через root"), std::string::npos);
}

// The same configuration is started twice: without --dev the failed connection ends the process
// with code 1, with --dev it serves anyway.
TEST(WebHostBinary, UnreachableDatabaseEndsTheRunUnlessDev) {
  AppRoot app;
  int dead = unused_port();
  int port = unused_port();
  // Passing false leaves out database.root, which is what the second expected message complains
  // about.
  app.config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n" + db_yml("qv", "qv", dead, false));
  auto r = app.run({});
  EXPECT_EQ(r.exit_code, 1);
  // Both streams are joined, so the checks do not depend on which one a message was written to.
  std::string out = r.out + r.err;
  EXPECT_NE(out.find("Штатное подключение к БД не удалось"), std::string::npos) << out;
  EXPECT_NE(out.find("Bootstrap БД не удался: Подключение к БД не удалось, а секция database.root не настроена"),
            std::string::npos);

  app.start({"--dev"});
  ASSERT_TRUE(app.wait_serving(port)) << app.log();
  EXPECT_EQ(call(port, "GET", "/api/nope/a/b").status, 404);
  EXPECT_EQ(app.stop(), 0);
}

TEST(WebHostBinary, MissingRequiredPluginEndsTheStart) {
  AppRoot app(false);
  app.config("web:\n  port: " + std::to_string(unused_port()) + "\n");
  auto r = app.run({});
  EXPECT_EQ(r.exit_code, 1);
  std::string out = r.out + r.err;
  auto missing = out.find("FR-065: Обязательный плагин quillvane-plugin-auth не загружен");
  auto refused = out.find("Не все обязательные компоненты загружены. Приложение не может быть запущено.");
  auto failed = out.find("Ошибка при инициализации приложения");
  // These must be ASSERTs: npos is the largest size_t, so a missing later message would satisfy
  // the EXPECT_LT order checks below.
  ASSERT_NE(missing, std::string::npos) << out;
  ASSERT_NE(refused, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(missing, refused);
  EXPECT_LT(refused, failed);
  // The validation plugin must not be reported as missing along with the auth one; the text stops
  // at "не" to match whatever wording follows.
  EXPECT_EQ(out.find("quillvane-plugin-validation не"), std::string::npos);
}

// One process serves two listeners, and each must refuse the other's paths. The second half checks
// that a public port already in use ends the run.
TEST(WebHostBinary, SeparatePublicPort) {
  AppRoot app;
  int admin = unused_port();
  int pub = unused_port();
  int dead = unused_port();
  app.config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(admin) + "\n  public_port: " + std::to_string(pub) +
             "\n  public_api_separate: true\n" + db_yml("qv", "qv", dead, false));
  // The database port is dead, so without --dev the process would exit before serving.
  app.start({"--dev"});
  ASSERT_TRUE(app.wait_serving(admin)) << app.log();
  ASSERT_TRUE(app.wait_serving(pub)) << app.log();  // listening a moment after the admin port
  auto refused = call(pub, "GET", "/api/v1/admin/users");
  EXPECT_EQ(refused.status, 404);
  // The plain text body marks a refusal by the listener itself; the router's own 404 is a JSON
  // object, as the orders request on the public port shows.
  EXPECT_EQ(refused.body, "Not Found");
  EXPECT_EQ(call(admin, "GET", "/api/module/orders/list").body, "Not Found");
  EXPECT_EQ(qv::Json::parse(call(pub, "GET", "/api/module/orders/list").body)["message"], "Модуль \"orders\" не найден");
  EXPECT_EQ(call(admin, "GET", "/api/v1/admin/users").status, 404);  // no such route yet; served by the admin port
  EXPECT_EQ(app.stop(), 0);
  std::string out = app.log();
  EXPECT_NE(out.find("Запуск dual-port: admin 127.0.0.1:" + std::to_string(admin) + ", public 127.0.0.1:" +
                     std::to_string(pub)),
            std::string::npos);
  // The schema pass runs once at start and once in the before-serving hook, not once per listener.
  EXPECT_EQ(count(out, "\n{\"event\": \"Создание базовой таблицы roles...\""), 2u) << out;

  // Keeps the port bound until the test ends, so the binary's own attempt to listen on it must
  // fail. Even --dev does not tolerate that.
  qv::test::HeldPort taken;
  app.config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(unused_port()) +
             "\n  public_port: " + std::to_string(taken.port()) + "\n  public_api_separate: true\n" +
             db_yml("qv", "qv", dead, false));
  auto r = app.run({"--dev"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("Не удалось запустить HTTP listener на"), std::string::npos) << r.out << r.err;
}

// Runs once with a certificate made on the spot and once with a missing path, on the same port. It
// needs the openssl command to be available.
TEST(WebHostBinary, TlsWhenConfiguredFilesExist) {
  AppRoot app;
  qv::ProcessSpec gen;
  gen.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
              "-keyout", app.dir.file("key.pem"), "-out", app.dir.file("cert.pem")};
  gen.timeout = std::chrono::seconds(30);
  ASSERT_TRUE(qv::ProcessRunner::run(gen).ok());
  int port = unused_port();
  int dead = unused_port();
  // Only the certificate path varies. The key file stays valid in both runs, so the fall back to
  // plain HTTP is caused by the certificate alone.
  auto yml = [&](const std::string& cert) {
    return "web:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n" + db_yml("qv", "qv", dead, false) +
           "data_security:\n  tls:\n    enabled: true\n    cert_file: " + cert + "\n    key_file: " +
           app.dir.file("key.pem") + "\n";
  };
  app.config(yml(app.dir.file("cert.pem")));
  app.start({"--dev"});
  ASSERT_TRUE(app.wait_serving(port)) << app.log();
  qv::http::ClientOptions co;
  // The certificate is self-signed, so verification would reject it; the test is about whether TLS
  // is spoken, not about trust.
  co.tls.verify = false;
  qv::http::BlockingHttpClient tls_client(co);
  auto r = tls_client.request(qv::http::ClientRequest("GET", "https://127.0.0.1:" + std::to_string(port) + "/api/x/y/z"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(app.stop(), 0);
  EXPECT_NE(app.log().find("Запуск HTTPS сервера на 127.0.0.1:" + std::to_string(port)), std::string::npos);

  // A certificate path that does not exist: plain HTTP.
  app.config(yml(app.dir.file("missing.pem")));
  app.start({"--dev"});
  ASSERT_TRUE(app.wait_serving(port)) << app.log();
  EXPECT_EQ(call(port, "GET", "/api/x/y/z").status, 404);
  EXPECT_EQ(app.stop(), 0);
}

// A backend for the gateway: records what reaches it and answers by path.
struct RecordingUpstream {
  // The target keeps the query string, unlike the path. Headers are copied, so they outlive the
  // request.
  struct Seen {
    std::string target;
    qv::http::Headers headers;
  };
  std::shared_ptr<qv::http::App> app = std::make_shared<qv::http::App>();
  // Guards seen, which the handler fills while the test may be reading it.
  std::mutex mu;
  std::vector<Seen> seen;
  // Declared last and so destroyed first, while app, mu and seen, which the handler reaches
  // through this, still exist.
  std::unique_ptr<qv::hosttest::ServedApp> served;
  RecordingUpstream() {
    app->route("/<path:p>", {"GET", "POST"}, [this](qv::http::RequestContext& ctx) {
      // Answered before recording, because probes arriving at their own pace would upset the exact
      // request counts in the test.
      if (ctx.request().path == "/health") return qv::http::Response::json(qv::Json{{"ok", true}});  // the registry's probes
      {
        std::lock_guard lock(mu);
        seen.push_back({ctx.request().target, ctx.request().headers});
      }
      // Decided after recording, so a repeated attempt by the gateway would show up in the count.
      if (ctx.request().path == "/internal/fail") return qv::http::Response::json(qv::Json{{"error", "boom"}}, 500);
      qv::http::Response r = qv::http::Response::json(qv::Json{{"items", {1, 2}}});
      // A header the gateway must strip from its answer to the client.
      r.header("X-Upstream-Secret", "s");
      return r;
    });
    served = std::make_unique<qv::hosttest::ServedApp>(app);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while requests still arrive.
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Differs from call in taking headers and a body, and in clearing the client's own User-Agent so
// that it cannot be confused with the one the gateway sends upstream.
qv::http::ClientResponse call_with(int port, const std::string& method, const std::string& path,
                                   qv::http::HeaderList headers, std::string body = {}) {
  static qv::http::BlockingHttpClient client([] {
    qv::http::ClientOptions o;
    o.user_agent.clear();
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
    return o;
  }());
  qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port) + path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return client.request(std::move(r));
}

// The prometheus sample value of a line starting with `prefix`, or -1.
double metric(const std::string& text, const std::string& prefix) {
  for (auto p = text.find(prefix); p != std::string::npos; p = text.find(prefix, p + 1)) {
    // Skips a match in the middle of a line, such as a metric name inside a HELP or TYPE comment.
    if (p != 0 && text[p - 1] != '\n') continue;
    auto eol = text.find('\n', p);
    // On a last line without a newline eol is npos, and substr then simply runs to the end of the
    // text.
    std::string line = text.substr(p, eol - p);
    // The value follows the last space: a line ending in "} 3" gives 3.
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

TEST(WebHostBinary, ForwardsModuleRequestsToTheirServices) {
  // Declared before app, so the backend outlives the gateway process that calls it.
  RecordingUpstream up;
  AppRoot app;
  int port = unused_port();
  int dead = unused_port();
  // The users rule puts /internal/ in place of /api/module/users/, so list arrives as
  // /internal/list. The gone rule has no prefix and points at a port where nobody listens.
  app.config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  secret_key: s3\n" +
             db_yml("qv", "qv", unused_port(), false) +
             "service_discovery:\n  providers: [static]\n"
             "routing:\n  rules:\n"
             "    - {module: users, service: svc, path_prefix: /internal/}\n"
             "    - {module: gone, service: deadsvc}\n"
             "  static_services:\n"
             "    svc: {host: 127.0.0.1, port: " + std::to_string(up.served->port()) + "}\n"
             "    deadsvc: {host: 127.0.0.1, port: " + std::to_string(dead) + "}\n");
  app.start({"--dev"});
  ASSERT_TRUE(app.wait_serving(port)) << app.log();

  // Of these three headers only X-Requested-With may reach the service; the recorded request is
  // checked for each of them.
  auto r = call_with(port, "GET", "/api/module/users/list?page=2",
                     {{"Cookie", "theme=dark"}, {"X-Custom", "1"}, {"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(qv::Json::parse(r.body), (qv::Json{{"items", {1, 2}}}));
  EXPECT_FALSE(r.header("X-Upstream-Secret"));
  auto cookie = r.header("Set-Cookie");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(std::string(*cookie).rfind("QUILLVANE_SESSION=", 0), 0u) << *cookie;
  EXPECT_NE(cookie->find("Max-Age=3600"), std::string::npos);
  EXPECT_NE(cookie->find("HttpOnly"), std::string::npos);
  auto seen = up.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/internal/list?page=2");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), "HarborDesk-Proxy/1.0");
  EXPECT_EQ(seen[0].headers.get("X-Requested-With"), "XMLHttpRequest");
  EXPECT_FALSE(seen[0].headers.contains("Cookie"));
  EXPECT_FALSE(seen[0].headers.contains("X-Custom"));
  // The client sent no span id, so the gateway must have made this one.
  EXPECT_EQ(seen[0].headers.get("X-Span-ID").size(), 16u);

  auto fail = call_with(port, "GET", "/api/module/users/fail", {});
  EXPECT_EQ(fail.status, 500);
  // One request for list and one for fail: a 500 from the service is passed on without a retry.
  EXPECT_EQ(up.requests().size(), 2u);

  // A refused port: every attempt with its pauses, then 502.
  auto down = call_with(port, "GET", "/api/module/gone/x", {});
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(qv::Json::parse(down.body)["message"],
            "Не удалось подключиться к сервису deadsvc на 127.0.0.1:" + std::to_string(dead) + ". Сервис может быть не запущен.");

  // A refused request touches no counter.
  auto blocked = call_with(port, "POST", "/api/module/users/x", {{"Content-Type", "application/json"}},
                           R"({"q": "<script>alert(1)</script>"})");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(qv::Json::parse(blocked.body)["attack_type"], "xss");

  std::string text = call_with(port, "GET", "/metrics", {}).body;
  // The method label is the upstream path without its leading slash. The prefix stops after
  // status_code, so further labels may follow.
  EXPECT_EQ(metric(text, "quillvane_requests_total{service=\"svc\",method=\"internal/list\",status_code=\"200\""), 1) << text;
  EXPECT_EQ(metric(text, "quillvane_requests_total{service=\"svc\",method=\"internal/fail\",status_code=\"500\""), 1);
  // The client was answered 502, but the counter records the refused connection as 500.
  EXPECT_EQ(metric(text, "quillvane_requests_total{service=\"deadsvc\",method=\"x\",status_code=\"500\""), 1);
  // No status is given, so a sample with any status would match; -1 means that the blocked POST
  // left none.
  EXPECT_EQ(metric(text, "quillvane_requests_total{service=\"svc\",method=\"internal/x\""), -1);
  // The gauge must have returned to zero after the finished requests; -1 would mean that the
  // series is missing.
  EXPECT_EQ(metric(text, "quillvane_active_requests{service=\"svc\"}"), 0);
  EXPECT_EQ(app.stop(), 0);
}

// Lays out a small bundle with the binary in bin and the script one level above, then checks that
// --install runs that script and passes on its exit code.
TEST(WebHostBinary, InstallScriptFromTheResourceRoot) {
  qv::test::TempDir bundle;
  fs::create_directories(bundle.file("web/templates"));
  fs::create_directories(bundle.file("bin"));
  fs::copy_file(QV_BINARY_PATH, bundle.file("bin/quillvane"));
  // Code 5 differs from success and from the 1 with which the binary reports its own failed
  // starts, so it can be traced to the script.
  qv::test::write_file(bundle.file("install.sh"), "echo from-bundle; exit 5\n");
  qv::ProcessSpec o;
  o.argv = {bundle.file("bin/quillvane"), "--install"};
  // The working directory holds no install.sh, so the script has to be found from the bundle's
  // root and not from the current directory.
  o.cwd = bundle.file("bin");
  o.timeout = std::chrono::seconds(30);
  auto r = qv::ProcessRunner::run(o);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.out.find("from-bundle"), std::string::npos);
}

}  // namespace
