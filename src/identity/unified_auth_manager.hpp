#pragma once
// Owner of the process's one JWT manager: admin token pairs, refresh, logout, statistics and the
// combined check of a request by admin session, Bearer token or API key.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"

namespace qv {
class Clock;
}
namespace qv::http {
class RequestContext;
}

namespace qv::identity {

class ApiKeyValidator;
class JWTAuthManager;
class SessionStore;

// The outcome of the combined request check: the caller (`type` "public", "session", "jwt",
// "api_key" or "anonymous" with what identifies it), or the error.
struct RequestAuth {
  bool success = false;
  Json caller;                       // null on failure
  std::optional<std::string> error;  // on failure
};

class UnifiedAuthManager {
 public:
  // config: the `unified_auth` section (`jwt`, `admin_api_prefixes`, `public_api_prefixes`).
  // Without a session store reads give their default and clearing does nothing; without a key
  // store no API key is valid.
  UnifiedAuthManager(const Json& config, std::shared_ptr<SessionStore> session_store,
                     std::shared_ptr<ApiKeyValidator> api_key_manager = nullptr,
                     std::shared_ptr<Clock> clock = nullptr);

  std::shared_ptr<JWTAuthManager> jwt_manager;
  std::shared_ptr<SessionStore> session_store;
  std::shared_ptr<ApiKeyValidator> api_key_manager;

  // A token pair of audience "admin".
  Json generate_tokens_for_user(long long user_id, const std::string& username, bool is_admin, const std::string& role,
                                const std::vector<std::string>& permissions) const;
  std::optional<Json> refresh_tokens(const std::string& refresh_token) const;
  // Revokes the token when one is given, else every token of the user when an id is given; then
  // signs the request's browser out through the session store.
  void logout(http::RequestContext& ctx, const std::optional<std::string>& token,
              std::optional<long long> user_id) const;
  // {jwt: {access_token_ttl, refresh_token_ttl, revoked_tokens_count}, api_keys: {enabled},
  //  admin_api_prefixes, public_api_prefixes}
  Json get_stats() const;
  // Public prefixes pass anonymously; admin prefixes need a signed-in session, an access token
  // that is not of the public audience, or a valid API key (X-API-Key or the api_key query);
  // other paths name the session's user when there is one.
  RequestAuth authenticate_request(http::RequestContext& ctx) const;

  const std::vector<std::string>& admin_api_prefixes() const { return admin_prefixes_; }
  const std::vector<std::string>& public_api_prefixes() const { return public_prefixes_; }

 private:
  std::optional<RequestAuth> by_bearer_token(http::RequestContext& ctx) const;
  std::optional<RequestAuth> by_api_key(http::RequestContext& ctx) const;
  Json session_caller(http::RequestContext& ctx, bool with_grants) const;
  bool signed_in(http::RequestContext& ctx) const;

  std::vector<std::string> admin_prefixes_;
  std::vector<std::string> public_prefixes_;
};

}  // namespace qv::identity
