// Revoked tokens on the real binary with MariaDB: after a public logout, and after an
// administrator's revocation, no other spelling of the same token (padding, the other base64
// alphabet in its signature) gets past the Bearer guard or the refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/db_test_util.hpp"
#include "host/app_root.hpp"
#include "http/blocking_http_client.hpp"
#include "http/session.hpp"
#include "identity/password_hash.hpp"
#include "kernel/base64.hpp"
#include "kernel/time_util.hpp"
#include "support/test_env.hpp"

namespace qv::hosttest {
namespace {

// The token itself and every respelling of it that a lenient decoder would have read as it.
std::vector<std::string> spellings(const std::string& token) {
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    auto dot = token.find('.', from);
    parts.push_back(token.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  auto join = [](const std::vector<std::string>& p) { return p[0] + "." + p[1] + "." + p[2]; };
  std::vector<std::string> out{token};
  for (int segment : {1, 2}) {
    auto p = parts;
    while (p[segment].size() % 4 != 0) p[segment] += '=';
    if (p[segment] != parts[segment]) out.push_back(join(p));
  }
  auto p = parts;
  for (char& c : p[2]) c = c == '-' ? '+' : c == '_' ? '/' : c;
  if (p[2] != parts[2]) out.push_back(join(p));
  return out;
}

// Tokens carry their issue time in whole seconds: two logins in one second give the same token.
// Waits until the clock has passed the token's second.
void wait_past_issue_second(const std::string& token) {
  auto a = token.find('.'), b = token.find('.', a + 1);
  const long long iat = Json::parse(*base64_decode(token.substr(a + 1, b - a - 1), Base64Alphabet::url))["iat"];
  while (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() <=
         iat)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class TokenRevocationBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    admin_.run("CREATE DATABASE `" + db_ + "` CHARACTER SET utf8mb4");
    app_.config(set_up_config(port_, db_, kSecret));
    app_.start();
    ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
    call("GET", "/favicon.ico");  // the first request waits for the start-up schema pass
    const std::string later = format_utc(utc_now() + std::chrono::hours(1), "%Y-%m-%d %H:%M:%S");
    admin_.run("INSERT INTO `" + db_ + "`.users (username, password, email, is_admin, email_verified) VALUES "
               "('walker', %s, 'walker@example.com', 0, 1), ('boss', 'x', 'boss@example.com', 1, 1)",
               {identity::bcrypt_hash(kPassword, 4)});
    // One admin session per revocation: each revocation signs its browser out.
    for (const char* sid : {"s-boss-1", "s-boss-2"})
      admin_.run("INSERT INTO `" + db_ + "`.sessions (user_id, session_id, created_at, expires_at, last_activity, "
                 "is_active) SELECT id, %s, %s, %s, %s, 1 FROM `" + db_ + "`.users WHERE username = 'boss'",
                 {sid, later, later, later});
  }
  void TearDown() override {
    if (IsSkipped()) return;  // nothing was started or created
    app_.stop();
    admin_.run("DROP DATABASE IF EXISTS `" + db_ + "`");
  }

  http::ClientResponse call(const std::string& method, const std::string& path, http::HeaderList h = {},
                            const Json& body = nullptr) {
    static http::BlockingHttpClient client([] {
      http::ClientOptions o;
      o.follow_redirects = false;
      o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
      return o;
    }());
    http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port_) + path);
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      r.body = body.dump();
    }
    r.headers = std::move(h);
    return client.request(std::move(r));
  }
  static http::HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  Json login() {
    auto r = call("POST", "/api/v1/auth/login", {}, Json{{"username", "walker"}, {"password", kPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["data"];
  }
  // Every spelling of both tokens is refused with 401, on /me and on the refresh.
  void expect_refused(const Json& pair, const std::string& what) {
    for (const auto& access : spellings(pair["access_token"])) {
      auto me = call("GET", "/api/v1/auth/me", bearer(access));
      EXPECT_EQ(me.status, 401) << what << " access " << access << ": " << me.body;
    }
    for (const auto& refresh : spellings(pair["refresh_token"])) {
      auto r = call("POST", "/api/v1/auth/token/refresh", {}, Json{{"refresh_token", refresh}});
      EXPECT_EQ(r.status, 401) << what << " refresh " << refresh << ": " << r.body;
      auto me = call("GET", "/api/v1/auth/me", bearer(refresh));
      EXPECT_EQ(me.status, 401) << what << " refresh as bearer " << refresh;
    }
  }

  static constexpr const char* kSecret = "revocation-secret";
  static constexpr const char* kPassword = "Walker-pass-1";
  dbtest::MysqlAdmin admin_;
  std::string db_ = dbtest::unique_name("qv_revoke_");
  AppRoot app_;
  int port_ = test::free_tcp_port();
};

TEST_F(TokenRevocationBinary, RespelledTokensStayRevoked) {
  // Public logout of both tokens.
  Json pair = login();
  ASSERT_EQ(call("GET", "/api/v1/auth/me", bearer(pair["access_token"])).status, 200);
  auto out = call("POST", "/api/v1/auth/logout", bearer(pair["access_token"]),
                  Json{{"refresh_token", pair["refresh_token"]}});
  ASSERT_EQ(out.status, 200) << out.body;
  expect_refused(pair, "after logout");

  // An administrator's revocation of each token by its text.
  wait_past_issue_second(pair["access_token"]);
  Json other = login();
  ASSERT_EQ(call("GET", "/api/v1/auth/me", bearer(other["access_token"])).status, 200);
  for (const auto& [key, sid] : {std::pair{"access_token", "s-boss-1"}, std::pair{"refresh_token", "s-boss-2"}}) {
    const Json record = {{"authenticated", true}, {"_id", sid}, {"is_admin", true}, {"user_id", 2},
                         {"username", "boss"}, {"user_role", "super_admin"}};
    auto r = call("POST", "/api/v1/admin/auth/token/revoke",
                  {{"Cookie", "session=" + http::sign_session(record, kSecret)}}, Json{{"token", other[key]}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  expect_refused(other, "after the administrator's revocation");

  // A new login is unaffected.
  wait_past_issue_second(other["access_token"]);
  Json fresh = login();
  EXPECT_EQ(call("GET", "/api/v1/auth/me", bearer(fresh["access_token"])).status, 200);
}

}  // namespace
}  // namespace qv::hosttest
