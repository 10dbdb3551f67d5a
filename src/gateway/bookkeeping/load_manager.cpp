/*
 * Runs queued asynchronous work by priority under a concurrency limit, and keeps two signals
 * beside it: a backpressure flag and sliding-window rate limits. Submitted work enters a heap
 * together with a result slot; a polling processor takes the first item and gives it a task of its
 * own, and that task settles the slot on which the submitter waits. Queue, backpressure and
 * limiter each guard their state with a mutex of their own, which is not held across a co_await.
 * The processor runs between start and stop, and stop cancels whatever is still in the heap.
 */
#include "gateway/bookkeeping/load_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "gateway/bookkeeping/section_settings.hpp"
#include "http/async_utils.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const char* priority_name(RequestPriority p) {
  switch (p) {
    case RequestPriority::LOW: return "LOW";
    case RequestPriority::NORMAL: return "NORMAL";
    case RequestPriority::HIGH: return "HIGH";
    case RequestPriority::CRITICAL: return "CRITICAL";
  }
  // Reached only by a number outside the enum, which the cast from int in the queue's get_stats
  // would let through.
  return "NORMAL";
}

// ---- result slot ----

ResultSlot::ResultSlot() : ready_(std::make_unique<http::AsyncSemaphore>(0)) {}
ResultSlot::~ResultSlot() = default;

// The first caller decides the outcome. Later calls return false and change nothing, so a cancel
// that races with a finished handler cannot overwrite its result.
bool ResultSlot::settle(std::optional<Json> value, std::exception_ptr error, bool cancelled) {
  {
    std::lock_guard lock(mu_);
    if (settled_) return false;
    settled_ = true;
    cancelled_ = cancelled;
    if (value) value_ = std::move(*value);
    error_ = std::move(error);
  }
  // Released after the outcome is stored and the lock dropped, so the woken waiter finds it
  // complete and does not block on mu_. The semaphore starts at 0 and gets this single permit, so
  // a slot serves one wait().
  ready_->release();
  return true;
}

bool ResultSlot::set_value(Json value) { return settle(std::move(value), nullptr, false); }
bool ResultSlot::set_error(std::exception_ptr error) { return settle(std::nullopt, std::move(error), false); }
bool ResultSlot::cancel() { return settle(std::nullopt, nullptr, true); }

bool ResultSlot::settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

asio::awaitable<Json> ResultSlot::wait() {
  // The permit stays available when the slot settles first, so a wait that begins late does not
  // hang.
  co_await ready_->acquire();
  std::lock_guard lock(mu_);
  if (cancelled_) throw RequestCancelledError();
  if (error_) std::rethrow_exception(error_);
  co_return value_;
}

// ---- queue ----

namespace {

// Heap order: the greatest item is taken first (higher priority, then older, then enqueued first).
bool taken_later(const QueuedRequest& a, const QueuedRequest& b) {
  // Standard heaps keep the greatest item on top, so "less" here means taken later. For two items
  // of equal priority with times 12.0 and 10.0 the call returns true, and the 10.0 item surfaces
  // first.
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
  return a.sequence > b.sequence;
}

}  // namespace

PriorityRequestQueue::PriorityRequestQueue(long long max_size, std::shared_ptr<Clock> clock)
    : max_size_(max_size), clock_(std::move(clock)) {}

