#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/clock.hpp"
#include "monitoring/metrics_collector.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::MetricsCollector;

namespace {

bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

double rps_of(MetricsCollector& m, const std::string& service) {
  return m.get_service_metrics(service)["performance"]["throughput_rps"].get<double>();
}

}  // namespace

TEST(MetricsCollector, CountsRequestsAndErrorsFrom400) {
  MetricsCollector m;
  m.record_request("users", "/list", "10.0.0.1:80", 399, 0.01);
  m.record_request("users", "/list", "10.0.0.1:80", 400, 0.01);
  m.record_request("users", "/list", "10.0.0.1:80", 500, 0.01);
  m.record_request("users", "/list", "10.0.0.1:80", 500, 0.01);
  const std::string text = m.get_metrics_prometheus();

  const std::string labels = R"(service="users",method="/list",status_code=")";
  for (auto [status, count] : std::vector<std::pair<std::string, std::string>>{{"399", "1.0"}, {"400", "1.0"}, {"500", "2.0"}})
    EXPECT_TRUE(has_line(text, "quillvane_requests_total{" + labels + status + R"(",endpoint="10.0.0.1:80"} )" + count))
        << status;
  EXPECT_TRUE(has_line(text, "quillvane_requests_errors_total{" + labels + R"(400",endpoint="10.0.0.1:80"} 1.0)"));
  EXPECT_TRUE(has_line(text, "quillvane_requests_errors_total{" + labels + R"(500",endpoint="10.0.0.1:80"} 2.0)"));
  EXPECT_EQ(text.find("quillvane_requests_errors_total{" + labels + "399"), std::string::npos);

  const Json svc = m.get_service_metrics("users")["performance"];
  EXPECT_EQ(svc["total_requests"].get<double>(), 4.0);
  EXPECT_EQ(svc["total_errors"].get<double>(), 3.0);
  EXPECT_EQ(m.requests_total("users"), 4.0);
}

TEST(MetricsCollector, ExpositionHasHistogramSummaryAndResourceFamilies) {
  MetricsCollector m;
  m.record_request("a", "/x", "h:1", 200, 0.03);
  m.record_request("a", "/x", "h:1", 201, 2.0);
  const std::string text = m.get_metrics_prometheus();
  const std::string l = R"(service="a",method="/x",endpoint="h:1")";

  for (auto [le, n] : std::vector<std::pair<std::string, std::string>>{
           {"0.001", "0.0"}, {"0.025", "0.0"}, {"0.05", "1.0"}, {"1.0", "1.0"}, {"2.5", "2.0"}, {"10.0", "2.0"}, {"+Inf", "2.0"}})
    EXPECT_TRUE(has_line(text, "quillvane_request_latency_seconds_bucket{" + l + ",le=\"" + le + "\"} " + n)) << le;
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_seconds_count{" + l + "} 2.0"));
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_seconds_sum{" + l + "} 2.03"));
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_summary_seconds_count{" + l + "} 2.0"));
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_summary_seconds_sum{" + l + "} 2.03"));

  // Every family with its help text and type, in registration order.
  const std::vector<std::string> families = {
      "# HELP quillvane_requests_total Total number of requests\n# TYPE quillvane_requests_total counter",
      "# HELP quillvane_requests_errors_total Total number of request errors\n# TYPE quillvane_requests_errors_total counter",
      "# HELP quillvane_request_latency_seconds Request latency in seconds\n# TYPE quillvane_request_latency_seconds histogram",
      "# HELP quillvane_request_latency_summary_seconds Request latency summary in seconds\n"
      "# TYPE quillvane_request_latency_summary_seconds summary",
      "# HELP quillvane_requests_per_second Requests per second\n# TYPE quillvane_requests_per_second gauge",
      "# HELP quillvane_active_requests Number of active requests\n# TYPE quillvane_active_requests gauge",
      "# HELP plugin_listener_active Active plugin HTTP listeners\n# TYPE plugin_listener_active gauge",
      "# HELP plugin_port_requests_total Total HTTP requests on plugin listener ports\n# TYPE plugin_port_requests_total counter",
      "# HELP plugin_listener_errors Plugin listener handler errors\n# TYPE plugin_listener_errors counter",
      "# HELP quillvane_cpu_usage_percent CPU usage percentage\n# TYPE quillvane_cpu_usage_percent gauge",
      "# HELP quillvane_memory_usage_bytes Memory usage in bytes\n# TYPE quillvane_memory_usage_bytes gauge",
      "# HELP quillvane_memory_usage_percent Memory usage percentage\n# TYPE quillvane_memory_usage_percent gauge",
      "# HELP quillvane_network_bytes_sent_total Total network bytes sent\n# TYPE quillvane_network_bytes_sent_total counter",
      "# HELP quillvane_network_bytes_recv_total Total network bytes received\n# TYPE quillvane_network_bytes_recv_total counter",
      "# HELP quillvane_disk_read_bytes_total Total disk read bytes\n# TYPE quillvane_disk_read_bytes_total counter",
      "# HELP quillvane_disk_write_bytes_total Total disk write bytes\n# TYPE quillvane_disk_write_bytes_total counter",
  };
  std::size_t at = 0;
  for (const auto& f : families) {
    const auto pos = text.find(f, at);
    ASSERT_NE(pos, std::string::npos) << f;
    at = pos + f.size();
  }
  // Resident memory is read from the process itself.
  const auto mem = text.find("\nquillvane_memory_usage_bytes ");
  ASSERT_NE(mem, std::string::npos);
  EXPECT_GT(std::stod(text.substr(mem + 30)), 0.0);
  EXPECT_TRUE(has_line(text, "quillvane_network_bytes_sent_total 0.0"));  // first read adds nothing
}

