/*
 * Pins down the history's answers by writing points against a hand-moved clock and reading them
 * back, so no test waits or depends on the real time. The first test covers reads: bounds, label
 * filters, ties and unknown names. The second covers what is forgotten, through the point limit
 * per series and the age limit, and there the order of steps matters, because old points go only
 * when a later add finds a clean-up due.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kernel/clock.hpp"
#include "monitoring/metrics_history.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::MetricLabels;
using qv::monitoring::MetricsHistory;

namespace {

std::vector<double> values(const std::vector<qv::monitoring::MetricPoint>& points) {
  std::vector<double> out;
  for (const auto& p : points) out.push_back(p.value);
  return out;
}

}  // namespace

TEST(MetricsHistory, QueriesKeepBoundsInclusiveFilterByLabelsAndSortByTime) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsHistory h(1000, 24, clock);
  // Times are set back from the clock's own now, so the oldest point is 40 s old and far inside
  // the 24-hour retention.
  const double t0 = clock->unix_seconds();
  h.add_point("request_throughput", 1, {{"service", "a"}}, t0 - 30);
  h.add_point("request_throughput", 2, {{"service", "b"}}, t0 - 20);
  h.add_point("request_throughput", 3, {{"service", "a"}}, t0 - 40);  // written out of order
  h.add_point("request_throughput", 4, {{"service", "a"}, {"zone", "x"}}, t0 - 20);
  h.add_point("cpu_usage_percent", 50, {}, t0 - 10);

  struct Case {
    std::string name;
    std::optional<double> start, end;
    MetricLabels labels;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"request_throughput", std::nullopt, std::nullopt, {}, {3, 1, 2, 4}},  // equal times keep insertion order
      {"request_throughput", t0 - 30, t0 - 20, {}, {1, 2, 4}},                // both bounds included
      {"request_throughput", std::nullopt, std::nullopt, {{"service", "a"}}, {3, 1, 4}},
      {"request_throughput", std::nullopt, std::nullopt, {{"service", "a"}, {"zone", "x"}}, {4}},
      {"cpu_usage_percent", std::nullopt, std::nullopt, {{"service", "a"}}, {}},  // no such label: no match
      {"request_throughput", t0 - 10, t0 - 30, {}, {}},                           // start after end
      {"missing", std::nullopt, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values(h.get_series(c.name, c.start, c.end, c.labels)), c.want) << c.name;
  }
  // Points 2 and 4 share the time t0 - 20; the one added last counts as the latest.
  EXPECT_EQ(h.get_latest_value("request_throughput"), 4);
  EXPECT_EQ(h.get_latest_value("request_throughput", {{"service", "b"}}), 2);
  EXPECT_FALSE(h.get_latest_value("request_throughput", {{"service", "c"}}));
  EXPECT_FALSE(h.get_latest_value("missing"));

  // The name asked for twice becomes one key, so three names give two entries, and an unknown name
  // still gets an empty array.
  Json many = h.get_multiple_series({"cpu_usage_percent", "missing", "cpu_usage_percent"});
  EXPECT_EQ(many.size(), 2u);
  EXPECT_EQ(many["cpu_usage_percent"], (Json::array({Json{{"timestamp", t0 - 10}, {"value", 50.0}, {"labels", Json::object()}}})));
  EXPECT_EQ(many["missing"], Json::array());
}

TEST(MetricsHistory, SeriesAreBoundedAndCleanedHourlyOnlyWhenAPointIsAdded) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsHistory h(3, 1, clock);  // three points, one hour
  for (int i = 1; i <= 5; ++i) h.add_point("a", i);
  // Adding 4 and 5 pushed out 1 and 2. The extra parentheses stop the macro from splitting its
  // arguments at the commas in braces.
  EXPECT_EQ(values(h.get_series("a")), (std::vector<double>{3, 4, 5}));
  h.add_point("b", 1);
  EXPECT_EQ(h.get_available_metrics(), (std::vector<std::string>{"a", "b"}));

  clock->advance(3601s);
  // Past the retention but no point added since: still there for an explicit start.
  EXPECT_EQ(values(h.get_series("a", 0.0)), (std::vector<double>{3, 4, 5}));
  h.add_point("b", 2);  // runs the clean-up: "a" is left empty and goes
  EXPECT_EQ(h.get_available_metrics(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(values(h.get_series("b", 0.0)), (std::vector<double>{2}));
  h.add_point("a", 9);  // a re-created series comes after those that still exist
  EXPECT_EQ(h.get_available_metrics(), (std::vector<std::string>{"b", "a"}));

  // At 5401 s the points of "a" and "b" are 1800 s old, so they are also within the one-hour
  // retention.
  clock->advance(1800s);
  h.add_point("c", 1);  // within the hour of the last clean-up: nothing removed
  EXPECT_EQ(h.get_available_metrics(), (std::vector<std::string>{"b", "a", "c"}));
}
