// `--setup` of the real binary from a fresh application root: the wizard over HTTP against the
// real MariaDB, completion that starts the main application as a detached process, and the setup
// server ending by itself with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "db/db_test_util.hpp"
#include "host/app_root.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/process_runner.hpp"
#include "http/session.hpp"
#include "kernel/time_util.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the built binary as a child process and talks to it over HTTP. SetupProcess writes a config
// with two free ports, starts `--setup`, and gives the wizard tests their port, token, database
// name and user name; its destructor ends what still runs and then drops the database and user.
// The tests hold a reference to the fixture's pid and set it to -1 after waiting for the exit,
// because a reaped number may belong to another process later. The restart test skips the wizard:
// it inserts its own administrator and session and signs the cookie with the configured secret.
const fs::path kBuildDir = fs::path(QV_BINARY_PATH).parent_path();

int free_port() { return qv::test::free_tcp_port(); }
using qv::hosttest::port_open;

// Polls every 50 ms on the steady clock, so a change of the wall clock does not shift the
// deadline. The condition gets one last call after the deadline, so a result that came during the
// last sleep still counts; even a zero limit calls it once.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Processes running the binary of this application root (the detached main application).
std::vector<pid_t> pids_of(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Processes are the all-digit entries of /proc; the check also keeps names such as "self" away
    // from std::stoi, which would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    // The link gives the resolved path of the executable, so processes started from another
    // directory's binary do not match. A process that has just ended, or whose link may not be
    // read, yields an empty path through the error code instead of an exception.
    if (fs::read_symlink(e.path() / "exe", ec2) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// A `--setup` process in a fresh application root, its database and user dropped afterwards.
struct SetupProcess : qv::hosttest::AppRoot {
  int setup_port = free_port(), main_port = free_port();
  std::string dbname, user, token;

  SetupProcess(const std::string& db_prefix, const std::string& user_prefix)
      : dbname(qv::dbtest::unique_name(db_prefix)), user(qv::dbtest::unique_name(user_prefix)) {
    // There is no database section here: those settings reach config.yml later, through the
    // wizard's own requests.
    config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(main_port) + "\n  setup_port: " +
           std::to_string(setup_port) + "\n  secret_key: test-secret\n");
    start({"--setup"});
  }
  // The order matters: the setup server first, then the main application it started, and the
  // database last, when nothing should be using it any more. The main application is not a child
  // of this test, so waitpid cannot wait for it; it is found by its executable and watched through
  // /proc.
  ~SetupProcess() {
    stop();
    for (pid_t p : pids_of(fs::path(dir.file("quillvane")))) {
      kill(p, SIGTERM);
      wait_until([p] { return !fs::exists("/proc/" + std::to_string(p)); }, std::chrono::seconds(10));
    }
    qv::dbtest::MysqlAdmin admin;
    // The test may have ended before the wizard created anything, hence IF EXISTS here and for the
    // user.
    admin.run("DROP DATABASE IF EXISTS `" + dbname + "`");
    admin.run("DROP USER IF EXISTS '" + user + "'@'%%'");
  }
  // Waits for the setup port and reads the setup token; false (with the output) when it never opened.
  ::testing::AssertionResult ready() {
    // The port is awaited before the token is read, so the token file has to be in place by the
    // time the server accepts connections.
    if (!wait_until([&] { return port_open(setup_port); }, std::chrono::seconds(20)))
      return ::testing::AssertionFailure() << qv::test::read_file(dir.file("out.log"));
    token = qv::test::read_file(dir.file("setup_token"));
    // Keeps the first line only. The file must contain a newline: without one find gives npos and
    // erase throws std::out_of_range.
    token.erase(token.find('\n'));
    return ::testing::AssertionSuccess();
  }
};

TEST(SetupServer, WizardCompletesAndHandsOverToTheMainApplication) {
  // Comes before SetupProcess, so a skipped test starts no process and leaves no database behind.
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  SetupProcess sp("qv_wiz_", "qvw_");
  ASSERT_TRUE(sp.ready());
  auto& dir = sp.dir;
  const int setup_port = sp.setup_port, main_port = sp.main_port;
  // A reference, so that the -1 assigned further down reaches the fixture and its destructor.
  pid_t& pid = sp.pid;
  const std::string &dbname = sp.dbname, &user = sp.user, &token = sp.token;

  qv::http::ClientOptions o;
  // The redirects themselves are checked below, so the client must hand back the 302 instead of
  // following it.
  o.follow_redirects = false;
  o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);  // start-up schema pass on a loaded machine
  qv::http::BlockingHttpClient client(o);
  // Sends the setup token with each request. A null body means no body and no Content-Type, which
  // is how the GET requests and the final completion are sent.
  auto call = [&](const std::string& method, const std::string& path, const qv::Json& body = nullptr) {
    qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(setup_port) + path);
    r.headers = {{"X-Setup-Token", token}};
    if (!body.is_null()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body.dump();
    }
    return client.request(std::move(r));
  };
  // Expects status 200 even for refused input: the wizard reports a refusal as "success": false in
  // the body, as the form without a host shows below.
  auto json = [&](const std::string& method, const std::string& path, const qv::Json& body = nullptr) {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return qv::Json::parse(r.body);
  };
  auto ok = [](const std::string& m) { return qv::Json{{"success", true}, {"message", m}}; };

  EXPECT_EQ(call("GET", "/").status, 302);
  auto page = call("GET", "/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("X-Setup-Token"), std::string::npos);

  // The root account comes from the test server's own settings, while the database and user names
  // are unique to this test.
  qv::Json root = qv::dbtest::mysql_section();
  qv::Json form{{"driver", "mysql"}, {"host", root["host"]}, {"port", root["port"]}, {"database", dbname},
                {"username", user}, {"password", "wiz-pw"}, {"root_username", root["username"]},
                {"root_password", root["password"]}};
  EXPECT_EQ(json("POST", "/api/db/config", qv::Json{{"driver", "mysql"}}),
            (qv::Json{{"success", false}, {"message", "Поле host является обязательным"}}));
  // The full form has to be saved before the masked one is sent, since the mask stands for
  // passwords that are already stored.
  EXPECT_EQ(json("POST", "/api/db/config", form), ok("Настройки базы данных успешно сохранены"));
  EXPECT_EQ(json("POST", "/api/db/test", form)["success"], true);
  // The page's empty password fields send the mask: the stored passwords are tested and kept.
  qv::Json masked = form;
  masked["password"] = masked["root_password"] = "********";
  EXPECT_EQ(json("POST", "/api/db/test", masked)["success"], true);
  EXPECT_EQ(json("POST", "/api/db/config", masked), ok("Настройки базы данных успешно сохранены"));
  // Had the mask been written as the new password, the original text would be gone from the file.
  EXPECT_NE(qv::test::read_file(dir.file("config.yml")).find("wiz-pw"), std::string::npos);
  EXPECT_EQ(json("POST", "/api/admin/create", qv::Json{{"username", "root_admin"}, {"password", "pw"}, {"email", "a@b.c"}}),
            ok("Администратор успешно создан"));
  EXPECT_EQ(json("GET", "/api/admin/check"),
            (qv::Json{{"success", true}, {"exists", true}, {"message", "Администратор найден"}}));
  EXPECT_EQ(json("POST", "/api/app/settings", qv::Json{{"app", {{"name", "Wizard"}}}}),
            ok("Настройки приложения успешно сохранены"));
  // Asked only after the database, administrator and settings steps; together they make the setup
  // ready to complete.
  qv::Json status = json("GET", "/api/setup/status");
  EXPECT_FALSE(status.contains("db_message"));
  EXPECT_EQ(status["ready_to_complete"], true) << status.dump();

  // Taken before the request, so the time measured below includes the handling of the completion
  // itself.
  auto t0 = std::chrono::steady_clock::now();
  qv::Json done = json("POST", "/api/setup/complete");
  EXPECT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(done["service_mode"], "process");
  EXPECT_EQ(done["app_started"], true);
  // The link names the main port, not the port the wizard was served on.
  EXPECT_EQ(done["login_url"], "http://127.0.0.1:" + std::to_string(main_port) + "/login");
  EXPECT_EQ(done["details"], qv::Json::array({"Основное приложение запущено в фоновом режиме"}));

  // The setup server ends by itself about 3 s later, with status 0.
  int wstatus = -1;
  // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended, which also
  // reaps it and fills wstatus.
  ASSERT_TRUE(wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(15)));
  pid = -1;
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << qv::test::read_file(dir.file("out.log"));
  // A lower bound a little under the 3 s: the server has to outlive its reply, not end together
  // with it.
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_NE(qv::test::read_file(dir.file("out.log")).find("Сервер настройки остановлен"), std::string::npos);

  // The main application serves on web.port and sends the start page to the login.
  ASSERT_TRUE(wait_until([&] { return port_open(main_port); }, std::chrono::seconds(30)));
  // The same client now asks the other port, without the setup token.
  qv::http::ClientRequest r("GET", "http://127.0.0.1:" + std::to_string(main_port) + "/check_setup");
  auto main_reply = client.request(std::move(r));
  EXPECT_EQ(main_reply.status, 302);
  EXPECT_EQ(main_reply.header("Location").value_or(""), "/login");
}