std::shared_ptr<ResultSlot> PriorityRequestQueue::enqueue(LoadHandler handler, RequestPriority priority) {
  std::lock_guard lock(mu_);
  // Only waiting items count, since dequeue removes those handed to a task. The check precedes the
  // counter, so a refused call uses up no number.
  if (static_cast<long long>(heap_.size()) >= max_size_)
    throw QueueOverflowError("Очередь переполнена: " + std::to_string(heap_.size()) + "/" + std::to_string(max_size_));
  ++counter_;
  QueuedRequest item;
  item.priority = static_cast<int>(priority);
  item.timestamp = clock_->unix_seconds();
  // The seventh accepted item at 12.3456 s becomes "req_7_12345". The counter keeps ids distinct
  // within one queue even in the same millisecond.
  item.request_id = "req_" + std::to_string(counter_) + "_" +
                    std::to_string(static_cast<long long>(std::floor(item.timestamp * 1000.0)));
  item.handler = std::move(handler);
  item.future = std::make_shared<ResultSlot>();
  item.sequence = counter_;
  // Copied before the item is moved into the heap. From here the submitter and the item share the
  // slot, so it outlives whichever lets go first.
  auto slot = item.future;
  log_.debug("Запрос %s добавлен в очередь (приоритет: %s)", item.request_id, priority_name(priority));
  heap_.push_back(std::move(item));
  std::push_heap(heap_.begin(), heap_.end(), taken_later);
  return slot;
}

std::optional<QueuedRequest> PriorityRequestQueue::dequeue() {
  std::lock_guard lock(mu_);
  if (heap_.empty()) return std::nullopt;
  // pop_heap only moves the first item to the back and reorders the rest; pop_back then removes
  // the emptied element.
  std::pop_heap(heap_.begin(), heap_.end(), taken_later);
  QueuedRequest item = std::move(heap_.back());
  heap_.pop_back();
  return item;
}

std::size_t PriorityRequestQueue::size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

void PriorityRequestQueue::clear() {
  std::vector<QueuedRequest> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the queue in one short critical section. The slots are cancelled after mu_
    // is released, because cancelling wakes waiters. Items already dequeued are not affected.
    taken.swap(heap_);
  }
  for (auto& item : taken)
    if (item.future) item.future->cancel();
}

Json PriorityRequestQueue::get_stats() const {
  std::lock_guard lock(mu_);
  Json distribution = Json::object();
  for (const auto& item : heap_) {
    const char* name = priority_name(static_cast<RequestPriority>(item.priority));
    distribution[name] = distribution.value(name, 0) + 1;
  }
  Json out = Json::object();
  out["size"] = heap_.size();
  out["max_size"] = max_size_;
  // Both operands are converted first, as integer division would give 0 below a full queue: 250 of
  // 10000 gives 2.5.
  out["utilization_percent"] = static_cast<double>(heap_.size()) / static_cast<double>(max_size_) * 100.0;
  out["priority_distribution"] = std::move(distribution);
  return out;
}

// ---- host load ----

namespace {

struct CpuTimes {
  unsigned long long busy = 0, total = 0;
};

// The figures are running totals since boot, so one reading says nothing about present load;
// cpu_percent subtracts two of them.
std::optional<CpuTimes> read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  CpuTimes t;
  unsigned long long v = 0, idle = 0;
  // Stops after eight fields because Linux already includes the guest times that follow in the
  // user and nice fields; adding them would count them twice.
  for (int i = 0; i < 8 && in >> v; ++i) {
    t.total += v;
    if (i == 3 || i == 4) idle += v;  // idle, iowait
  }
  if (t.total == 0) return std::nullopt;
  t.busy = t.total - idle;
  return t;
}

class ProcHostLoad : public HostLoadSource {
 public:
  asio::awaitable<std::optional<double>> cpu_percent() override {
    const auto a = read_cpu_times();
    if (!a) co_return std::nullopt;
    co_await http::async_sleep(100ms);
    const auto b = read_cpu_times();
    // A total that did not grow would make the division fail or the unsigned difference wrap, so
    // it counts as unreadable. Otherwise 15 busy ticks out of 20 new ones give 75.0.
    if (!b || b->total <= a->total) co_return std::nullopt;
    co_return static_cast<double>(b->busy - a->busy) * 100.0 / static_cast<double>(b->total - a->total);
  }
  std::optional<double> memory_percent() override {
    std::ifstream in("/proc/meminfo");
    std::string line;
    // -1 marks the available figure as not seen, since 0 is a possible reading.
    double total = 0, available = -1;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      double kb = 0;
      if (!(fields >> key >> kb)) continue;
      if (key == "MemTotal:") total = kb;
      if (key == "MemAvailable:") available = kb;
    }
    if (total <= 0 || available < 0) return std::nullopt;
    return (total - available) * 100.0 / total;
  }
};

}  // namespace

