// The layered monitoring model: vocabularies, metric points, alert rules and alerts, the layered
// trace shape and the stateless services.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "monitoring/monitoring_model.hpp"

using qv::Json;
using namespace qv::monitoring::model;

namespace {

// Builds a rule on "cpu" with the severity critical and the description "hot" fixed, so a test
// names only what it varies; the expected dictionaries below rely on both fixed values.
AlertRule cpu_rule(const std::string& condition, double threshold, Labels labels = {}, bool enabled = true,
               const std::string& name = "r") {
  return AlertRule(name, "cpu", condition, threshold, AlertSeverity::critical, enabled, "hot", std::move(labels));
}

}  // namespace

TEST(MonitoringModel, VocabulariesTakeExactLowerCaseTexts) {
  EXPECT_EQ(alert_severity_from_text("critical"), AlertSeverity::critical);
  // The from_text readers answer nullopt for a text they do not know, while parse_alert_severity
  // throws.
  EXPECT_EQ(alert_severity_from_text("CRITICAL"), std::nullopt);
  EXPECT_THROW(parse_alert_severity("fatal"), std::invalid_argument);
  EXPECT_EQ(span_status_from_text("error"), SpanStatus::error);
  EXPECT_EQ(span_status_from_text("Error"), std::nullopt);
  EXPECT_STREQ(to_text(AlertSeverity::warning), "warning");
  EXPECT_STREQ(to_text(SpanStatus::unset), "unset");
}

TEST(MonitoringModel, MetricPointIsAValueWithAName) {
  // Caught by hand because EXPECT_THROW would check only the type, and the message matters here
  // too.
  try {
    MetricPoint("", 1, 2);
    FAIL() << "an empty name must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Metric name cannot be empty");
  }
  const MetricPoint a("cpu", 1.5, 10, {{"service", "api"}});
  EXPECT_TRUE(a == MetricPoint("cpu", 1.5, 10, {{"service", "api"}}));
  EXPECT_FALSE(a == MetricPoint("cpu", 1.5, 10, {{"service", "web"}}));
  EXPECT_EQ(a.to_dict(), (Json{{"name", "cpu"}, {"value", 1.5}, {"timestamp", 10.0}, {"labels", {{"service", "api"}}}}));
}

