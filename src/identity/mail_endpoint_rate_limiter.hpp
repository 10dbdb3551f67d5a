#pragma once
// The before-request limiter of the mail API: sends and job reads per sliding window, per API
// key (its first 24 characters) or, without one, per client address. In memory, on the io
// thread; requests to any other path pass untouched.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "http/blueprint.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv::http {
class Request;
}

namespace qv::identity {

inline constexpr const char* MAIL_RATE_LIMIT_MESSAGE = "Превышен лимит запросов к Mail API. Повторите позже.";

class MailEndpointRateLimiter {
 public:
  // Clients tracked at once; past that the least recently seen is forgotten.
  static constexpr std::size_t DEFAULT_MAX_KEYS = 10000;

  // Limits below 1 count as 1; the window (seconds) is used as given.
  MailEndpointRateLimiter(int64_t send_per_minute = 30, int64_t status_per_minute = 120, int64_t window_seconds = 60,
                          std::shared_ptr<Clock> clock = nullptr, std::size_t max_keys = DEFAULT_MAX_KEYS);

  // (allowed, refusal message). A refused request is not counted.
  std::pair<bool, std::optional<std::string>> check_request(const http::Request& request);

  std::size_t tracked_keys() const;

 private:
  struct Client {
    std::deque<int64_t> times;  // microseconds since the epoch, oldest first
    std::list<std::string>::iterator lru;
  };
  void prune(Client& c, int64_t now) const;
  void drop_idle(int64_t now);

  int64_t send_limit_;
  int64_t status_limit_;
  int64_t window_us_;
  std::shared_ptr<Clock> clock_;
  std::size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Client> clients_;
  std::list<std::string> lru_;  // least recently seen first
};

// A limiter from `security.mail_rate_limit` of the whole configuration (send_per_minute,
// status_per_minute, window_seconds; each read as a whole number, defaults 30, 120, 60).
std::shared_ptr<MailEndpointRateLimiter> make_mail_rate_limiter(const Json& config,
                                                                std::shared_ptr<Clock> clock = nullptr);
// The before-request hook over a limiter: 429 with the envelope error "rate_limit_exceeded"
// (no Retry-After) for a refused request, nothing otherwise. Never blocks.
http::BeforeHook mail_rate_limit_hook(std::shared_ptr<MailEndpointRateLimiter> limiter);

}  // namespace qv::identity