TEST(MetricsCollector, LabelValuesAreEscaped) {
  MetricsCollector m;
  m.record_request("s", "/a\"b\\c\nd", "h:1", 200, 0.1);
  const std::string text = m.get_metrics_prometheus();
  EXPECT_NE(text.find(R"(method="/a\"b\\c\nd")"), std::string::npos);
}

TEST(MetricsCollector, RequestsPerSecondFollowsTheRingAndWindow) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json::object(), clock);
  m.record_request("a", "/", "h:1", 200, 0.1);
  clock->advance(1s);
  m.record_request("a", "/", "h:1", 200, 0.1);
  clock->advance(59s);  // the first request is exactly one window old: still counted
  m.record_request("a", "/", "h:1", 200, 0.1);
  EXPECT_DOUBLE_EQ(rps_of(m, "a"), 3.0 / 60);
  clock->advance(1s);
  m.record_request("b", "/", "h:1", 200, 0.1);
  EXPECT_DOUBLE_EQ(rps_of(m, "b"), 3.0 / 60);  // the first fell out; the ring is shared by all services
  clock->advance(120s);
  m.record_request("b", "/", "h:1", 200, 0.1);
  EXPECT_DOUBLE_EQ(rps_of(m, "b"), 1.0 / 60);
  EXPECT_DOUBLE_EQ(rps_of(m, "a"), 3.0 / 60);  // a keeps its value from its latest request
  EXPECT_EQ(m.get_metrics_summary()["performance"]["throughput"],
            (Json{{"('a',)", 3.0 / 60}, {"('b',)", 1.0 / 60}}));
}

TEST(MetricsCollector, RequestsPerSecondIsCappedByTheRing) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json::object(), clock);
  for (int i = 0; i < 10050; ++i) m.record_request("a", "/", "h:1", 200, 0.001);
  EXPECT_DOUBLE_EQ(rps_of(m, "a"), 10000.0 / 60);

  MetricsCollector none(Json{{"request_timestamps_buffer_size", 0}}, clock);
  none.record_request("a", "/", "h:1", 200, 0.001);
  EXPECT_EQ(rps_of(none, "a"), 0.0);
}

TEST(MetricsCollector, RequestsPerSecondMatchesAFullScan) {
  auto clock = std::make_shared<qv::ManualClock>();
  qv::SeededRandomSource rnd(7);
  MetricsCollector m(Json{{"request_timestamps_buffer_size", 50}, {"request_window", 5}}, clock);
  std::vector<double> times;
  for (int i = 0; i < 600; ++i) {
    clock->advance(std::chrono::milliseconds(rnd.uniform(300)));
    const double now = clock->unix_seconds();
    times.push_back(now);
    const std::size_t from = times.size() > 50 ? times.size() - 50 : 0;
    int count = 0;
    for (std::size_t k = from; k < times.size(); ++k)
      if (times[k] >= now - 5) ++count;
    m.record_request("a", "/", "h:1", 200, 0.001);
    ASSERT_DOUBLE_EQ(rps_of(m, "a"), count / 5.0) << i;
  }
}

