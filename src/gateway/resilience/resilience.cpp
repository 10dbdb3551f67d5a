/*
 * Limits concurrent calls per service, keeps a book of failed services, runs fallbacks for failing
 * calls and derives an availability figure from the last two. A manager owns these parts and
 * creates the bulkheads on demand. Two periodic tasks feed it: one counts recovery attempts for
 * booked services, the other turns the failed and degraded counts into a system state and
 * downtime. Failures enter the book through register_failure and leave through register_recovery,
 * while a service becomes degraded inside execute_with_fallback and stays so until
 * clear_degradation. Background passes go through a gate that the owner closes first on
 * destruction.
 */
#include "gateway/resilience/resilience.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gateway/resilience/fault_tolerance.hpp"
#include "http/async_utils.hpp"
#include "http/client_types.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

namespace {

// A number under `key` of `m`, or `fallback` when absent or not a number.
long long integer_or(const Json* m, const std::string& key, long long fallback) {
  // A null map gives the fallback, so the result of a failed section lookup can be passed straight
  // in.
  if (!m) return fallback;
  auto it = m->find(key);
  // Only integer values count: a setting of 5.5 is ignored and the fallback used, not rounded.
  return it != m->end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

// A timer period from configured seconds: never below one second, so that a zero or negative
// setting cannot make a task spin.
std::chrono::milliseconds period_of(double seconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // up at one second.
  if (!(seconds >= 1.0)) return std::chrono::milliseconds(1000);
  // The cap of one year keeps the product well inside long long before the cast; 2.5 seconds gives
  // 2500 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0 * 365) * 1000.0));
}

}  // namespace

// Lets a background pass and the owner's destruction exclude each other: a pass runs only while
// its owner is alive, and destruction waits for a pass that is running (passes are short and never suspend).
struct TaskGate {
  std::mutex mu;
  bool alive = true;
  void close() {
    std::lock_guard lk(mu);
    alive = false;
  }
};

namespace {
// One pass of an owner's background task, run only while the owner is alive.
template <class Owner, void (Owner::*Pass)()>
asio::awaitable<void> gated_pass(std::shared_ptr<TaskGate> gate, Owner* self) {
  // The coroutine holds its own share of the gate, so the mutex outlives the owner, and self is
  // dereferenced only once alive has been read under the lock. The lock covers the whole pass, so
  // a pass must not destroy its owner: close() would then lock the same mutex again on this
  // thread.
  std::lock_guard lk(gate->mu);
  if (gate->alive) (self->*Pass)();
  co_return;
}
}  // namespace

const char* to_text(SystemState s) {
  switch (s) {
    case SystemState::healthy: return "healthy";
    case SystemState::degraded: return "degraded";
    case SystemState::unhealthy: return "unhealthy";
    case SystemState::recovering: return "recovering";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new state is not handled above.
  return "healthy";
}

// ---- Bulkhead ----

Bulkhead::Bulkhead(std::string name, long long max_concurrent)
    : name_(std::move(name)), max_(max_concurrent), pool_(std::max(max_concurrent, 0LL)) {}

// Gives back the slot already held before taking over the other one. Clearing o.b_ leaves one
// owner per slot, so it is returned once, and the self-check keeps a self-move from giving up the
// slot.
Bulkhead::Permit& Bulkhead::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    b_ = o.b_;
    o.b_ = nullptr;
  }
  return *this;
}

// The slot goes to the counter of the releasing thread, which need not be the one that acquired
// it. Only the sum of the pool and the spares matters, so slots may wander between counters.
// Clearing b_ makes a second release do nothing.
void Bulkhead::Permit::release() {
  if (b_) {
    b_->own_spare().n.fetch_add(1, std::memory_order_acq_rel);
    b_ = nullptr;
  }
}

