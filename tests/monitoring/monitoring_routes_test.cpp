// The monitoring admin routes of the real web host, in-process on loopback over MariaDB: the
// guards of every route, the alert-rule body rules, alert and trace reads over the live
// managers, and the CSV layout in a zone that is not UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "host/admin_host.hpp"
#include "monitoring/alert_manager.hpp"
#include "monitoring/routes/api_metrics_legacy.hpp"
#include "monitoring/routes/api_tracing.hpp"
#include "monitoring/tracer.hpp"
#include "host/gateway_managers.hpp"

namespace qv::monitoring {
namespace {

using hosttest::AdminHost;

// Each test gets its own database and host, so rules, alerts and traces left by one test are not
// seen by the next and the counts below can be exact.
class MonitoringRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("monroutes");
    host_ = std::make_unique<AdminHost>(*db_, std::vector<std::string>{});
  }
  void TearDown() override {
    // The reverse order of SetUp: the host goes while the database it was built over is still
    // there. If SetUp stopped early, both pointers are empty and reset does nothing.
    host_.reset();
    db_.reset();
  }
  AdminHost::Reply get(const std::string& path, const Json& session = hosttest::admin_session()) {
    return host_->call("GET", path, nullptr, session);
  }
  // No session is passed, so call() uses its default, which the 200 cases below show to be allowed
  // to write rules.
  AdminHost::Reply rule(const Json& body) { return host_->call("POST", kRules, body); }
  // These references reach into the running host, so what a test does through them is what the
  // routes read; they are valid only until host_ is reset.
  Tracer& tracer() { return *host_->web().services().gateway->tracer; }
  AlertManager& alerts() { return *host_->web().services().alert_manager; }

  static constexpr const char* kRules = "/api/v1/admin/monitoring/alerts/rules";
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<AdminHost> host_;
};

TEST_F(MonitoringRoutesTest, EveryRouteWantsASessionAndAnAdministrator) {
  struct Route {
    const char* method;
    const char* path;
    // The routes do not agree on where the refusal text goes: some answer under "message", others
    // under "error".
    const char* refusal_key;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/v1/admin/monitoring/metrics/summary", "message"},
      {"GET", "/api/v1/admin/monitoring/metrics/history", "error"},
      {"GET", "/api/v1/admin/monitoring/metrics/available", "error"},
      {"GET", "/api/v1/admin/monitoring/alerts", "message"},
      {"GET", "/api/v1/admin/monitoring/alerts/history", "error"},
      {"POST", kRules, "error"},
      {"GET", "/api/v1/admin/monitoring/traces/abc", "message"},
      {"GET", "/api/v1/admin/monitoring/traces", "message"},
      {"GET", "/api/v1/metrics/summary", "message"},
      {"GET", "/api/v1/admin/metrics/summary", "message"},
      {"GET", "/api/metrics/summary", "message"},
      {"GET", "/api/admin/metrics/history", "error"},
      {"GET", "/api/admin/metrics/export", "error"},
      {"GET", "/api/admin/metrics/available", "error"},
      {"GET", "/api/v1/tracing/trace/abc", "message"},
      {"GET", "/api/v1/tracing/traces", "message"},
      {"GET", "/api/v1/admin/traces/search", "error"},
      {"GET", "/api/v1/admin/traces/abc/details", "error"},
      {"GET", "/api/v1/admin/traces/abc/export", "error"},
  };
  for (const auto& r : routes) {
    const Json body = std::string(r.method) == "POST" ? Json::object() : Json();
    EXPECT_EQ(host_->call(r.method, r.path, body, nullptr).status, 401) << r.path;
    auto refused = host_->call(r.method, r.path, body, hosttest::operator_session());
    EXPECT_EQ(refused.status, 403) << r.path;
    EXPECT_EQ(refused.body, (Json{{"success", false}, {r.refusal_key, "Недостаточно прав"}})) << r.path;
    // Only the guard is tested here: trace "abc" is unknown and the rule body is empty, so an
    // administrator may get another error status, just not 403.
    EXPECT_NE(host_->call(r.method, r.path, body).status, 403) << r.path;
  }
}