TEST(MetricsCollector, LabelSetsPastTheCapShareTheOverflowMethod) {
  MetricsCollector m(Json::object(), nullptr, 2);
  for (const char* method : {"/a", "/b", "/c", "/d", "/a"}) m.record_request("s", method, "h:1", 200, 0.1);
  EXPECT_EQ(m.label_set_count(), 3u);
  EXPECT_EQ(m.requests_total("s"), 5.0);
  const std::string text = m.get_metrics_prometheus();
  EXPECT_TRUE(has_line(text, R"(quillvane_requests_total{service="s",method="/a",status_code="200",endpoint="h:1"} 2.0)"));
  EXPECT_TRUE(has_line(text, R"(quillvane_requests_total{service="s",method="__other__",status_code="200",endpoint="h:1"} 2.0)"));
  EXPECT_TRUE(has_line(text, R"(quillvane_request_latency_summary_seconds_count{service="s",method="__other__",endpoint="h:1"} 2.0)"));
  EXPECT_EQ(text.find("/c"), std::string::npos);
}

TEST(MetricsCollector, ActiveRequestsGoUpAndDownWithoutFloor) {
  MetricsCollector m;
  m.increment_active_requests("a");
  m.increment_active_requests("a");
  m.decrement_active_requests("a");
  m.decrement_active_requests("b");
  EXPECT_EQ(m.active_requests("a"), 1.0);
  EXPECT_EQ(m.active_requests("b"), -1.0);
  EXPECT_EQ(m.get_metrics_summary()["performance"]["active_requests"], (Json{{"('a',)", 1.0}, {"('b',)", -1.0}}));
  EXPECT_TRUE(has_line(m.get_metrics_prometheus(), R"(quillvane_active_requests{service="a"} 1.0)"));
  EXPECT_EQ(m.get_service_metrics("a")["performance"]["active_requests"], 1.0);
}

TEST(MetricsCollector, SummaryAndServiceMapShapesStartAtZero) {
  MetricsCollector m;
  const Json s = m.get_metrics_summary();
  EXPECT_EQ(s["performance"].dump(), R"({"total_requests":0,"total_errors":0,"throughput":{},"active_requests":{}})");
  std::vector<std::string> keys;
  for (auto it = s["resources"].begin(); it != s["resources"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage_percent", "memory_usage_bytes", "memory_usage_percent",
                                            "network_bytes_sent", "network_bytes_recv", "disk_read_bytes",
                                            "disk_write_bytes"}));
  EXPECT_EQ(s["custom_metrics"], Json::object());

  EXPECT_EQ(m.get_service_metrics("none").dump(),
            R"({"service_name":"none","performance":{"total_requests":0,"total_errors":0,"throughput_rps":0.0,)"
            R"("active_requests":0,"latency":{"avg":0.0,"min":0.0,"max":0.0,"p50":0.0,"p95":0.0,"p99":0.0}}})");

  m.record_request("x", "/", "h:1", 200, 0.1);
  m.record_request("y", "/", "h:1", 503, 0.1);
  const Json p = m.get_metrics_summary()["performance"];
  EXPECT_EQ(p["total_requests"].get<double>(), 2.0);
  EXPECT_EQ(p["total_errors"].get<double>(), 1.0);
  EXPECT_EQ(m.get_service_metrics("x")["performance"]["total_errors"], 0);
}

TEST(MetricsCollector, SummaryKeysQuoteLikeATuple) {
  MetricsCollector m;
  for (const char* s : {"it's", "a\\b"}) m.increment_active_requests(s);
  const Json active = m.get_metrics_summary()["performance"]["active_requests"];
  EXPECT_TRUE(active.contains("(\"it's\",)"));
  EXPECT_TRUE(active.contains("('a\\\\b',)"));
}