// Threads are numbered in the order they first come here, and that number modulo kSpares picks the
// counter. The numbering is shared by all bulkheads, so a thread uses the same index in each. With
// more than kSpares threads some share a counter, which is why the counters must stay atomic.
Bulkhead::Spare& Bulkhead::own_spare() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSpares;
  return spares_[mine];
}

// The pool first, then the other threads' counters.
bool Bulkhead::take_elsewhere() {
  // The pool starts with the full limit and is not refilled by releases, so after a while the free
  // slots sit mostly in the spares and the scan below finds them.
  if (take_one(pool_)) return true;
  for (Spare& s : spares_)
    if (take_one(s.n)) return true;
  return false;
}

// Tries this thread's spare first, which in steady use holds the slots the thread released itself
// and avoids contention on the pool. The call never waits: it returns a permit or throws
// BulkheadFullError. A negative limit was raised to 0 for the pool, so a limit below 1 finds
// nothing to take.
Bulkhead::Permit Bulkhead::acquire() {
  if (take_one(own_spare().n) || take_elsewhere()) [[likely]]
    return Permit(this);
  // Every counter was seen empty: all slots were held.
  throw BulkheadFullError("Bulkhead " + name_ + " limit exceeded: " + std::to_string(held(max_)) + "/" +
                          std::to_string(max_));
}

// Works backwards from the free slots: with a limit of 10, 4 in the pool and 3 over the spares, 3
// are in use. The counters are read one after another while others change them, so under load the
// figure is a momentary estimate, fit for reports but not for admission.
long long Bulkhead::current_requests() const {
  long long free = pool_.load(std::memory_order_acquire);
  for (const Spare& s : spares_) free += s.n.load(std::memory_order_acquire);
  return held(std::max(max_, 0LL) - free);
}

Json Bulkhead::get_state() const {
  const long long cur = current_requests();
  Json out = Json::object();
  out["name"] = name_;
  out["max_concurrent"] = max_;
  out["current_requests"] = cur;
  out["available_slots"] = std::max(0LL, max_ - cur);
  // A limit below 1 refuses everything: shown as fully used.
  out["utilization_percent"] = max_ >= 1 ? static_cast<double>(cur) / static_cast<double>(max_) * 100.0 : 100.0;
  return out;
}

// ---- AutoRecovery ----

AutoRecovery::AutoRecovery(const Json& config, std::shared_ptr<Clock> clock)
    : config_(config.is_object() ? config : Json::object()),
      clock_(clock ? std::move(clock) : Clock::system()),
      gate_(std::make_shared<TaskGate>()) {
  interval_ = json_number_or(config_, "recovery_interval", 30);
  max_attempts_ = integer_or(&config_, "max_recovery_attempts", 3);
  recovery_timeout_ = json_number_or(config_, "recovery_timeout", 60);
}

AutoRecovery::~AutoRecovery() {
  // Closing comes first: it waits for a running pass and turns later ones into no-ops, so none can
  // touch members while they are being destroyed.
  gate_->close();
  if (task_) task_->stop();
}

void AutoRecovery::start(boost::asio::any_io_executor ex) {
  http::PeriodicTask* task = nullptr;
  {
    std::lock_guard lk(mu_);
    // A second start while the task runs changes nothing; a task that has ended is replaced by a
    // new one.
    if (task_ && task_->running()) return;
    http::PeriodicTask::Options opts;
    opts.name = "auto_recovery";
    opts.interval = period_of(interval_);
    opts.run_immediately = true;
    opts.clock = clock_;
    // The gate is captured by value next to the raw this, because a scheduled pass may still fire
    // after the owner is gone and needs the gate to find that out.
    auto pass = [gate = gate_, this] { return gated_pass<AutoRecovery, &AutoRecovery::run_pass>(gate, this); };
    task_ = std::make_unique<http::PeriodicTask>(std::move(ex), std::move(opts), std::move(pass));
    task = task_.get();
  }
  // Started outside the lock: a pass takes it.
  task->start();
  log_.info("AutoRecovery запущен");
}

