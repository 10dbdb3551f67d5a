#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kernel/clock.hpp"
#include "monitoring/performance_monitor.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::PerformanceMonitor;

TEST(PerformanceMonitor, EmptyWindowGivesZeros) {
  PerformanceMonitor p;
  EXPECT_EQ(p.get_current_metrics().dump(),
            R"({"requests_per_second":0.0,"avg_latency_ms":0.0,"p50_latency_ms":0.0,"p95_latency_ms":0.0,)"
            R"("p99_latency_ms":0.0,"concurrent_connections":0,"active_requests":0,"error_rate":0.0,)"
            R"("total_requests":0,"error_count":0})");
}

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
  };
  for (const auto& c : cases) {
    PerformanceMonitor p;
    for (double l : c.latencies) p.record_request(l);
    const Json m = p.get_current_metrics();
    EXPECT_DOUBLE_EQ(m["avg_latency_ms"].get<double>(), c.avg);
    EXPECT_EQ(m["p50_latency_ms"].get<double>(), c.p50);
    EXPECT_EQ(m["p95_latency_ms"].get<double>(), c.p95);
    EXPECT_EQ(m["p99_latency_ms"].get<double>(), c.p99);
  }
}

TEST(PerformanceMonitor, WindowDropsOldRequestsLatenciesAndErrors) {
  auto clock = std::make_shared<qv::ManualClock>();
  PerformanceMonitor p(Json{{"window_size", 60}}, clock);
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
  EXPECT_EQ(m["total_requests"], 2);
  EXPECT_EQ(m["error_count"], 1);
  EXPECT_DOUBLE_EQ(m["requests_per_second"].get<double>(), 2.0 / 60);
  EXPECT_DOUBLE_EQ(m["avg_latency_ms"].get<double>(), 15.0);  // latencies trimmed with their requests
  EXPECT_EQ(m["p99_latency_ms"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(m["error_rate"].get<double>(), 0.5);
}

TEST(PerformanceMonitor, QueuesAreBounded) {
  auto clock = std::make_shared<qv::ManualClock>();
  PerformanceMonitor p(Json::object(), clock);
  for (std::size_t i = 0; i < PerformanceMonitor::kMaxRequests + 5; ++i) p.record_request(1.0, false);
  const Json m = p.get_current_metrics();
  EXPECT_EQ(m["total_requests"], PerformanceMonitor::kMaxRequests);
  EXPECT_EQ(m["error_count"], PerformanceMonitor::kMaxErrors);
  EXPECT_DOUBLE_EQ(m["requests_per_second"].get<double>(), 100000.0 / 60);
}

TEST(PerformanceMonitor, ActiveRequestsNeverGoBelowZero) {
  PerformanceMonitor p;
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
