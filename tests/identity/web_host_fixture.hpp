/*
 * SetUp stacks database, config, host and served app on one another, and a test then talks to that
 * app through one or more Browser objects. Browser passes each response through keep(), so a
 * cookie set by one answer goes out with the next request, and session() reads that cookie with
 * the secret the host was configured with. Results are checked in the responses or directly in the
 * tables through user_row() and history(). The ORM engine pointer is process-wide state: it is set
 * before the host is built and cleared after the host is gone.
 */
#pragma once
// The real web host in-process on loopback against a MariaDB database with the whole core
// schema, a clock that only moves when told to, and a browser-like client that keeps the
// session cookie: the fixture of the login and admin authentication tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/database_manager.hpp"
#include "db/row_values.hpp"
#include "host/served_app.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "http/headers.hpp"
#include "http/session.hpp"
#include "identity/password_hash.hpp"
#include "identity_test_db.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::identitytest {

using std::chrono::seconds;

// Goes into web.secret_key of the config and is used again by Browser::session(); if the two
// differed, session() could not verify the host's cookies.
inline constexpr const char* kSecret = "login-test-secret";
inline constexpr const char* kPassword = "correct horse";
inline const std::string kTotpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The lowest bcrypt cost: a seeded user needs only a valid hash, and each check at the product's
// cost 12 takes a third of a second of CPU.
inline const std::string& password_hash() {
  // Hashed on the first call and kept for the whole process, so users seeded by add_user() share
  // one hash and log in with kPassword.
  static const std::string hash = identity::bcrypt_hash(kPassword, 4);
  return hash;
}

// A browser's view of the server: it keeps the session cookie between requests.
class Browser {
 public:
  explicit Browser(hosttest::ServedApp& app) : app_(app) {}

  http::ClientResponse get(const std::string& path) { return keep(app_.call("GET", path, headers())); }
  http::ClientResponse post_form(const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& user_agent = "test-browser/1.0") {
    std::string body;
    // Fields keep their order and a repeated name is sent twice: {a,1},{b,2} gives a=1&b=2, the
    // separator being left out only while the body is empty.
    for (const auto& [k, v] : fields)
      body += (body.empty() ? "" : "&") + http::url_encode(k) + "=" + http::url_encode(v);
    auto h = headers();
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    h.emplace_back("User-Agent", user_agent);
    return keep(app_.call("POST", path, h, body));
  }
  // The mfa_code field is sent even without a code, as an empty value.
  http::ClientResponse login(const std::string& user, const std::string& password, const std::string& code = "",
                             const std::string& path = "/login") {
    return post_form(path, {{"username", user}, {"password", password}, {"mfa_code", code}});
  }
  // Any method with an optional JSON body and extra headers (a Bearer token, say).
  http::ClientResponse call(const std::string& method, const std::string& path, const Json& body = nullptr,
                            http::HeaderList extra = {}) {
    auto h = headers();
    for (auto& e : extra) h.push_back(std::move(e));
    std::string text;
    // A null body means no body and no Content-Type; an empty object is still sent, as {}.
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    return keep(app_.call(method, path, h, text));
  }
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string c) { cookie_ = std::move(c); }
  Json session() const {
    // A cookie that does not verify gives an empty object, so callers can't tell it from a valid
    // session that holds nothing.
    auto data = http::verify_session(cookie_, kSecret);
    return data ? *data : Json::object();
  }

 private:
  http::HeaderList headers() const {
    http::HeaderList h;
    if (!cookie_.empty()) h.emplace_back("Cookie", "session=" + cookie_);
    return h;
  }
  http::ClientResponse keep(http::ClientResponse r) {
    for (const auto& [k, v] : r.headers) {
      // The rfind at position 0 is a prefix test: cookies with other names are passed over.
      if (!http::iequals(k, "Set-Cookie") || v.rfind("session=", 0) != 0) continue;
      // The prefix is 8 characters long: in "session=abc; Path=/" the semicolon is at 11, so 3
      // characters are taken. Without a semicolon the count is huge and substr takes the rest. An
      // empty value empties cookie_, and headers() then sends no cookie.
      cookie_ = v.substr(8, v.find(';') - 8);
    }
    return r;
  }
  // Held by reference, so the served app must outlive the Browser.
  hosttest::ServedApp& app_;
  std::string cookie_;
};

