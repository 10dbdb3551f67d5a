// Plugin metrics records and the plugin log ring with its masking and its log bridge.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/plugin_log_ring.hpp"
#include "extensions/plugin_metrics_collector.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"
#include "quillvane/plugin.hpp"
#include "support/log_capture.hpp"

namespace qv::extensions {
namespace {

// Checks the masking of log text, the per-plugin ring of log entries and the collector of
// per-plugin figures. Entries reach the ring either by a direct append or through a bridge that
// listens to a logger named after the plugin, and they are read back as JSON, oldest first. Every
// test builds its own ring or collector, so no state passes between them. Where exact times
// matter, a ManualClock that starts at 1700000000 is handed in.
TEST(PluginLogMasking, SecretsAreMaskedAndLongLinesCut) {
  struct Case {
    std::string in, out;
  };
  // A match needs no word boundary, so "mytoken=x" keeps its "my". Key, separator and value
  // collapse into one mask, also with blanks around the separator. In a JSON line the mask
  // swallows the closing quote of the name and the whole quoted value, escaped quotes included, so
  // the result no longer parses as JSON.
  for (const Case& c : std::vector<Case>{
           {"login password=x ok", "login *** ok"},
           {"Authorization: Bearer abc rest", "*** rest"},
           {"header api-key: k and api_key=k2 and APIKEY = k3", "header *** and *** and ***"},
           {"mytoken=x", "my***"},
           {"SECRET:s3 token : t", "*** ***"},
           {"bearer   abc def", "*** def"},
           {"nothing to hide", "nothing to hide"},
           // A field of a JSON line: its name is quoted, and so is the whole value.
           {R"({"event": "x", "password": "hunter 2", "level": "info"})", R"({"event": "x", "***, "level": "info"})"},
           {R"({"Token":"a\"b c"})", R"({"***})"},
       }) {
    EXPECT_EQ(sanitize_log_message(c.in), c.out) << c.in;
  }
  std::string long_line(2500, 'a');
  EXPECT_EQ(sanitize_log_message(long_line), std::string(2000, 'a'));
  // Characters, not bytes: a multi-byte text keeps 2000 whole characters.
  std::string cyrillic;
  // The letter takes two bytes in UTF-8, so 2000 characters make 4000 bytes; a cut by bytes would
  // give 2000.
  for (int i = 0; i < 2100; ++i) cyrillic += "я";
  EXPECT_EQ(sanitize_log_message(cyrillic).size(), 4000u);
  // Cut first, then masked: a secret cut in half is masked all the same.
  EXPECT_EQ(sanitize_log_message(std::string(1985, 'b') + " password=12345678"), std::string(1985, 'b') + " ***");
}

TEST(PluginLogRing, KeepsTheNewestThousandAndFiltersByLevelAndLimit) {
  auto ring = std::make_shared<PluginLogRing>(std::make_shared<ManualClock>());
  // One entry more than the ring holds, so m0 drops out. That leaves m1 to m1000: 500 odd ones at
  // "info" and 500 even ones at "error".
  for (int i = 0; i < 1001; ++i) ring->append("p", i % 2 ? "info" : "error", "m" + std::to_string(i));
  Json all = ring->get_plugin_logs("p", 0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all[0]["message"], "m1");
  EXPECT_EQ(all[999]["message"], "m1000");
  EXPECT_EQ(all[0]["timestamp"], 1700000000.0);

  // Levels are compared case-sensitively: the entries were stored as "info".
  EXPECT_TRUE(ring->get_plugin_logs("p", 100, "INFO").empty());
  struct Case {
    int64_t limit;
    std::optional<std::string> level;
    std::size_t size;
    std::string first;
  };
  // The level filter runs before the limit: three "info" entries are m995, m997 and m999, whereas
  // the last three entries hold just one. A limit of 0 means no limit, and a negative one skips
  // that many of the oldest, so -2 leaves 998 entries from m3 on.
  for (const Case& c : std::vector<Case>{{100, std::nullopt, 100, "m901"},
                                         {0, std::nullopt, 1000, "m1"},
                                         {-2, std::nullopt, 998, "m3"},
                                         {3, std::string("info"), 3, "m995"},
                                         {0, std::string("error"), 500, "m2"}}) {
    Json logs = ring->get_plugin_logs("p", c.limit, c.level);
    ASSERT_EQ(logs.size(), c.size) << c.limit;
    EXPECT_EQ(logs[0]["message"], c.first) << c.limit;
  }
  EXPECT_TRUE(ring->get_plugin_logs("nobody").empty());
  ring->lifecycle("p", "started");
  EXPECT_EQ(ring->get_plugin_logs("p", 1)[0],
            (Json{{"timestamp", 1700000000.0}, {"level", "info"}, {"message", "lifecycle:started"}, {"event", "started"}}));
}

TEST(PluginLogRing, TheBridgeCarriesMaskedLinesAtTheProcessLevel) {
  test::LogCapture capture;  // the default level, INFO
  auto ring = std::make_shared<PluginLogRing>();
  // The bridge of plugin "bridged" picks up the logger named "Plugin.bridged".
  Logger log("Plugin.bridged");
  log.info("before attach");
  ring->attach_bridge("bridged");
  ring->attach_bridge("bridged");  // one bridge
  log.debug("below the level");
  log.warning("connect with password=topsecret failed", field("token", "field secret"));
  // One detach is enough after two attaches; otherwise the error line below would reach the ring.
  ring->detach_bridge("bridged");
  log.error("after detach");
  Json logs = ring->get_plugin_logs("bridged", 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "warning");
  std::string message = logs[0]["message"];
  EXPECT_NE(message.find("connect with ***"), std::string::npos) << message;
  EXPECT_EQ(message.find("topsecret"), std::string::npos);
  // Were the field value masked only up to its blank, the tail of "field secret" with its closing
  // quote would still be there.
  EXPECT_EQ(message.find("secret\""), std::string::npos) << message;
}

TEST(PluginLogRing, ConcurrentLinesOfOnePluginStayWhole) {
  test::LogCapture capture;
  auto ring = std::make_shared<PluginLogRing>();
  ring->attach_bridge("busy");
  std::vector<std::thread> threads;
  // 4 threads with 300 lines each write 1200 lines, so the ring also overflows and drops entries
  // while others are being added.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      Logger log("Plugin.busy");
      for (int i = 0; i < 300; ++i) log.info("thread %d line %d", t, i);
    });
  // The results don't matter here; these reads just run alongside the writers.
  for (int i = 0; i < 200; ++i) ring->get_plugin_logs("busy", 10);
  for (auto& th : threads) th.join();
  ring->detach_bridge("busy");
  Json logs = ring->get_plugin_logs("busy", 0);
  EXPECT_EQ(logs.size(), 1000u);
  for (const auto& e : logs) EXPECT_NE(e["message"].get<std::string>().find("line"), std::string::npos);
}

