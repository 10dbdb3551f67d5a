#pragma once
// The admin login page (/login, GET and POST) and /logout: blueprint `auth`, no URL prefix.
#include <functional>
#include <memory>
#include <string_view>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv {
class RandomSource;
}

namespace qv::identity {

class AuthService;

// What the pages need of the web host.
struct AuthPageHost {
  std::shared_ptr<AuthService> auth;
  // Attaches and connects a database when none is, then runs the schema pass; never throws.
  std::function<void()> ensure_db;
  // A value of the live configuration (dotted key).
  std::function<Json(std::string_view key, const Json& def)> config;
  // Session ids; the secure source when null.
  std::shared_ptr<RandomSource> random;
};

void register_auth_routes(http::Blueprint& bp, AuthPageHost host);

// Whether a `next` target is a path of this site: one leading "/" not followed by "/" or "\",
// and no control character (browsers drop tabs and line breaks, so "/\t/host" is "//host").
bool is_local_next(std::string_view next);

}  // namespace qv::identity