// The restart route has to answer first and end the process afterwards. Nothing in this test
// starts the binary again, so the clean exit is the whole result.
TEST(MainBinary, RestartAnswersAndEndsTheProcessWithStatusZero) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  const int port = free_port();
  const std::string dbname = qv::dbtest::unique_name("qv_restart_");
  qv::dbtest::MysqlAdmin admin;
  admin.run("CREATE DATABASE `" + dbname + "`");
  // Locals are destroyed in reverse order, so declaring this before `app` makes the drop run last;
  // moved below it, the database would vanish under a running process.
  struct Cleanup {
    std::string db;
    ~Cleanup() { qv::dbtest::MysqlAdmin().run("DROP DATABASE IF EXISTS `" + db + "`"); }
  } cleanup{dbname};  // after the process has stopped
  qv::hosttest::AppRoot app;
  auto& dir = app.dir;
  pid_t& pid = app.pid;
  // The secret must be the one given to sign_session below, or the cookie's signature would not
  // match.
  app.config(qv::hosttest::set_up_config(port, dbname, "restart-secret"));
  app.start();
  ASSERT_TRUE(wait_until([&] { return port_open(port); }, std::chrono::seconds(30)))
      << qv::test::read_file(dir.file("out.log"));

  qv::http::ClientOptions o;
  o.follow_redirects = false;
  o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);  // start-up schema pass on a loaded machine
  qv::http::BlockingHttpClient client(o);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The first request waits for the start-up work (core tables included).
  client.request(qv::http::ClientRequest("GET", base + "/favicon.ico"));
  const std::string now = qv::format_utc(qv::utc_now(), "%Y-%m-%d %H:%M:%S");
  const std::string later = qv::format_utc(qv::utc_now() + std::chrono::hours(1), "%Y-%m-%d %H:%M:%S");
  admin.run("INSERT INTO `" + dbname + "`.users (username, password, email, is_admin) VALUES ('adm', 'x', 'a@x', 1)");
  admin.run("INSERT INTO `" + dbname + "`.sessions (user_id, session_id, created_at, expires_at, last_activity, is_active) "
            "SELECT id, 'restart1', %s, %s, %s, 1 FROM `" + dbname + "`.users WHERE username = 'adm'",
            {now, later, now});
  qv::http::ClientRequest req("POST", base + "/api/admin/restart");
  // The cookie and the inserted row meet in the session id: `_id` here equals `session_id` there.
  req.headers = {{"Cookie", "session=" + qv::http::sign_session(qv::Json{{"authenticated", true}, {"_id", "restart1"},
                                                                         {"is_admin", true}, {"user_id", 1}},
                                                               "restart-secret")}};
  auto t0 = std::chrono::steady_clock::now();
  auto r = client.request(std::move(req));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(qv::Json::parse(r.body), (qv::Json{{"success", true}, {"message", "Приложение будет перезапущено"}}));
  int wstatus = -1;
  ASSERT_TRUE(wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(10)));
  pid = -1;
  // Measured from before the request, so the process must stay up for a moment in which the reply
  // can leave.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << qv::test::read_file(dir.file("out.log"));
}

