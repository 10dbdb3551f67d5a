#pragma once
// HMAC-signed JSON Web Tokens of the two audiences ("admin", "public"): issuing, checking,
// refreshing and revocation. Revocations live in process memory, bounded by the token lifetimes.
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/jwt.hpp"

namespace qv {
class Clock;
class RandomSource;
}

namespace qv::identity {

inline constexpr std::string_view AUD_ADMIN = "admin";
inline constexpr std::string_view AUD_PUBLIC = "public";

// One definition for the core and the Module SDK.
using TokenType = sdk::TokenType;

struct TokenCheck {
  bool valid = false;
  std::optional<Json> payload;       // the claims when valid
  std::optional<std::string> error;  // the reason when not
};

// The audience of a token's claims: "admin" or "public"; anything else counts as "admin"
// (logged as a warning).
std::string resolve_token_audience(const Json& claims, const Logger* logger = nullptr);
inline std::string get_token_audience(const Json& claims, const Logger* logger = nullptr) {
  return resolve_token_audience(claims, logger);
}
inline bool is_admin_audience(std::string_view aud) { return aud == AUD_ADMIN; }
inline bool is_public_audience(std::string_view aud) { return aud == AUD_PUBLIC; }
// The user id of a token's `sub` claim (a decimal text or a whole number); nothing otherwise.
std::optional<long long> token_user_id(const Json& claims);

class JWTAuthManager {
 public:
  // config: the `unified_auth.jwt` map (secret_key, algorithm HS256/HS384/HS512,
  // access_token_ttl, refresh_token_ttl, issuer). A missing secret is made at random.
  explicit JWTAuthManager(const Json& config, std::shared_ptr<Clock> clock = nullptr,
                          std::shared_ptr<RandomSource> random = nullptr);

  std::string generate_access_token(long long user_id, const std::string& username, bool is_admin = false,
                                    const std::string& role = {}, const std::vector<std::string>& permissions = {},
                                    std::string_view audience = AUD_ADMIN) const;
  std::string generate_refresh_token(long long user_id, const std::string& username,
                                     std::string_view audience = AUD_ADMIN, bool is_admin = false,
                                     const std::string& role = {},
                                     const std::vector<std::string>& permissions = {}) const;

  // {access_token, refresh_token, token_type "Bearer", expires_in}: the same user claims and
  // audience in both, each token with its own type, iat and exp.
  Json generate_token_pair(long long user_id, const std::string& username, bool is_admin = false,
                           const std::string& role = {}, const std::vector<std::string>& permissions = {},
                           std::string_view audience = AUD_ADMIN) const;

  // Signature, expiry, issuer, revocation and token type; the audience is not examined.
  TokenCheck validate_token(const std::string& token) const;

  // {access_token, token_type "Bearer", expires_in}: a new access token with the claims and
  // audience of a valid refresh token (the refresh token stays as it is; no user record is
  // read). Nothing for anything else.
  std::optional<Json> refresh_access_token(const std::string& refresh_token) const;

  // The token is refused from now until it expires, however it is spelled: the revoked set is
  // keyed on the signature's bytes.
  void revoke_token(const std::string& token);
  // Every token of the user issued at or before this second is refused (both types, both
  // audiences).
  void revoke_user_tokens(long long user_id);
  std::size_t revoked_tokens_count() const;

  int access_token_ttl() const { return access_ttl_; }
  int refresh_token_ttl() const { return refresh_ttl_; }
  const std::string& issuer() const { return issuer_; }

  // Signs claims as a token with this manager's key and algorithm (tests mint tokens this way).
  std::string encode(const Json& claims) const;

 private:
  std::string make_token(long long user_id, const std::string& username, bool is_admin, const std::string& role,
                         const std::vector<std::string>& permissions, std::string_view type,
                         std::string_view audience, int ttl) const;
  std::string sign(std::string_view data) const;
  // Drops what can no longer refuse anything: revoked tokens past their expiry, user-wide
  // revocations older than the longest token lifetime. Called with mu_ held.
  void prune_revocations(double now);

  Logger log_{"core.jwt_auth"};
  std::shared_ptr<Clock> clock_;
  std::string secret_;
  std::string algorithm_ = "HS256";
  int access_ttl_ = 3600;
  int refresh_ttl_ = 604800;
  std::string issuer_ = "quillvane";

  mutable std::mutex mu_;
  std::map<std::string, double> revoked_;            // signature bytes -> the token's expiry (Unix seconds)
  std::map<long long, double> user_revocations_;     // user id -> time of revocation
  // The same entries by time, so that pruning touches only what it drops: a revoke under a large
  // table would otherwise scan it while every token check waits on mu_.
  std::set<std::pair<double, const std::string*>> revoked_by_expiry_;
  std::set<std::pair<double, long long>> user_revocations_by_time_;
};

}  // namespace qv::identity
