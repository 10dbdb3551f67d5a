// The monitoring admin APIs in the real binary: an administrator and an operator signed in
// through /login, requests proxied to a backend answering 200 and one answering 500, then the
// metrics summaries, history and CSV download (in a fixed non-UTC zone), the trace search,
// details and downloads, and the alert rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "db/schema_test_db.hpp"
#include "host/app_root.hpp"
#include "host/served_app.hpp"
#include "http/app.hpp"
#include "http/blocking_http_client.hpp"
#include "http/context.hpp"
#include "http/headers.hpp"
#include "identity/password_hash.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"

namespace {

using namespace qv::hosttest;
using qv::Json;

constexpr const char* kMonitoringSecret = "monitoring-binary-secret";
// The space makes the form encoding in Visitor::login matter: sent raw, it would not be a valid
// form value.
constexpr const char* kPassword = "monitoring pass";
// Five and a half hours east of UTC, written as a POSIX rule so no zone database is needed.
constexpr const char* kZone = "QVT-05:30";
// Must agree with kZone. POSIX counts offsets westward, so "-05:30" there is +19800 seconds here.
constexpr double kZoneOffset = 5.5 * 3600;

// A backend answering every path but /health with one status; it keeps the trace ids of those
// requests.
class Backend {
 public:
  // make_app copies state_ into its handler, so state_ has to be constructed before served_; the
  // member order below sees to that.
  explicit Backend(int status) : served_(make_app(status)) {}
  int port() const { return served_.port(); }
  // Returns a copy made under the lock, since the serving side may append while the test reads.
  std::vector<std::string> trace_ids() {
    std::lock_guard lock(state_->mu);
    return state_->trace_ids;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> trace_ids;
  };
  std::shared_ptr<qv::http::App> make_app(int status) {
    auto app = std::make_shared<qv::http::App>();
    // The hook answers by itself, so no route is needed and a path of any shape gets the fixed
    // status. It holds its own shared pointer to the state, which therefore lives as long as the
    // app does.
    app->before_request([st = state_, status](qv::http::RequestContext& c) -> std::optional<qv::http::Response> {
      // The gateway's health checks find it healthy and are not counted.
      if (c.request().path == "/health") return qv::http::Response::json({{"status", "ok"}});
      std::lock_guard lock(st->mu);
      // One entry per request, so the size of the list also tells how many requests the gateway
      // sent here, retries included.
      st->trace_ids.push_back(c.request().header("X-Trace-ID"));
      return qv::http::Response::json({{"status", status}}, status);
    });
    return app;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ServedApp served_;
};

struct Reply {
  int status = 0;
  Json body;  // parsed, or the text when it is no JSON
  std::string text;
  qv::http::HeaderList headers;
  // Gives back each value of a header, matching its name without regard to case, so a test can
  // tell a missing header from a single or a repeated one.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (qv::http::iequals(k, name)) out.push_back(v);
    return out;
  }
};

// A browser of its own: signs in through the login form and keeps the session cookie.
class Visitor {
 public:
  explicit Visitor(int port) : port_(port) {}

  // The login reply: 302 with a session cookie when it worked.
  Reply login(const std::string& user) {
    const std::string form = "username=" + qv::http::url_encode(user) + "&password=" +
                             qv::http::url_encode(kPassword) + "&mfa_code=";
    return call("POST", "/login", form, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  // Only says that a non-empty session cookie was received; whether the server accepts it shows in
  // the next request.
  bool signed_in() const { return !cookie_.empty(); }
  Reply get(const std::string& path, qv::http::HeaderList headers = {}) { return call("GET", path, {}, headers); }
  Reply post_json(const std::string& path, const Json& body) {
    return call("POST", path, body.dump(), {{"Content-Type", "application/json"}});
  }
  Reply call(const std::string& method, const std::string& path, std::string body, qv::http::HeaderList headers) {
    // Shared by the visitors; the session lives in cookie_, so two of them do not mix. Redirects
    // are not followed because login is judged by the 302 itself and the cookie that comes with
    // it.
    static qv::http::BlockingHttpClient client([] {
      qv::http::ClientOptions o;
      o.follow_redirects = false;
      o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
      return o;
    }());
    qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port_) + path);
    r.headers = std::move(headers);
    if (!cookie_.empty()) r.headers.emplace_back("Cookie", "session=" + cookie_);
    r.body = std::move(body);
    auto resp = client.request(std::move(r));
    // Keeps the text between "session=" (8 characters) and the first semicolon: "session=abc;
    // Path=/" has it at 11, so 3 characters are taken. Without a semicolon the length is huge and
    // substr stops at the end. A later reply replaces the cookie, and an empty value signs the
    // visitor out.
    for (const auto& [k, v] : resp.headers)
      if (qv::http::iequals(k, "Set-Cookie") && v.rfind("session=", 0) == 0) cookie_ = v.substr(8, v.find(';') - 8);
    // With exceptions off, a body that is no JSON comes back as a discarded value, and the reply
    // then carries the text as a JSON string. CSV and text downloads take this way.
    Json parsed = Json::parse(resp.body, nullptr, false);
    return {resp.status, parsed.is_discarded() ? Json(resp.body) : parsed, resp.body, resp.headers};
  }

