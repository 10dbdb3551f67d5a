/*
 * Guards upstream calls with circuit breakers, which refuse calls after repeated failures, and
 * retry handlers, which space out repeated attempts. A call passes admit before it runs and
 * reports its end to the breaker; after a failure, Attempts either rethrows the error or hands
 * back a pause to await before the next attempt. The manager builds a breaker or handler when it
 * is first asked for, from a service's own settings and then the general ones, and owns them in
 * maps under one mutex. Each thread also keeps raw pointers to them to avoid that mutex, so
 * entries must stay in the maps while the manager is in use.
 */
#include "gateway/resilience/fault_tolerance.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "http/async_utils.hpp"
#include "http/client_types.hpp"
#include "kernel/time_util.hpp"

namespace qv::gateway {

namespace {

const char* const kLoggerName = "core.domain.services.fault_tolerance";

std::string format_seconds_1(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

}  // namespace

const char* to_text(CircuitState s) {
  switch (s) {
    case CircuitState::closed: return "closed";
    case CircuitState::open: return "open";
    case CircuitState::half_open: return "half_open";
  }
  return "closed";
}

// Recognises both forms a cancelled operation takes here: the HTTP client's own error and Asio's
// operation_aborted. A null pointer counts as no cancellation, because rethrowing null is
// undefined.
bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const http::ClientError& ce) {
    return ce.errc() == http::ClientErrc::cancelled;
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// ---- CircuitBreaker ----

CircuitBreaker::CircuitBreaker(std::string name, CircuitBreakerConfig config, std::shared_ptr<Clock> clock)
    : name_(std::move(name)),
      config_(config),
      clock_(clock ? std::move(clock) : Clock::system()),
      log_(std::string(kLoggerName) + "." + name_) {}

// Lets a call through or throws CircuitOpenError. Closed and half-open breakers return on the
// atomic read alone, so the usual path takes no lock, and several calls may be in flight while the
// breaker is half open. No timer ends the open state: the first call to arrive after the timeout
// does it here.
void CircuitBreaker::admit() {
  if (state_.load(std::memory_order_acquire) != CircuitState::open) return;
  bool turned_half_open = false;
  {
    std::lock_guard lk(mu_);
    // The state may have changed between the read above and the lock. If another thread has
    // already moved the breaker on, this call is simply admitted.
    if (state_ == CircuitState::open) {
      const double now = clock_->unix_seconds();
      // With a timeout of 30 and the last failure at second 100, a call at 112.5 is refused with
      // "retry in 17.5s", and a call at 130 turns the breaker half open and goes through.
      if (last_failure_time_ && now - *last_failure_time_ >= config_.timeout) {
        state_ = CircuitState::half_open;
        // Successes left from an earlier half-open period must not count towards closing this
        // time.
        success_count_ = 0;
        turned_half_open = true;
      } else {
        std::string text = "Circuit breaker " + name_ + " is OPEN";
        if (last_failure_time_)
          text += " (retry in " + format_seconds_1(std::max(0.0, config_.timeout - (now - *last_failure_time_))) + "s)";
        throw CircuitOpenError(text);
      }
    }
  }
  // Logged after the lock is released, and only by the one thread that made the change.
  if (turned_half_open) log_.info("Circuit breaker %s переходит в состояние HALF_OPEN", name_, field("state", "half_open"));
}

void CircuitBreaker::record_success() {
  const CircuitState seen = state_.load(std::memory_order_acquire);
  if (seen == CircuitState::open) return;  // admitted before it opened: changes nothing
  // A healthy breaker has nothing to clear, so the common success costs two atomic reads and no
  // lock.
  if (seen == CircuitState::closed && failure_count_.load(std::memory_order_relaxed) == 0) return;
  // Stays -1 unless this call closes the breaker; it carries the count out of the lock for the log
  // line.
  long long closed_with = -1;
  {
    std::lock_guard lk(mu_);
    if (state_ == CircuitState::half_open) {
      ++success_count_;
      if (success_count_ >= config_.success_threshold) {
        state_ = CircuitState::closed;
        failure_count_ = 0;
        closed_with = success_count_;
      }
    } else if (state_ == CircuitState::closed) {
      // One success wipes the count, so while closed only failures with no success between them
      // add up to the threshold.
      failure_count_ = 0;
    }
    // A call admitted before the breaker opened may end while it is open: its success changes nothing.
  }
  if (closed_with >= 0)
    log_.info("Circuit breaker %s закрыт после успешных запросов", name_, field("state", "closed"),
              field("success_count", closed_with));
}

// Counts a failure in whatever state the breaker is. One that arrives while it is already open
// changes no state but still moves last_failure_time_, so the wait starts again from that moment.
void CircuitBreaker::record_failure() {
  enum { none, from_half_open, from_closed } opened = none;
  long long failures = 0;
  {
    std::lock_guard lk(mu_);
    failures = failure_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    last_failure_time_ = clock_->unix_seconds();
    // A single failure reopens a half-open breaker, whatever the threshold. The failure count was
    // not cleared on the way to half open, so with a threshold of 5 a breaker opened by 5 failures
    // in a row reports at least 6 here.
    if (state_ == CircuitState::half_open) {
      state_ = CircuitState::open;
      opened = from_half_open;
    } else if (state_ == CircuitState::closed && failure_count_ >= config_.failure_threshold) {
      state_ = CircuitState::open;
      opened = from_closed;
    }
  }
  if (opened == from_half_open)
    log_.warning("Circuit breaker %s открыт после ошибки в HALF_OPEN", name_, field("state", "open"),
                 field("failure_count", failures));
  else if (opened == from_closed)
    log_.warning("Circuit breaker %s открыт после %d ошибок", name_, failures, field("state", "open"),
                 field("failure_count", failures));
}

// Reads everything under the lock so that the fields belong to one moment. A breaker whose timeout
// has passed is still reported as "open" with time_until_retry 0, because only admit moves it to
// half open.
Json CircuitBreaker::get_state() const {
  std::lock_guard lk(mu_);
  Json out = Json::object();
  const CircuitState state = state_.load(std::memory_order_relaxed);
  out["state"] = to_text(state);
  out["failure_count"] = failure_count_.load(std::memory_order_relaxed);
  out["success_count"] = success_count_;
  out["last_failure_time"] = last_failure_time_ ? Json(*last_failure_time_) : Json(nullptr);
  if (state == CircuitState::open && last_failure_time_)
    out["time_until_retry"] = std::max(0.0, config_.timeout - (clock_->unix_seconds() - *last_failure_time_));
  else
    out["time_until_retry"] = nullptr;
  return out;
}

// Clears the breaker in place rather than replacing it, so pointers to it held elsewhere see the
// reset too.
void CircuitBreaker::reset() {
  {
    std::lock_guard lk(mu_);
    state_ = CircuitState::closed;
    failure_count_ = 0;
    success_count_ = 0;
    last_failure_time_.reset();
  }
  log_.info("Circuit breaker %s сброшен в состояние CLOSED", name_);
}

CircuitState CircuitBreaker::state() const { return state_.load(std::memory_order_acquire); }

// ---- RetryHandler ----

RetryHandler::RetryHandler(RetryConfig config, std::shared_ptr<RandomSource> random, Sleeper sleeper)
    : config_(config), random_(random ? std::move(random) : RandomSource::fast()), sleeper_(std::move(sleeper)) {}

// Pause after the given attempt, counted from 1. With initial_delay 1, base 2 and max_delay 5,
// attempts 1 to 4 give 1, 2, 4 and 5 seconds.
double RetryHandler::delay_for(long long attempt, double u) const {
  double d = config_.initial_delay * std::pow(config_.exponential_base, static_cast<double>(attempt - 1));
  d = std::min(d, config_.max_delay);
  // Applied after the cap, so for u between 0 and 1 jitter only shortens the pause, to no less
  // than half: a 4 second pause with u = 0.5 becomes 3 seconds.
  if (config_.jitter) d *= 0.5 + 0.5 * u;
  return d;
}

double RetryHandler::next_pause(long long attempt, const std::exception_ptr& error) {
  const double u = config_.jitter ? random_->unit() : 0.0;
  const double pause = delay_for(attempt, u);
  log_.warning("Попытка %d/%d не удалась, повтор через %.2fс", attempt, config_.max_attempts, pause,
               field("attempt", attempt), field("max_attempts", config_.max_attempts), field("delay", pause),
               field("error", exception_text(error)));
  return pause;
}

// Tells two endings apart: attempts left over mean the retry predicate said no, which is a debug
// matter, while a used-up limit is an error.
void RetryHandler::log_exhausted(const std::string& op_name, long long attempts, const std::exception_ptr& error) const {
  if (attempts < config_.max_attempts) {
    // The caller refused a repeat (a request that may have reached the upstream must not run twice).
    log_.debug("Повтор не разрешён для %s после попытки %d", op_name, attempts, field("error", exception_text(error)));
    return;
  }
  log_.error("Все попытки исчерпаны для %s", op_name, field("attempts", attempts),
             field("error", exception_text(error)));
}

// Keeps pointers to the name and the predicate, not copies, so both must outlive this object. A
// limit below 1 is rejected here, before any attempt is made.
RetryHandler::Attempts::Attempts(RetryHandler* handler, const std::string& op_name, const RetryPredicate& may_retry,
                                 CircuitBreaker* breaker)
    : handler_(handler), op_name_(&op_name), may_retry_(&may_retry), breaker_(breaker) {
  if (handler_ && handler_->config_.max_attempts < 1)
    throw std::runtime_error("Retry handler made no attempt (max_attempts < 1)");
}

// Without a handler, after_failure rethrows the first error. The name and predicate are static
// because the returned object keeps their addresses.
RetryHandler::Attempts RetryHandler::Attempts::single() {
  static const std::string kNoName;
  static const RetryPredicate kAny;
  return Attempts(nullptr, kNoName, kAny);
}

// Decides what follows a failed attempt; error must not be null. This is a plain function, not a
// coroutine: when there is to be no repeat it throws at the call itself, and otherwise it returns
// the pause for the caller to await.
boost::asio::awaitable<void> RetryHandler::Attempts::after_failure(const std::exception_ptr& error) {
  // The breaker is told before the retry decision, so every admitted attempt that fails is
  // reported, not just the last one.
  if (admitted_) breaker_->record_outcome(error);
  // A cancelled call is passed on at once, with no repeat and no log line, since nobody is waiting
  // for its result.
  if (!handler_ || is_cancellation(error)) std::rethrow_exception(error);
  // With max_attempts 3, failures of attempts 1 and 2 may lead to a pause and failure 3 is final.
  // An empty predicate allows every repeat.
  if (attempt_ >= handler_->config_.max_attempts || (*may_retry_ && !(*may_retry_)(error))) {
    handler_->log_exhausted(*op_name_, attempt_, error);
    std::rethrow_exception(error);
  }
  const double pause = handler_->next_pause(attempt_, error);
  return handler_->sleep(clamped_nanos(pause));
}

// The coroutine uses the handler's members after it is resumed, so the handler must outlive the
// wait. An injected sleeper replaces the real timer.
boost::asio::awaitable<void> RetryHandler::sleep(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  if (sleeper_) {
    co_await sleeper_(d);
  } else {
    co_await http::async_sleep(d);
  }
}

// ---- FaultToleranceManager ----

namespace {

enum class Kind { integer, number, boolean };

// The integer check is strict: 3.0 does not pass as an integer, while 3 passes as a number.
bool fits(const Json& v, Kind k) {
  switch (k) {
    case Kind::integer: return v.is_number_integer();
    case Kind::number: return v.is_number();
    case Kind::boolean: return v.is_boolean();
  }
  return false;
}

// The first source (service map, then section map) that holds `key` with the right type.
const Json* pick(const std::vector<std::pair<const Json*, std::string>>& sources, const std::string& key, Kind k,
                 const Logger& log) {
  // A value of the wrong type is logged and skipped, so the search goes on to the next source: a
  // service's "five" falls back to the general setting. Null means no source had a usable value
  // and the caller keeps its default. The result points into the source's JSON and is valid only
  // as long as that is.
  for (const auto& [src, where] : sources) {
    if (!src) continue;
    auto it = src->find(key);
    if (it == src->end()) continue;
    if (fits(*it, k)) return &*it;
    log.warning("Неверный тип значения fault_tolerance.%s.%s: %s, значение пропущено", where, key, it->dump());
  }
  return nullptr;
}

}  // namespace

// One thread's shortcuts into the manager's maps. The pointers own nothing.
struct FaultToleranceManager::Lookups {
  StringMap<StringMap<CircuitBreaker*>> breakers;  // service -> endpoint key -> breaker
  KeyedMemo<RetryHandler> retry;
  // The last breaker this thread used: a proxy's requests mostly repeat it.
  CircuitBreaker* last_breaker = nullptr;
};

// A section that is not an object is treated as empty, which leaves every setting at its default.
FaultToleranceManager::FaultToleranceManager(const Json& section, std::shared_ptr<Clock> clock,
                                             std::shared_ptr<RandomSource> random, RetryHandler::Sleeper sleeper)
    : config_(section.is_object() ? section : Json::object()),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::fast()),
      sleeper_(std::move(sleeper)) {}

FaultToleranceManager::~FaultToleranceManager() = default;

// Joins the names as "orders:a1" for service "orders" and endpoint "a1". An empty endpoint means
// the same as none and gives the breaker of the whole service.
std::string FaultToleranceManager::breaker_key(const std::string& service, const std::optional<std::string>& endpoint_key) {
  if (endpoint_key && !endpoint_key->empty()) return service + ":" + *endpoint_key;
  return service;
}

// Merges field by field, not section by section: a service that sets only timeout still takes
// failure_threshold from the general section. The breaker stores the result when it is made.
CircuitBreakerConfig FaultToleranceManager::breaker_config_for(const std::string& service) const {
  const Json* services = json_object_at(&config_, "services");
  const Json* own = json_object_at(json_object_at(services, service), "circuit_breaker");
  const Json* global = json_object_at(&config_, "circuit_breaker");
  const std::vector<std::pair<const Json*, std::string>> sources = {
      {own, "services." + service + ".circuit_breaker"}, {global, "circuit_breaker"}};
  CircuitBreakerConfig c;
  if (auto v = pick(sources, "failure_threshold", Kind::integer, log_)) c.failure_threshold = v->get<long long>();
  if (auto v = pick(sources, "success_threshold", Kind::integer, log_)) c.success_threshold = v->get<long long>();
  if (auto v = pick(sources, "timeout", Kind::number, log_)) c.timeout = v->get<double>();
  return c;
}

RetryConfig FaultToleranceManager::retry_config_for(const std::string& service) const {
  const Json* services = json_object_at(&config_, "services");
  const Json* own = json_object_at(json_object_at(services, service), "retry");
  const Json* global = json_object_at(&config_, "retry");
  const std::vector<std::pair<const Json*, std::string>> sources = {{own, "services." + service + ".retry"},
                                                                    {global, "retry"}};
  RetryConfig c;
  if (auto v = pick(sources, "max_attempts", Kind::integer, log_)) c.max_attempts = v->get<long long>();
  if (auto v = pick(sources, "initial_delay", Kind::number, log_)) c.initial_delay = v->get<double>();
  if (auto v = pick(sources, "max_delay", Kind::number, log_)) c.max_delay = v->get<double>();
  if (auto v = pick(sources, "exponential_base", Kind::number, log_)) c.exponential_base = v->get<double>();
  if (auto v = pick(sources, "jitter", Kind::boolean, log_)) c.jitter = v->get<bool>();
  return c;
}

// Returns the one shared breaker for the key, creating it if needed. Two threads may both build
// one, but the loser's is dropped and both get the stored one, so failures are not split between
// two counters.
std::shared_ptr<CircuitBreaker> FaultToleranceManager::get_circuit_breaker(const std::string& service,
                                                                         const std::optional<std::string>& endpoint_key) {
  const std::string key = breaker_key(service, endpoint_key);
  {
    std::lock_guard lk(mu_);
    if (auto it = breakers_.find(key); it != breakers_.end()) return it->second;
  }
  // Settings are read outside the lock (they may log); the first insert wins.
  auto made = std::make_shared<CircuitBreaker>(key, breaker_config_for(service), clock_);
  std::lock_guard lk(mu_);
  auto [it, inserted] = breakers_.try_emplace(key, std::move(made));
  // Added under the same lock as the map entry and only for a new key, so each key is listed once
  // and the lookup in get_all_circuit_breakers finds it.
  if (inserted) breaker_order_.push_back(key);
  return it->second;
}

std::shared_ptr<RetryHandler> FaultToleranceManager::get_retry_handler(const std::string& service) {
  {
    std::lock_guard lk(mu_);
    if (auto it = retry_handlers_.find(service); it != retry_handlers_.end()) return it->second;
  }
  auto made = std::make_shared<RetryHandler>(retry_config_for(service), random_, sleeper_);
  std::lock_guard lk(mu_);
  return retry_handlers_.try_emplace(service, std::move(made)).first->second;
}

namespace {

// Whether name is the breaker key of service and endpoint (see breaker_key).
bool is_breaker_key(std::string_view name, std::string_view service, std::string_view endpoint_key) {
  // Compares the parts in place to avoid building the key string. The exact length is checked
  // first, which keeps the index of ':' in range and stops the two parts from overlapping:
  // "orders:a1" is 6 + 1 + 2 characters.
  if (endpoint_key.empty()) return name == service;
  return name.size() == service.size() + 1 + endpoint_key.size() && name.starts_with(service) &&
         name[service.size()] == ':' && name.ends_with(endpoint_key);
}

}  // namespace

// Finds a breaker for the request path: first the thread's last one, then its own table, and only
// then the shared map with its mutex, which a thread needs once per service and endpoint.
CircuitBreaker& FaultToleranceManager::breaker_for(std::string_view service, std::string_view endpoint_key) {
  Lookups& l = lookups_.local();
  // A breaker is named by its key: the last one this thread used answers a matching key.
  if (CircuitBreaker* last = l.last_breaker; last && is_breaker_key(last->name(), service, endpoint_key)) return *last;
  auto svc = l.breakers.find(service);
  if (svc == l.breakers.end()) svc = l.breakers.emplace(std::string(service), StringMap<CircuitBreaker*>{}).first;
  CircuitBreaker* b;
  if (auto it = svc->second.find(endpoint_key); it != svc->second.end()) {
    b = it->second;
  } else {
    // The temporary shared_ptr ends here, but the manager's map still owns the breaker, so the raw
    // pointer stays valid.
    b = get_circuit_breaker(std::string(service), std::string(endpoint_key)).get();
    svc->second.emplace(std::string(endpoint_key), b);
  }
  l.last_breaker = b;
  return *b;
}

// The shared map is asked only when this thread's memo has no handler for the service.
RetryHandler& FaultToleranceManager::retry_handler_for(std::string_view service) {
  return lookups_.local().retry.get(service, [&] { return get_retry_handler(std::string(service)).get(); });
}

// Only looks: an unknown key is reported as not_initialized and no breaker is made for it. The
// shared pointer is copied out so that the manager's mutex is free before the breaker's own is
// taken.
Json FaultToleranceManager::get_circuit_breaker_state(const std::string& service,
                                                      const std::optional<std::string>& endpoint_key) const {
  std::shared_ptr<CircuitBreaker> b;
  {
    std::lock_guard lk(mu_);
    auto it = breakers_.find(breaker_key(service, endpoint_key));
    if (it == breakers_.end()) return Json{{"state", "not_initialized"}};
    b = it->second;
  }
  return b->get_state();
}

// Returns false when no breaker has been made for the key yet; there is then no state to clear.
bool FaultToleranceManager::reset_circuit_breaker(const std::string& service,
                                                  const std::optional<std::string>& endpoint_key) {
  std::shared_ptr<CircuitBreaker> b;
  {
    std::lock_guard lk(mu_);
    auto it = breakers_.find(breaker_key(service, endpoint_key));
    if (it == breakers_.end()) return false;
    b = it->second;
  }
  b->reset();
  return true;
}

// Copies the list in creation order, then reads each breaker under its own lock. The states are
// therefore not from one instant, but a slow reader does not hold up lookups.
Json FaultToleranceManager::get_all_circuit_breakers() const {
  std::vector<std::shared_ptr<CircuitBreaker>> list;
  {
    std::lock_guard lk(mu_);
    list.reserve(breaker_order_.size());
    for (const auto& k : breaker_order_) list.push_back(breakers_.at(k));
  }
  Json out = Json::object();
  for (const auto& b : list) out[b->name()] = b->get_state();
  return out;
}

}  // namespace qv::gateway