TEST_F(MonitoringRoutesTest, AlertRuleBodies) {
  struct Case {
    const char* what;
    Json body;
    int status;
    Json expected;  // the error text, or members of the stored rule
  };
  const Json base{{"name", "cpu"}, {"metric_name", "cpu"}, {"condition", "gt"}};
  // Lays extra over the base body. A null value removes the key, so {"metric_name", nullptr} means
  // the field is absent, not null. The casts to void give both arms of the conditional one type.
  auto with = [&](Json extra) {
    Json b = base;
    for (auto& [k, v] : extra.items()) v.is_null() ? (void)b.erase(k) : (void)(b[k] = v);
    return b;
  };
  // Refused content mostly gives 400, but a name that is no text ends as 500. The good cases show
  // the conversions: " 1e2 " is read as 100.0, 0 as false, and a missing severity becomes warning.
  // The Russian text says that the body must be a JSON object.
  const std::vector<Case> cases = {
      {"no body", nullptr, 400, "[VALIDATION_ERROR] Rule name is required"},
      {"blank name", with({{"name", "   "}}), 400, "[VALIDATION_ERROR] Rule name is required"},
      {"no metric", with({{"metric_name", nullptr}}), 400, "[VALIDATION_ERROR] Metric name is required"},
      {"condition not text", with({{"condition", 5}}), 400,
       "[VALIDATION_ERROR] Condition must be one of: gt, lt, eq, gte, lte"},
      {"unknown severity", with({{"severity", "fatal"}}), 400,
       "[VALIDATION_ERROR] Severity must be one of: info, warning, error, critical"},
      {"threshold text", with({{"threshold", "abc"}}), 400, "could not convert string to float: 'abc'"},
      {"labels not texts", with({{"labels", {{"service", 1}}}}), 400, "Labels must be a map of texts"},
      {"body not an object", Json::array({1}), 400, "Тело запроса должно быть JSON-объектом"},
      {"name not text", with({{"name", 5}}), 500, "'name' must be text"},
      {"threshold numeric text", with({{"threshold", " 1e2 "}}), 200, {{"threshold", 100.0}}},
      {"enabled by truth", with({{"enabled", 0}}), 200, {{"enabled", false}, {"severity", "warning"}}},
      {"everything", with({{"severity", "critical"}, {"description", "hot"}, {"labels", {{"service", "api"}}}}), 200,
       {{"severity", "critical"}, {"description", "hot"}, {"labels", {{"service", "api"}}}, {"enabled", true}}},
  };
  for (const auto& c : cases) {
    auto r = rule(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.text;
    // An error body is compared whole, but for a 200 only the listed members of the rule are.
    if (c.status != 200) {
      EXPECT_EQ(r.body, (Json{{"success", false}, {"error", c.expected}})) << c.what;
      continue;
    }
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(r.body["rule"][k], v) << c.what << " " << k;
  }
  // The last good body replaced the first rule of that name in place.
  rule(with({{"name", "mem"}}));
  // With "mem" stored in between, finding "cpu" still at index 0 shows that the new rule took the
  // old one's place and was not added at the end.
  rule(with({{"condition", "lt"}}));
  Json rules = alerts().get_rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["name"], "cpu");
  EXPECT_EQ(rules[0]["condition"], "lt");
}

TEST_F(MonitoringRoutesTest, AlertsAndHistoryReadTheLiveManager) {
  alerts().add_rule(model::AlertRule("hot", "cpu", "gt", 80, model::AlertSeverity::critical));
  alerts().add_rule(model::AlertRule("warm", "cpu", "gt", 50, model::AlertSeverity::warning));
  // 90 is above both 80 and 50, so one check raises two alerts, "hot" ahead of "warm" as the rules
  // were added.
  alerts().check_metric("cpu", 90);
  auto active = get("/api/v1/admin/monitoring/alerts");
  ASSERT_EQ(active.status, 200);
  ASSERT_EQ(active.body["alerts"].size(), 2u);
  EXPECT_EQ(active.body["alerts"][0]["rule_name"], "hot");
  EXPECT_FALSE(active.body["alerts"][0].contains("resolved"));

  auto critical = get("/api/v1/admin/monitoring/alerts/history?severity=critical&limit=x");
  ASSERT_EQ(critical.status, 200) << "a limit that is no number takes 100";
  ASSERT_EQ(critical.body["alerts"].size(), 1u);
  EXPECT_EQ(critical.body["alerts"][0]["rule_name"], "hot");
  // With room for one, the history gives the later alert, "warm", not the first.
  EXPECT_EQ(get("/api/v1/admin/monitoring/alerts/history?limit=1").body["alerts"][0]["rule_name"], "warm");
}

