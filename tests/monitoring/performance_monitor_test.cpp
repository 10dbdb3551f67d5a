/*
 * Feeds request latencies and outcomes into a sliding time window and checks the figures,
 * snapshots, reports and target checks derived from it. Data goes in through record_request and
 * comes out through get_current_metrics, directly or by way of a snapshot or report. Tests that
 * depend on age share a ManualClock with the monitor, so a request grows older only when the test
 * advances that clock. The active-request counters are separate from the window and do not expire
 * with it. The last two tests run the background task on a real runtime and must stop it before
 * they read a final snapshot count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <thread>

#include "http/runtime.hpp"
#include "kernel/clock.hpp"
#include "monitoring/performance_monitor.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::PerformanceMonitor;

// Comparing the dumped text also pins the key order and the number types: rates and latencies are
// 0.0, counts are 0. With no samples, the averages and percentiles must not divide by the count or
// index into the list.
TEST(PerformanceMonitor, EmptyWindowGivesZeros) {
  PerformanceMonitor p;
  EXPECT_EQ(p.get_current_metrics().dump(),
            R"({"requests_per_second":0.0,"avg_latency_ms":0.0,"p50_latency_ms":0.0,"p95_latency_ms":0.0,)"
            R"("p99_latency_ms":0.0,"concurrent_connections":0,"active_requests":0,"error_rate":0.0,)"
            R"("total_requests":0,"error_count":0})");
}

// The index into the sorted latencies is the floor of count times fraction. For 100 values p50
// takes index 50, which holds 51, and p95 takes index 95, which holds 96. For 7 values 6.65 and
// 6.93 both floor to index 6, so p95 and p99 are both 9.
TEST(PerformanceMonitor, PercentilesTakeTheFloorIndex) {
  struct Case {
    std::vector<double> latencies;
    double avg, p50, p95, p99;
  };
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // recorded out of order
  const std::vector<Case> cases = {
      {{7.5}, 7.5, 7.5, 7.5, 7.5},
      {hundred, 50.5, 51, 96, 100},
      {{1, 2, 3}, 2, 2, 3, 3},
      {{3, 1, 2, 2, 9, 2, 7}, 26.0 / 7, 2, 9, 9},  // ties; p95 and p99 share the last rank
  };
  for (const auto& c : cases) {
    PerformanceMonitor p;
    for (double l : c.latencies) p.record_request(l);
    const Json m = p.get_current_metrics();
    // The average is a computed sum and may differ in its last bits. The percentiles are recorded
    // values picked from the list, so they are compared exactly.
    EXPECT_DOUBLE_EQ(m["avg_latency_ms"].get<double>(), c.avg);
    EXPECT_EQ(m["p50_latency_ms"].get<double>(), c.p50);
    EXPECT_EQ(m["p95_latency_ms"].get<double>(), c.p95);
    EXPECT_EQ(m["p99_latency_ms"].get<double>(), c.p99);
  }
}

TEST(PerformanceMonitor, WindowDropsOldRequestsLatenciesAndErrors) {
  auto clock = std::make_shared<qv::ManualClock>();
  PerformanceMonitor p(Json{{"window_size", 60}}, clock);
  // The first two latencies are far larger than the later ones, so one left behind after trimming
  // would show at once in the average and p99.
  p.record_request(1000, false);
  p.record_request(900, false);
  clock->advance(30s);
  p.record_request(10, true);
  p.record_request(20, false);
  Json m = p.get_current_metrics();
  EXPECT_EQ(m["total_requests"], 4);
  EXPECT_EQ(m["error_count"], 3);
  EXPECT_DOUBLE_EQ(m["error_rate"].get<double>(), 0.75);

  clock->advance(31s);  // the first two are now older than the window
  m = p.get_current_metrics();
  // At 61 seconds the first two requests are 61 seconds old and the last two 31, so two remain,
  // one of them failed.
  EXPECT_EQ(m["total_requests"], 2);
  EXPECT_EQ(m["error_count"], 1);
  // The rate divides by the window length of 60 seconds, not by the time that has passed since the
  // first request.
  EXPECT_DOUBLE_EQ(m["requests_per_second"].get<double>(), 2.0 / 60);
  EXPECT_DOUBLE_EQ(m["avg_latency_ms"].get<double>(), 15.0);  // latencies trimmed with their requests
  EXPECT_EQ(m["p99_latency_ms"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(m["error_rate"].get<double>(), 0.5);
}

TEST(PerformanceMonitor, QueuesAreBounded) {
  auto clock = std::make_shared<qv::ManualClock>();
  PerformanceMonitor p(Json::object(), clock);
  // The clock stands still, so nothing expires and only the size bounds can drop entries. Requests
  // and errors have separate bounds. The 100000 expected below is kMaxRequests written out and
  // must change together with it.
  for (std::size_t i = 0; i < PerformanceMonitor::kMaxRequests + 5; ++i) p.record_request(1.0, false);
  const Json m = p.get_current_metrics();
  EXPECT_EQ(m["total_requests"], PerformanceMonitor::kMaxRequests);
  EXPECT_EQ(m["error_count"], PerformanceMonitor::kMaxErrors);
  EXPECT_DOUBLE_EQ(m["requests_per_second"].get<double>(), 100000.0 / 60);
}

TEST(PerformanceMonitor, ActiveRequestsNeverGoBelowZero) {
  PerformanceMonitor p;
  // A decrement at zero must leave 0 and not -1: otherwise the two increments and one decrement
  // that follow would give 0 instead of 1.
  p.decrement_active_requests();
  EXPECT_EQ(p.active_requests(), 0);
  p.increment_active_requests();
  p.increment_active_requests();
  p.decrement_active_requests();
  p.set_concurrent_connections(7);
  const Json m = p.get_current_metrics();
  EXPECT_EQ(m["active_requests"], 1);
  EXPECT_EQ(m["concurrent_connections"], 7);
}

// The proxy's begin/end pairs count per thread; a request may end on another thread.
TEST(PerformanceMonitor, RequestsEndedOnAnotherThreadLeaveNoneActive) {
  PerformanceMonitor p;
  for (int i = 0; i < 100; ++i) p.begin_request();
  p.increment_active_requests();
  EXPECT_EQ(p.active_requests(), 101);
  // The ends happen on a thread that began nothing, so its own count falls to -100 while this
  // thread's stays at 100. Only the sum means anything, and a floor applied per thread would leave
  // 100 requests active for good. The join makes the ends visible before the sum is read.
  std::thread([&p] {
    for (int i = 0; i < 100; ++i) p.end_request();
  }).join();
  EXPECT_EQ(p.active_requests(), 1);
  EXPECT_EQ(p.get_current_metrics()["active_requests"], 1);
  p.decrement_active_requests();
  p.decrement_active_requests();  // the floor of the unpaired counter
  EXPECT_EQ(p.active_requests(), 0);
}

TEST(PerformanceMonitor, ValidationAgainstTheTargets) {
  auto clock = std::make_shared<qv::ManualClock>();
  PerformanceMonitor p(Json::object(), clock);
  struct Case {
    Json metrics;
    // The expected values are Json rather than bool because "met" can also be null, when no
    // connections were measured.
    Json rps_met, p99_met, conn_met;
    std::string overall, conn_status;
  };
  // Both limits are inclusive: exactly 10000 requests a second and exactly 3.0 ms pass. The second
  // case misses the connection target and still passes overall, so the overall status rests on the
  // rate and p99 alone.
  const std::vector<Case> cases = {
      {Json{{"requests_per_second", 0.0}, {"p99_latency_ms", 0.0}, {"concurrent_connections", 0}}, false, true, nullptr, "❌", "⚠️"},
      {Json{{"requests_per_second", 10000.0}, {"p99_latency_ms", 3.0}, {"concurrent_connections", 5}}, true, true, false, "✅", "❌"},
      {Json{{"requests_per_second", 20000.0}, {"p99_latency_ms", 3.5}, {"concurrent_connections", 100000}}, true, false, true, "❌", "✅"},
  };
  for (const auto& c : cases) {
    const Json v = p.validate_nfr001(c.metrics);
    EXPECT_EQ(v["rps"]["met"], c.rps_met) << c.metrics.dump();
    EXPECT_EQ(v["latency_p99"]["met"], c.p99_met) << c.metrics.dump();
    EXPECT_EQ(v["concurrent_connections"]["met"], c.conn_met) << c.metrics.dump();
    EXPECT_EQ(v["concurrent_connections"]["status"], c.conn_status) << c.metrics.dump();
    EXPECT_EQ(v["overall_status"], c.overall) << c.metrics.dump();
    EXPECT_EQ(v["rps"]["target"], 10000.0);
  }
  // Without metrics given, the current ones.
  EXPECT_EQ(p.validate_nfr001()["rps"]["actual"], 0.0);
}

TEST(PerformanceMonitor, SnapshotsAreBoundedAndTheReportUsesTheNewest) {
  auto clock = std::make_shared<qv::ManualClock>();
  PerformanceMonitor p(Json{{"max_snapshots", 3}}, clock);
  EXPECT_EQ(p.get_performance_report()["recent_statistics"]["avg_rps"], 0.0);  // no snapshot: current figures
  for (int i = 1; i <= 5; ++i) {
    // Snapshot number i sees i requests, because all five stay inside the window. The last three
    // snapshots thus hold rates of 3/60, 4/60 and 5/60, and the newest has a p99 of 50.
    p.record_request(i * 10.0);
    clock->advance(1s);
    p.take_snapshot();
  }
  const auto all = p.get_snapshots();
  ASSERT_EQ(all.size(), 3u);  // the oldest two dropped
  // A count of 0 means no limit. With a count, the newest snapshots are returned, still oldest
  // first.
  EXPECT_EQ(p.get_snapshots(0).size(), 3u);
  ASSERT_EQ(p.get_snapshots(2).size(), 2u);
  EXPECT_EQ(p.get_snapshots(2)[1].timestamp, all[2].timestamp);
  EXPECT_LT(all[0].timestamp, all[2].timestamp);
  EXPECT_DOUBLE_EQ(all[2].requests_per_second, 5.0 / 60);
  const Json report = p.get_performance_report();
  EXPECT_EQ(report["snapshots_count"], 3);
  EXPECT_DOUBLE_EQ(report["recent_statistics"]["avg_rps"].get<double>(), (3.0 + 4.0 + 5.0) / 3 / 60);
  EXPECT_EQ(report["recent_statistics"]["max_p99_latency_ms"], 50.0);
  EXPECT_EQ(report["validation"]["overall_status"], "❌");
}

TEST(PerformanceMonitor, MonitoringTaskTakesSnapshotsAndStartsOnce) {
  qv::http::Runtime rt(qv::http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  // The bound is far above what a few seconds at 0.02 seconds a cycle can fill. A full queue keeps
  // its size and would hide a cycle running after the stop.
  PerformanceMonitor p(Json{{"max_snapshots", 1000}});
  p.start_monitoring(rt.io_executor(), 0.02);
  p.start_monitoring(rt.io_executor(), 0.02);  // running already: nothing
  EXPECT_TRUE(p.monitoring());
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (p.get_snapshots().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  p.stop_monitoring();
  EXPECT_FALSE(p.monitoring());
  const std::size_t n = p.get_snapshots().size();
  EXPECT_GE(n, 3u);
  // 100 ms covers five intervals, long enough for a task that had survived the stop to add a
  // snapshot.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.get_snapshots().size(), n);  // no cycle after the stop
}

// A cycle reads the whole window; it must not hold up the connections of an io thread.
TEST(PerformanceMonitor, SnapshotsAreTakenOffTheIoThreads) {
  // Counts the reads of the wall clock and, separately, those made where Runtime::current() is
  // set, which marks an io thread. Taking a snapshot reads the clock, so the second count shows
  // where the work ran.
  struct WatchedClock : qv::Clock {
    std::chrono::system_clock::time_point now() const override {
      ++reads;
      if (qv::http::Runtime::current()) ++io_reads;
      return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    // The counters are mutable because now() is const, and atomic because the test and the
    // monitoring task read the clock from different threads.
    mutable std::atomic<int> reads{0}, io_reads{0};
  };
  auto clock = std::make_shared<WatchedClock>();
  qv::http::Runtime rt(qv::http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  PerformanceMonitor p(Json::object(), clock);
  // The latencies run from 0 to 6. Of the 1000 sorted values the last 142 are 6, so p99, at index
  // 990, is exactly 6.
  for (int i = 0; i < 1000; ++i) p.record_request(i % 7);
  p.start_monitoring(rt.io_executor(), 0.01);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (p.get_snapshots().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  p.stop_monitoring();
  ASSERT_GE(p.get_snapshots().size(), 3u);
  EXPECT_EQ(p.get_snapshots().back().p99_latency_ms, 6.0);
  EXPECT_GT(clock->reads.load(), 0);
  EXPECT_EQ(clock->io_reads.load(), 0);
}
