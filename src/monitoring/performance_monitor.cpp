/*
 * Measures request rate, latency percentiles and error share over a sliding time window and checks
 * them against fixed targets. Recording threads write to rings of their own; a read walks the
 * rings of all threads, drops pairs older than the window and computes the figures afresh. A
 * periodic task turns those figures into snapshots, which the report averages. Where locks nest,
 * the order is task lock, gate, snapshot lock, scratch lock, and new code has to keep to it.
 */
#include "monitoring/performance_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "kernel/time_util.hpp"

namespace qv::monitoring {

Json PerformanceSnapshot::to_json() const {
  return Json{{"timestamp", timestamp},
              {"requests_per_second", requests_per_second},
              {"avg_latency_ms", avg_latency_ms},
              {"p99_latency_ms", p99_latency_ms},
              {"concurrent_connections", concurrent_connections},
              {"active_requests", active_requests},
              {"error_rate", error_rate}};
}

PerformanceMonitor::PerformanceMonitor(const Json& config, std::shared_ptr<Clock> clock)
    : window_(json_number_or(config, "window_size", 60)), clock_(clock ? std::move(clock) : Clock::system()) {
  // Zero, negative and NaN settings become 0 before the cast, since converting a negative double
  // to an unsigned type is undefined. With 0 the history stays empty, because take_snapshot
  // removes what it just added.
  const double m = json_number_or(config, "max_snapshots", 1000);
  max_snapshots_ = m > 0 ? static_cast<std::size_t>(m) : 0;
}

// The task's cycles use this object's members, so they have to end before any member is destroyed.
PerformanceMonitor::~PerformanceMonitor() { stop_monitoring(); }

// Only the owning thread pushes, so its own count can be read relaxed; the release store at the
// end publishes the cells written before it. With cap 100000 and 100003 pairs already pushed, the
// next pair goes to slot 3, cells 6 and 7. The cap sizes the array on the first push, so a ring
// must be given the same cap in every push and visit.
void PerformanceMonitor::Ring::push(std::size_t cap, double time, double value) {
  if (!cells) cells = std::make_unique<std::atomic<double>[]>(2 * cap);
  const std::size_t n = pushed.load(std::memory_order_relaxed);
  const std::size_t at = 2 * (n % cap);
  cells[at].store(time, std::memory_order_relaxed);
  cells[at + 1].store(value, std::memory_order_relaxed);
  pushed.store(n + 1, std::memory_order_release);
}

template <class F>
void PerformanceMonitor::Ring::visit(std::size_t cap, F&& f) const {
  // Once the ring has wrapped, pairs come in slot order, not time order, so callers have to filter
  // on the time themselves.
  const std::size_t n = std::min(pushed.load(std::memory_order_acquire), cap);
  if (n == 0 || !cells) return;  // cells are allocated before the first release of `pushed`
  for (std::size_t i = 0; i < n; ++i)
    f(cells[2 * i].load(std::memory_order_relaxed), cells[2 * i + 1].load(std::memory_order_relaxed));
}

void PerformanceMonitor::record_request(double latency_ms, bool success) {
  const double now = clock_->unix_seconds();
  ThreadPart& part = parts_.local();
  // A failed request enters both rings with the same time, so its latency still counts towards the
  // average and the percentiles.
  part.requests.push(kMaxRequests, now, latency_ms);
  if (!success) part.errors.push(kMaxErrors, now, 0.0);
}

void PerformanceMonitor::increment_active_requests() { active_.fetch_add(1, std::memory_order_relaxed); }

void PerformanceMonitor::decrement_active_requests() {
  long long cur = active_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the test above zero is repeated on the fresh value: two
  // threads racing to decrement 1 leave 0, not -1.
  while (cur > 0 && !active_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

void PerformanceMonitor::set_concurrent_connections(long long count) {
  connections_.store(count, std::memory_order_relaxed);
}

void PerformanceMonitor::begin_request() { owner_add(parts_.local().active, 1LL); }

void PerformanceMonitor::end_request() { owner_add(parts_.local().active, -1LL); }

// A single thread's cell may be negative: a request begun on one thread and ended on another
// leaves 1 and -1, which sum to 0. Only the total has a meaning.
long long PerformanceMonitor::active_requests() const {
  long long sum = active_.load(std::memory_order_relaxed);
  parts_.for_each([&sum](const ThreadPart& part) { sum += part.active.load(std::memory_order_relaxed); });
  return sum;
}

namespace {
// Of the pairs no older than the cutoff, the newest `cap` (each thread kept its newest `cap`,
// so together they hold the newest `cap` of all).
void keep_newest(std::vector<std::pair<double, double>>& v, std::size_t cap) {
  if (v.size() > cap) {
    // The comparator puts later times first, so the newest `cap` pairs land in front in no
    // particular order and the resize cuts off the older ones.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(cap), v.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    v.resize(cap);
  }
}
}  // namespace

Json PerformanceMonitor::get_current_metrics() {
  const double cutoff = clock_->unix_seconds() - window_;
  std::size_t total = 0, errors = 0;
  double avg = 0, p50 = 0, p95 = 0, p99 = 0;
  {
    // The window holds up to a hundred thousand latencies per thread: they are gathered into
    // room kept from the call before, and only the three ranks read are put in place rather
    // than the whole window sorted.
    std::lock_guard lock(scratch_mu_);
    std::vector<std::pair<double, double>>& recent = scratch_;
    recent.clear();
    parts_.for_each([&](const ThreadPart& part) {
      part.requests.visit(kMaxRequests, [&](double t, double v) {
        if (t >= cutoff) recent.emplace_back(t, v);
      });
      part.errors.visit(kMaxErrors, [&](double t, double) {
        if (t >= cutoff) ++errors;
      });
    });
    // Each thread may hold up to kMaxErrors, so the merged count can exceed it: 8000 and 7000
    // errors on two threads are reported as 10000.
    errors = std::min(errors, kMaxErrors);
    keep_newest(recent, kMaxRequests);
    total = recent.size();
    if (total > 0) {
      double sum = 0;
      for (const auto& r : recent) sum += r.second;
      avg = sum / static_cast<double>(total);
      const auto by_latency = [](const auto& a, const auto& b) { return a.second < b.second; };
      // Each rank is found among what the rank below it left above itself.
      auto from = recent.begin();
      // Must be called with rising q, because `from` moves up to each rank found and everything
      // before it is left out of the next search.
      const auto pick = [&](double q) {
        // The index counts from 0: 200 latencies give 100, 190 and 198 for the three ranks, and a
        // single latency gives 0 for each. The clamp keeps the index inside the vector.
        const auto i = std::min(static_cast<std::size_t>(std::floor(static_cast<double>(total) * q)), total - 1);
        const auto at = recent.begin() + static_cast<std::ptrdiff_t>(i);
        std::nth_element(from, at, recent.end(), by_latency);
        from = at;
        return at->second;
      };
      p50 = pick(0.5);
      p95 = pick(0.95);
      p99 = pick(0.99);
    }
  }
  const long long active = active_requests();
  const long long connections = connections_.load(std::memory_order_relaxed);

  Json m = Json::object();
  // Divides by the whole window even if recording began more recently: 600 requests in a 60 second
  // window give 10 per second, though they all came in the last few seconds. A window of zero or
  // less gives 0 instead of a division.
  m["requests_per_second"] = window_ > 0 ? static_cast<double>(total) / window_ : 0.0;
  m["avg_latency_ms"] = avg;
  m["p50_latency_ms"] = p50;
  m["p95_latency_ms"] = p95;
  m["p99_latency_ms"] = p99;
  m["concurrent_connections"] = connections;
  m["active_requests"] = active;
  m["error_rate"] = total > 0 ? static_cast<double>(errors) / static_cast<double>(total) : 0.0;
  m["total_requests"] = total;
  m["error_count"] = errors;
  return m;
}

}  // namespace qv::monitoring

namespace qv::monitoring {

const char* requirement_mark(bool met) { return met ? "✅" : "❌"; }

Json connections_requirement(long long actual) {
  const long long target = PerformanceMonitor::kTargetConcurrentConnections;
  Json conn{{"target", target}, {"actual", actual}};
  // Zero is taken as not measured, so "met" is null instead of false. Any other count is compared:
  // 99999 fails and 100000 passes.
  if (actual == 0) {
    conn["met"] = nullptr;
    conn["status"] = "⚠️";
  } else {
    conn["met"] = actual >= target;
    conn["status"] = requirement_mark(actual >= target);
  }
  return conn;
}

namespace {
std::string two_decimals(double v) {
  char buf[64];
  // snprintf bounds the write, so a huge value is cut to the buffer instead of running past it.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}
}  // namespace

Json PerformanceMonitor::validate_nfr001(const Json& metrics) {
  // Anything but an object, the default null included, triggers a fresh computation. Fields absent
  // from a given object read as 0, which fails the rate target but meets the latency one.
  const Json m = metrics.is_object() ? metrics : get_current_metrics();
  const double rps = json_number_or(m, "requests_per_second", 0);
  const double p99 = json_number_or(m, "p99_latency_ms", 0);
  const auto connections = static_cast<long long>(json_number_or(m, "concurrent_connections", 0));
  const bool rps_met = rps >= kTargetRps;
  const bool p99_met = p99 <= kTargetP99LatencyMs;
  return Json{{"rps", {{"target", kTargetRps}, {"actual", rps}, {"met", rps_met}, {"status", requirement_mark(rps_met)}}},
              {"latency_p99", {{"target", kTargetP99LatencyMs}, {"actual", p99}, {"met", p99_met}, {"status", requirement_mark(p99_met)}}},
              {"concurrent_connections", connections_requirement(connections)},
              {"overall_status", requirement_mark(rps_met && p99_met)},
              {"timestamp", clock_->unix_seconds()}};
}

void PerformanceMonitor::take_snapshot() {
  std::lock_guard lock(snap_mu_);
  const Json m = get_current_metrics();
  // Handing m over makes the verdict and the snapshot rest on the same figures and saves a second
  // walk through the rings.
  const Json v = validate_nfr001(m);
  PerformanceSnapshot s;
  s.timestamp = clock_->unix_seconds();
  s.requests_per_second = m["requests_per_second"].get<double>();
  s.avg_latency_ms = m["avg_latency_ms"].get<double>();
  s.p99_latency_ms = m["p99_latency_ms"].get<double>();
  s.concurrent_connections = m["concurrent_connections"].get<long long>();
  s.active_requests = m["active_requests"].get<long long>();
  s.error_rate = m["error_rate"].get<double>();
  snapshots_.push_back(s);
  // One snapshot is added per call, so removing one is enough to hold the limit. The front is the
  // oldest, as snapshots are appended in time order.
  if (snapshots_.size() > max_snapshots_) snapshots_.erase(snapshots_.begin());
  // With no requests the rate is 0 and the verdict fails, so the count is tested too; otherwise an
  // idle gateway would log this warning in every cycle.
  if (v["overall_status"] == "❌" && m["total_requests"].get<std::size_t>() > 0)
    log_.warning("Производительность не соответствует NFR-001: RPS=" + two_decimals(s.requests_per_second) +
                 " (цель: 10000), P99 latency=" + two_decimals(s.p99_latency_ms) + " мс (цель: 3.0 мс)");
}

void PerformanceMonitor::start_monitoring(boost::asio::any_io_executor ex, double interval_seconds) {
  std::lock_guard lock(task_mu_);
  if (running_) return;
  running_ = true;
  http::PeriodicTask::Options o;
  o.name = "performance snapshots";
  // Zero and negative intervals become 1 ms, and NaN does too because it fails the comparison; 0.5
  // seconds gives 500.
  o.interval = clamped_millis((interval_seconds >= 0.001 ? interval_seconds : 0.001) * 1000);  // NaN too
  o.clock = clock_;
  // A cycle runs only while the gate is open; closing it waits for a cycle in progress, so the
  // task never touches a monitor that was stopped (or destroyed).
  gate_ = std::make_shared<Gate>();
  task_ = std::make_unique<http::PeriodicTask>(std::move(ex), o, [this, gate = gate_]() -> boost::asio::awaitable<void> {
    auto cycle = [this, gate] {
      std::lock_guard lock(gate->mu);
      if (!gate->open) return;
      // A standard exception is logged here and goes no further, so one failed snapshot does not
      // reach the periodic task.
      try {
        take_snapshot();
      } catch (const std::exception& e) {
        log_.error(std::string("Ошибка в мониторинге производительности: ") + e.what());
      }
    };
    // A cycle goes through the whole window: on an io thread it would hold up every connection
    // of that thread for its length, so the worker pool runs it.
    if (http::Runtime* rt = http::Runtime::current()) {
      co_await rt->run_blocking(std::move(cycle));
    } else {
      cycle();
    }
  });
  task_->start();
}

// Closing the gate blocks until a running cycle has released it. Holding task_mu_ meanwhile cannot
// deadlock, as a cycle does not take that lock, but calling this from inside a cycle would.
// Repeated calls, or one without a start, do nothing more.
void PerformanceMonitor::stop_monitoring() {
  std::lock_guard lock(task_mu_);
  running_ = false;
  if (task_) task_->stop();
  if (gate_) {
    std::lock_guard wait(gate_->mu);
    gate_->open = false;
  }
  task_.reset();  // while its executor still exists
}

bool PerformanceMonitor::monitoring() const {
  std::lock_guard lock(task_mu_);
  return running_;
}

std::vector<PerformanceSnapshot> PerformanceMonitor::get_snapshots(std::size_t limit) const {
  std::lock_guard lock(snap_mu_);
  if (limit == 0 || limit >= snapshots_.size()) return snapshots_;
  // With 1000 snapshots held and a limit of 60, this copies positions 940 to 999. The copy is made
  // under the lock, so the caller can use it while cycles go on.
  return {snapshots_.end() - static_cast<std::ptrdiff_t>(limit), snapshots_.end()};
}

Json PerformanceMonitor::get_performance_report() {
  const Json m = get_current_metrics();
  const Json v = validate_nfr001(m);
  const auto recent = get_snapshots(60);
  const std::size_t count = get_snapshots().size();
  double avg_rps = m["requests_per_second"].get<double>(), avg_latency = m["avg_latency_ms"].get<double>(),
         max_p99 = m["p99_latency_ms"].get<double>();
  // Before the first snapshot the current figures stand in for the averages. Otherwise each
  // snapshot weighs the same, however many requests it covered, and the p99 is the highest seen,
  // not a mean.
  if (!recent.empty()) {
    avg_rps = avg_latency = 0;
    max_p99 = recent.front().p99_latency_ms;
    for (const auto& s : recent) {
      avg_rps += s.requests_per_second;
      avg_latency += s.avg_latency_ms;
      max_p99 = std::max(max_p99, s.p99_latency_ms);
    }
    avg_rps /= static_cast<double>(recent.size());
    avg_latency /= static_cast<double>(recent.size());
  }
  return Json{{"current_metrics", m},
              {"validation", v},
              {"recent_statistics", {{"avg_rps", avg_rps}, {"avg_latency_ms", avg_latency}, {"max_p99_latency_ms", max_p99}}},
              {"snapshots_count", count}};
}

}  // namespace qv::monitoring