TEST(MetricsCollector, ConcurrentRecordingLosesNothing) {
  MetricsCollector m(Json::object(), nullptr, 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 5000; ++i) {
        m.increment_active_requests("svc");
        m.record_request("svc", "/p" + std::to_string(i % 100), "h:" + std::to_string(t), 200 + (i % 2) * 300, 0.002);
        m.decrement_active_requests("svc");
      }
    });
  std::thread reader([&m] {
    for (int i = 0; i < 20; ++i) (void)m.get_metrics_prometheus();
  });
  for (auto& th : threads) th.join();
  reader.join();
  const Json p = m.get_service_metrics("svc")["performance"];
  EXPECT_EQ(p["total_requests"].get<double>(), 20000.0);
  EXPECT_EQ(p["total_errors"].get<double>(), 10000.0);
  EXPECT_EQ(p["active_requests"].get<double>(), 0.0);
}

TEST(MetricsCollector, HistoryHoldsThroughputPerRequestAndResourceSamples) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json{{"request_window", 10}, {"history", {{"max_points", 3}}}}, clock);
  const double t0 = clock->unix_seconds();
  m.record_request("a", "/", "h:1", 200, 0.1);
  clock->advance(1s);
  m.record_request("b", "/", "h:1", 200, 0.1);
  clock->advance(1s);
  m.record_request("a", "/", "h:1", 500, 0.1);
  clock->advance(20s);
  m.record_request("a", "/", "h:1", 200, 0.1);

  // The newest three requests, each with the gateway-wide rate as it stood then.
  const Json h = m.get_metrics_history({"request_throughput"});
  const Json want = Json::array({Json{{"timestamp", t0 + 1}, {"value", 0.2}, {"labels", {{"service", "b"}}}},
                                 Json{{"timestamp", t0 + 2}, {"value", 0.3}, {"labels", {{"service", "a"}}}},
                                 Json{{"timestamp", t0 + 22}, {"value", 0.1}, {"labels", {{"service", "a"}}}}});
  EXPECT_EQ(h["request_throughput"], want);
  EXPECT_EQ(m.get_metrics_history({"request_throughput"}, std::nullopt, std::nullopt, {{"service", "b"}})["request_throughput"].size(), 1u);
  EXPECT_EQ(m.get_available_history_metrics(), (std::vector<std::string>{"request_throughput"}));

  m.get_metrics_summary();  // a resource sample
  const auto names = m.get_available_history_metrics();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"request_throughput", "cpu_usage_percent", "memory_usage_percent", "memory_usage_bytes"}));
  EXPECT_EQ(m.get_metrics_history({"cpu_usage_percent"})["cpu_usage_percent"][0]["value"], 0.0);  // the first sample
}

TEST(MetricsCollector, EightThreadsRecordingGiveExactTotalsAndBoundedHistory) {
  MetricsCollector m(Json{{"history", {{"max_points", 100}}}});
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        m.increment_active_requests("s");
        m.record_request("s", "/" + std::to_string(i % 7), "h:1", i % 5 == 0 ? 500 : 200, 0.01 * t);
        m.decrement_active_requests("s");
      }
    });
  std::thread reader([&m] {
    for (int i = 0; i < 50; ++i) {
      m.get_metrics_history({"request_throughput"});
      m.get_metrics_prometheus();
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_EQ(m.requests_total("s"), kThreads * kEach);
  EXPECT_EQ(m.get_service_metrics("s")["performance"]["total_errors"], kThreads * kEach / 5.0);
  EXPECT_EQ(m.active_requests("s"), 0);
  EXPECT_LE(m.get_metrics_history({"request_throughput"})["request_throughput"].size(), 100u);
}

TEST(MetricsCollector, LabelSetsPastTheTextCapShareTheOverflowMethod) {
  MetricsCollector m;
  const std::size_t each = 4u << 20;
  const std::size_t sets = MetricsCollector::kMaxLabelBytes / each + 3;
  for (std::size_t i = 0; i < sets; ++i) m.record_request("s", std::string(each, static_cast<char>('a' + i % 26)) + std::to_string(i), "h:1", 200, 0.1);
  // The sets that brought the text past the cap, then one shared set for the rest.
  EXPECT_EQ(m.label_set_count(), MetricsCollector::kMaxLabelBytes / each + 1);
  EXPECT_EQ(m.requests_total("s"), static_cast<double>(sets));
}
