// The scalability metrics pass and its back-off after a failed pass.
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/scalability_metrics.hpp"

namespace qv::host {
namespace {

// Appends the reporting calls to one array in the order they arrive, so a test can check order and
// arguments in a single comparison. start() does nothing, which leaves the tests to run passes by
// hand.
struct RecordingScalability : ScalabilityPort {
  Json calls = Json::array();
  bool fail = false;
  void start(boost::asio::any_io_executor) override {}
  std::string get_instance_id() override {
    if (fail) throw std::runtime_error("registry down");
    return "gw-1";
  }
  void update_instance_metrics(const std::string& id, long long active, long long total) override {
    calls.push_back({"update", id, active, total});
  }
  void collect_scaling_metrics(long long services) override { calls.push_back({"collect", services}); }
  void index_service(const std::string& name, const Json& md) override { calls.push_back({"index", name, md}); }
};

struct FixedRegistry : ServiceCatalogPort {
  Json map;
  Json services() override { return map; }
};

struct FixedMetrics : MetricsSummaryPort {
  Json summary;
  Json get_metrics_summary() override { return summary; }
};

TEST(ScalabilityMetrics, PassReportsLoadAndIndexesServices) {
  RecordingScalability s;
  FixedRegistry r;
  // "users" has no metadata and must still be indexed, with an empty object.
  r.map = {{"orders", {{"metadata", {{"team", "a"}}}}}, {"users", Json::object()}};
  FixedMetrics m;
  // Active requests come per service and are reported as their sum, 2 + 3 = 5.
  m.summary = {{"performance", {{"total_requests", 120}, {"active_requests", {{"orders", 2}, {"users", 3}}}}}};
  scalability_metrics_pass(s, r, &m);
  EXPECT_EQ(s.calls, (Json{{"update", "gw-1", 5, 120},
                           {"collect", 2},
                           {"index", "orders", {{"team", "a"}}},
                           {"index", "users", Json::object()}}));
  // Without a metrics source the load is reported as zeros; the pass still runs.
  RecordingScalability without_metrics;
  scalability_metrics_pass(without_metrics, r, nullptr);
  EXPECT_EQ(without_metrics.calls[0], (Json{"update", "gw-1", 0, 0}));
}

// tick() returns false both for a pass that throws and for one that is skipped. The third call is
// false although the fault is gone, and the fourth runs again, so one failure costs exactly one
// further tick.
TEST(ScalabilityMetrics, FailedPassSkipsTheNextTick) {
  auto s = std::make_shared<RecordingScalability>();
  auto r = std::make_shared<FixedRegistry>();
  r->map = Json::object();
  ScalabilityMetricsLoop loop(s, r, nullptr);
  EXPECT_TRUE(loop.tick());
  s->fail = true;
  EXPECT_FALSE(loop.tick());
  s->fail = false;
  EXPECT_FALSE(loop.tick());  // the pause after an error
  EXPECT_TRUE(loop.tick());
}

}  // namespace
}  // namespace qv::host