 private:
  int port_;
  std::string cookie_;
};

// The text download as the layout gives it, rebuilt from the details' figures.
std::string text_layout(const Json& d) {
  // Turns seconds into milliseconds with two decimals, 0.0125 into "12.50"; a null duration is
  // printed as 0.00.
  auto ms = [](const Json& seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", (seconds.is_number() ? seconds.get<double>() : 0.0) * 1000);
    return std::string(buf);
  };
  std::string out = "Trace ID: " + d["trace_id"].get<std::string>() + "\nService: " +
                    d["service_name"].get<std::string>() + "\nTotal Duration: " + ms(d["total_duration"]) +
                    "ms\nSpan Count: " + std::to_string(d["span_count"].get<int>()) + "\n\nSpans:\n" +
                    std::string(80, '-');
  // Each span starts and ends with a newline, which leaves a blank line between two spans and one
  // newline at the end of the text.
  for (const auto& s : d["spans"]) {
    out += "\n  Span ID: " + s["span_id"].get<std::string>() + "\n    Name: " + s["name"].get<std::string>() +
           "\n    Service: " + s["service_name"].get<std::string>() + "\n    Duration: " + ms(s["duration"]) +
           "ms\n    Status: " + s["status"].get<std::string>();
    // The error line is left out altogether when the span has no error text.
    if (s["error"].is_string()) out += "\n    Error: " + s["error"].get<std::string>();
    out += "\n";
  }
  return out;
}

class MonitoringBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<qv::test::ScratchDatabase>("monbin");
    port_ = qv::test::free_tcp_port();
    // A single attempt keeps a 500 from being retried, so the failing backend sees one request per
    // call. The comma in "bad,svc" forces quoting in the CSV download, and the rule for module
    // metrics competes with the path /api/metrics/summary.
    Json cfg = {
        {"app", {{"setup_completed", true}}},
        {"web", {{"host", "127.0.0.1"}, {"port", port_}, {"secret_key", kMonitoringSecret}}},
        {"database", db_->section()},
        {"api", {{"supported_versions", {"v1", "v2"}}}},
        {"fault_tolerance", {{"retry", {{"max_attempts", 1}}}}},
        {"service_discovery", {{"providers", Json::array({"static"})}}},
        {"routing",
         {{"rules", Json::array({{{"module", "ok"}, {"service", "okservice"}},
                                 {{"module", "bad"}, {"service", "bad,svc"}},
                                 {{"module", "metrics"}, {"service", "okservice"}}})},
          {"static_services",
           {{"okservice", {{"host", "127.0.0.1"}, {"port", ok_.port()}}},
            {"bad,svc", {{"host", "127.0.0.1"}, {"port", bad_.port()}}}}}}}};
    app_.config(qv::to_yaml_text(cfg));
    // The child takes the zone from the environment it starts with.
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. The optional also
    // tells an unset variable from an empty one, so the right state can be put back.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", kZone, 1);
    app_.start();
    // Restored right after the start, so the test process itself keeps its own zone.
    saved ? setenv("TZ", saved->c_str(), 1) : unsetenv("TZ");
    ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
    Visitor anyone(port_);
    ASSERT_EQ(anyone.get("/api/v1/admin/no-such-route").status, 404) << "the start-up steps are done";
    // Cost 4 is the lowest bcrypt allows and keeps hashing quick. Both users share the hash, so
    // is_admin is what sets them apart.
    const std::string hash = qv::identity::bcrypt_hash(kPassword, 4);
    db_->sql("INSERT INTO users (username, password, is_admin) VALUES ('admin', %s, 1), ('op', %s, 0)", {hash, hash});
    // The members were built with port 0, before a port was chosen, and are replaced here.
    admin_ = Visitor(port_);
    op_ = Visitor(port_);
    // Pointers, so that the cookie received at login lands in admin_ and op_ and not in copies.
    for (auto [browser, user] : {std::pair{&admin_, "admin"}, std::pair{&op_, "op"}}) {
      Reply r = browser->login(user);
      ASSERT_EQ(r.status, 302) << user << ": " << r.text << app_.log();
      ASSERT_TRUE(browser->signed_in()) << user << " went to " << r.all("Location")[0];
    }
  }

  // Members are destroyed in reverse order: app_ goes before the database and the backends it
  // talks to.
  Backend ok_{200}, bad_{500};
  std::unique_ptr<qv::test::ScratchDatabase> db_;
  AppRoot app_;
  int port_ = 0;
  Visitor admin_{0}, op_{0};
};

}  // namespace