std::shared_ptr<HostLoadSource> system_host_load() { return std::make_shared<ProcHostLoad>(); }

// ---- backpressure ----

BackpressureManager::BackpressureManager(BackpressureSettings settings, std::shared_ptr<HostLoadSource> host,
                                         std::shared_ptr<Clock> clock)
    : s_(settings), host_(std::move(host)), clock_(std::move(clock)) {}

// Works in phases: it decides under the lock which samples are due, reads them without it, and
// takes it again to store the times. Holding mu_ across the awaited CPU reading would block other
// callers for its whole duration and could unlock it on a different thread.
asio::awaitable<bool> BackpressureManager::check_backpressure(long long active_requests, long long queue_size) {
  // Between two samples CPU and memory count as within their thresholds.
  bool cpu_ok = true, memory_ok = true;
  bool cpu_due = false, memory_due = false;
  {
    std::lock_guard lock(mu_);
    const double now = clock_->unix_seconds();
    // The sample times start at 0, so with a wall clock the first check reads both. The comparison
    // is strict: at an interval of 5.0, a sample exactly 5.0 s old is not yet renewed.
    cpu_due = now - last_cpu_sample_ > s_.check_interval;
    memory_due = now - last_memory_sample_ > s_.check_interval;
  }
  if (cpu_due) {
    std::optional<double> cpu;
    try {
      cpu = co_await host_->cpu_percent();
    } catch (const std::exception&) {
    }
    // A missing reading or an exception leaves the CPU counted as within its threshold and the
    // sample time unchanged, so the next check tries again.
    if (cpu) {
      std::lock_guard lock(mu_);
      last_cpu_sample_ = clock_->unix_seconds();
      cpu_ok = *cpu < s_.cpu_threshold;
    }
  }
  if (memory_due) {
    std::optional<double> memory;
    try {
      memory = host_->memory_percent();
    } catch (const std::exception&) {
    }
    if (memory) {
      std::lock_guard lock(mu_);
      last_memory_sample_ = clock_->unix_seconds();
      memory_ok = *memory < s_.memory_threshold;
    }
  }
  // One figure that reaches its threshold is enough: a queue of 5000 against a threshold of 5000
  // is due, 4999 is not.
  const bool due = !(cpu_ok && memory_ok && active_requests < s_.active_requests_threshold &&
                     queue_size < s_.queue_size_threshold);
  std::lock_guard lock(mu_);
  // Only a change of the flag is logged, so repeated checks in the same state stay silent.
  if (due != active_) {
    active_ = due;
    if (due)
      log_.warning("Backpressure активирован", field("active_requests", active_requests), field("queue_size", queue_size),
                   field("cpu_threshold", s_.cpu_threshold), field("memory_threshold", s_.memory_threshold));
    else
      log_.info("Backpressure деактивирован");
  }
  co_return due;
}

bool BackpressureManager::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

Json BackpressureManager::get_state() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  out["active"] = active_;
  out["cpu_threshold"] = s_.cpu_threshold;
  out["memory_threshold"] = s_.memory_threshold;
  out["active_requests_threshold"] = s_.active_requests_threshold;
  out["queue_size_threshold"] = s_.queue_size_threshold;
  return out;
}

// ---- rate limiter ----