void AutoRecovery::stop() {
  {
    std::lock_guard lk(mu_);
    if (!task_) return;
    // Dropped, not only stopped: the task is bound to its executor, which may go away next.
    task_->stop();
    task_.reset();
  }
  log_.info("AutoRecovery остановлен");
}

bool AutoRecovery::running() const {
  std::lock_guard lk(mu_);
  return task_ && task_->running();
}

void AutoRecovery::register_failure(const std::string& service, const std::optional<std::string>& error) {
  const double now = clock_->unix_seconds();
  {
    std::lock_guard lk(mu_);
    // A repeated failure keeps first_failure_time and the attempts already counted; only the time
    // and text of the last failure change. Attempts start again from 0 only after
    // register_recovery has removed the entry.
    auto [it, inserted] = book_.try_emplace(service);
    if (inserted) {
      order_.push_back(service);
      it->second = Json::object();
      it->second["recovery_attempts"] = 0;
      it->second["first_failure_time"] = now;
    }
    it->second["last_failure_time"] = now;
    it->second["last_error"] = error ? Json(*error) : Json(nullptr);
  }
  log_.warning("Зарегистрирован отказ сервиса %s: %s", service, error ? *error : std::string("None"));
}

void AutoRecovery::register_recovery(const std::string& service) {
  {
    std::lock_guard lk(mu_);
    if (book_.erase(service) == 0) return;
    // order_ and book_ must name the same services: the loops over order_ use book_.at, which
    // throws for a missing name.
    order_.erase(std::remove(order_.begin(), order_.end(), service), order_.end());
  }
  log_.info("Сервис %s восстановлен", service);
}

Json AutoRecovery::get_failed_services() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& name : order_) {
    Json item = Json::object();
    item["service_name"] = name;
    for (const auto& [k, v] : book_.at(name).items()) item[k] = v;
    out.push_back(std::move(item));
  }
  return out;
}

std::size_t AutoRecovery::failed_count() const {
  std::lock_guard lk(mu_);
  return book_.size();
}

// Counts and logs a recovery attempt for booked services whose last failure is at least interval_
// old. An entry leaves the book only through register_recovery. Log lines are collected under the
// lock and written after it.
void AutoRecovery::run_pass() {
  try {
    const double now = clock_->unix_seconds();
    std::vector<std::string> over_limit;
    std::vector<std::pair<std::string, long long>> attempted;
    {
      std::lock_guard lk(mu_);
      for (const auto& name : order_) {
        Json& rec = book_.at(name);
        // The wait runs from the last failure, not the last attempt. With an interval of 30, a
        // limit of 3 and a failure at 100, a pass at 120 skips the service, those at 130, 160 and
        // 190 count attempts 1 to 3, and one at 220 reports the limit. A new failure postpones the
        // next attempt.
        if (now - rec.value("last_failure_time", 0.0) < interval_) continue;
        const long long attempts = rec.value("recovery_attempts", 0LL);
        if (attempts >= max_attempts_) {
          over_limit.push_back(name);
          continue;
        }
        rec["recovery_attempts"] = attempts + 1;
        rec["last_recovery_attempt"] = now;
        attempted.emplace_back(name, attempts + 1);
      }
    }
    for (const auto& name : over_limit) log_.warning("Превышен лимит попыток восстановления для %s", name);
    for (const auto& [name, n] : attempted)
      log_.info("Попытка восстановления сервиса %s (попытка %d/%d)", name, n, max_attempts_);
  } catch (const std::exception& e) {
    log_.error("Ошибка в цикле восстановления: %s", std::string(e.what()));
  }
}

// ---- GracefulDegradation ----

GracefulDegradation::GracefulDegradation(const Json& config) : config_(config) {}

