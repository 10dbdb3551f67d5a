// The real binary's /metrics after forwards to two loopback services and to a refused port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/app_root.hpp"
#include "host/served_app.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/json.hpp"
#include "support/prom_text.hpp"
#include "support/promtool.hpp"
#include "support/test_env.hpp"

namespace {

using qv::hosttest::AppRoot;
using qv::test::sample_value;

// A backend answering 404 for paths ending in "missing", 500 for those ending in "fail", else 200.
std::shared_ptr<qv::http::App> backend() {
  auto app = std::make_shared<qv::http::App>();
  // The path converter spans slashes, so this one route takes nested paths. The end of the whole
  // request path decides, so a prefix kept or dropped on the way changes nothing.
  app->route("/<path:p>", {"GET"}, [](qv::http::RequestContext& ctx) {
    const std::string& p = ctx.request().path;
    if (p.ends_with("missing")) return qv::http::Response::json(qv::Json{{"error", "none"}}, 404);
    if (p.ends_with("fail")) return qv::http::Response::json(qv::Json{{"error", "boom"}}, 500);
    return qv::http::Response::json(qv::Json{{"ok", true}});
  });
  return app;
}

qv::http::ClientResponse get(int port, const std::string& path) {
  // Built on the first call and shared by later ones. With both limits at 60 seconds a hanging
  // gateway ends in a failed request, not in a test that never returns.
  static qv::http::BlockingHttpClient client([] {
    qv::http::ClientOptions o;
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
    return o;
  }());
  return client.request(qv::http::ClientRequest("GET", "http://127.0.0.1:" + std::to_string(port) + path));
}

// Sends a fixed list of forwards, takes one snapshot of /metrics and compares it with counts
// worked out by hand. A change to the list must be carried into the rows.
TEST(MetricsBinary, ForwardsAreCountedExactlyAndTheExpositionPassesPromtool) {
  qv::hosttest::ServedApp users(backend()), orders(backend());
  AppRoot app;
  const int port = qv::test::free_tcp_port();
  // Nothing in this test listens here, so forwards to it are refused. If another process took the
  // port meanwhile, the 502s would not come.
  const int dead = qv::test::free_tcp_port();
  const std::string users_ep = "127.0.0.1:" + std::to_string(users.port());
  const std::string orders_ep = "127.0.0.1:" + std::to_string(orders.port());
  // The indentation inside the literals is part of the YAML structure. The database port is a free
  // one too, with no server started on it, so the gateway has to serve and forward without a
  // database.
  app.config("web:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  secret_key: s3\n" +
             "database:\n  driver: mysql\n  host: 127.0.0.1\n  port: " + std::to_string(qv::test::free_tcp_port()) +
             "\n  database: qv\n  username: qv\n  password: pw\n"
             "service_discovery:\n  providers: [static]\n"
             "routing:\n  rules:\n"
             "    - {module: users, service: users}\n"
             "    - {module: orders, service: orders}\n"
             "    - {module: gone, service: gone}\n"
             "  static_services:\n"
             "    users: {host: 127.0.0.1, port: " + std::to_string(users.port()) + "}\n"
             "    orders: {host: 127.0.0.1, port: " + std::to_string(orders.port()) + "}\n"
             "    gone: {host: 127.0.0.1, port: " + std::to_string(dead) + "}\n");
  app.start({"--dev"});
  ASSERT_TRUE(app.wait_serving(port)) << app.log();

  // Ten forwards: 200, 404 and 500 from both services, two to the refused port.
  const std::vector<std::pair<std::string, int>> forwards = {
      {"/api/module/users/list", 200},    {"/api/module/users/list", 200},  {"/api/module/users/missing", 404},
      {"/api/module/users/fail", 500},    {"/api/module/orders/list", 200}, {"/api/module/orders/missing", 404},
      {"/api/module/orders/fail", 500},   {"/api/module/orders/fail", 500}, {"/api/module/gone/x", 502},
      {"/api/module/gone/x", 502}};
  // Sent one after the other, each waiting for its reply, so no forward is left waiting for an
  // answer when the metrics are read.
  for (const auto& [path, status] : forwards) EXPECT_EQ(get(port, path).status, status) << path;

  const auto metrics = get(port, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(std::string(metrics.header("Content-Type").value_or("")), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = metrics.body;

  struct Row {
    std::string service, method, status, endpoint;
    double count;
  };
  const std::string gone_ep = "127.0.0.1:" + std::to_string(dead);
  // The counts add up to the ten forwards: 2+1+1 for users, 1+1+2 for orders, 2 for gone. The
  // refused port is counted under status 500 although the client was answered 502.
  for (const Row& r : std::vector<Row>{{"users", "list", "200", users_ep, 2},
                                       {"users", "missing", "404", users_ep, 1},
                                       {"users", "fail", "500", users_ep, 1},
                                       {"orders", "list", "200", orders_ep, 1},
                                       {"orders", "missing", "404", orders_ep, 1},
                                       {"orders", "fail", "500", orders_ep, 2},
                                       {"gone", "x", "500", gone_ep, 2}}) {
    const std::string labels = "{service=\"" + r.service + "\",method=\"" + r.method + "\",status_code=\"" + r.status +
                               "\",endpoint=\"" + r.endpoint + "\"}";
    EXPECT_EQ(sample_value(text, "quillvane_requests_total" + labels), r.count) << labels << "\n" << text;
    // A counter cannot be negative, so -1 marks an absent sample: a 200 must not create an error
    // series, while 404 and 500 both count as errors.
    EXPECT_EQ(sample_value(text, "quillvane_requests_errors_total" + labels), r.status == "200" ? -1 : r.count) << labels;

    // Cumulative buckets ending in the count of the method's requests, whatever their status.
    const std::string base = "service=\"" + r.service + "\",method=\"" + r.method + "\",endpoint=\"" + r.endpoint + "\"";
    double previous = 0;
    // The bounds must rise and end in +Inf, because previous carries each bucket into the next
    // comparison and holds the total after the loop. A first bucket of -1 fails against the
    // starting 0.
    for (const char* le : {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1.0", "2.5", "5.0", "10.0", "+Inf"}) {
      const double v = sample_value(text, "quillvane_request_latency_seconds_bucket{" + base + ",le=\"" + le + "\"}");
      EXPECT_GE(v, previous) << base << " " << le;
      previous = v;
    }
    EXPECT_EQ(previous, r.count) << base;
    // These series have no status label; r.count still fits because each service and method pair
    // here meets a single status.
    EXPECT_EQ(sample_value(text, "quillvane_request_latency_seconds_count{" + base + "}"), r.count);
    EXPECT_EQ(sample_value(text, "quillvane_request_latency_summary_seconds_count{" + base + "}"), r.count);
  }
  // The gauge is back at 0 for gone as well, so a refused forward also has to release its count.
  for (const char* service : {"users", "orders", "gone"})
    EXPECT_EQ(sample_value(text, std::string("quillvane_active_requests{service=\"") + service + "\"}"), 0) << service;
  // Only the TYPE lines are looked for, so a family may have no samples yet. The newlines on both
  // sides demand a whole line.
  for (const char* family : {"plugin_listener_active gauge", "plugin_port_requests_total counter",
                             "plugin_listener_errors_total counter", "quillvane_custom_market_install_success_total counter",
                             "quillvane_custom_market_install_failed_total counter",
                             "quillvane_custom_market_security_block_total counter",
                             "quillvane_custom_market_catalog_latency_ms histogram"})
    EXPECT_NE(text.find(std::string("\n# TYPE ") + family + "\n"), std::string::npos) << family;

  const std::vector<std::string> findings = qv::test::promtool_findings(text);
  // The full list is compared, so a new finding fails the test just as a vanished one does.
  EXPECT_EQ(findings, (std::vector<std::string>{
                          "quillvane_custom_market_catalog_latency_ms metric names should not contain abbreviated units",
                          "quillvane_request_latency_summary_seconds metric name should not include type 'summary'"}))
      << text;
  EXPECT_EQ(app.stop(), 0);

  // The performance monitor was started once, by the before-serving steps.
  const std::string log = app.log();
  // The leading newline ties the match to the start of a line, with event as its first key.
  const std::string started = "\n{\"event\": \"Мониторинг производительности запущен\"";
  std::size_t times = 0;
  for (auto p = log.find(started); p != std::string::npos; p = log.find(started, p + 1)) ++times;
  EXPECT_EQ(times, 1u) << log;
}

}  // namespace