inline std::string location(const http::ClientResponse& r) { return std::string(r.header("Location").value_or("")); }

class WebHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    logs_ = std::make_unique<test::LogCapture>();  // before any logger of the web host is made
    db_ = std::make_unique<identitytest::IdentityDb>("web", /*full_schema=*/true);
    db::set_orm_engine(db_->engine());
    Json cfg{{"web", {{"secret_key", kSecret}}},
             {"app", {{"setup_completed", true}}},
             {"database", db_->scratch().section()},
             {"routing", {{"rules", Json::array()}, {"static_services", Json::object()}}}};
    test::write_file(dir_.file("config.yml"), to_yaml_text(cfg));
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    // On failure SetUp ends here with web_ and served_ still null; TearDown still runs, and
    // resetting a null pointer does nothing.
    ASSERT_TRUE(config_->load());
    // Shared with the host, so a test that advances clock_ moves the host's time as well.
    clock_ = std::make_shared<ManualClock>();
    web_ = std::make_unique<host::WebServer>(*config_, clock_);
    web_->app().set_template_folder(std::string(QV_SOURCE_DIR) + "/web/templates");
    // Uses the same scratch section as the config file, so the host and the fixture's own queries
    // see the same tables.
    web_->services().slots->attach_database(std::make_shared<db::DatabaseManager>(db_->scratch().section()));
    served_ = std::make_unique<hosttest::ServedApp>(web_->app_ptr());
    add_user("admin", true);
  }
  void TearDown() override {
    // Taken down in reverse: the served app was made from the host's app and goes first. The
    // engine pointer is cleared while db_, which owns the engine's source, is still alive; db_
    // itself goes with the fixture.
    served_.reset();
    web_.reset();
    db::set_orm_engine(nullptr);
    logs_.reset();
  }

  void add_user(const std::string& name, bool is_admin, const std::string& extra_columns = "",
                const std::string& extra_values = "") {
    // The extra texts are spliced into the statement as they are, so each must begin with a comma
    // and the two must match in number, such as ", is_locked" with ", 1". Name, hash and admin
    // flag are bound as parameters.
    db_->sql(
        "INSERT INTO users (username, password, is_admin" + extra_columns + ") VALUES (%s, %s, %s" + extra_values + ")",
        {name, password_hash(), is_admin});
  }
  Json user_row(const std::string& name) {
    Json r = db_->rows(
        "SELECT id, failed_login_attempts, is_locked, locked_until, last_failed_login FROM users WHERE username = %s",
        {name});
    // An unknown user gives a null Json instead of a failure.
    return r.empty() ? Json() : r[0];
  }
  // (action, success, failure_reason) of the user's history, oldest first.
  std::vector<std::string> history(const std::string& name) {
    // Each entry ends with the source: a refused row with action a, reason r and source s reads "a
    // refused r s", and a null reason is left out without a double space.
    std::vector<std::string> out;
    for (const auto& r : db_->rows("SELECT action, success, failure_reason, source FROM login_history "
                                   "WHERE username = %s ORDER BY id",
                                   {name}))
      out.push_back(db::row_text(r, "action") + (db::row_bool(r, "success") ? " ok" : " refused") +
                    (r["failure_reason"].is_null() ? "" : " " + db::row_text(r, "failure_reason")) + " " +
                    db::row_text(r, "source"));
    return out;
  }
  std::string now_text(seconds after = seconds(0)) const {
    // Cut to whole seconds before the offset is added: a clock at 12:00:00.9 with 60 seconds after
    // gives 12:01:00, in UTC.
    return format_utc(std::chrono::floor<seconds>(utc_now(*clock_)) + after, "%Y-%m-%d %H:%M:%S");
  }
  // Goes through get(), so it sends b's current cookie and may also replace it.
  int guarded_status(Browser& b) { return b.get("/api/v1/admin/routing/rules").status; }

  test::TempDir dir_;
  std::unique_ptr<test::LogCapture> logs_;
  std::unique_ptr<identitytest::IdentityDb> db_;
  std::unique_ptr<ConfigLoader> config_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<host::WebServer> web_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

}  // namespace qv::identitytest