TEST_F(MonitoringRoutesTest, TraceLookupsAndListings) {
  auto span = tracer().start_span("proxy.api");
  tracer().end_span(span);
  const std::string id = span->trace_id;

  auto found = get("/api/v1/tracing/trace/" + id);
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.body["trace"], tracer().get_trace_summary(id));
  EXPECT_EQ(get("/api/v1/tracing/trace/nope").body, (Json{{"success", false}, {"error", "Trace not found"}}));
  EXPECT_EQ(get("/api/v1/tracing/trace/nope").status, 404);

  // Still 1 after the lookups above, so those requests added no trace to the listing.
  EXPECT_EQ(get("/api/v1/tracing/traces").body["traces"].size(), 1u);
  EXPECT_EQ(get("/api/v1/tracing/traces?trace_id=" + id.substr(0, 5)).body["traces"].size(), 0u)
      << "an exact id of any length";
  EXPECT_EQ(get("/api/v1/tracing/traces?service=gateway").body["traces"].size(), 0u);
  // The same bad limit is met in different ways: this route answers 500 with the conversion error,
  // while the versioned listing and the search further down still return the trace.
  auto bad_limit = get("/api/v1/tracing/traces?limit=x");
  EXPECT_EQ(bad_limit.status, 500);
  EXPECT_EQ(bad_limit.body, (Json{{"success", false}, {"error", "invalid literal for int() with base 10: 'x'"}}));

  auto versioned = get("/api/v1/admin/monitoring/traces/" + id);
  ASSERT_EQ(versioned.status, 200);
  EXPECT_EQ(versioned.body["trace"]["trace_id"], id);
  EXPECT_EQ(versioned.body["trace"]["service_name"], "quillvane");
  auto missing = get("/api/v1/admin/monitoring/traces/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"success", false}, {"error", "Trace not found"}}));
  EXPECT_EQ(get("/api/v1/admin/monitoring/traces?limit=x").body["traces"].size(), 1u);

  auto search = get("/api/v1/admin/traces/search?min_duration=abc&limit=x");
  EXPECT_EQ(search.body["total"], 1) << "unreadable numbers take their defaults";
  // Without a format the export is indented JSON, hence the line break right after the opening
  // brace.
  auto json = get("/api/v1/admin/traces/" + id + "/export");
  EXPECT_EQ(json.text.substr(0, 2), "{\n");
  EXPECT_EQ(get("/api/v1/admin/traces/" + id + "/export?format=csv").text,
            "Ошибка экспорта: Неподдерживаемый формат: csv");
}

TEST(MonitoringCsv, LocalTimesQuotingAndLineEnds) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards old serves only
  // as a flag that TZ was set.
  const std::string saved = old ? old : "";
  // POSIX counts offsets west of Greenwich as positive, so -05:30 is a zone 5.5 hours ahead of
  // UTC. tzset makes the C library take it up.
  setenv("TZ", "QVT-05:30", 1);
  tzset();
  // 0.5 s becomes 05:30:00.500000, but 60 s becomes 05:31:00 with no fraction. 1700000000.25 is
  // 22:13:20.25 UTC, and 5:30 more carries it to 03:43:20.25 on the next day. The value 2.0 keeps
  // its decimal and the integer 3 gets none.
  const Json history{{"request_throughput",
                      {{{"timestamp", 0.5}, {"value", 2.0}, {"labels", {{"service", "a,b"}}}},
                       {{"timestamp", 60.0}, {"value", 1.5}, {"labels", {{"service", "x\"y"}, {"zone", "z"}}}}}},
                     {"cpu_usage_percent", {{{"timestamp", 1700000000.25}, {"value", 3}, {"labels", Json::object()}}}},
                     {"nope", Json::array()}};
  const std::string csv = history_csv(history);
  old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
  // Labels are joined by commas, so both filled label fields need quotes, and a quote inside is
  // doubled. The empty metric "nope" gives no row.
  EXPECT_EQ(csv,
            "Metric,Timestamp,Value,Labels\r\n"
            "request_throughput,1970-01-01T05:30:00.500000,2.0,\"service=a,b\"\r\n"
            "request_throughput,1970-01-01T05:31:00,1.5,\"service=x\"\"y,zone=z\"\r\n"
            "cpu_usage_percent,2023-11-15T03:43:20.250000,3,\r\n");
  EXPECT_EQ(history_csv(Json{{"nope", Json::array()}}), "Metric,Timestamp,Value,Labels\r\n");
}

TEST(TraceDownloadName, KeepsOnlySafeCharacters) {
  EXPECT_EQ(download_name_part("0af7651916cd43dd8448eb211c80319c"), "0af7651916cd43dd8448eb211c80319c");
  // Each byte outside the kept set becomes one underscore: carriage return and line feed give two,
  // as do the colon and the space.
  EXPECT_EQ(download_name_part("a\r\nX-Evil: 1"), "a__X-Evil__1");
  EXPECT_EQ(download_name_part("x\";y=z.txt"), "x__y_z.txt");
  // Four Cyrillic letters take two bytes each in UTF-8, which gives eight underscores.
  EXPECT_EQ(download_name_part("тест"), "________");
}

}  // namespace
}  // namespace qv::monitoring
