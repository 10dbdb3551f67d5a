/*
 * Decides in memory whether a login or registration may go on. The factory takes the limits from
 * the configuration; the hook passes each request to check_request, which picks a key and a limit
 * and leaves the counting to the sliding window store. A refusal becomes a 429 reply built from a
 * PublicAuthError.
 */
#include "identity/public_auth_rate_limiter.hpp"

#include "http/context.hpp"
#include "http/response.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/public_auth_reply.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"

namespace qv::identity {

namespace {

constexpr std::string_view kRegisterPath = "/api/v1/auth/register";
constexpr std::string_view kLoginPath = "/api/v1/auth/login";

// A null value gives the default quietly, any other value that is not a whole number gives it with
// a warning. The range is not checked here; the constructor raises limits below 1.
int64_t setting(const Json& section, const char* key, int64_t def) {
  const Json& v = json_member(section, key);
  if (auto n = json_whole_number(v)) return *n;
  if (!v.is_null()) Logger("identity.public_rate_limit").warning("auth.rate_limit.%s: не целое число (%s), принято %d", key, v.dump(), def);
  return def;
}

}  // namespace

// Raising the limits to 1 means that a configured 0 does not shut off logins or registrations
// altogether. A null clock selects the system clock.
PublicAuthRateLimiter::PublicAuthRateLimiter(int64_t login_limit, int64_t register_limit, int64_t window_seconds,
                                             std::shared_ptr<Clock> clock, std::size_t max_keys)
    : login_limit_(std::max<int64_t>(1, login_limit)),
      register_limit_(std::max<int64_t>(1, register_limit)),
      clock_(clock ? std::move(clock) : Clock::system()),
      store_(std::chrono::seconds(window_seconds), max_keys) {}

std::pair<bool, std::optional<int64_t>> PublicAuthRateLimiter::check_request(const std::string& path,
                                                                            const std::string& method,
                                                                            const std::string& remote_addr) {
  // Runs for every request: the path's length rules out most before any byte is compared.
  const bool registration = path == kRegisterPath;
  if ((!registration && path != kLoginPath) || std::string_view(method) != "POST") return {true, std::nullopt};
  // The prefix gives one address two separate counters, so using up the registrations leaves its
  // logins untouched. Requests without an address share the single key ending in "unknown".
  std::string key = registration ? "public_register:ip:" : "public_login:ip:";
  key += remote_addr.empty() ? std::string("unknown") : remote_addr;
  // No value means admitted, otherwise it is the time to wait. The steady clock keeps the window
  // unaffected by changes to the wall clock.
  auto wait = store_.admit(key, registration ? register_limit_ : login_limit_, clock_->steady_now());
  if (!wait) return {true, std::nullopt};
  // The cast drops fractions: a wait of 0.4 s becomes 0 and is raised to 1.
  return {false, std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(*wait).count())};
}

std::shared_ptr<PublicAuthRateLimiter> make_public_auth_rate_limiter(const Json& config,
                                                                    std::shared_ptr<Clock> clock) {
  const Json& section = json_member(json_member(config, "auth"), "rate_limit");
  return std::make_shared<PublicAuthRateLimiter>(setting(section, "login_per_minute", 20),
                                                 setting(section, "register_per_minute", 5),
                                                 setting(section, "window_seconds", 60), std::move(clock));
}

http::BeforeHook public_auth_rate_limit_hook(std::shared_ptr<PublicAuthRateLimiter> limiter) {
  // The closure shares ownership of the limiter, so the counts live as long as the hook.
  return [limiter = std::move(limiter)](http::RequestContext& ctx) -> std::optional<http::Response> {
    const auto& req = ctx.request();
    auto [allowed, retry_after] = limiter->check_request(req.path, req.method, req.remote_addr);
    if (allowed) return std::nullopt;
    return public_auth_error_response(
        PublicAuthError(PublicAuthErrorCode::rate_limited, "Too many requests", 429, retry_after));
  };
}

}  // namespace qv::identity