TEST(PluginMetricsCollector, RecordsAndResets) {
  auto clock = std::make_shared<ManualClock>();
  PluginMetricsCollector m(clock);
  // Asking about an unknown plugin yields a zeroed record and doesn't create one, as the empty
  // get_all_metrics below shows.
  Json zeros = m.get_plugin_metrics("never");
  EXPECT_EQ(zeros["execution_count"], 0);
  EXPECT_EQ(zeros["error_rate"], 0.0);
  EXPECT_EQ(zeros["middleware_avg_latency_ms"], 0.0);
  EXPECT_TRUE(zeros["last_reload_at"].is_null());
  EXPECT_EQ(zeros["hook_stats"], Json::object());
  EXPECT_EQ(m.get_all_metrics(), Json::object());

  for (int i = 0; i < 3; ++i) m.record_error("p");
  // With no requests yet the errors are divided by 1, not 0: 3 / 1 = 3.0. Two requests later it is
  // 3 / 2 = 1.5.
  EXPECT_EQ(m.get_plugin_metrics("p")["error_rate"], 3.0);
  m.record_request("p");
  m.record_request("p");
  EXPECT_EQ(m.get_plugin_metrics("p")["error_rate"], 1.5);
  for (double t : {0.5, 0.1, 0.3}) m.record_execution_time("p", t);
  m.record_hook_execution_time("p", "on_error", 0.2);
  m.record_middleware_request("p", 2.0, true);
  m.record_middleware_request("p", 4.0);
  m.record_lifecycle_error("p");
  clock->advance(std::chrono::seconds(5));
  m.record_reload("p");
  Json r = m.get_plugin_metrics("p");
  // The hook timing of 0.2 is kept apart in hook_stats and doesn't raise this count.
  EXPECT_EQ(r["execution_count"], 3);
  EXPECT_DOUBLE_EQ(r["avg_execution_time"].get<double>(), 0.3);
  EXPECT_EQ(r["min_execution_time"], 0.1);
  EXPECT_EQ(r["max_execution_time"], 0.5);
  EXPECT_EQ(r["hook_stats"]["on_error"]["count"], 1);
  EXPECT_EQ(r["middleware_requests_total"], 2);
  EXPECT_EQ(r["middleware_blocked_total"], 1);
  EXPECT_EQ(r["middleware_avg_latency_ms"], 3.0);
  EXPECT_EQ(r["lifecycle_errors_total"], 1);
  EXPECT_EQ(r["last_reload_at"], 1700000005.0);
  EXPECT_TRUE(m.get_all_metrics().contains("p"));

  // The five slow requests come first and fall out of the window of 1000. Averaged over all 1005,
  // the latency would be near 6 ms.
  for (int i = 0; i < 1005; ++i) m.record_middleware_request("q", i < 5 ? 1000.0 : 1.0);
  EXPECT_EQ(m.get_plugin_metrics("q")["middleware_avg_latency_ms"], 1.0);  // the last 1000 only

  m.reset_metrics("p");
  // A reset plugin must look like one never seen, apart from its name.
  Json cleared = m.get_plugin_metrics("never");
  cleared["plugin_name"] = "p";
  EXPECT_EQ(m.get_plugin_metrics("p"), cleared);
  EXPECT_FALSE(m.get_all_metrics().contains("p"));
  m.reset_metrics();
  EXPECT_EQ(m.get_all_metrics(), Json::object());
}