// One long scenario on purpose-built traffic: the two proxied requests at the top are the source
// of the figures, history points and traces checked afterwards. Another proxied request would
// shift those counts.
TEST_F(MonitoringBinary, MetricsTracesAndAlertsForSignedInSessions) {
  Visitor client(port_);
  ASSERT_EQ(client.get("/api/module/ok/x").status, 200);
  ASSERT_EQ(client.get("/api/module/bad/x").status, 500);

  // Four summary paths, one figure set; the versioned one has exactly three parts.
  const std::vector<std::string> summaries{"/api/v1/admin/monitoring/metrics/summary", "/api/v1/metrics/summary",
                                           "/api/v1/admin/metrics/summary", "/api/metrics/summary"};
  std::vector<Json> seen;
  for (const auto& path : summaries) {
    Reply r = admin_.get(path);
    ASSERT_EQ(r.status, 200) << path << r.text;
    EXPECT_EQ(r.body["success"], true);
    seen.push_back(r.body["metrics"]);
    Reply refused = op_.get(path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, (Json{{"success", false}, {"message", "Недостаточно прав"}})) << path;
  }
  std::vector<std::string> parts;
  // The keys are compared in reply order, which is not alphabetical, so Json has to keep insertion
  // order.
  for (const auto& [k, v] : seen[0].items()) parts.push_back(k);
  EXPECT_EQ(parts, (std::vector<std::string>{"performance", "resources", "custom_metrics"}));
  EXPECT_EQ(seen[0]["performance"]["total_requests"], 2.0);
  EXPECT_EQ(seen[0]["performance"]["total_errors"], 1.0);
  // Performance and custom figures must match exactly, as nothing is proxied between the calls.
  // Resource readings can move from one call to the next, so just their seven keys are compared.
  for (const auto& s : seen) {
    EXPECT_EQ(s["performance"], seen[0]["performance"]);
    EXPECT_EQ(s["custom_metrics"], seen[0]["custom_metrics"]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s["resources"].items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 7u);
    for (const auto& k : keys) EXPECT_TRUE(seen[0]["resources"].contains(k)) << k;
  }
  // Had /api/metrics/summary been taken for the module metrics, this backend would hold a second
  // trace id.
  EXPECT_EQ(ok_.trace_ids().size(), 1u) << "the module rule for `metrics` did not take the summary path";

  // API versions: v2 is supported but these routes want v1, except the unversioned summary.
  EXPECT_EQ(admin_.get("/api/admin/metrics/history", {{"X-API-Version", "v2"}}).status, 400);
  EXPECT_EQ(admin_.get("/api/metrics/summary", {{"X-API-Version", "v2"}}).status, 200);
  for (const char* path : {"/api/admin/metrics/history", "/api/admin/metrics/export", "/api/admin/metrics/available",
                           "/api/v1/admin/monitoring/metrics/history", "/api/v1/admin/monitoring/metrics/available"}) {
    Reply refused = op_.get(path);
    EXPECT_EQ(refused.status, 403) << path;
    // These routes put the refusal under "error", where the summaries above use "message".
    EXPECT_EQ(refused.body, (Json{{"success", false}, {"error", "Недостаточно прав"}})) << path;
  }

  // An unreadable start_time is no error: the reply is still 200, with points from the last hour.
  // An unknown metric yields an empty list under its name.
  Reply history = admin_.get("/api/admin/metrics/history?metrics=request_throughput&metrics=nope&start_time=abc");
  ASSERT_EQ(history.status, 200) << history.text;
  ASSERT_EQ(history.body["history"].size(), 2u);
  EXPECT_EQ(history.body["history"]["nope"], Json::array());
  const Json& points = history.body["history"]["request_throughput"];
  // One point for each of the two proxied requests.
  ASSERT_EQ(points.size(), 2u) << points;
  const double now = qv::Clock::system()->unix_seconds();
  for (const auto& p : points) EXPECT_GT(p["timestamp"].get<double>(), now - 3600);
  EXPECT_EQ(admin_.get("/api/v1/admin/monitoring/metrics/available").body["metrics"],
            admin_.get("/api/admin/metrics/available").body["metrics"]);

  // The CSV download in the server's zone, rebuilt from the JSON form of the same window.
  const std::string window = "metrics=request_throughput&start_time=" + std::to_string(now - 600) +
                             "&end_time=" + std::to_string(now + 600);
  // The format is case-sensitive: "CSV" in capitals is answered with JSON, which serves as the
  // source for the expected rows.
  Reply as_json = admin_.get("/api/admin/metrics/export?format=CSV&" + window);
  ASSERT_EQ(as_json.status, 200);
  EXPECT_EQ(as_json.body["success"], true);
  EXPECT_TRUE(as_json.body["start_time"].is_number());
  Reply csv = admin_.get("/api/admin/metrics/export?format=csv&" + window);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.all("Content-Type"), (std::vector<std::string>{"text/csv; charset=utf-8"}));
  ASSERT_EQ(csv.all("Content-Disposition").size(), 1u);
  EXPECT_TRUE(std::regex_match(csv.all("Content-Disposition")[0],
                               std::regex("attachment; filename=metrics_export_[0-9]{10}\\.csv")));
  std::string expected = "Metric,Timestamp,Value,Labels\r\n";
  for (const auto& p : as_json.body["metrics"]["request_throughput"]) {
    // Shifting the timestamp before formatting gives the local wall time: 10:00 UTC is expected as
    // 15:30.
    const std::string local = qv::isoformat(qv::from_unix_seconds(p["timestamp"].get<double>() + kZoneOffset));
    const std::string service = p["labels"]["service"];
    // Only a label with a comma is quoted: service=okservice stays bare, "service=bad,svc" gets
    // quotes around the whole field.
    const std::string labels = service.find(',') == std::string::npos ? "service=" + service : "\"service=" + service + "\"";
    expected += "request_throughput," + local + "," + qv::py_str(p["value"]) + "," + labels + "\r\n";
  }
  EXPECT_EQ(csv.text, expected);
  // The comparison above would also hold for two empty lists; this proves the quoted row is really
  // there.
  EXPECT_NE(csv.text.find(",\"service=bad,svc\"\r\n"), std::string::npos) << csv.text;

  // Traces: the 500 trace by status and by the first 8 characters of its id in capitals.
  ASSERT_EQ(bad_.trace_ids().size(), 1u);
  const std::string failed = bad_.trace_ids()[0];
  // The status filter ignores case: ERROR finds the trace whose span status reads "error".
  Reply errors = admin_.get("/api/v1/admin/traces/search?status=ERROR");
  ASSERT_EQ(errors.status, 200) << errors.text;
  ASSERT_EQ(errors.body["total"], 1);
  EXPECT_EQ(errors.body["traces"][0]["trace_id"], failed);
  std::string prefix = failed.substr(0, 8);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Reply by_prefix = admin_.get("/api/v1/admin/traces/search?trace_id=" + prefix);
  ASSERT_EQ(by_prefix.body["total"], 1) << by_prefix.text;
  EXPECT_EQ(by_prefix.body["traces"][0]["trace_id"], failed);

  Reply details = admin_.get("/api/v1/admin/traces/" + failed + "/details");
  ASSERT_EQ(details.status, 200) << details.text;
  // Refers into details, which must stay alive until the text export is compared below.
  const Json& d = details.body["trace"];
  // The trace has a single span, so the root of the tree, the start of the waterfall and the
  // longest duration all come from spans[0].
  EXPECT_EQ(d["span_tree"]["span_id"], d["spans"][0]["span_id"]);
  EXPECT_EQ(d["span_tree"]["status"], "error");
  EXPECT_EQ(d["waterfall_data"][0]["start"], 0.0);
  EXPECT_EQ(d["metrics"]["total_spans"], 1);
  EXPECT_EQ(d["metrics"]["error_count"], 1);
  EXPECT_EQ(d["metrics"]["max_duration"], d["spans"][0]["duration"]);

  Reply txt = admin_.get("/api/v1/admin/traces/" + failed + "/export?format=txt");
  ASSERT_EQ(txt.status, 200);
  EXPECT_EQ(txt.text, text_layout(d));
  EXPECT_EQ(txt.all("Content-Disposition"), (std::vector<std::string>{"attachment; filename=trace_" + failed + ".txt"}));
  // TXT in capitals gives the same text but without the attachment header.
  Reply txt_caps = admin_.get("/api/v1/admin/traces/" + failed + "/export?format=TXT");
  EXPECT_EQ(txt_caps.text, txt.text);
  EXPECT_TRUE(txt_caps.all("Content-Disposition").empty());

  Reply unknown = admin_.get("/api/v1/admin/traces/nope/details");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (Json{{"success", false}, {"error", "Trace not found"}}));
  // Unlike the details route, the export answers an unknown id with 200 and a plain sentence.
  Reply unknown_export = admin_.get("/api/v1/admin/traces/nope/export");
  EXPECT_EQ(unknown_export.status, 200);
  EXPECT_EQ(unknown_export.text, "Trace nope not found");
  EXPECT_EQ(admin_.get("/api/v1/tracing/traces?limit=x").status, 500);
  Reply newest = admin_.get("/api/v1/admin/monitoring/traces?trace_id=" + failed.substr(0, 10));
  ASSERT_EQ(newest.status, 200);
  EXPECT_EQ(newest.body["traces"].size(), 2u) << "a 10-character id filters nothing";
  // The failing request was sent second, so its trace leads the list.
  EXPECT_EQ(newest.body["traces"][0]["trace_id"], failed) << "newest first";

  // A trace id in the path cannot write a header line into the download: a path that decodes
  // to control bytes is refused before it reaches a route.
  Reply evil = admin_.get("/api/v1/admin/traces/a%0D%0AX-Evil:%201/export?format=txt");
  EXPECT_EQ(evil.status, 400);
  EXPECT_TRUE(evil.all("X-Evil").empty());
  EXPECT_TRUE(evil.all("Content-Disposition").empty());

  // Alert rules.
  const std::string rules = "/api/v1/admin/monitoring/alerts/rules";
  Reply no_name = admin_.post_json(rules, {{"metric_name", "cpu"}, {"condition", "gt"}});
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(no_name.body, (Json{{"success", false}, {"error", "[VALIDATION_ERROR] Rule name is required"}}));
  // Conditions are matched by exact case, so GT is refused although gt is allowed.
  Reply caps = admin_.post_json(rules, {{"name", "cpu"}, {"metric_name", "cpu"}, {"condition", "GT"}});
  EXPECT_EQ(caps.status, 400);
  EXPECT_EQ(caps.body["error"], "[VALIDATION_ERROR] Condition must be one of: gt, lt, eq, gte, lte");
  // The name is trimmed and the text "80" becomes the number 80.0; fields left out come back with
  // defaults, such as severity warning and enabled true.
  Reply created = admin_.post_json(rules, {{"name", "  cpu  "}, {"metric_name", "cpu"}, {"condition", "gt"},
                                           {"threshold", "80"}});
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(created.body["rule"], (Json{{"name", "cpu"}, {"metric_name", "cpu"}, {"condition", "gt"},
                                        {"threshold", 80.0}, {"severity", "warning"}, {"enabled", true},
                                        {"description", nullptr}, {"labels", Json::object()}}));
  Reply severity = admin_.get("/api/v1/admin/monitoring/alerts/history?severity=CRITICAL");
  EXPECT_EQ(severity.status, 400);
  EXPECT_EQ(severity.body, (Json{{"success", false}, {"error", "Invalid severity"}}));
  // Creating a rule does not raise an alert by itself, so the list is still empty.
  EXPECT_EQ(admin_.get("/api/v1/admin/monitoring/alerts").body, (Json{{"success", true}, {"alerts", Json::array()}}));
  EXPECT_EQ(app_.stop(), 0);
}
