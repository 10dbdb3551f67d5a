// Load tests against loopback servers, their statistics and check, and where they may be aimed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "monitoring/load_target.hpp"
#include "monitoring/load_test_target.hpp"
#include "monitoring/performance_benchmark.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::monitoring {
namespace {

// The runtime is a function-local static, so it is built on the first call and shared by the tests
// here that drive a benchmark. It lives until the process exits, which keeps its threads alive
// across tests.
http::Runtime& runtime() {
  static http::Runtime rt(http::RuntimeOptions{.io_threads = 2, .worker_threads = 2});
  return rt;
}

// Takes a callable rather than a ready coroutine, calls it here and blocks until the benchmark has
// its result. An exception from the benchmark comes out of this call, which the EXPECT_THROW
// checks below rely on. The lambdas capture by reference, which holds because the call does not
// return before the run has ended.
template <class F>
BenchmarkResult run(F&& start) {
  return test::run_on(runtime(), start());
}

TEST(Benchmark, LatencyTestCountsAndMeasuresAnswers) {
  LoadTarget target;
  PerformanceBenchmark ok(target.url("/ok"));
  auto r = run([&] { return ok.run_latency_benchmark(20); });
  EXPECT_EQ(r.total_requests, 20);
  EXPECT_EQ(r.successful_requests, 20);
  EXPECT_EQ(r.failed_requests, 0);
  EXPECT_GT(r.p50_latency_ms, 0);
  EXPECT_LE(r.min_latency_ms, r.p50_latency_ms);
  EXPECT_LE(r.p50_latency_ms, r.p95_latency_ms);
  EXPECT_LE(r.p99_latency_ms, r.max_latency_ms);
  // A latency test leaves the connection figure at 0, which validate_nfr001 reads as "not
  // measured" rather than as a missed target.
  EXPECT_EQ(r.concurrent_connections, 0);
  EXPECT_GT(r.requests_per_second, 0);
  // The server's own count equals the reported total, so no warm-up or repeated request goes out
  // unreported.
  EXPECT_EQ(target.hits, 20);

  PerformanceBenchmark missing(target.url("/missing"));
  r = run([&] { return missing.run_latency_benchmark(5); });
  EXPECT_EQ(r.failed_requests, 5);
  EXPECT_GT(r.max_latency_ms, 0);      // answered: the latency counts
  EXPECT_TRUE(r.errors.empty());       // but no error text in this test
  // results() belongs to one benchmark object: the run made through `ok` does not appear here.
  EXPECT_EQ(missing.results().size(), 1u);
}

TEST(Benchmark, RefusedConnectionsAreFailuresWithoutLatency) {
  // The port was free a moment ago and nothing is started on it, so a connection attempt is
  // refused at once instead of timing out.
  PerformanceBenchmark b("http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/");
  auto r = run([&] { return b.run_latency_benchmark(20); });
  EXPECT_EQ(r.failed_requests, 20);
  EXPECT_EQ(r.successful_requests, 0);
  // Error texts stop at 10 while the failure count goes on to 20, so the size of `errors` must not
  // be used as a number of failures.
  EXPECT_EQ(r.errors.size(), 10u);
  EXPECT_NE(r.errors[0].find("connection refused"), std::string::npos) << r.errors[0];
  // With no answer there is no latency sample, and each figure must then be a plain 0, the minimum
  // included.
  for (double v : {r.avg_latency_ms, r.p50_latency_ms, r.p95_latency_ms, r.p99_latency_ms, r.min_latency_ms, r.max_latency_ms})
    EXPECT_EQ(v, 0);
}

TEST(Benchmark, RateTest) {
  LoadTarget target;
  PerformanceBenchmark b(target.url("/missing"));
  auto zero = run([&] { return b.run_rps_benchmark(100, 0); });
  // The measured duration is copied into the expected value because it differs from run to run.
  // Every other field that to_json writes must still have its default, so a zero-length run may
  // leave no trace in the result.
  EXPECT_EQ(zero.to_json(), BenchmarkResult{.duration_seconds = zero.duration_seconds}.to_json());
  EXPECT_EQ(target.hits, 0);

  auto r = run([&] { return b.run_rps_benchmark(50, 1); });
  // 50 requests a second for 1 second aims at 50. The range of 25 to 55 leaves room for a loaded
  // machine that falls behind and for a slight overshoot.
  EXPECT_GE(r.total_requests, 25);
  EXPECT_LE(r.total_requests, 55);
  EXPECT_EQ(r.failed_requests, r.total_requests);
  EXPECT_EQ(r.errors.size(), 10u);
  EXPECT_EQ(r.errors[0], "HTTP 404");
  EXPECT_EQ(target.hits, r.total_requests);
  // A rate of 0 is an invalid argument, whereas the duration of 0 above is a valid run with
  // nothing in it.
  EXPECT_THROW(run([&] { return b.run_rps_benchmark(0, 1); }), std::invalid_argument);
}

TEST(Benchmark, ConcurrentTestCancelsWhatIsStillRunning) {
  LoadTarget target;
  PerformanceBenchmark slow(target.url("/slow"));
  auto r = run([&] { return slow.run_concurrent_connections_benchmark(10, 1); });
  EXPECT_GT(target.hits, 0);
  EXPECT_EQ(r.total_requests, 0);  // cancelled, counted neither way
  // The figure is the number of connections asked for, so it is 10 even though no request was
  // completed.
  EXPECT_EQ(r.concurrent_connections, 10);
  // The run is held for 1 second; staying under 2.9 shows that it cancels the pending answers
  // instead of waiting for them.
  EXPECT_LT(r.duration_seconds, 2.9);
  // 5 connections are refused and 10 are accepted above, so the smallest valid number lies between
  // 6 and 10.
  EXPECT_THROW(run([&] { return slow.run_concurrent_connections_benchmark(5, 1); }), std::invalid_argument);

  PerformanceBenchmark ok(target.url("/ok"));
  r = run([&] { return ok.run_concurrent_connections_benchmark(20, 0); });
  EXPECT_LE(r.total_requests, 2);  // the hold is over after the first batch
}

TEST(Benchmark, StatisticsAndCheck) {
  // 12000 requests a second reach the target of 10000 and a p99 of 2.5 ms is within 3.0. The
  // connections were not measured, so their "met" is null with a warning sign, and the overall
  // status still passes.
  BenchmarkResult one{.total_requests = 1, .successful_requests = 1, .requests_per_second = 12000,
                      .p99_latency_ms = 2.5};
  Json v = PerformanceBenchmark::validate_nfr001(one);
  EXPECT_EQ(v, Json::parse(R"({"rps_requirement": {"target": 10000, "actual": 12000.0, "met": true, "status": "✅"},
      "latency_requirement": {"target_p99": 3.0, "actual_p99": 2.5, "met": true, "status": "✅"},
      "concurrent_connections": {"target": 100000, "actual": 0, "met": null, "status": "⚠️"},
      "overall_status": "✅"})"));
  // Here 500 connections were measured, so the figure is judged against 100000 and fails. The rate
  // of 10 and the p99 of 3.5 fail as well, so the overall status does not show whether connections
  // count towards it.
  BenchmarkResult slow{.requests_per_second = 10, .p99_latency_ms = 3.5, .concurrent_connections = 500};
  v = PerformanceBenchmark::validate_nfr001(slow);
  EXPECT_EQ(v["concurrent_connections"]["met"], false);
  EXPECT_EQ(v["concurrent_connections"]["status"], "❌");
  EXPECT_EQ(v["overall_status"], "❌");
  std::ostringstream out;
  PerformanceBenchmark::print_result(out, slow, &v);
  EXPECT_NE(out.str().find("Запросов в секунду (RPS): 10.00"), std::string::npos);
  EXPECT_NE(out.str().find("Concurrent connections >= 100,000: ❌"), std::string::npos);
}

TEST(LoadTestTarget, OnlyLoopbackKnownEndpointsAndAllowedHosts) {
  LoadTestPolicy p;
  p.allowed_hosts = {"bench.example"};
  p.endpoints = {{"10.9.8.7", 8080}};
  // A fixed table stands in for name lookup, so the cases need no network. An empty list means
  // that the name does not resolve.
  p.resolve = [](const std::string& host) -> std::vector<std::string> {
    if (host == "localhost") return {"127.0.0.1", "::1"};
    if (host == "bench.example") return {"10.5.5.5"};
    if (host == "mixed.example") return {"127.0.0.1", "10.1.2.3"};
    if (host == "loop.example") return {"127.0.0.9"};
    return {};
  };
  struct Case {
    std::string url;
    std::optional<std::string> refused;  // nullopt: allowed
  };
  const Case cases[] = {
      {"http://127.0.0.2:9000/x", std::nullopt},
      {"http://[::1]:9000/", std::nullopt},
      {"https://localhost/", std::nullopt},
      {"http://10.9.8.7:8080/health", std::nullopt},
      {"http://bench.example:1234/", std::nullopt},
      {"http://loop.example/", std::nullopt},
      {"http://10.9.8.7:8081/", "10.9.8.7"},
      {"http://10.1.2.3/", "10.1.2.3"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://0.0.0.0:8080/", "0.0.0.0"},
      {"ftp://127.0.0.1/", "127.0.0.1"},
      {"http://mixed.example/", "mixed.example"},
      {"http://unknown.example/", "unknown.example"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    auto r = check_load_test_target(c.url, p);
    if (c.refused) {
      // The assertion ends the test on a mismatch, since std::get on the wrong alternative would
      // throw.
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.url;
      EXPECT_EQ(std::get<std::string>(r), *c.refused) << c.url;
    } else {
      EXPECT_TRUE(std::holds_alternative<BenchmarkTarget>(r)) << c.url;
    }
  }
  EXPECT_EQ(refused_target_message("10.1.2.3"), "Цель нагрузочного теста не разрешена: 10.1.2.3");

  // A name goes to the address it resolved to, carrying its name.
  auto named = std::get<BenchmarkTarget>(check_load_test_target("https://localhost:8443/a?b=1", p));
  EXPECT_EQ(named.url, "https://localhost:8443/a?b=1");
  EXPECT_EQ(named.connect_url, "https://127.0.0.1:8443/a?b=1");
  // The Host header keeps the explicit port, while the TLS server name is the bare host. Of the
  // two addresses of localhost, the first is the one used in connect_url.
  EXPECT_EQ(named.host_header, "localhost:8443");
  EXPECT_EQ(named.server_name, "localhost");
  auto literal = std::get<BenchmarkTarget>(check_load_test_target("http://127.0.0.1:1/", p));
  // A literal address needs no rewriting, so connect_url stays empty and `url` itself is the one
  // to use.
  EXPECT_TRUE(literal.connect_url.empty());
}

TEST(LoadTestBody, DefaultsCapsAndFailures) {
  LoadTestCaps caps;
  auto p = parse_load_test_body(Json{{"url", "http://127.0.0.1/"}, {"test_type", "rps"}}, caps);
  EXPECT_EQ(p.target_rps, 1000);
  EXPECT_EQ(p.duration_seconds, 60);
  EXPECT_EQ(p.max_connections, 500);
  EXPECT_EQ(p.num_requests, 10000);
  EXPECT_FALSE(p.out_of_range);

  // A number may come as a string, so "20" gives 20, and an explicit null counts as a field left
  // out.
  p = parse_load_test_body(Json{{"url", "u"}, {"test_type", "x"}, {"target_rps", "20"}, {"num_requests", nullptr}}, caps);
  EXPECT_EQ(p.target_rps, 20);
  EXPECT_EQ(p.num_requests, 10000);
  // A value out of range does not throw; it comes back as a message with the bounds in it. 501 is
  // one past the cap, and 0 is still inside the range.
  EXPECT_EQ(parse_load_test_body(Json{{"url", "u"}, {"test_type", "x"}, {"max_connections", 501}}, caps).out_of_range,
            "Параметр max_connections вне допустимого диапазона (0–500)");
  EXPECT_EQ(parse_load_test_body(Json{{"url", "u"}, {"test_type", "x"}, {"duration_seconds", -1}}, caps).out_of_range,
            "Параметр duration_seconds вне допустимого диапазона (0–60)");
  LoadTestCaps wide = LoadTestCaps::from_config(Json{{"max_rps", 5000}, {"max_requests", "x"}});
  EXPECT_EQ(wide.max_rps, 5000);
  // A cap that is not a number is ignored and the default of 10000 stays.
  EXPECT_EQ(wide.max_requests, 10000);
  // The default rate follows the cap: raising max_rps to 5000 also raises what a body without
  // target_rps asks for.
  EXPECT_EQ(parse_load_test_body(Json{{"url", "u"}, {"test_type", "x"}}, wide).target_rps, 5000);

  // These bodies are malformed and throw: not an object, no url, a url that is no string, a word
  // for a number, and a fraction where a whole number is needed.
  for (const Json& bad : {Json::array(), Json{{"test_type", "rps"}}, Json{{"url", 5}, {"test_type", "rps"}},
                          Json{{"url", "u"}, {"test_type", "rps"}, {"target_rps", "many"}},
                          Json{{"url", "u"}, {"test_type", "rps"}, {"num_requests", 1.5}}})
    EXPECT_THROW(parse_load_test_body(bad, caps), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace qv::monitoring