TEST(MonitoringModel, AlertRuleRefusesAndEvaluates) {
  struct Refusal {
    std::string name, metric, condition, message;
  };
  // The last two cases make the condition check exact: "GT" fails on case alone, and "ne" is no
  // known condition.
  for (const auto& c : std::vector<Refusal>{{"", "cpu", "gt", "Alert rule name cannot be empty"},
                                            {"r", "", "gt", "Metric name cannot be empty"},
                                            {"r", "cpu", "GT", "Invalid condition: GT"},
                                            {"r", "cpu", "ne", "Invalid condition: ne"}}) {
    try {
      AlertRule(c.name, c.metric, c.condition, 1, AlertSeverity::info);
      // Records the failure and goes on, so one accepted rule does not hide the remaining cases.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  struct Eval {
    const char* condition;
    double value;
    bool fires;
  };
  // The threshold is 80, and the value 80 itself tells the strict conditions from the inclusive
  // ones: gt and lt stay quiet, while gte, lte and eq fire.
  for (const auto& c : std::vector<Eval>{{"gt", 80, false},  {"gt", 80.1, true}, {"gte", 80, true}, {"gte", 79.9, false},
                                         {"lt", 80, false},  {"lt", 79, true},   {"lte", 80, true}, {"eq", 80, true},
                                         {"eq", 80.5, false}})
    EXPECT_EQ(cpu_rule(c.condition, 80).evaluate(c.value), c.fires) << c.condition << " " << c.value;
  // 100 is above 80, so only the disabled flag can keep this rule quiet.
  EXPECT_FALSE(cpu_rule("gt", 80, {}, /*enabled=*/false).evaluate(100));
  EXPECT_EQ(cpu_rule("gt", 80, {{"service", "api"}}).to_dict(),
            (Json{{"name", "r"}, {"metric_name", "cpu"}, {"condition", "gt"}, {"threshold", 80.0},
                  {"severity", "critical"}, {"enabled", true}, {"description", "hot"},
                  {"labels", {{"service", "api"}}}}));
}

TEST(MonitoringModel, AlertResolvesAndKeepsItsFields) {
  Alert a = Alert::of_rule(cpu_rule("gt", 80), 85, 100);
  EXPECT_EQ(a.to_dict(), (Json{{"rule_name", "r"}, {"metric_name", "cpu"}, {"current_value", 85.0},
                               {"threshold", 80.0}, {"severity", "critical"}, {"timestamp", 100.0},
                               {"resolved", false}, {"resolved_at", nullptr}, {"description", "hot"}}));
  Alert& same = a.resolve(150);
  // resolve changes the alert in place and returns that same object, not a copy.
  EXPECT_EQ(&same, &a);
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(a.to_dict()["resolved_at"], 150.0);
  EXPECT_EQ(AlertService::alert_to_dto(a), a.to_dict());
  EXPECT_GT(Alert{}.timestamp, 1.6e9) << "an alert is stamped when it is made";
}

TEST(MonitoringModel, EvaluateMetricKeepsNoState) {
  // Rules "a" and "b" can fire at 90. "off" is disabled, and "other" would pass its threshold of
  // 0, so only its metric name keeps it out.
  const std::vector<AlertRule> rules{cpu_rule("gt", 80, {}, true, "a"), cpu_rule("gt", 80, {{"service", "api"}}, true, "b"),
                                     cpu_rule("gt", 80, {}, false, "off"),
                                     AlertRule("other", "mem", "gt", 0, AlertSeverity::info)};
  // The second round must give the same two alerts: a rule that has just fired is not held back.
  for (int call = 0; call < 2; ++call) {
    // No labels are passed here, and "b" still fires although it asks for service=api; its label
    // filter shuts it out only when the call brings labels that do not match.
    const auto alerts = AlertService::evaluate_metric("cpu", 90, rules, {}, 5);
    ASSERT_EQ(alerts.size(), 2u) << "call " << call;
    EXPECT_EQ(alerts[0].rule_name, "a");
    EXPECT_EQ(alerts[1].rule_name, "b");
    EXPECT_EQ(alerts[0].timestamp, 5);
  }
  // With service=web only "a" is left. Extra labels do no harm: zone=x on top of service=api still
  // matches "b".
  EXPECT_EQ(AlertService::evaluate_metric("cpu", 90, rules, {{"service", "web"}}, 5).size(), 1u);
  EXPECT_EQ(AlertService::evaluate_metric("cpu", 90, rules, {{"service", "api"}, {"zone", "x"}}, 5).size(), 2u);
  EXPECT_TRUE(AlertService::evaluate_metric("cpu", 70, rules).empty());
}

TEST(MonitoringModel, SummaryDtoAndSeries) {
  const Json perf{{"total_requests", 2.0}}, res{{"cpu_usage_percent", 1.0}};
  Json without = MetricsService::build_summary_dto(perf, res);
  EXPECT_EQ(without, (Json{{"performance", perf}, {"resources", res}}));
  // An empty object still counts as given, so the key is written; leaving the argument out also
  // leaves out the key.
  Json with_empty = MetricsService::build_summary_dto(perf, res, Json::object());
  EXPECT_EQ(with_empty, (Json{{"performance", perf}, {"resources", res}, {"custom_metrics", Json::object()}}));

  // Out of time order, with two points at time 20: sorting gives 1, 2, 4, 3, where 2 stays ahead
  // of 4 as in the input.
  const std::vector<MetricPoint> points{MetricPoint("m", 3, 30), MetricPoint("m", 1, 10), MetricPoint("m", 2, 20),
                                        MetricPoint("m", 4, 20)};
  auto values = [](const Json& series) {
    std::vector<double> v;
    for (const auto& p : series) v.push_back(p["value"].get<double>());
    return v;
  };
  EXPECT_EQ(values(MetricsService::points_to_series(points)), (std::vector<double>{1, 2, 4, 3}));
  EXPECT_EQ(values(MetricsService::points_to_series(points, 20.0)), (std::vector<double>{2, 4, 3}));
  EXPECT_EQ(values(MetricsService::points_to_series(points, 20.0, 20.0)), (std::vector<double>{2, 4}));
  EXPECT_EQ(values(MetricsService::points_to_series(points, std::nullopt, 10.0)), (std::vector<double>{1}));
  EXPECT_EQ(MetricsService::points_to_series(points, 10.0)[0],
            (Json{{"timestamp", 10.0}, {"value", 1.0}, {"labels", Json::object()}}));
}

TEST(MonitoringModel, BuildTraceFromSummarySpans) {
  EXPECT_FALSE(TraceService::build_trace("t", Json::array()));
  // Spans "a" and "c" both start at 10, and "b" comes first in the list but starts later, so list
  // order and time order disagree.
  const Json spans = Json::array({
      {{"span_id", "b"}, {"parent_span_id", "a"}, {"name", "child"}, {"start_time", 12.0}, {"end_time", 12.5},
       {"status", "ok"}, {"service_name", "svc"}},
      {{"span_id", "a"}, {"parent_span_id", nullptr}, {"name", "root"}, {"start_time", 10.0}, {"end_time", 11.0},
       {"status", "weird"}, {"error", "boom"}, {"attributes", {{"k", 1}}}},
      {{"span_id", "c"}, {"start_time", 10.0}},
  });
  // The third argument is the service name used when the deciding span has none: "a" carries no
  // service_name, and the "svc" of "b" is not taken.
  auto trace = TraceService::build_trace("t", spans, "quillvane");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->start_time, 10.0);
  EXPECT_EQ(trace->service_name, "quillvane") << "the first span with the earliest start";
  // The latest end minus the earliest start, 12.5 - 10 = 2.5 seconds, though the two belong to
  // different spans.
  EXPECT_DOUBLE_EQ(trace->duration(), 2.5);
  EXPECT_EQ(trace->spans[1].status, SpanStatus::unset) << "an unknown status";
  EXPECT_EQ(trace->spans[2].name, "");
  EXPECT_FALSE(trace->spans[2].duration_ms());

  Json dto = TraceService::trace_to_summary_dto(*trace);
  // The spans keep their input order, so entry 0 is "b". Its duration is in milliseconds, (12.5 -
  // 12) * 1000 = 500, whereas the trace duration stays in seconds.
  EXPECT_EQ(dto["spans"][0], (Json{{"trace_id", "t"}, {"span_id", "b"}, {"parent_span_id", "a"}, {"name", "child"},
                                   {"service_name", "svc"}, {"start_time", 12.0}, {"end_time", 12.5},
                                   {"status", "ok"}, {"duration_ms", 500.0}, {"attributes", Json::object()},
                                   {"error", nullptr}}));
  EXPECT_EQ(dto["spans"][2]["duration_ms"], nullptr);
  EXPECT_EQ(dto["duration"], 2.5);

  // With no finished span there is no end to measure to, and the duration is 0.
  Trace running{"t", "s", 10.0, {Span{.start_time = 10.0}}};
  EXPECT_EQ(running.duration(), 0.0);
  EXPECT_EQ(Trace{}.duration(), 0.0);
}

TEST(MonitoringModel, LabelsFromJson) {
  // Null means no labels; a value that is no text, or an array even when empty, is refused.
  EXPECT_TRUE(labels_from_json(nullptr).empty());
  EXPECT_EQ(labels_from_json(Json{{"b", "1"}, {"a", "2"}}), (Labels{{"b", "1"}, {"a", "2"}}));
  EXPECT_THROW(labels_from_json(Json{{"a", 1}}), std::invalid_argument);
  EXPECT_THROW(labels_from_json(Json::array()), std::invalid_argument);
}
