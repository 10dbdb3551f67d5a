// The combined request check (session, Bearer token, API key) over real HTTP, logout and the
// statistics.
#include "identity/unified_auth_manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "host/served_app.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/session.hpp"
#include "identity/api_key_validator.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/request_guards.hpp"
#include "identity/session_cookie_store.hpp"

namespace qv::identity {
namespace {

// Runs the combined check behind a catch-all route and compares its whole result, sent back as
// JSON, with the expected record. The path sets the rules, public, admin or neither, and the
// cookie, Bearer token and API key are the credentials tried. A fake host supplies the live
// session rows and an in-memory validator the keys, so no database is needed. The host and the
// manager under test share one JWT manager, so tokens made in a test verify in the check.
const std::string kSecret = "unified-secret";

// Live session rows by id, and the live configuration, without a database.
class FakeHost : public GuardHost {
 public:
  // Sessions whose `_id` is "row1" count as live; other ids, such as "gone" below, stand for ended
  // ones.
  std::set<std::string> live_rows{"row1"};
  std::shared_ptr<JWTAuthManager> jwt;
  // Hands back the caller's default for each key, so no test here depends on configured values.
  Json live_config(std::string_view, const Json& def) const override { return def; }
  bool admin_session_active(const std::string& id) override { return live_rows.count(id) > 0; }
  std::shared_ptr<JWTAuthManager> jwt_manager() const override { return jwt; }
};

// An in-memory key store.
class MemoryKeys : public ApiKeyValidator {
 public:
  // An empty optional means the key is refused. For the accepted key, `id` and `name` show up in
  // the caller record as key_id and key_name.
  std::optional<Json> validate_api_key(const std::string& key) override {
    if (key != "good-key") return std::nullopt;
    return Json{{"id", 3}, {"name", "ci"}, {"permissions", {"mail:send"}}};
  }
  // The lookup is a string comparison in memory and waits for nothing.
  bool may_block() const override { return false; }
};

class UnifiedAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unified_ = std::make_shared<UnifiedAuthManager>(Json{{"jwt", {{"secret_key", "jk"}}}}, get_session_cookie_store(),
                                                    std::make_shared<MemoryKeys>());
    // The host must hold the same manager object, not a second one with an equal key, because
    // revoked tokens are recorded in the manager.
    host_.jwt = unified_->jwt_manager;
    app_ = std::make_shared<http::App>();
    app_->set_secret_key(kSecret);
    // The app keeps a bare pointer to a member of this fixture, so `host_` has to outlive the
    // server; it does, being declared before it.
    app_->set_attribute(kWebserverInstanceKey, static_cast<GuardHost*>(&host_));
    // One pattern takes GET requests for all the paths in the table, so the check sees the real
    // request path. A refusal is reported in the body and not through the status.
    app_->route("/<path:rest>", {"GET"}, [this](http::RequestContext& ctx) {
      RequestAuth r = unified_->authenticate_request(ctx);
      // An absent error is written as JSON null, so the expected records can state the key in each
      // case.
      return http::Response::json(
          Json{{"success", r.success}, {"caller", r.caller}, {"error", r.error ? Json(*r.error) : Json()}});
    });
    // Called with neither token, which leaves the session as the only thing to end.
    app_->post("/logout", [this](http::RequestContext& ctx) {
      unified_->logout(ctx, std::nullopt, std::nullopt);
      return http::Response::json(Json{{"ok", true}});
    });
    served_ = std::make_unique<hosttest::ServedApp>(app_);
  }

  // Reads the body only; the outcome of the check is in its `success` field.
  Json check(const std::string& path, http::HeaderList headers = {}) {
    return Json::parse(served_->call("GET", path, std::move(headers)).body);
  }
  static std::pair<std::string, std::string> session(const Json& data) {
    return {"Cookie", "session=" + http::sign_session(data, kSecret)};
  }
  static std::pair<std::string, std::string> bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
  }

  FakeHost host_;
  std::shared_ptr<UnifiedAuthManager> unified_;
  std::shared_ptr<http::App> app_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

