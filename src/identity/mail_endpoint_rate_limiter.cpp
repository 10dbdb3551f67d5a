/*
 * Keeps, for each client and category, the times of the requests admitted within a sliding window,
 * and refuses a request once that many reach the limit. The hook calls check_request, which sorts
 * the request by path and method, builds a key and then, under one mutex, drops idle clients,
 * finds or adds this one and counts. The map and the recency list hold the same keys, and each map
 * entry points at its list node, so both must change together under the mutex.
 */
#include "identity/mail_endpoint_rate_limiter.hpp"

#include <cmath>

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/digest.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

namespace {

constexpr std::string_view kSendPath = "/api/v1/mail/send";
constexpr std::string_view kJobsPrefix = "/api/v1/mail/jobs/";

enum class Category { none, send, status };

// Runs for every request: the path is looked at first, and as views (the lengths decide most).
Category category_of(const http::Request& req) {
  const std::string_view path = req.path, method = req.method;
  if (path == kSendPath) return method == "POST" ? Category::send : Category::none;
  // "/api/v1/mail/jobs/42" is counted; the bare prefix has no id after it and
  // "/api/v1/mail/jobs/42/x" has a further slash, so both pass uncounted.
  if (path.size() > kJobsPrefix.size() && path.starts_with(kJobsPrefix) &&
      path.find('/', kJobsPrefix.size()) == std::string_view::npos && method == "GET")
    return Category::status;
  return Category::none;
}

// The store key: the category and the client. A key is kept as a digest of its first 24
// characters, never as text.
std::string store_key(Category cat, const http::Request& req) {
  // The category is part of the key, so a client's sends do not use up its status reads.
  std::string key = cat == Category::send ? "mail_send:" : "mail_status:";
  const std::string* api_key = req.headers.find("X-API-Key");
  if (api_key && !api_key->empty()) {
    // Keys that agree in their first 24 characters share one window.
    const auto d = sha256(utf8_prefix(*api_key, 24));
    key += "apikey:";
    key.append(reinterpret_cast<const char*>(d.data()), d.size());
  } else {
    key += "ip:";
    // Requests with neither key nor address share the single "unknown" window.
    key += req.remote_addr.empty() ? std::string("unknown") : req.remote_addr;
  }
  return key;
}

int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A whole number of the section; a value that reads as none keeps the default.
int64_t setting(const Json& section, const char* key, int64_t def) {
  const Json& v = json_member(section, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return whole_part(v.get<double>()).value_or(def);
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      const std::string& s = v.get_ref<const std::string&>();
      // stoll throws for text without a number and for one out of range; both end at the default.
      // "30 " is read as 30, while "30s" keeps the default.
      const long long n = std::stoll(s, &used);
      if (s.find_first_not_of(" \t", used) == std::string::npos) return n;
    } catch (const std::exception&) {
    }
  }
  if (!v.is_null()) Logger("mail_rate_limit").warning("security.mail_rate_limit.%s: не число (%r), принято %d", key, v, def);
  return def;
}

}  // namespace

// At least one key must be allowed: with 0, the first request would evict from an empty list.
MailEndpointRateLimiter::MailEndpointRateLimiter(int64_t send_per_minute, int64_t status_per_minute,
                                                 int64_t window_seconds, std::shared_ptr<Clock> clock,
                                                 std::size_t max_keys)
    : send_limit_(std::max<int64_t>(1, send_per_minute)),
      status_limit_(std::max<int64_t>(1, status_per_minute)),
      window_us_(window_seconds * 1000000),
      clock_(clock ? std::move(clock) : Clock::system()),
      max_keys_(std::max<std::size_t>(1, max_keys)) {}

// Stops at the first time still inside the window, which is enough because times are stored oldest
// first. An entry exactly one window old still counts: with 60 seconds it goes only past
// 60,000,000 microseconds.
void MailEndpointRateLimiter::prune(Client& c, int64_t now) const {
  while (!c.times.empty() && now - c.times.front() > window_us_) c.times.pop_front();
}

// Looks at the two least recently seen clients and forgets them once their windows are empty,
// so idle clients do not pile up.
void MailEndpointRateLimiter::drop_idle(int64_t now) {
  // A call adds at most one client and may drop two, so cleanup can outpace growth at a small
  // fixed cost.
  for (int i = 0; i < 2 && !lru_.empty(); ++i) {
    auto it = clients_.find(lru_.front());
    prune(it->second, now);
    if (!it->second.times.empty()) return;
    lru_.pop_front();
    clients_.erase(it);
  }
}

std::pair<bool, std::optional<std::string>> MailEndpointRateLimiter::check_request(const http::Request& request) {
  const Category cat = category_of(request);
  if (cat == Category::none) return {true, std::nullopt};
  const int64_t limit = cat == Category::send ? send_limit_ : status_limit_;
  std::string key = store_key(cat, request);
  const int64_t now = micros(clock_->now());

  std::lock_guard lock(mu_);
  // Must come before the lookup, since it may erase the very entry the iterator would point to.
  drop_idle(now);
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    if (clients_.size() >= max_keys_) {
      // The list's front string is the key for the erase, so it is popped afterwards. An evicted
      // client starts with an empty window when it returns.
      clients_.erase(lru_.front());
      lru_.pop_front();
    }
    lru_.push_back(key);
    it = clients_.emplace(std::move(key), Client{{}, std::prev(lru_.end())}).first;
  } else {
    // splice moves the node without invalidating the iterator kept in the client's entry.
    lru_.splice(lru_.end(), lru_, it->second.lru);
  }
  Client& c = it->second;
  prune(c, now);
  // With a limit of 30, the thirtieth request finds 29 times and passes; the next finds 30 and is
  // refused.
  if (static_cast<int64_t>(c.times.size()) >= limit) return {false, MAIL_RATE_LIMIT_MESSAGE};
  c.times.push_back(now);
  return {true, std::nullopt};
}

std::size_t MailEndpointRateLimiter::tracked_keys() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::shared_ptr<MailEndpointRateLimiter> make_mail_rate_limiter(const Json& config, std::shared_ptr<Clock> clock) {
  const Json& section = json_member(json_member(config, "security"), "mail_rate_limit");
  return std::make_shared<MailEndpointRateLimiter>(setting(section, "send_per_minute", 30),
                                                   setting(section, "status_per_minute", 120),
                                                   setting(section, "window_seconds", 60), std::move(clock));
}

// The message is read only on refusal, when check_request has set it.
http::BeforeHook mail_rate_limit_hook(std::shared_ptr<MailEndpointRateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::RequestContext& ctx) -> std::optional<http::Response> {
    auto [allowed, message] = limiter->check_request(ctx.request());
    if (allowed) return std::nullopt;
    return http::Response::json(
        Json{{"success", false}, {"errors", Json::array({{{"code", "rate_limit_exceeded"}, {"message", *message}}})}},
        429);
  };
}

}  // namespace qv::identity
