#pragma once
// CSRF tokens of the admin session: pages hand the session's token out, session-based writes
// send it back in X-CSRF-Token.
#include <string>
#include <utility>

namespace qv {
class RandomSource;
}
namespace qv::http {
class RequestContext;
class Session;
}

namespace qv::identity {

inline constexpr const char* CSRF_SESSION_KEY = "csrf_token";
inline constexpr const char* CSRF_HEADER = "X-CSRF-Token";

// The session's token; a new one (32 random bytes, URL-safe Base64 without padding) is stored
// first when the session has none.
std::string ensure_csrf_token(http::Session& session);
std::string ensure_csrf_token(http::Session& session, RandomSource& random);

// (ok, message): the header must equal the session's token (compared in constant time).
// Never creates a token.
std::pair<bool, std::string> validate_csrf_token(http::RequestContext& ctx);

// Constant-time equality of two secrets (the length is not hidden).
bool secrets_equal(const std::string& a, const std::string& b);

}  // namespace qv::identity