void GracefulDegradation::register_fallback(const std::string& service, FallbackConfig fallback) {
  {
    std::lock_guard lk(mu_);
    // Registering again replaces the earlier fallback; calls already under way keep the copy they
    // took.
    fallbacks_[service] = std::move(fallback);
  }
  log_.info("Зарегистрирован fallback для сервиса %s", service);
}

namespace {
// Runs op inside a coroutine of its own, so an operation that throws before its first
// suspension fails the race like any other.
asio::awaitable<Json> invoke(const std::function<asio::awaitable<Json>()>* op) { co_return co_await (*op)(); }

// The time-limit error of a primary call that took too long.
http::ClientError fallback_timeout(const std::string& service, double seconds) {
  // %g drops trailing zeros, so 30.0 reads "30s" and 2.5 reads "2.5s".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return http::ClientError(http::ClientErrc::total_timeout,
                           "Service " + service + " did not answer within " + buf + "s");
}
}  // namespace

boost::asio::awaitable<Json> GracefulDegradation::execute_with_fallback(const std::string& service,
                                                                       std::function<boost::asio::awaitable<Json>()> op) {
  // The settings are copied so that the lock is released before the first co_await; holding it
  // across a suspension would block other calls and could have it unlocked on another thread.
  std::optional<FallbackConfig> fb;
  {
    std::lock_guard lk(mu_);
    if (auto it = fallbacks_.find(service); it != fallbacks_.end() && it->second.enabled) fb = it->second;
  }
  // Without an enabled fallback the call runs plainly: no time limit, and a failure does not mark
  // the service degraded.
  if (!fb) co_return co_await op();

  // The primary call races a timer; the loser is cancelled.
  std::exception_ptr primary_error;
  std::optional<Json> result;
  {
    auto ex = co_await asio::this_coro::executor;
    // A negative limit becomes 0, and an infinite or NaN one becomes a year, since converting such
    // values to the clock's integer ticks would be undefined.
    const double limit = std::isfinite(fb->timeout) ? std::clamp(fb->timeout, 0.0, 86400.0 * 365) : 86400.0 * 365;
    asio::steady_timer timer(ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(limit)));
    // Passing a pointer to op is sound because op lives in this coroutine's frame and the group
    // completes only when both operations have. For the same reason a primary call slow to react
    // to cancellation delays the fallback.
    auto primary = invoke(&op);
    auto run_primary = asio::co_spawn(ex, std::move(primary), asio::deferred);
    auto wait_limit = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(run_primary), std::move(wait_limit));
    auto [order, op_error, op_value, timer_ec] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // order[0] is the index of whichever finished first: 0 for the primary call, 1 for the timer.
    // If the timer won, a value the primary still delivers is dropped.
    if (order[0] == 0) {
      if (!op_error) co_return std::move(op_value);
      primary_error = op_error;
    } else if (timer_ec) {
      // The timer was cancelled, not expired: the caller cancelled the whole call.
      throw boost::system::system_error(timer_ec);
    } else {
      primary_error = std::make_exception_ptr(fallback_timeout(service, limit));
    }
  }
  // A cancelled request is not a failure of the service, so it neither marks it degraded nor
  // starts the fallback.
  if (is_cancellation(primary_error)) std::rethrow_exception(primary_error);

  log_.warning("Отказ основного сервиса %s, использование fallback: %s", service, exception_text(primary_error));
  {
    std::lock_guard lk(mu_);
    // A service is listed once, in order of first failure. A later successful primary call does
    // not remove it.
    if (std::find(degraded_.begin(), degraded_.end(), service) == degraded_.end()) degraded_.push_back(service);
  }

  if (fb->fallback_function) {
    std::exception_ptr fallback_error;
    try {
      // The fallback function runs without a time limit of its own.
      co_return co_await fb->fallback_function();
    } catch (...) {
      fallback_error = std::current_exception();
    }
    if (is_cancellation(fallback_error)) std::rethrow_exception(fallback_error);
    log_.error("Ошибка в fallback для %s: %s", service, exception_text(fallback_error));
  }
  // A null or empty default response counts as not configured. The caller then gets the primary
  // error, not the fallback's, which was only logged.
  if (!fb->default_response.is_null() && !fb->default_response.empty()) co_return fb->default_response;
  std::rethrow_exception(primary_error);
}

