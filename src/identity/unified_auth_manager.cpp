/*
 * Decides who is behind a request, and issues and revokes admin tokens. authenticate_request sorts
 * the path by prefix; on admin paths it tries the session, then the Bearer token, then the API
 * key. The token and key checks answer with a result that ends the search, or with nothing, which
 * lets the next step run. Token work is delegated to the JWT manager and session values come from
 * the session store, while the prefix lists stay as the constructor set them.
 */
#include "identity/unified_auth_manager.hpp"

#include "http/context.hpp"
#include "identity/api_key_validator.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/request_guards.hpp"
#include "identity/session_cookie_store.hpp"
#include "kernel/logger.hpp"

namespace qv::identity {

namespace {

const Logger& unified_log() {
  static const Logger l("core.unified_auth");
  return l;
}

// A configured array replaces the defaults rather than adding to them; a missing key or a value of
// another type keeps them.
std::vector<std::string> prefixes(const Json& config, const char* key, std::vector<std::string> defaults) {
  if (!config.is_object() || !config.contains(key) || !config[key].is_array()) return defaults;
  return RBACManager::grants_from_json(config[key]);
}

bool under(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. "/admin/users" is under "/admin/", but "/admin" is not; an empty prefix would match
    // every path.
    if (path.rfind(p, 0) == 0) return true;
  }
  return false;
}

RequestAuth granted(Json caller) { return RequestAuth{true, std::move(caller), std::nullopt}; }
RequestAuth refusal(std::string error) { return RequestAuth{false, nullptr, std::move(error)}; }

}  // namespace

UnifiedAuthManager::UnifiedAuthManager(const Json& config, std::shared_ptr<SessionStore> store,
                                       std::shared_ptr<ApiKeyValidator> api_keys, std::shared_ptr<Clock> clock)
    : jwt_manager(std::make_shared<JWTAuthManager>(
          config.is_object() ? config.value("jwt", Json::object()) : Json::object(), std::move(clock))),
      session_store(std::move(store)),
      api_key_manager(std::move(api_keys)),
      admin_prefixes_(prefixes(config, "admin_api_prefixes", {"/api/v1/admin/", "/api/admin/", "/admin/"})),
      public_prefixes_(prefixes(config, "public_api_prefixes",
                                {"/api/v1/db/", "/api/module/", "/api/<module>/", "/api/v1/auth/"})) {}

Json UnifiedAuthManager::generate_tokens_for_user(long long user_id, const std::string& username, bool is_admin,
                                                  const std::string& role,
                                                  const std::vector<std::string>& permissions) const {
  // The admin audience matters later: by_bearer_token turns away tokens of the public audience.
  return jwt_manager->generate_token_pair(user_id, username, is_admin, role, permissions, AUD_ADMIN);
}

std::optional<Json> UnifiedAuthManager::refresh_tokens(const std::string& refresh_token) const {
  return jwt_manager->refresh_access_token(refresh_token);
}

void UnifiedAuthManager::logout(http::RequestContext& ctx, const std::optional<std::string>& token,
                                std::optional<long long> user_id) const {
  // An empty token counts as none, so the user id is then used.
  if (token && !token->empty()) {
    jwt_manager->revoke_token(*token);
  } else if (user_id) {
    jwt_manager->revoke_user_tokens(*user_id);
  }
  // Runs whether or not anything was revoked; with neither token nor id this is all that a logout
  // does.
  if (session_store) session_store->clear(ctx);
}

Json UnifiedAuthManager::get_stats() const {
  return Json{{"jwt",
               {{"access_token_ttl", jwt_manager->access_token_ttl()},
                {"refresh_token_ttl", jwt_manager->refresh_token_ttl()},
                {"revoked_tokens_count", jwt_manager->revoked_tokens_count()}}},
              {"api_keys", {{"enabled", true}}},
              {"admin_api_prefixes", admin_prefixes_},
              {"public_api_prefixes", public_prefixes_}};
}

// Tests the store for null before anything else, because session_caller uses it unchecked. Call
// session_caller only after this has returned true.
bool UnifiedAuthManager::signed_in(http::RequestContext& ctx) const { return session_store && session_signed_in(ctx); }