// Forwards the SDK's metrics calls to a collector under the fixed name "scoped". It holds only a
// reference, so the collector has to outlive it.
class Recorder : public sdk::PluginMetrics {
 public:
  explicit Recorder(PluginMetricsCollector& m) : m_(m) {}
  void record_execution_time(double s) override { m_.record_execution_time("scoped", s); }
  void record_hook_execution_time(const std::string& h, double s) override { m_.record_hook_execution_time("scoped", h, s); }
  void record_error() override { m_.record_error("scoped"); }
  void record_request() override { m_.record_request("scoped"); }

 private:
  PluginMetricsCollector& m_;
};

TEST(PluginMetricsCollector, TheTimingScopeCountsARequestOrAnError) {
  PluginMetricsCollector m;
  Recorder rec(m);
  { sdk::PluginMetricsContext scope(rec); }
  try {
    sdk::PluginMetricsContext scope(rec);
    // Unwinding destroys the scope before the handler is entered, and the scope then counts an
    // error instead of a request. Its execution time is recorded either way, hence 2 executions
    // below.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  Json r = m.get_plugin_metrics("scoped");
  EXPECT_EQ(r["execution_count"], 2);
  EXPECT_EQ(r["request_count"], 1);
  EXPECT_EQ(r["error_count"], 1);
}

}  // namespace
}  // namespace qv::extensions
