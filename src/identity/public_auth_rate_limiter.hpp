#pragma once
// Caps registrations and logins per client address: POST /api/v1/auth/register and
// POST /api/v1/auth/login, each counted apart over a sliding window. A before-request hook on
// the io thread: in memory, one short lock, only for those two requests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"
#include "kernel/sliding_window_limiter.hpp"

namespace qv {
class Clock;
}

namespace qv::identity {

class PublicAuthRateLimiter {
 public:
  // Addresses and categories tracked at once; past that the least recently seen is forgotten.
  static constexpr std::size_t DEFAULT_MAX_KEYS = 10000;

  // Limits below 1 count as 1; the window (seconds) is used as given.
  PublicAuthRateLimiter(int64_t login_limit = 20, int64_t register_limit = 5, int64_t window_seconds = 60,
                        std::shared_ptr<Clock> clock = nullptr, std::size_t max_keys = DEFAULT_MAX_KEYS);

  // (allowed, retry-after in whole seconds, at least 1, when refused). Anything but a POST to
  // the two paths is allowed untouched; an admitted request is counted, a refused one not.
  std::pair<bool, std::optional<int64_t>> check_request(const std::string& path, const std::string& method,
                                                        const std::string& remote_addr);

  std::size_t tracked_keys() const { return store_.tracked_keys(); }

 private:
  int64_t login_limit_;
  int64_t register_limit_;
  std::shared_ptr<Clock> clock_;
  SlidingWindowLimiter store_;
};

// A limiter from `auth.rate_limit` of the whole configuration (login_per_minute,
// register_per_minute, window_seconds; whole numbers, defaults 20, 5, 60).
std::shared_ptr<PublicAuthRateLimiter> make_public_auth_rate_limiter(const Json& config,
                                                                    std::shared_ptr<Clock> clock = nullptr);
// The before-request hook: 429 {success false, error {code "rate_limited", message "Too many
// requests", retry_after}} with a Retry-After header for a refused request; nothing otherwise.
http::BeforeHook public_auth_rate_limit_hook(std::shared_ptr<PublicAuthRateLimiter> limiter);

}  // namespace qv::identity