// A person's way through the page: headless Chromium fills and submits each form of the setup page
// served by `--setup`; a screenshot of the finished page is left in the test output.
TEST(SetupServer, BrowserCompletesTheSetupPage) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  const char* chromium = qv::test::CHROMIUM;
  QV_REQUIRE_PROGRAM(chromium);
  SetupProcess sp("qv_browser_", "qvb_");
  ASSERT_TRUE(sp.ready());
  auto& dir = sp.dir;
  const int setup_port = sp.setup_port;
  pid_t& pid = sp.pid;
  const std::string &dbname = sp.dbname, &user = sp.user, &token = sp.token;

  qv::Json root = qv::dbtest::mysql_section();
  qv::Json form{{"driver", "mysql"}, {"host", root["host"]}, {"port", root["port"]}, {"database", dbname},
                {"username", user}, {"password", "browser-pw"}, {"root_username", root["username"]},
                {"root_password", root["password"]}};
  fs::create_directories(kBuildDir / "test-output");
  const fs::path shot = kBuildDir / "test-output" / "setup_page.png";
  // Removes the picture of an earlier run, which would otherwise satisfy the size check below.
  fs::remove(shot);
  qv::ProcessSpec spec;
  // The script gets everything as arguments: the browser, the page address, the token, the form as
  // JSON text and the path for the screenshot.
  spec.argv = {"python3", std::string(QV_SOURCE_DIR) + "/tests/browser/drive_setup_page.py", chromium,
               "http://127.0.0.1:" + std::to_string(setup_port) + "/setup", token, form.dump(), shot.string()};
  spec.timeout = std::chrono::seconds(120);
  qv::ProcessResult r = qv::ProcessRunner::run(spec);
  EXPECT_TRUE(r.ok()) << r.out << r.err << qv::test::read_file(dir.file("out.log"));
  EXPECT_NE(r.out.find("Настройка успешно завершена."), std::string::npos) << r.out;
  // file_size throws for a file that does not exist, so existence is asked first and a missing
  // picture counts as 0 bytes.
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);
  int wstatus = -1;
  // Completing through the page must end the setup server just as the plain HTTP request does.
  EXPECT_TRUE(wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, std::chrono::seconds(15)));
  pid = -1;
}

}  // namespace