namespace {

constexpr std::size_t kGlobalWindowCap = 100000;
constexpr std::size_t kAddressWindowCap = 1000;

// Window times are whole microseconds since the epoch, so that a time exactly 1.0 s (or 0.1 s)
// old is told apart exactly.
constexpr std::int64_t kSecond = 1000000, kBurstWindow = 100000;

std::int64_t micros(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
}

// Times of a window (oldest first) at most `age` old.
long long recent(const std::deque<std::int64_t>& times, std::int64_t now, std::int64_t age) {
  // Walks back from the newest time and stops at the first one too old, so the cost follows the
  // count and the deque must be in time order. With now 5000000 and age 1000000, 4000000 still
  // counts and 3999999 ends the walk.
  long long n = 0;
  for (auto it = times.rbegin(); it != times.rend() && now - *it <= age; ++it) ++n;
  return n;
}

// Keeps the same boundary as recent(), so dropping times never changes a count over that age or a
// shorter one.
void drop_older(std::deque<std::int64_t>& times, std::int64_t now, std::int64_t age) {
  while (!times.empty() && now - times.front() > age) times.pop_front();
}

void record(std::deque<std::int64_t>& times, std::int64_t now, std::size_t cap) {
  // At the cap the oldest time makes room, which bounds the memory of a window.
  if (times.size() >= cap) times.pop_front();
  times.push_back(now);
}

}  // namespace

// last_cleanup_ reads the member clock_, as the parameter has been moved from by then; clock_ must
// stay declared before it.
SystemRateLimiter::SystemRateLimiter(RateLimitSettings settings, std::shared_ptr<Clock> clock)
    : s_(settings), clock_(std::move(clock)), last_cleanup_(micros(*clock_)) {}

void SystemRateLimiter::drop_locked(std::unordered_map<std::string, Window>::iterator it) {
  // The list node goes first because its iterator lives in the map entry erased next. Map and list
  // must hold the same addresses; the caller holds mu_.
  by_last_admission_.erase(it->second.order);
  per_ip_.erase(it);
}

void SystemRateLimiter::clean_up_locked(std::int64_t now) {
  drop_older(global_, now, kSecond);
  for (auto it = per_ip_.begin(); it != per_ip_.end();) {
    // Taken before a possible drop, since erasing invalidates the iterator to the erased entry but
    // not the others.
    auto next = std::next(it);
    drop_older(it->second.times, now, kSecond);
    if (it->second.times.empty()) drop_locked(it);
    it = next;
  }
  last_cleanup_ = now;
}

// Finds or creates the window of an address. At the tracking limit it first cleans up idle
// addresses, then evicts from the front of the admission list until one more fits. The reference
// stays valid until that entry is dropped, as unordered_map does not move its elements.
SystemRateLimiter::Window& SystemRateLimiter::window_locked(const std::string& ip, std::int64_t now) {
  if (auto it = per_ip_.find(ip); it != per_ip_.end()) return it->second;
  if (per_ip_.size() >= s_.max_tracked_addresses) {
    clean_up_locked(now);
    while (per_ip_.size() >= s_.max_tracked_addresses) drop_locked(per_ip_.find(by_last_admission_.front()));
  }
  Window& w = per_ip_[ip];
  w.order = by_last_admission_.insert(by_last_admission_.begin(), ip);  // never admitted: first to go
  return w;
}

std::pair<bool, std::optional<std::string>> SystemRateLimiter::check_rate_limit(const std::string& ip) {
  std::lock_guard lock(mu_);
  const std::int64_t now = micros(*clock_);
  if (static_cast<double>(now - last_cleanup_) > s_.cleanup_interval * kSecond) clean_up_locked(now);

  // The global limit is tested before a window is looked up, so a request refused here neither
  // creates an entry nor evicts another address.
  const long long global = recent(global_, now, kSecond);
  if (global >= s_.global_rps_limit)
    return {false, "Глобальный RPS лимит превышен: " + std::to_string(global) + "/" + std::to_string(s_.global_rps_limit)};
  Window& w = window_locked(ip, now);
  const long long per_ip = recent(w.times, now, kSecond);
  if (per_ip >= s_.per_ip_rps_limit)
    return {false, "Per-IP RPS лимит превышен для " + ip + ": " + std::to_string(per_ip) + "/" +
                       std::to_string(s_.per_ip_rps_limit)};
  // The burst count uses the same times over 0.1 s. With a limit of 50, the 51st request inside
  // that span is refused even when the one-second limit of 100 has room.
  const long long burst = recent(w.times, now, kBurstWindow);
  if (burst >= s_.burst_limit)
    return {false,
            "Burst лимит превышен для " + ip + ": " + std::to_string(burst) + "/" + std::to_string(s_.burst_limit)};
  record(global_, now, kGlobalWindowCap);
  record(w.times, now, kAddressWindowCap);
  // splice relinks the node at the back without copying, so the stored iterator w.order stays
  // valid.
  by_last_admission_.splice(by_last_admission_.end(), by_last_admission_, w.order);
  return {true, std::nullopt};
}

