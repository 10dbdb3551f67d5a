#pragma once
// Caps how often one client runs SQL and changes data through the HTTP API (the external data
// API, the Database Studio, the service-database routes): mutating requests of four path
// categories, each per client over a sliding window. A before-request hook on the io thread: in
// memory (the kernel's window store), no database, no wait; other requests pass untouched.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"
#include "kernel/sliding_window_limiter.hpp"

namespace qv {
class Clock;
}
namespace qv::http {
class RequestContext;
}

namespace qv::ops {

inline constexpr const char* DB_RATE_LIMIT_MESSAGE = "Превышен лимит запросов к DB API. Повторите позже.";

enum class DbRateCategory { db_sql, db_mutate, db_admin, db_external };
std::string_view category_name(DbRateCategory c);

// The category of a request, or none: only PUT, POST, PATCH and DELETE count, and the first
// matching path rule decides. Cheap for the requests it does not count (no allocation).
std::optional<DbRateCategory> db_rate_category(std::string_view path, std::string_view method);

// "user:<id>" for an admin session with a user id, else "apikey:" and a SHA-256 digest of the
// first 24 characters of X-API-Key, else "ip:" and the client address ("unknown" without one).
std::string db_rate_client_key(http::RequestContext& ctx);

class DbEndpointRateLimiter {
 public:
  // Categories and clients tracked at once; past that the least recently seen is forgotten.
  static constexpr std::size_t DEFAULT_MAX_KEYS = 10000;

  // Limits below 1 count as 1; the window (seconds) is used as given.
  DbEndpointRateLimiter(int64_t sql_per_minute = 30, int64_t mutate_per_minute = 60, int64_t window_seconds = 60,
                        std::shared_ptr<Clock> clock = nullptr, std::size_t max_keys = DEFAULT_MAX_KEYS);

  // (allowed, refusal text). A refused request is not counted.
  std::pair<bool, std::optional<std::string>> check(DbRateCategory category, const std::string& client_key);
  // The same for a request: its category, then its client.
  std::pair<bool, std::optional<std::string>> check_request(http::RequestContext& ctx);

  int64_t limit_of(DbRateCategory c) const;
  std::size_t tracked_keys() const { return store_.tracked_keys(); }

 private:
  int64_t sql_limit_;
  int64_t mutate_limit_;
  std::shared_ptr<Clock> clock_;
  SlidingWindowLimiter store_;
};

// A limiter from `security.db_rate_limit` of the whole configuration (sql_per_minute,
// mutate_per_minute, window_seconds; whole numbers, defaults 30, 60, 60), read once.
std::shared_ptr<DbEndpointRateLimiter> make_db_rate_limiter(const Json& config, std::shared_ptr<Clock> clock = nullptr);
// The hook: 429 {success false, error, code "rate_limit_exceeded"}, no Retry-After, for a
// refused request; nothing otherwise.
http::BeforeHook db_rate_limit_hook(std::shared_ptr<DbEndpointRateLimiter> limiter);
// Builds the limiter from the configuration and hands its hook to add_hook (the web host's
// rate-limit slot, which runs on the io thread). Returns the limiter.
std::shared_ptr<DbEndpointRateLimiter> register_db_rate_limit_middleware(
    const std::function<void(http::BeforeHook)>& add_hook, const Json& config, std::shared_ptr<Clock> clock = nullptr);

}  // namespace qv::ops
