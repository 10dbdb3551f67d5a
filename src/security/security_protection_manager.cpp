#include "security/security_protection_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <string_view>
#include <vector>

#include "http/app.hpp"
#include "http/async_utils.hpp"
#include "kernel/py_json.hpp"

namespace qv::security {

namespace {

constexpr std::size_t kMaxQueue = 10000;

double number_or(const Json& section, const char* part, const char* key, double def) {
  return json_number_or(json_member(section, part), key, def);
}

// time.ctime() layout in local time: "Tue Nov 14 22:13:20 2023".
std::string ctime_local(double unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %d", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

ProtectionVerdict refuse(std::string text, AttackType type) {
  return ProtectionVerdict{false, std::move(text), type};
}

// Request times in time order, the newest kMaxQueue of them. Each queue is counted over one
// sliding window whose start never moves back, so the count keeps its place in the queue (the
// first time inside the window) and moves it forward instead of searching.
class TimeQueue {
 public:
  // Appends a time (a clock step back repeats the newest time, so the order holds).
  void push(double now) {
    q_.push_back(q_.empty() ? now : std::max(now, q_.back()));
    if (q_.size() > kMaxQueue) pop();
  }
  // Drops times that no later count can see any more.
  void drop_until(double until) {
    while (!q_.empty() && q_.front() <= until) pop();
  }
  // Times strictly later than `after`; `after` never decreases from one call to the next.
  std::size_t count_after(double after) {
    std::size_t i = first_ > popped_ ? first_ - popped_ : 0;
    while (i < q_.size() && q_[i] <= after) ++i;
    first_ = popped_ + i;
    return q_.size() - i;
  }
  std::size_t size() const { return q_.size(); }
  double back() const { return q_.back(); }

 private:
  void pop() {
    q_.pop_front();
    ++popped_;
  }
  std::deque<double> q_;
  std::uint64_t popped_ = 0;  // times dropped from the front so far
  std::uint64_t first_ = 0;   // the first time after the last count's `after`, counted from the start
};

struct RecordKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map of client records bounded by a least-recently-seen list, guarded by its own mutex.
template <class Record>
struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, Record, RecordKeyHash, std::equal_to<>> records;
  std::list<const std::string*> lru;  // front: least recently seen

  // Caller holds mu.
  Record& touch(std::string_view key, std::size_t cap) {
    if (auto it = records.find(key); it != records.end()) {
      lru.splice(lru.end(), lru, it->second.lru);
      return it->second;
    }
    while (!records.empty() && records.size() >= cap) {
      records.erase(records.find(*lru.front()));
      lru.pop_front();
    }
    auto [it, inserted] = records.try_emplace(std::string(key));
    lru.push_back(&it->first);
    it->second.lru = std::prev(lru.end());
    return it->second;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Protection manager

namespace {

struct AddressRecord {
  bool seen = false;            // reached the checks (a record may exist for its connections only)
  std::size_t connections = 0;  // open connections of the address
  std::string user_agent;
  double first_seen = 0;
  double last_seen = 0;
  bool blocked = false;
  std::optional<double> block_until;
  TimeQueue ddos_times;   // request-rate check, last 60 s matter; counted over the last second
  TimeQueue quota_times;  // address quota, last hour matters; counted over the last minute
  std::list<const std::string*>::iterator lru;
};

struct UserRecord {
  TimeQueue times;  // last hour; counted over the last minute
  std::list<const std::string*>::iterator lru;
};

constexpr std::size_t kShardCount = 16;
constexpr std::size_t kMaxUserAgent = 256;

}  // namespace

struct SecurityProtectionManager::State {
  std::shared_ptr<Clock> clock;
  Logger log{"security.protection"};

  double max_connections_per_ip = 100;
  double ddos_cleanup_interval = 300;
  double rate_cleanup_interval = 300;
  bool https_enabled = false;
  double max_requests_per_second = 100;
  double max_requests_per_minute = 1000;
  double block_duration = 3600;
  double ip_per_minute = 100;
  double ip_per_hour = 1000;
  double user_per_minute = 200;
  double user_per_hour = 5000;

  // Which queues can refuse at all: a queue holds at most kMaxQueue times, so a test whose
  // limit is at least that never trips, and a queue whose tests all never trip is not kept.
  // With none of an address's tests able to refuse (limits raised to switch them off, as in
  // front of another proxy where every request comes from one address), no record is kept
  // and no lock taken.
  bool rate_tests = true;     // request rate per second or minute: blocks the address
  bool address_quota = true;  // per minute or hour
  bool user_quota = true;
  bool connection_limit = true;  // max_connections_per_ip > 0

  std::mutex loops_mu;  // start and stop only
  std::unique_ptr<http::PeriodicTask> ddos_loop, rate_loop;

  static bool can_refuse(double limit) { return limit < static_cast<double>(kMaxQueue); }

  // Small bounds use one shard so the least recently seen client is dropped exactly; large
  // bounds spread the clients over shards, each holding its share.
  std::size_t shard_cap = 1;
  std::vector<std::unique_ptr<Shard<AddressRecord>>> addresses;
  std::vector<std::unique_ptr<Shard<UserRecord>>> users;

  template <class R>
  Shard<R>& shard_of(std::vector<std::unique_ptr<Shard<R>>>& shards, std::string_view key) {
    return *shards[shards.size() == 1 ? 0 : std::hash<std::string_view>{}(key) % shards.size()];
  }

  // The connection, request-rate and address-quota tests under one lock of the address's shard.
  ProtectionVerdict check_address(const std::string& ip, const std::optional<std::string_view>& user_agent,
                                  std::optional<std::string>& block_reason) {
    // Only the rate tests block, so without them no address is ever blocked either.
    // With the rate tests and quotas off (in front of another proxy every request comes from one
    // address) no record is kept and no lock taken, and the connection limit goes with them.
    if (!rate_tests && !address_quota) return {};
    const double clock_now = clock->unix_seconds();
    auto& shard = shard_of(addresses, ip);
    std::lock_guard lock(shard.mu);
    AddressRecord& rec = shard.touch(ip, shard_cap);

    // Connection check.
    if (!rec.seen) {
      rec.seen = true;
      rec.first_seen = clock_now;
      if (user_agent) rec.user_agent.assign(user_agent->substr(0, kMaxUserAgent));
    }
    const double now = std::max(clock_now, rec.last_seen);
    rec.last_seen = now;
    if (rec.blocked) {
      if (rec.block_until && now < *rec.block_until)
        return refuse("IP заблокирован до " + ctime_local(*rec.block_until), AttackType::ddos);
      rec.blocked = false;
      rec.block_until.reset();
    }
    // The connection limit: open connections as the web server counted them.
    if (connection_limit && static_cast<double>(rec.connections) > max_connections_per_ip) {
      rec.blocked = true;
      rec.block_until = now + block_duration;
      block_reason = "Превышен лимит соединений";
      return refuse(*block_reason, AttackType::ddos);
    }

    if (rate_tests) {
      if (auto refusal = check_rate(rec, now, block_reason)) return std::move(*refusal);
    }
    if (!address_quota) return {};
    // Address quota: refusals concern this request only; refused requests stay counted.
    rec.quota_times.push(now);
    rec.quota_times.drop_until(now - 3600);
    return quota(rec.quota_times, now, ip_per_minute, ip_per_hour, "Превышен лимит запросов для IP: ");
  }

  // Request-rate check: every request that passed the connection check is queued.
  std::optional<ProtectionVerdict> check_rate(AddressRecord& rec, double now, std::optional<std::string>& block_reason) {
    rec.ddos_times.push(now);
    rec.ddos_times.drop_until(now - 60);
    auto block = [&](const char* reason) {
      rec.blocked = true;
      rec.block_until = now + block_duration;
      block_reason = reason;
      return refuse(reason, AttackType::ddos);
    };
    if (static_cast<double>(rec.ddos_times.count_after(now - 1)) > max_requests_per_second)
      return block("Превышен лимит запросов в секунду");
    // Only the last minute's times are left in the queue.
    if (static_cast<double>(rec.ddos_times.size()) > max_requests_per_minute)
      return block("Превышен лимит запросов в минуту");
    return std::nullopt;
  }

  ProtectionVerdict check_user(const std::string& user_id) {
    const double now = clock->unix_seconds();
    auto& shard = shard_of(users, user_id);
    std::lock_guard lock(shard.mu);
    UserRecord& rec = shard.touch(user_id, shard_cap);
    rec.times.push(now);
    const double t = rec.times.back();
    rec.times.drop_until(t - 3600);
    return quota(rec.times, t, user_per_minute, user_per_hour, "Превышен лимит запросов для пользователя: ");
  }

  // `times` holds only the last hour's times.
  static ProtectionVerdict quota(TimeQueue& times, double now, double per_minute, double per_hour,
                                 const char* prefix) {
    const std::size_t minute = times.count_after(now - 60);
    if (static_cast<double>(minute) > per_minute)
      return refuse(prefix + std::to_string(minute) + "/" + limit_text(per_minute) + " в минуту", AttackType::rate_limit);
    const std::size_t hour = times.size();
    if (static_cast<double>(hour) > per_hour)
      return refuse(prefix + std::to_string(hour) + "/" + limit_text(per_hour) + " в час", AttackType::rate_limit);
    return {};
  }

  static std::string limit_text(double v) {
    if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return py_float_repr(v);
  }
};

SecurityProtectionManager::SecurityProtectionManager(const Json& section, std::shared_ptr<Clock> clock,
                                                     std::size_t max_tracked_clients)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.clock = clock ? std::move(clock) : Clock::system();
  s.max_requests_per_second = number_or(section, "ddos_protection", "max_requests_per_second", 100);
  s.max_requests_per_minute = number_or(section, "ddos_protection", "max_requests_per_minute", 1000);
  s.block_duration = number_or(section, "ddos_protection", "block_duration", 3600);
  s.ip_per_minute = number_or(section, "rate_limiting", "ip_requests_per_minute", 100);
  s.ip_per_hour = number_or(section, "rate_limiting", "ip_requests_per_hour", 1000);
  s.user_per_minute = number_or(section, "rate_limiting", "user_requests_per_minute", 200);
  s.user_per_hour = number_or(section, "rate_limiting", "user_requests_per_hour", 5000);
  s.max_connections_per_ip = number_or(section, "ddos_protection", "max_connections_per_ip", 100);
  s.ddos_cleanup_interval = number_or(section, "ddos_protection", "cleanup_interval", 300);
  s.rate_cleanup_interval = number_or(section, "rate_limiting", "cleanup_interval", 300);
  s.https_enabled = json_member(json_member(section, "https"), "enabled") == Json(true);
  s.rate_tests = State::can_refuse(s.max_requests_per_second) || State::can_refuse(s.max_requests_per_minute);
  s.address_quota = State::can_refuse(s.ip_per_minute) || State::can_refuse(s.ip_per_hour);
  s.user_quota = State::can_refuse(s.user_per_minute) || State::can_refuse(s.user_per_hour);
  // after the two it depends on
  s.connection_limit = s.max_connections_per_ip > 0 && (s.rate_tests || s.address_quota);

  const std::size_t cap = std::max<std::size_t>(max_tracked_clients, 1);
  const std::size_t shards = cap >= 1024 ? kShardCount : 1;
  s.shard_cap = (cap + shards - 1) / shards;
  for (std::size_t i = 0; i < shards; ++i) {
    s.addresses.push_back(std::make_unique<Shard<AddressRecord>>());
    s.users.push_back(std::make_unique<Shard<UserRecord>>());
  }
}

SecurityProtectionManager::~SecurityProtectionManager() {
  std::lock_guard lock(state_->loops_mu);
  state_->ddos_loop.reset();
  state_->rate_loop.reset();
}

ProtectionVerdict SecurityProtectionManager::check_request(const std::string& ip,
                                                           const std::optional<std::string>& user_id,
                                                           const Json* request_data,
                                                           const std::optional<std::string_view>& user_agent) {
  std::optional<std::string> block_reason;
  ProtectionVerdict verdict = state_->check_address(ip, user_agent, block_reason);
  // Logged outside the shard's lock.
  if (block_reason) state_->log.warning("IP %s заблокирован: %s", ip, *block_reason);
  if (!verdict.allowed) return verdict;

  if (user_id && !user_id->empty() && state_->user_quota) {
    verdict = state_->check_user(*user_id);
    if (!verdict.allowed) return verdict;
  }

  // A non-empty map or list is walked, a scalar tested.
  if (request_data && !request_data->is_null() &&
      !((request_data->is_object() || request_data->is_array()) && request_data->empty()))
    return validator_.validate_request_data(*request_data);
  return {};
}

namespace {

Json limit_json(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return Json(static_cast<long long>(v));
  return Json(v);
}

class ConnectionCounter : public http::ConnectionObserver {
 public:
  explicit ConnectionCounter(std::shared_ptr<SecurityProtectionManager::State> s) : state_(std::move(s)), s_(*state_) {}
  void connection_opened(std::string_view address) override;
  void connection_closed(std::string_view address) override;

 private:
  std::shared_ptr<SecurityProtectionManager::State> state_;
  SecurityProtectionManager::State& s_;
};

}  // namespace

void ConnectionCounter::connection_opened(std::string_view address) {
  auto& shard = s_.shard_of(s_.addresses, address);
  std::lock_guard lock(shard.mu);
  ++shard.touch(address, s_.shard_cap).connections;
}

void ConnectionCounter::connection_closed(std::string_view address) {
  auto& shard = s_.shard_of(s_.addresses, address);
  std::lock_guard lock(shard.mu);
  // A record dropped meanwhile (the bound) took its count with it.
  if (auto it = shard.records.find(address); it != shard.records.end() && it->second.connections > 0)
    --it->second.connections;
}

std::shared_ptr<http::ConnectionObserver> SecurityProtectionManager::connection_observer() {
  if (!state_->connection_limit) return nullptr;
  // Keeps the records alive for as long as a server holds it.
  return std::make_shared<ConnectionCounter>(state_);
}

void SecurityProtectionManager::cleanup_ddos() {
  const double now = state_->clock->unix_seconds();
  std::vector<std::string> lifted;
  for (auto& shard : state_->addresses) {
    std::lock_guard lock(shard->mu);
    for (auto& [ip, rec] : shard->records) {
      if (rec.blocked && rec.block_until && *rec.block_until <= now) {
        rec.blocked = false;
        rec.block_until.reset();
        lifted.push_back(ip);
      }
      rec.ddos_times.drop_until(now - 60);
    }
  }
  for (const auto& ip : lifted) state_->log.info("IP %s разблокирован после истечения блокировки", ip);
}

void SecurityProtectionManager::cleanup_rate_limits() {
  const double now = state_->clock->unix_seconds();
  for (auto& shard : state_->addresses) {
    std::lock_guard lock(shard->mu);
    for (auto& [ip, rec] : shard->records) rec.quota_times.drop_until(now - 3600);
  }
  for (auto& shard : state_->users) {
    std::lock_guard lock(shard->mu);
    for (auto it = shard->records.begin(); it != shard->records.end();) {
      it->second.times.drop_until(now - 3600);
      if (it->second.times.size() == 0) {
        shard->lru.erase(it->second.lru);
        it = shard->records.erase(it);
      } else {
        ++it;
      }
    }
  }
}

Json SecurityProtectionManager::get_stats() const {
  const State& s = *state_;
  std::size_t active = 0, blocked = 0, total = 0, ip_counters = 0, user_counters = 0;
  for (const auto& shard : s.addresses) {
    std::lock_guard lock(shard->mu);
    for (const auto& [ip, rec] : shard->records) {
      if (!rec.seen) continue;
      ++total;
      ++(rec.blocked ? blocked : active);
      if (rec.quota_times.size() > 0) ++ip_counters;
    }
  }
  for (const auto& shard : s.users) {
    std::lock_guard lock(shard->mu);
    user_counters += shard->records.size();
  }
  return Json{{"ddos_protection",
               {{"active_connections", active},
                {"blocked_ips", blocked},
                {"total_ips", total},
                {"max_connections_per_ip", limit_json(s.max_connections_per_ip)},
                {"max_requests_per_second", limit_json(s.max_requests_per_second)},
                {"max_requests_per_minute", limit_json(s.max_requests_per_minute)}}},
              {"rate_limiting",
               {{"ip_counters", ip_counters},
                {"user_counters", user_counters},
                {"ip_requests_per_minute", limit_json(s.ip_per_minute)},
                {"ip_requests_per_hour", limit_json(s.ip_per_hour)},
                {"user_requests_per_minute", limit_json(s.user_per_minute)},
                {"user_requests_per_hour", limit_json(s.user_per_hour)}}},
              {"https_enabled", s.https_enabled}};
}

namespace {

std::chrono::milliseconds interval_of(double seconds) {
  if (!(seconds > 0.001)) seconds = 0.001;
  if (seconds > 1e7) seconds = 1e7;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

void SecurityProtectionManager::start(boost::asio::any_io_executor ex) {
  State& s = *state_;
  std::lock_guard lock(s.loops_mu);
  if (!s.ddos_loop) {
    http::PeriodicTask::Options o{"ddos cleanup", interval_of(s.ddos_cleanup_interval), false, s.clock};
    s.ddos_loop = std::make_unique<http::PeriodicTask>(ex, o, [this]() -> boost::asio::awaitable<void> {
      try {
        cleanup_ddos();
      } catch (const std::exception& e) {
        state_->log.error("Ошибка при очистке записей DDoS защиты: %s", e.what());
      }
      co_return;
    });
    s.ddos_loop->start();
    s.log.info("DDoSProtection запущен");
  }
  if (!s.rate_loop) {
    http::PeriodicTask::Options o{"rate limiter cleanup", interval_of(s.rate_cleanup_interval), false, s.clock};
    s.rate_loop = std::make_unique<http::PeriodicTask>(ex, o, [this]() -> boost::asio::awaitable<void> {
      try {
        cleanup_rate_limits();
      } catch (const std::exception& e) {
        state_->log.error("Ошибка при очистке записей rate limiter: %s", e.what());
      }
      co_return;
    });
    s.rate_loop->start();
    s.log.info("EnhancedRateLimiter запущен");
  }
  s.log.info("SecurityProtectionManager запущен");
}

void SecurityProtectionManager::wake_loops() {
  State& s = *state_;
  std::lock_guard lock(s.loops_mu);
  if (s.ddos_loop) s.ddos_loop->wake();
  if (s.rate_loop) s.rate_loop->wake();
}

void SecurityProtectionManager::stop() {
  State& s = *state_;
  std::lock_guard lock(s.loops_mu);
  if (s.ddos_loop) {
    s.ddos_loop.reset();  // stops it
    s.log.info("DDoSProtection остановлен");
  }
  if (s.rate_loop) {
    s.rate_loop.reset();
    s.log.info("EnhancedRateLimiter остановлен");
  }
  s.log.info("SecurityProtectionManager остановлен");
}

}  // namespace qv::security