Json SystemRateLimiter::get_stats() const {
  std::lock_guard lock(mu_);
  const std::int64_t now = micros(*clock_);
  Json per_ip = Json::object();
  for (const auto& ip : by_last_admission_) {
    // Recounted at the present time, because old entries may linger until a cleanup. Addresses
    // without a recent admission are left out here but still count in tracked_ips.
    const long long n = recent(per_ip_.at(ip).times, now, kSecond);
    if (n > 0) per_ip[ip] = n;
  }
  Json out = Json::object();
  out["global_rps"] = recent(global_, now, kSecond);
  out["global_rps_limit"] = s_.global_rps_limit;
  out["per_ip_stats"] = std::move(per_ip);
  out["per_ip_rps_limit"] = s_.per_ip_rps_limit;
  out["tracked_ips"] = per_ip_.size();
  return out;
}

// ---- load manager ----

namespace {

}  // namespace

// The defaults given here repeat those in the settings structs, so a change must touch both.
// max_tracked_addresses is not read from the section and keeps its struct default.
LoadManagementSettings LoadManagementSettings::from_section(const Json& section) {
  SectionSettings s(section, "load_management", Logger("core.domain.services.load_management"));
  LoadManagementSettings p;
  p.queue_max_size = s.count("queue.max_size", 10000);
  p.backpressure.cpu_threshold = s.number("backpressure.cpu_threshold", 80.0);
  p.backpressure.memory_threshold = s.number("backpressure.memory_threshold", 85.0);
  p.backpressure.active_requests_threshold = s.count("backpressure.active_requests_threshold", 10000);
  p.backpressure.queue_size_threshold = s.count("backpressure.queue_size_threshold", 5000);
  p.backpressure.check_interval = s.interval("backpressure.check_interval", 5.0);
  p.rate.global_rps_limit = s.count("rate_limiting.global_rps_limit", 10000);
  p.rate.per_ip_rps_limit = s.count("rate_limiting.per_ip_rps_limit", 100);
  p.rate.burst_limit = s.count("rate_limiting.burst_limit", 50);
  p.rate.cleanup_interval = s.interval("rate_limiting.cleanup_interval", 60);
  p.max_concurrent_processing = s.count("max_concurrent_processing", 100);
  return p;
}

LoadManager::LoadManager(const Json& section, std::shared_ptr<Clock> clock, std::shared_ptr<HostLoadSource> host)
    : LoadManager(LoadManagementSettings::from_section(section), std::move(clock), std::move(host)) {}

// The initializers depend on member order: clock_ comes first and replaces a null clock, and the
// queue, backpressure and limiter then share it.
LoadManager::LoadManager(const LoadManagementSettings& p, std::shared_ptr<Clock> clock,
                         std::shared_ptr<HostLoadSource> host)
    : clock_(clock ? std::move(clock) : Clock::system()),
      queue_(p.queue_max_size, clock_),
      backpressure_(p.backpressure, host ? std::move(host) : system_host_load(), clock_),
      rate_limiter_(p.rate, clock_),
      max_concurrent_(p.max_concurrent_processing),
      slots_(std::make_unique<http::AsyncSemaphore>(static_cast<std::size_t>(p.max_concurrent_processing))) {}

LoadManager::~LoadManager() { running_.store(false); }

void LoadManager::start(asio::any_io_executor ex) {
  // The exchange lets one of several concurrent starts through. The object must be owned by a
  // shared_ptr, or the weak pointer passed on is empty and the processor ends at once.
  if (running_.exchange(true)) return;
  const std::uint64_t generation = ++generation_;
  asio::co_spawn(ex, processor(weak_from_this(), ex, generation), asio::detached);
  log_.info("LoadManager запущен");
}