Json UnifiedAuthManager::session_caller(http::RequestContext& ctx, bool with_grants) const {
  Json caller{{"type", "session"},
              {"user_id", session_store->get(ctx, "user_id")},
              {"username", session_store->get(ctx, "username")},
              {"is_admin", session_store->get(ctx, "is_admin", false)}};
  // Role and permissions are read just for admin paths; elsewhere the caller is only named.
  if (with_grants) {
    caller["role"] = session_store->get(ctx, "role");
    caller["permissions"] = session_store->get(ctx, "permissions", Json::array());
  }
  return caller;
}

// A Bearer access token: the caller, or the refusal; nothing (go on) without a header or for a
// valid refresh token.
std::optional<RequestAuth> UnifiedAuthManager::by_bearer_token(http::RequestContext& ctx) const {
  auto token = bearer_token(ctx.request());
  if (!token) return std::nullopt;
  TokenCheck check = jwt_manager->validate_token(*token);
  // An invalid token ends the search: a request that also carries a good API key is still refused.
  if (!check.valid || !check.payload) return refusal(check.error.value_or("Invalid token"));
  const Json& c = *check.payload;
  // A missing type reads as null, which is not ACCESS either, so such a token is passed over and
  // the API key gets its turn.
  if (c.value("type", Json()) != TokenType::ACCESS) return std::nullopt;
  std::string aud = resolve_token_audience(c, &unified_log());
  if (aud == AUD_PUBLIC) return refusal("Public token not allowed for admin API");
  // Claims absent from the token get neutral values, so the caller has the same keys each time:
  // user id 0, empty name and role, is_admin false, no permissions.
  return granted(Json{{"type", "jwt"},
                      {"user_id", token_user_id(c).value_or(0)},
                      {"username", c.value("username", Json(""))},
                      {"is_admin", c.value("is_admin", Json(false))},
                      {"role", c.value("role", Json(""))},
                      {"permissions", c.value("permissions", Json::array())},
                      {"aud", aud}});
}

// An API key from X-API-Key or the api_key query: the caller; nothing (go on) otherwise.
std::optional<RequestAuth> UnifiedAuthManager::by_api_key(http::RequestContext& ctx) const {
  const auto& req = ctx.request();
  std::string key = req.header("X-API-Key");
  // The query is consulted only when the header is empty, so the header wins when both are sent.
  if (key.empty()) key = req.query.get("api_key");
  if (key.empty() || !api_key_manager) return std::nullopt;
  std::optional<Json> info;
  // A failure of the key check is logged and treated like an unknown key. As this is the last step
  // on admin paths, the request then ends in the general refusal.
  try {
    info = api_key_manager->validate_api_key(key);
  } catch (const std::exception& e) {
    unified_log().error("Ошибка проверки API ключа: %s", e.what());
    return std::nullopt;
  }
  if (!info) return std::nullopt;
  // A key stands for no user: this caller has no user_id, role or is_admin, and code that reads
  // them has to allow for that.
  return granted(Json{{"type", "api_key"},
                      {"key_id", info->value("id", Json())},
                      {"key_name", info->value("name", Json())},
                      {"permissions", info->value("permissions", Json::array())}});
}

RequestAuth UnifiedAuthManager::authenticate_request(http::RequestContext& ctx) const {
  const std::string& path = ctx.request().path;
  // Tested before the admin prefixes, so a path under both lists passes as public, and no session,
  // token or key is looked at.
  if (under(path, public_prefixes_)) return granted(Json{{"type", "public"}, {"authenticated", false}});
  if (under(path, admin_prefixes_)) {
    if (signed_in(ctx)) return granted(session_caller(ctx, /*with_grants=*/true));
    if (auto r = by_bearer_token(ctx)) return std::move(*r);
    if (auto r = by_api_key(ctx)) return std::move(*r);
    return refusal("Authentication required for admin API");
  }
  // Outside both lists the request succeeds either way, so type, not success, tells a session user
  // from an anonymous one. Bearer tokens and API keys are not examined here.
  if (signed_in(ctx)) return granted(session_caller(ctx, /*with_grants=*/false));
  return granted(Json{{"type", "anonymous"}, {"authenticated", false}});
}

}  // namespace qv::identity
