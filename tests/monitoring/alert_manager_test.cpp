// The alert manager: rule order, raising, keeping and resolving alerts, the bounded history and
// the notification hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/clock.hpp"
#include "monitoring/alert_manager.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::AlertManager;
using namespace qv::monitoring::model;

namespace {

// Exercises AlertManager on a clock that the test moves by hand: rules are added, samples go in
// through check_metric, and the JSON of active alerts, rules and history is compared. The manager
// shares the fixture's clock, so advancing it between samples sets the times that later alerts and
// resolutions carry. The helpers build rules and reduce a JSON list to one field.
struct Fixture {
  std::shared_ptr<qv::ManualClock> clock = std::make_shared<qv::ManualClock>();
  AlertManager make(Json config = Json::object()) { return AlertManager(config, clock); }
};

// Each rule made here watches the metric "cpu", so one sample is tried against all of them at
// once.
AlertRule rule(const std::string& name, const std::string& condition, double threshold,
               AlertSeverity severity = AlertSeverity::warning, Labels labels = {}, bool enabled = true) {
  return AlertRule(name, "cpu", condition, threshold, severity, enabled, std::nullopt, std::move(labels));
}

// Keeps the order of the list, so comparing the result checks the sequence as well as the content.
std::vector<std::string> names(const Json& list, const char* key = "rule_name") {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key]);
  return out;
}

}  // namespace

TEST(AlertManager, RaisesKeepsAndResolvesOneAlertPerRule) {
  Fixture f;
  AlertManager m = f.make();
  m.add_rule(rule("high", "gt", 80));
  m.check_metric("cpu", 85);
  // Read before the clock moves; compared later, it tells the time of the raise from that of the
  // second sample.
  const double raised_at = f.clock->unix_seconds();
  f.clock->advance(5s);
  // 90 still meets gt 80 while the alert is active, so no second alert appears and current_value
  // stays 85.
  m.check_metric("cpu", 90);
  Json active = m.get_active_alerts();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], (Json{{"rule_name", "high"}, {"metric_name", "cpu"}, {"current_value", 85.0},
                             {"threshold", 80.0}, {"severity", "warning"}, {"timestamp", raised_at},
                             {"description", nullptr}}))
      << "the alert keeps its first value and time";
  f.clock->advance(5s);
  // 70 no longer meets the condition. The alert leaves the active list and its existing history
  // entry is marked, so the history still has one entry.
  m.check_metric("cpu", 70);
  EXPECT_TRUE(m.get_active_alerts().empty());
  Json history = m.get_alert_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["resolved"], true);
  EXPECT_EQ(history[0]["resolved_at"], f.clock->unix_seconds());

  // The earlier alert is resolved, so this sample raises a fresh one instead of reopening the old
  // entry.
  m.check_metric("cpu", 95);
  EXPECT_EQ(m.get_alert_history().size(), 2u) << "a later raise is a new entry";
  EXPECT_EQ(m.get_alert_history()[0]["resolved"], false) << "newest first";
}

TEST(AlertManager, ConditionsLabelsAndDisabledRules) {
  Fixture f;
  AlertManager m = f.make();
  m.add_rule(rule("gte", "gte", 80));
  m.add_rule(rule("gt", "gt", 80));
  m.add_rule(rule("api", "gt", 10, AlertSeverity::info, {{"service", "api"}}));
  m.add_rule(AlertRule("mem", "memory", "gt", 0, AlertSeverity::info));
  // 80 meets gte 80 but not gt 80. The rule "api" would fire on the value, yet its service label
  // differs, and "mem" watches another metric.
  m.check_metric("cpu", 80, {{"service", "web"}});
  EXPECT_EQ(names(m.get_active_alerts()), (std::vector<std::string>{"gte"}));
  // The extra zone label does no harm: a sample must carry the labels a rule asks for and may have
  // more. "gte" is still active from the first sample.
  m.check_metric("cpu", 80, {{"service", "api"}, {"zone", "a"}});
  EXPECT_EQ(names(m.get_active_alerts()), (std::vector<std::string>{"gte", "api"}));

  Fixture g;
  AlertManager n = g.make();
  n.add_rule(rule("api", "gt", 10, AlertSeverity::info, {{"service", "api"}}));
  n.check_metric("cpu", 80);
  EXPECT_EQ(n.get_active_alerts().size(), 1u) << "a sample without labels matches any rule";

  // A rule turned off neither fires nor resolves the alert it already has.
  n.add_rule(rule("api", "gt", 10, AlertSeverity::info, {{"service", "api"}}, /*enabled=*/false));
  // 1 is not above 10, so an enabled rule would resolve its alert here.
  n.check_metric("cpu", 1);
  EXPECT_EQ(n.get_active_alerts().size(), 1u);
}