TEST_F(UnifiedAuthTest, CombinedRequestCheck) {
  JWTAuthManager& jwt = *unified_->jwt_manager;
  // A full record, to show how much of it each path reveals: the admin path returns role and
  // permissions as well, while /status returns only the type, id, name and is_admin.
  const Json signed_in{{"authenticated", true},     {"_id", "row1"},     {"user_id", 4},
                       {"username", "ann"},         {"is_admin", false}, {"role", "operator"},
                       {"permissions", {"db_view"}}};
  // Claims to be authenticated, but its row is not live, so the admin path treats the request as
  // having no credentials.
  const Json ended{{"authenticated", true}, {"_id", "gone"}, {"user_id", 4}};
  const std::string admin_access = jwt.generate_access_token(4, "ann", true, "super_admin", {"x"});
  const std::string public_access = jwt.generate_access_token(4, "ann", false, "", {}, AUD_PUBLIC);
  // A refresh token does not identify the caller, yet it does not end the check either: with a
  // valid key in the same request the result is the api_key caller.
  const std::string refresh = jwt.generate_refresh_token(4, "ann");
  const std::string users = "/api/v1/admin/users";
  // `want` is compared as a whole, so a field too many in the caller record fails just like a
  // missing one. In the last row "%3Cmodule%3E" decodes to "<module>", and the path is public
  // because the prefix "/api/<module>/" is compared as plain text.
  struct Case {
    const char* name;
    std::string path;
    http::HeaderList headers;
    Json want;  // {success, caller, error}
  } cases[] = {
      {"public path, no credentials",
       "/api/v1/auth/login",
       {},
       Json{{"success", true}, {"caller", {{"type", "public"}, {"authenticated", false}}}, {"error", nullptr}}},
      {"admin path by session",
       users,
       {session(signed_in)},
       Json{{"success", true},
            {"caller",
             {{"type", "session"},
              {"user_id", 4},
              {"username", "ann"},
              {"is_admin", false},
              {"role", "operator"},
              {"permissions", {"db_view"}}}},
            {"error", nullptr}}},
      {"admin path by admin access token",
       users,
       {bearer(admin_access)},
       Json{{"success", true},
            {"caller",
             {{"type", "jwt"},
              {"user_id", 4},
              {"username", "ann"},
              {"is_admin", true},
              {"role", "super_admin"},
              {"permissions", {"x"}},
              {"aud", "admin"}}},
            {"error", nullptr}}},
      {"public token on the admin API",
       users,
       {bearer(public_access)},
       Json{{"success", false}, {"caller", nullptr}, {"error", "Public token not allowed for admin API"}}},
      {"invalid token",
       users,
       {bearer("a.b.c")},
       Json{{"success", false}, {"caller", nullptr}, {"error", "Invalid token: Invalid header padding"}}},
      {"refresh token, then a valid key",
       users,
       {bearer(refresh), {"X-API-Key", "good-key"}},
       Json{{"success", true},
            {"caller", {{"type", "api_key"}, {"key_id", 3}, {"key_name", "ci"}, {"permissions", {"mail:send"}}}},
            {"error", nullptr}}},
      {"key in the query",
       users + "?api_key=good-key",
       {},
       Json{{"success", true},
            {"caller", {{"type", "api_key"}, {"key_id", 3}, {"key_name", "ci"}, {"permissions", {"mail:send"}}}},
            {"error", nullptr}}},
      {"refused key",
       users,
       {{"X-API-Key", "bad-key"}},
       Json{{"success", false}, {"caller", nullptr}, {"error", "Authentication required for admin API"}}},
      {"ended session row",
       users,
       {session(ended)},
       Json{{"success", false}, {"caller", nullptr}, {"error", "Authentication required for admin API"}}},
      {"nothing",
       users,
       {},
       Json{{"success", false}, {"caller", nullptr}, {"error", "Authentication required for admin API"}}},
      {"other path, anonymous",
       "/status",
       {},
       Json{{"success", true}, {"caller", {{"type", "anonymous"}, {"authenticated", false}}}, {"error", nullptr}}},
      {"other path, session",
       "/status",
       {session(signed_in)},
       Json{{"success", true},
            {"caller", {{"type", "session"}, {"user_id", 4}, {"username", "ann"}, {"is_admin", false}}},
            {"error", nullptr}}},
      {"the literal module prefix",
       "/api/%3Cmodule%3E/x",
       {},
       Json{{"success", true}, {"caller", {{"type", "public"}, {"authenticated", false}}}, {"error", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.path, c.headers), c.want) << c.name;
}

// Logout without tokens has nothing to revoke, so the count stays 0 and only the cookie changes.
TEST_F(UnifiedAuthTest, LogoutWithNothingOnlyClearsTheSessionAndStats) {
  auto r = served_->call("POST", "/logout", {session(Json{{"authenticated", true}, {"_id", "row1"}})});
  EXPECT_EQ(r.status, 200);
  // "session=;" is a cookie with an empty value, which replaces the signed one in the browser.
  EXPECT_NE(std::string(r.header("Set-Cookie").value_or("")).find("session=;"), std::string::npos);
  EXPECT_EQ(unified_->jwt_manager->revoked_tokens_count(), 0u);

  // These are the defaults, since the fixture configures only the JWT key: 3600 seconds is one
  // hour and 604800 is seven days. API keys count as enabled because a validator was passed in.
  Json stats = unified_->get_stats();
  EXPECT_EQ(stats,
            (Json{{"jwt", {{"access_token_ttl", 3600}, {"refresh_token_ttl", 604800}, {"revoked_tokens_count", 0}}},
                  {"api_keys", {{"enabled", true}}},
                  {"admin_api_prefixes", {"/api/v1/admin/", "/api/admin/", "/admin/"}},
                  {"public_api_prefixes", {"/api/v1/db/", "/api/module/", "/api/<module>/", "/api/v1/auth/"}}}));
  // Configured prefixes replace the defaults instead of adding to them, and an empty array is kept
  // as an empty list, not taken as a missing setting.
  UnifiedAuthManager configured(Json{{"admin_api_prefixes", {"/ops/"}}, {"public_api_prefixes", Json::array()}},
                                nullptr);
  EXPECT_EQ(configured.admin_api_prefixes(), (std::vector<std::string>{"/ops/"}));
  EXPECT_TRUE(configured.public_api_prefixes().empty());
}

}  // namespace
}  // namespace qv::identity