bool GracefulDegradation::is_degraded(const std::string& service) const {
  std::lock_guard lk(mu_);
  return std::find(degraded_.begin(), degraded_.end(), service) != degraded_.end();
}

void GracefulDegradation::clear_degradation(const std::string& service) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find(degraded_.begin(), degraded_.end(), service);
    if (it == degraded_.end()) return;
    degraded_.erase(it);
  }
  log_.info("Режим деградации сброшен для сервиса %s", service);
}

std::vector<std::string> GracefulDegradation::degraded_services() const {
  std::lock_guard lk(mu_);
  return degraded_;
}

// ---- ResilienceManager ----

ResilienceManager::ResilienceManager(const Json& section, std::shared_ptr<Clock> clock)
    : config_(section.is_object() ? section : Json::object()),
      clock_(clock ? std::move(clock) : Clock::system()),
      gate_(std::make_shared<TaskGate>()) {
  const Json* bulkhead = json_object_at(&config_, "bulkhead");
  default_limit_ = integer_or(bulkhead, "default_limit", 100);
  const Json* recovery = json_object_at(&config_, "auto_recovery");
  // Recovery shares the manager's clock, so failure times and the availability figures are on one
  // time base.
  auto_recovery_ = std::make_unique<AutoRecovery>(recovery ? *recovery : Json::object(), clock_);
  const Json* degradation = json_object_at(&config_, "graceful_degradation");
  graceful_degradation_ = std::make_unique<GracefulDegradation>(degradation ? *degradation : Json::object());
  start_time_ = clock_->unix_seconds();
}

ResilienceManager::~ResilienceManager() {
  gate_->close();
  if (monitor_) monitor_->stop();
}

void ResilienceManager::start(boost::asio::any_io_executor ex) {
  {
    std::lock_guard lk(mu_);
    // The flag is checked and set under one lock, so of two concurrent starts only one goes on to
    // create the tasks.
    if (running_) return;
    running_ = true;
    start_time_ = clock_->unix_seconds();
    state_ = SystemState::healthy;
  }
  auto_recovery_->start(ex);
  {
    http::PeriodicTask::Options opts;
    opts.name = "availability_monitor";
    opts.interval = std::chrono::milliseconds(10000);
    opts.run_immediately = true;
    opts.clock = clock_;
    auto pass = [gate = gate_, this] {
      return gated_pass<ResilienceManager, &ResilienceManager::update_availability>(gate, this);
    };
    http::PeriodicTask* task = nullptr;
    {
      std::lock_guard lk(mu_);
      monitor_ = std::make_unique<http::PeriodicTask>(std::move(ex), std::move(opts), std::move(pass));
      task = monitor_.get();
    }
    // Started after mu_ is released, because the first pass runs at once and update_availability
    // takes the same lock.
    task->start();
  }
  log_.info("ResilienceManager запущен");
}

void ResilienceManager::stop() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    running_ = false;
    if (monitor_) monitor_->stop();
    monitor_.reset();
  }
  auto_recovery_->stop();
  log_.info("ResilienceManager остановлен");
}

bool ResilienceManager::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::shared_ptr<Bulkhead> ResilienceManager::get_bulkhead(const std::string& service) {
  // Lookup and creation share one lock, so concurrent first calls for a service get the same
  // bulkhead; two would each admit the full limit. The limit is read from the settings only at
  // creation: the service's own, else default_limit_.
  std::lock_guard lk(mu_);
  if (auto it = bulkheads_.find(service); it != bulkheads_.end()) return it->second;
  const Json* services = json_object_at(json_object_at(&config_, "bulkhead"), "services");
  const Json* own = json_object_at(services, service);
  auto b = std::make_shared<Bulkhead>(service, integer_or(own, "limit", default_limit_));
  bulkheads_.emplace(service, b);
  bulkhead_order_.push_back(service);
  return b;
}