TEST(AlertManager, ReplacedRuleKeepsItsPlaceAndRemovalResolves) {
  Fixture f;
  AlertManager m = f.make();
  m.add_rule(rule("a", "gt", 1));
  m.add_rule(rule("b", "gt", 1));
  m.check_metric("cpu", 5);
  // The sample 5 does not meet lt 0, but replacing a rule does not judge its active alert again.
  m.add_rule(rule("a", "lt", 0, AlertSeverity::error));
  Json rules = m.get_rules();
  EXPECT_EQ(names(rules, "name"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rules[0]["condition"], "lt");
  EXPECT_EQ(m.get_active_alerts().size(), 2u) << "a replaced rule's alert stays";

  EXPECT_FALSE(m.remove_rule("nope"));
  EXPECT_TRUE(m.remove_rule("b"));
  EXPECT_EQ(names(m.get_active_alerts()), (std::vector<std::string>{"a"}));
  // Both alerts were raised as warnings. "b" was raised after "a", so it is the newest entry, and
  // removing its rule marked it resolved.
  EXPECT_EQ(m.get_alert_history(0, AlertSeverity::warning)[0]["resolved"], true);
  EXPECT_EQ(names(m.get_rules(), "name"), (std::vector<std::string>{"a"}));
}

TEST(AlertManager, HistoryIsBoundedAndCutBeforeTheSeverityFilter) {
  Fixture f;
  AlertManager small = f.make(Json{{"max_history", 2}});
  EXPECT_EQ(small.max_history(), 2u);
  // Earlier rules stay active on each pass, so only the newly added rule raises an alert. The
  // history receives r1, r2, r3 and drops r1 at its bound of 2.
  for (const char* name : {"r1", "r2", "r3"}) {
    small.add_rule(rule(name, "gt", 0));
    small.check_metric("cpu", 1);
  }
  EXPECT_EQ(names(small.get_alert_history()), (std::vector<std::string>{"r3", "r2"}));
  // The bound applies to the history alone; r1 is still active after its entry is gone.
  EXPECT_EQ(names(small.get_active_alerts()), (std::vector<std::string>{"r1", "r2", "r3"}));

  // A bound that is not a positive whole number gives the default; the string "10" is not
  // converted.
  for (const Json& bad : {Json(0), Json(-3), Json("10"), Json(2.5)})
    EXPECT_EQ(f.make(Json{{"max_history", bad}}).max_history(), AlertManager::kDefaultMaxHistory) << bad;

  AlertManager m = f.make();
  // Raised first and on another metric, so the three cpu alerts below are all newer and this one
  // is fourth from the top.
  m.add_rule(AlertRule("crit", "disk", "gt", 0, AlertSeverity::critical));
  m.check_metric("disk", 1);
  for (int i = 0; i < 3; ++i) {
    m.add_rule(rule("warn" + std::to_string(i), "gt", 0));
    m.check_metric("cpu", 1);
  }
  // The newest three entries are warn2, warn1 and warn0, so the filter finds nothing critical
  // among them; a limit of 4 reaches it.
  EXPECT_TRUE(m.get_alert_history(3, AlertSeverity::critical).empty()) << "the cut comes first";
  EXPECT_EQ(m.get_alert_history(4, AlertSeverity::critical).size(), 1u);
  // Zero and negative limits make no cut.
  EXPECT_EQ(m.get_alert_history(0).size(), 4u);
  EXPECT_EQ(m.get_alert_history(-1, AlertSeverity::critical).size(), 1u);
  EXPECT_EQ(names(m.get_alert_history(2)), (std::vector<std::string>{"warn2", "warn1"}));
}

TEST(AlertManager, HooksRunInOrderOutsideTheLockAndAFailureDoesNotStopTheNext) {
  qv::test::LogCapture logs;
  Fixture f;
  AlertManager m = f.make();
  std::vector<std::string> calls;
  // Throws after noting its call, so the second hook's entry shows that the exception was caught
  // between the two.
  m.register_notification_callback([&](const Alert& a) {
    calls.push_back("first " + a.rule_name);
    throw std::runtime_error("hook down");
  });
  // The alert is already in the active list when hooks run, and a hook may call back into the
  // manager.
  m.register_notification_callback([&](const Alert& a) {
    calls.push_back("second " + a.rule_name);
    // The manager is free again while hooks run.
    EXPECT_EQ(m.get_active_alerts().size(), 1u);
  });
  m.add_rule(rule("high", "gt", 80, AlertSeverity::critical));
  m.check_metric("cpu", 81);
  // The alert is still active, so this sample calls no hook and the list stays at two entries.
  m.check_metric("cpu", 82);
  EXPECT_EQ(calls, (std::vector<std::string>{"first high", "second high"}));
  EXPECT_TRUE(logs.contains("Error in notification callback: hook down"));
  EXPECT_TRUE(logs.contains("Alert triggered: high"));
}
