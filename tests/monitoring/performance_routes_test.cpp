// Load tests started through the admin API of the real web host, against loopback servers.
#include <gtest/gtest.h>

#include <thread>

#include "host/admin_host.hpp"
#include "monitoring/load_target.hpp"
#include "monitoring/performance_benchmark.hpp"

namespace qv::monitoring {
namespace {

using namespace std::chrono_literals;

// Each test gets its own scratch database and web host, so the list of benchmarks starts empty and
// the one running slot starts free.
class PerformanceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("perf_api");
    // Only max_requests is lowered, to 100, so that 101 is refused below. The rate keeps its
    // default cap of 1000.
    Json cfg{{"performance", {{"load_test", {{"max_requests", 100}}}}}};
    host_ = std::make_unique<hosttest::AdminHost>(*db_, std::vector<std::string>{}, cfg);
  }
  // Runs even when SetUp returned early, in which case host_ is still null. The wait is bounded at
  // 200 times 50 ms, or 10 seconds, so a test that hangs cannot block the whole run.
  void TearDown() override {
    // A test still running ends before its runtime goes.
    if (host_)
      for (int i = 0; i < 200 && host_->web().services().benchmark_runs->running(); ++i) std::this_thread::sleep_for(50ms);
    host_.reset();
  }
  // The session defaults to an administrator's. Passing nullptr sends the call without one.
  hosttest::AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                                  const Json& session = hosttest::admin_session()) {
    return host_->call(method, "/api/v1/admin/performance" + path, body, session);
  }
  // Uses EXPECT because ASSERT works only in functions that return void. If the start failed, the
  // id is empty and the caller's later checks fail.
  std::string start(const Json& body) {
    auto r = call("POST", "/benchmark/run", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("benchmark_id", "");
  }
  // Polls until the status is no longer "running", for at most 300 times 50 ms, or 15 seconds. A
  // timeout is recorded as a failure and gives back null.
  Json wait_done(const std::string& id) {
    for (int i = 0; i < 300; ++i) {
      Json b = call("GET", "/benchmark/" + id).body["benchmark"];
      if (b["status"] != "running") return b;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "test " << id << " did not end";
    return nullptr;
  }

  // Declared before host_, so it is destroyed after the host that uses it.
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<hosttest::AdminHost> host_;
};

TEST_F(PerformanceRoutesTest, LatencyTestCompletesWithItsRecord) {
  LoadTarget target;
  auto r = call("POST", "/benchmark/run", Json{{"url", target.url("/ok")}, {"test_type", "latency"}, {"num_requests", 20}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["message"], "Нагрузочный тест запущен");
  EXPECT_EQ(r.body["test_type"], "latency");
  const std::string id = r.body["benchmark_id"];
  // rfind from position 0 matches only at the start, so this checks for the prefix.
  EXPECT_EQ(id.rfind("benchmark_", 0), 0u);
  Json b = wait_done(id);
  EXPECT_EQ(b["status"], "completed") << b;
  EXPECT_EQ(b["progress"], 100);
  EXPECT_EQ(b["status_message"], "Тест завершен успешно");
  EXPECT_EQ(b["result"]["total_requests"], 20);
  EXPECT_EQ(b["result"]["successful_requests"], 20);
  EXPECT_GT(b["result"]["p99_latency_ms"].get<double>(), 0);
  EXPECT_EQ(b["validation"]["concurrent_connections"]["status"], "⚠️");
  EXPECT_GE(b["duration"].get<double>(), 0);
  EXPECT_EQ(target.hits, 20);

  // The list keeps start order.
  std::string id2 = start(Json{{"url", target.url("/ok")}, {"test_type", "rps"}, {"duration_seconds", 0}});
  Json zero = wait_done(id2);
  EXPECT_EQ(zero["status"], "completed");
  EXPECT_EQ(zero["result"]["total_requests"], 0);
  EXPECT_EQ(zero["result"]["requests_per_second"], 0.0);
  EXPECT_EQ(zero["result"]["avg_latency_ms"], 0.0);
  Json list = call("GET", "/benchmark/list").body["benchmarks"];
  ASSERT_EQ(list.size(), 2u);
  // The whole entry is compared, so the list carries just these four fields and leaves the result
  // to the single-benchmark call.
  EXPECT_EQ(list[0], (Json{{"id", id}, {"status", "completed"}, {"test_type", "latency"}, {"url", target.url("/ok")}}));
  EXPECT_EQ(list[1]["id"], id2);
  auto missing = call("GET", "/benchmark/benchmark_1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"success", false}, {"error", "Тест не найден"}}));
}

TEST_F(PerformanceRoutesTest, FailuresOfAWholeTestEndInError) {
  LoadTarget target;
  // 5 connections are too few for the benchmark, but that shows only once it runs. The start is
  // therefore answered with 200, and the exception ends up in the record as its error, with the
  // progress at 0 and nothing sent.
  Json b = wait_done(start(Json{{"url", target.url("/ok")}, {"test_type", "concurrent"}, {"max_connections", 5}, {"duration_seconds", 1}}));
  EXPECT_EQ(b["status"], "error");
  EXPECT_EQ(b["progress"], 0);
  EXPECT_EQ(b["status_message"], "Ошибка: " + b["error"].get<std::string>());
  EXPECT_EQ(target.hits, 0);
  // A refused port is no failure of the test: its requests fail.
  Json refused = wait_done(start(Json{{"url", "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/"},
                                      {"test_type", "latency"}, {"num_requests", 20}}));
  EXPECT_EQ(refused["status"], "completed");
  EXPECT_EQ(refused["result"]["failed_requests"], 20);
  EXPECT_EQ(refused["result"]["errors"].size(), 10u);
  EXPECT_EQ(refused["result"]["max_latency_ms"], 0.0);
}

TEST_F(PerformanceRoutesTest, TargetsCapsAndOneTestAtATime) {
  LoadTarget target;
  auto zero = call("POST", "/benchmark/run", Json{{"url", "http://0.0.0.0:" + std::to_string(target.port()) + "/ok"}, {"test_type", "latency"}});
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(zero.body["error"], "Цель нагрузочного теста не разрешена: 0.0.0.0");
  EXPECT_EQ(call("POST", "/benchmark/run", Json{{"url", "http://169.254.169.254/"}, {"test_type", "latency"}}).status, 400);
  auto over = call("POST", "/benchmark/run", Json{{"url", target.url("/ok")}, {"test_type", "latency"}, {"num_requests", 101}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["error"], "Параметр num_requests вне допустимого диапазона (0–100)");  // the configured cap
  EXPECT_EQ(call("POST", "/benchmark/run", Json{{"url", target.url("/ok")}, {"test_type", "rps"}, {"target_rps", 1001}}).status, 400);
  // A missing field is answered with 500, unlike a refused target or a value out of range, which
  // give 400.
  auto bad = call("POST", "/benchmark/run", Json{{"url", target.url("/ok")}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body["error"], "Поле test_type обязательно");
  EXPECT_EQ(call("POST", "/benchmark/run").status, 500);
  EXPECT_EQ(target.hits, 0);
  // A refused start leaves no record behind, so the list is still empty after all these calls.
  EXPECT_EQ(call("GET", "/benchmark/list").body["benchmarks"], Json::array());

  // A slow target keeps the first test running: a second start is refused.
  std::string id = start(Json{{"url", target.url("/slow")}, {"test_type", "concurrent"}, {"max_connections", 10}, {"duration_seconds", 1}});
  // Sent while the first test is still in its 1-second hold. The body is valid in itself, so the
  // 409 comes from the occupied slot alone.
  auto second = call("POST", "/benchmark/run", Json{{"url", target.url("/ok")}, {"test_type", "latency"}, {"num_requests", 1}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, (Json{{"success", false}, {"error", "Нагрузочный тест уже выполняется"}}));
  Json b = wait_done(id);
  EXPECT_EQ(b["status"], "completed");
  EXPECT_EQ(b["result"]["total_requests"], 0);  // every request was still waiting: cancelled, not counted
  EXPECT_EQ(b["result"]["concurrent_connections"], 10);
  // The slot must be free by the time the status stops being "running", or this start would get
  // 409. The new test is not waited for here; TearDown does that.
  EXPECT_EQ(call("POST", "/benchmark/run", Json{{"url", target.url("/ok")}, {"test_type", "latency"}, {"num_requests", 1}}).status, 200);
}

TEST_F(PerformanceRoutesTest, CurrentFiguresAndGuards) {
  auto r = call("GET", "/current");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["success"], true);
  // The admin calls are not counted as traffic, so the request total is 0 although this call is
  // itself a request.
  EXPECT_EQ(r.body["metrics"]["total_requests"], 0);
  EXPECT_EQ(r.body["validation"]["overall_status"], "❌");
  EXPECT_EQ(r.body["validation"]["concurrent_connections"]["status"], "⚠️");
  EXPECT_TRUE(r.body["report"].contains("current_metrics"));
  // The session is checked before anything else: the unknown id "x" does not give 404 and the
  // empty body does not reach validation. No session gives 401, and an operator's gives 403.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/benchmark/run"}, {"GET", "/benchmark/list"}, {"GET", "/benchmark/x"}, {"GET", "/current"}}) {
    EXPECT_EQ(call(method, path, Json::object(), nullptr).status, 401);
    EXPECT_EQ(call(method, path, Json::object(), hosttest::operator_session()).status, 403);
  }
}

}  // namespace
}  // namespace qv::monitoring