void LoadManager::stop() {
  running_.store(false);
  // Retires a processor that is sleeping through a quick stop and start. If it began with
  // generation 1, stop makes it 2 and the next start 3, so it exits although running_ is true
  // again.
  ++generation_;
  queue_.clear();
  log_.info("LoadManager остановлен");
}

asio::awaitable<void> LoadManager::processor(std::weak_ptr<LoadManager> weak, asio::any_io_executor ex,
                                             std::uint64_t generation) {
  while (true) {
    bool took = false;
    {
      // The strong reference lives only in this block, so the pause below does not keep the
      // manager alive.
      auto self = weak.lock();
      if (!self || !self->running_.load() || self->generation_.load() != generation) co_return;
      std::optional<std::string> failure;
      try {
        took = co_await self->process_step(ex);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure) self->log_.error("Ошибка при обработке очереди: %s", *failure);
    }
    // A failed step leaves took false and pauses too, so a lasting error does not spin. After a
    // taken item the loop continues at once and drains the queue.
    if (!took) co_await http::async_sleep(100ms);
  }
}

asio::awaitable<bool> LoadManager::process_step(asio::any_io_executor ex) {
  const auto queued = static_cast<long long>(queue_.size());
  // The answer only refreshes the flag; the next item is taken either way.
  co_await backpressure_.check_backpressure(0, queued);
  auto item = queue_.dequeue();
  if (!item) co_return false;
  // Items wait for a processing slot in their own task, not in the queue.
  asio::co_spawn(ex, process_item(shared_from_this(), std::move(*item)), asio::detached);
  co_return true;
}

// Static, with both arguments by value, so the coroutine frame owns the manager and the item after
// process_step has returned. A stop does not interrupt it: an item that got this far still runs
// and settles its slot.
asio::awaitable<void> LoadManager::process_item(std::shared_ptr<LoadManager> self, QueuedRequest item) {
  co_await self->slots_->acquire();
  http::AsyncSemaphore::Permit slot(self->slots_.get());
  // Counted and logged before the slot settles: the submitter may read the figures at once.
  std::exception_ptr error;
  try {
    Json result = co_await item.handler();
    ++self->processed_;
    if (item.future) item.future->set_value(std::move(result));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    self->log_.error("Ошибка при обработке запроса %s: %s", item.request_id, exception_text(error));
    if (item.future) item.future->set_error(error);
  }
}

// Refusals by the queue and handler errors meet in one variable, so both are counted in one place
// and then rethrown. The submitter stays suspended until its slot settles, also while no processor
// runs.
asio::awaitable<Json> LoadManager::submit_request(LoadHandler handler, RequestPriority priority) {
  std::exception_ptr error;
  std::shared_ptr<ResultSlot> slot;
  try {
    slot = queue_.enqueue(std::move(handler), priority);
  } catch (...) {
    error = std::current_exception();
  }
  if (slot) {
    try {
      co_return co_await slot->wait();
    } catch (const RequestCancelledError&) {
      throw;  // a cleared queue: not a rejection
    } catch (...) {
      error = std::current_exception();
    }
  }
  ++rejected_;
  // Overflows are recognised by message text, so the wording thrown by enqueue must keep this word
  // or the count stops rising.
  if (exception_text(error).find("переполнена") != std::string::npos) ++overflows_;
  std::rethrow_exception(error);
}

// Each part takes its own lock in turn, so the figures are not one common snapshot.
Json LoadManager::get_stats() const {
  Json out = Json::object();
  out["queue"] = queue_.get_stats();
  out["backpressure"] = backpressure_.get_state();
  out["rate_limiter"] = rate_limiter_.get_stats();
  out["processed_requests"] = processed_.load();
  out["rejected_requests"] = rejected_.load();
  out["queue_overflow_count"] = overflows_.load();
  out["running"] = running_.load();
  return out;
}

}  // namespace qv::gateway