Bulkhead& ResilienceManager::bulkhead_for(std::string_view service) {
  // The reference stays valid without a shared_ptr because bulkheads_ keeps an owner and nothing
  // here erases entries.
  return bulkhead_lookups_.local().get(service, [&] { return get_bulkhead(std::string(service)).get(); });
}

Json ResilienceManager::bulkheads() const {
  std::vector<std::shared_ptr<Bulkhead>> list;
  {
    // Only the pointers are copied under the lock; the counters are read afterwards, so a report
    // does not hold up get_bulkhead.
    std::lock_guard lk(mu_);
    for (const auto& name : bulkhead_order_) list.push_back(bulkheads_.at(name));
  }
  Json out = Json::object();
  for (const auto& b : list) out[b->name()] = b->get_state();
  return out;
}

void ResilienceManager::update_availability() {
  try {
    // Both counts are fetched before mu_ is taken, so the locks of the two parts are never nested
    // inside this one.
    const std::size_t failed = auto_recovery_->failed_count();
    const std::size_t degraded = graceful_degradation_->degraded_services().size();
    const double now = clock_->unix_seconds();
    std::lock_guard lk(mu_);
    if (failed == 0 && degraded == 0) {
      if (state_ != SystemState::healthy) {
        if (state_ == SystemState::unhealthy) {
          // Downtime is added when the outage ends: unhealthy since 100 and found healthy at 160
          // adds 60 seconds. Both ends are the times of passes, so its resolution is that of the
          // monitor's 10-second period.
          total_downtime_ += last_failure_time_ ? now - *last_failure_time_ : 0.0;
          last_recovery_time_ = now;
          ++recovery_count_;
        }
        state_ = SystemState::healthy;
      }
    } else if (failed > 0) {
      // Only the step from healthy opens an outage; later passes leave last_failure_time_ alone,
      // so it keeps marking the start and the outage is counted once.
      if (state_ == SystemState::healthy) {
        last_failure_time_ = now;
        ++failure_count_;
        state_ = SystemState::unhealthy;
      }
    } else {
      state_ = SystemState::degraded;
    }
  } catch (const std::exception& e) {
    log_.error("Ошибка в цикле мониторинга: %s", std::string(e.what()));
  }
}

Json ResilienceManager::get_availability_report() const {
  // These parts are gathered before the lock below because bulkheads() takes mu_ itself.
  Json failed = auto_recovery_->get_failed_services();
  Json degraded = Json::array();
  for (auto& name : graceful_degradation_->degraded_services()) degraded.push_back(name);
  Json bulk = bulkheads();
  const double now = clock_->unix_seconds();

  std::lock_guard lk(mu_);
  const double elapsed = now - start_time_;
  // A report in the same instant as the start gives 100 instead of dividing by zero. With 1000
  // seconds elapsed and 5 of downtime the result is 99.5, which misses the 99.9 target. An outage
  // still going on is not yet in total_downtime_.
  const double availability = elapsed == 0 ? 100.0 : (elapsed - total_downtime_) / elapsed * 100.0;
  Json out = Json::object();
  out["availability_percent"] = availability;
  out["uptime_seconds"] = elapsed;
  out["downtime_seconds"] = total_downtime_;
  out["current_state"] = to_text(state_);
  out["failure_count"] = failure_count_;
  out["recovery_count"] = recovery_count_;
  out["target_availability"] = 99.9;
  out["meets_target"] = availability >= 99.9;
  out["failed_services"] = std::move(failed);
  out["degraded_services"] = std::move(degraded);
  out["bulkheads"] = std::move(bulk);
  return out;
}

}  // namespace qv::gateway
