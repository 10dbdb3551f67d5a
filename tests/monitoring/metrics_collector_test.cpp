/*
 * Exercises a metrics collector through its public calls and checks what comes back from its three
 * views: the Prometheus text, the JSON summaries and the history. A typical test builds its own
 * collector, records requests or custom metrics, renders the text once and compares whole lines or
 * parsed sample values with counts worked out by hand or by a small model in the test. Where rates
 * or timestamps matter, a manual clock shared with the collector replaces real time. Reading is
 * not neutral: a summary also takes a resource sample, so the order of reads matters in the
 * history and byte-counter tests. The threaded tests join their workers before they compare
 * totals.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kernel/clock.hpp"
#include "monitoring/metrics_collector.hpp"
#include "monitoring/performance_monitor.hpp"
#include "monitoring/tracer.hpp"
#include "support/prom_text.hpp"
#include "support/promtool.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::MetricsCollector;
using qv::test::sample_value;

namespace {

// Matches a whole line, so that a sample of 1.0 is not found inside one of 1.05 or behind a longer
// name. The first search needs a newline on both sides; the second covers the very first line of
// the text, which has none before it. A last line without a closing newline would not match.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

// Reads the rate through the JSON view, which gives the value stored at the service's latest
// request and not one worked out again at the time of the call.
double rps_of(MetricsCollector& m, const std::string& service) {
  return m.get_service_metrics(service)["performance"]["throughput_rps"].get<double>();
}

}  // namespace

// The border between success and error lies between 399 and 400, so of the four requests three are
// errors: one 400 and two 500s.
TEST(MetricsCollector, CountsRequestsAndErrorsFrom400) {
  MetricsCollector m;
  m.record_request("users", "/list", "10.0.0.1:80", 399, 0.01);
  m.record_request("users", "/list", "10.0.0.1:80", 400, 0.01);
  m.record_request("users", "/list", "10.0.0.1:80", 500, 0.01);
  m.record_request("users", "/list", "10.0.0.1:80", 500, 0.01);
  const std::string text = m.get_metrics_prometheus();

  // The text stops inside the open quote of status_code, so each check below appends the status,
  // the closing quote and the endpoint.
  const std::string labels = R"(service="users",method="/list",status_code=")";
  for (auto [status, count] : std::vector<std::pair<std::string, std::string>>{{"399", "1.0"}, {"400", "1.0"}, {"500", "2.0"}})
    EXPECT_TRUE(has_line(text, "quillvane_requests_total{" + labels + status + R"(",endpoint="10.0.0.1:80"} )" + count))
        << status;
  EXPECT_TRUE(has_line(text, "quillvane_requests_errors_total{" + labels + R"(400",endpoint="10.0.0.1:80"} 1.0)"));
  EXPECT_TRUE(has_line(text, "quillvane_requests_errors_total{" + labels + R"(500",endpoint="10.0.0.1:80"} 2.0)"));
  // A status below 400 must leave no error sample at all, not even one with value 0.
  EXPECT_EQ(text.find("quillvane_requests_errors_total{" + labels + "399"), std::string::npos);

  // The per-service view adds up all statuses: 1 + 1 + 2 requests and 1 + 2 errors.
  const Json svc = m.get_service_metrics("users")["performance"];
  EXPECT_EQ(svc["total_requests"].get<double>(), 4.0);
  EXPECT_EQ(svc["total_errors"].get<double>(), 3.0);
  EXPECT_EQ(m.requests_total("users"), 4.0);
}

// Checks the shape of the text: cumulative histogram buckets, a summary with count and sum, and
// the built-in families in their fixed order.
TEST(MetricsCollector, ExpositionHasHistogramSummaryAndResourceFamilies) {
  MetricsCollector m;
  m.record_request("a", "/x", "h:1", 200, 0.03);
  m.record_request("a", "/x", "h:1", 201, 2.0);
  const std::string text = m.get_metrics_prometheus();
  // The latency families carry no status_code label, so the 200 and the 201 fall into one set with
  // a count of 2.
  const std::string l = R"(service="a",method="/x",endpoint="h:1")";

  // Buckets are cumulative. 0.03 is above 0.025 and first counts at 0.05; 2.0 first counts at 2.5,
  // so the 1.0 bucket still holds 1 and those from 2.5 up hold 2.
  for (auto [le, n] : std::vector<std::pair<std::string, std::string>>{
           {"0.001", "0.0"}, {"0.025", "0.0"}, {"0.05", "1.0"}, {"1.0", "1.0"}, {"2.5", "2.0"}, {"10.0", "2.0"}, {"+Inf", "2.0"}})
    EXPECT_TRUE(has_line(text, "quillvane_request_latency_seconds_bucket{" + l + ",le=\"" + le + "\"} " + n)) << le;
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_seconds_count{" + l + "} 2.0"));
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_seconds_sum{" + l + "} 2.03"));
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_summary_seconds_count{" + l + "} 2.0"));
  EXPECT_TRUE(has_line(text, "quillvane_request_latency_summary_seconds_sum{" + l + "} 2.03"));

  // Every family with its help text and type, in registration order.
  const std::vector<std::string> families = {
      "# HELP quillvane_requests_total Total number of requests\n# TYPE quillvane_requests_total counter",
      "# HELP quillvane_requests_errors_total Total number of request errors\n# TYPE quillvane_requests_errors_total counter",
      "# HELP quillvane_request_latency_seconds Request latency in seconds\n# TYPE quillvane_request_latency_seconds histogram",
      "# HELP quillvane_request_latency_summary_seconds Request latency summary in seconds\n"
      "# TYPE quillvane_request_latency_summary_seconds summary",
      "# HELP quillvane_requests_per_second Requests per second\n# TYPE quillvane_requests_per_second gauge",
      "# HELP quillvane_active_requests Number of active requests\n# TYPE quillvane_active_requests gauge",
      "# HELP plugin_listener_active Active plugin HTTP listeners\n# TYPE plugin_listener_active gauge",
      "# HELP plugin_port_requests_total Total HTTP requests on plugin listener ports\n# TYPE plugin_port_requests_total counter",
      "# HELP plugin_listener_errors_total Plugin listener handler errors\n# TYPE plugin_listener_errors_total counter",
      "# HELP quillvane_cpu_usage_percent CPU usage percentage\n# TYPE quillvane_cpu_usage_percent gauge",
      "# HELP quillvane_memory_usage_bytes Memory usage in bytes\n# TYPE quillvane_memory_usage_bytes gauge",
      "# HELP quillvane_memory_usage_percent Memory usage percentage\n# TYPE quillvane_memory_usage_percent gauge",
      "# HELP quillvane_network_bytes_sent_total Total network bytes sent\n# TYPE quillvane_network_bytes_sent_total counter",
      "# HELP quillvane_network_bytes_recv_total Total network bytes received\n# TYPE quillvane_network_bytes_recv_total counter",
      "# HELP quillvane_disk_read_bytes_total Total disk read bytes\n# TYPE quillvane_disk_read_bytes_total counter",
      "# HELP quillvane_disk_write_bytes_total Total disk write bytes\n# TYPE quillvane_disk_write_bytes_total counter",
  };
  // Each search starts where the previous match ended, so a family that is present but out of
  // order fails as surely as a missing one. Samples may stand between the headers.
  std::size_t at = 0;
  for (const auto& f : families) {
    const auto pos = text.find(f, at);
    // A fatal check, because the position is used as the next starting point and npos would make
    // it meaningless.
    ASSERT_NE(pos, std::string::npos) << f;
    at = pos + f.size();
  }
  // Resident memory is read from the process itself.
  const auto mem = text.find("\nquillvane_memory_usage_bytes ");
  ASSERT_NE(mem, std::string::npos);
  // 30 is the length of the searched text: one newline, 28 characters of metric name and one
  // space. It leaves std::stod at the start of the number, so it must change together with the
  // name.
  EXPECT_GT(std::stod(text.substr(mem + 30)), 0.0);
  EXPECT_TRUE(has_line(text, "quillvane_network_bytes_sent_total 0.0"));  // first read adds nothing
}

// The path holds a quote, a backslash and a newline. The raw string below spells them as they must
// appear in the text: each as a backslash followed by a quote, a backslash or the letter n, which
// keeps the sample on one line.
TEST(MetricsCollector, LabelValuesAreEscaped) {
  MetricsCollector m;
  m.record_request("s", "/a\"b\\c\nd", "h:1", 200, 0.1);
  const std::string text = m.get_metrics_prometheus();
  EXPECT_NE(text.find(R"(method="/a\"b\\c\nd")"), std::string::npos);
}

// Bytes that are not UTF-8 are written as U+FFFD, one per ill-formed unit, and paths that differ
// only there count as one label set (two series with the same labels would clash in a scrape).
TEST(MetricsCollector, LabelValuesThatAreNotUtf8AreReplaced) {
  MetricsCollector m;
  // The literal is split before the b because a hex escape takes all hex digits that follow, and b
  // is one of them.
  m.record_request("s", "/a\xff" "b", "h:1", 200, 0.1);
  m.record_request("s", "/a\xfe" "b", "h:1", 200, 0.1);
  // These two bytes begin a three-byte sequence that never ends. Together they are one ill-formed
  // unit and give one U+FFFD, so this path becomes equal to the two above and brings their count
  // to 3.
  m.record_request("s", "/a\xe2\x82" "b", "h:1", 200, 0.1);
  m.record_request("s", "/a\xe2\x82\xac", "h:1", 200, 0.1);  // well-formed: kept as it is
  const std::string text = m.get_metrics_prometheus();
  EXPECT_TRUE(has_line(text, "quillvane_requests_total{service=\"s\",method=\"/a\uFFFDb\",status_code=\"200\",endpoint=\"h:1\"} 3.0"))
      << text;
  EXPECT_TRUE(has_line(text, "quillvane_requests_total{service=\"s\",method=\"/a\u20AC\",status_code=\"200\",endpoint=\"h:1\"} 1.0"))
      << text;
  // One set for the three replaced paths and one for the path with the euro sign.
  EXPECT_EQ(m.label_set_count(), 2u);
  EXPECT_EQ(m.requests_total("s"), 4.0);
}

// Follows the rate over the default window of 60 seconds, with requests at 0, 1, 60, 61 and 181
// seconds after the start.
TEST(MetricsCollector, RequestsPerSecondFollowsTheRingAndWindow) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json::object(), clock);
  m.record_request("a", "/", "h:1", 200, 0.1);
  clock->advance(1s);
  m.record_request("a", "/", "h:1", 200, 0.1);
  clock->advance(59s);  // the first request is exactly one window old: still counted
  m.record_request("a", "/", "h:1", 200, 0.1);
  // At second 60 the requests of seconds 0, 1 and 60 count, because the window includes its far
  // edge.
  EXPECT_DOUBLE_EQ(rps_of(m, "a"), 3.0 / 60);
  clock->advance(1s);
  m.record_request("b", "/", "h:1", 200, 0.1);
  // At second 61 the request of second 0 is too old, while that of second 1 is exactly 60 seconds
  // old and stays. With those of seconds 60 and 61 that makes three, two of them made by the other
  // service.
  EXPECT_DOUBLE_EQ(rps_of(m, "b"), 3.0 / 60);  // the first fell out; the ring is shared by all services
  clock->advance(120s);
  m.record_request("b", "/", "h:1", 200, 0.1);
  // At second 181 only the request just made is within 60 seconds.
  EXPECT_DOUBLE_EQ(rps_of(m, "b"), 1.0 / 60);
  EXPECT_DOUBLE_EQ(rps_of(m, "a"), 3.0 / 60);  // a keeps its value from its latest request
  // The summary keys a service by the text of a one-element tuple, and it shows the stored value
  // of each service even when the two were set at different times.
  EXPECT_EQ(m.get_metrics_summary()["performance"]["throughput"],
            (Json{{"('a',)", 3.0 / 60}, {"('b',)", 1.0 / 60}}));
}

// All requests share one instant, so the window drops none of them and only the ring's size limits
// the count: 10050 are recorded, 10000 are counted.
TEST(MetricsCollector, RequestsPerSecondIsCappedByTheRing) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json::object(), clock);
  for (int i = 0; i < 10050; ++i) m.record_request("a", "/", "h:1", 200, 0.001);
  EXPECT_DOUBLE_EQ(rps_of(m, "a"), 10000.0 / 60);

  // A ring of size 0 is accepted and holds nothing, not even the request being recorded, so the
  // rate stays 0.
  MetricsCollector none(Json{{"request_timestamps_buffer_size", 0}}, clock);
  none.record_request("a", "/", "h:1", 200, 0.001);
  EXPECT_EQ(rps_of(none, "a"), 0.0);
}

// Compares the collector's rate with a plain recount after each of 600 requests, using a ring of
// 50 and a window of 5 seconds so that either limit can decide the result.
TEST(MetricsCollector, RequestsPerSecondMatchesAFullScan) {
  auto clock = std::make_shared<qv::ManualClock>();
  // The fixed seed gives the same clock steps on each run, so a failing index can be reproduced.
  qv::SeededRandomSource rnd(7);
  MetricsCollector m(Json{{"request_timestamps_buffer_size", 50}, {"request_window", 5}}, clock);
  std::vector<double> times;
  for (int i = 0; i < 600; ++i) {
    clock->advance(std::chrono::milliseconds(rnd.uniform(300)));
    const double now = clock->unix_seconds();
    times.push_back(now);
    // Only the newest 50 times can still be in the ring. With 51 recorded, the scan starts at
    // index 1 and leaves out the oldest.
    const std::size_t from = times.size() > 50 ? times.size() - 50 : 0;
    int count = 0;
    for (std::size_t k = from; k < times.size(); ++k)
      if (times[k] >= now - 5) ++count;
    m.record_request("a", "/", "h:1", 200, 0.001);
    // The count is divided by the full window length even while fewer than 5 seconds have passed.
    // The check is fatal, since one wrong step would make the later ones fail as well.
    ASSERT_DOUBLE_EQ(rps_of(m, "a"), count / 5.0) << i;
  }
}

// With a cap of 2, /a and /b get their own sets, /c and /d share the overflow set, and the second
// /a still finds its own.
TEST(MetricsCollector, LabelSetsPastTheCapShareTheOverflowMethod) {
  MetricsCollector m(Json::object(), nullptr, 2);
  for (const char* method : {"/a", "/b", "/c", "/d", "/a"}) m.record_request("s", method, "h:1", 200, 0.1);
  // The overflow set is counted on top of the cap: 2 + 1.
  EXPECT_EQ(m.label_set_count(), 3u);
  // The service's total takes in the overflow set, so the cap loses detail by path but no
  // requests.
  EXPECT_EQ(m.requests_total("s"), 5.0);
  const std::string text = m.get_metrics_prometheus();
  EXPECT_TRUE(has_line(text, R"(quillvane_requests_total{service="s",method="/a",status_code="200",endpoint="h:1"} 2.0)"));
  EXPECT_TRUE(has_line(text, R"(quillvane_requests_total{service="s",method="__other__",status_code="200",endpoint="h:1"} 2.0)"));
  EXPECT_TRUE(has_line(text, R"(quillvane_request_latency_summary_seconds_count{service="s",method="__other__",endpoint="h:1"} 2.0)"));
  // A method past the cap must not appear in any family, or the cap would not bound the size of
  // the text.
  EXPECT_EQ(text.find("/c"), std::string::npos);
}

// Sets repeated, alternated and differing in one label at a time (the cap of 6 sets reached on
// the way) each count exactly where a fresh lookup would put them.
TEST(MetricsCollector, RepeatedAndAlternatingLabelSetsCountOnTheirOwn) {
  // The status is part of a set, so /a on h:1 with 200 and with 500 uses up two of the six places.
  MetricsCollector m(Json::object(), nullptr, 6);
  struct Record {
    const char *service, *method, *endpoint;
    int status;
  };
  const std::vector<Record> sequence = {
      {"s", "/a", "h:1", 200}, {"s", "/a", "h:1", 200}, {"s", "/a", "h:1", 500}, {"s", "/a", "h:1", 200},
      {"s", "/b", "h:1", 200}, {"t", "/a", "h:1", 200}, {"s", "/a", "h:2", 200}, {"s", "/a", "h:1", 200},
      {"s", "/c", "h:1", 200},  // the sixth set: the cap
      {"s", "/d", "h:1", 200},  // past it: the overflow set
      {"s", "__other__", "h:1", 200}, {"s", "/d", "h:1", 200}, {"s", "/a", "h:1", 500}, {"t", "/a", "h:1", 200}};
  // The model of the expected counts. Its key joins the four labels with spaces, which can be
  // split again below because no label here contains one.
  std::map<std::string, int> want;
  for (const auto& r : sequence) {
    m.record_request(r.service, r.method, r.endpoint, r.status, 0.01);
    // /d is the only method that arrives after the cap is reached. A literal __other__ from the
    // caller needs no special case, since it lands in the overflow set under the same name.
    const bool own = std::string(r.method) != "/d";
    want[std::string(r.service) + " " + (own ? r.method : "__other__") + " " + r.endpoint + " " +
         std::to_string(r.status)]++;
  }
  const std::string text = m.get_metrics_prometheus();
  for (const auto& [key, count] : want) {
    std::istringstream in(key);
    std::string service, method, endpoint, status;
    in >> service >> method >> endpoint >> status;
    EXPECT_EQ(sample_value(text, "quillvane_requests_total{service=\"" + service + "\",method=\"" + method +
                                     "\",status_code=\"" + status + "\",endpoint=\"" + endpoint + "\"}"),
              count)
        << key;
  }
  // Seven sets: the six allowed ones and the overflow set, which the model holds under its own
  // key.
  EXPECT_EQ(m.label_set_count(), want.size());
  // Of the 14 records, 12 belong to s and 2 to t.
  EXPECT_EQ(m.requests_total("s"), 12.0);
  EXPECT_EQ(m.requests_total("t"), 2.0);

  // The same pattern for the active gauges, where the service is the only label: a goes up three
  // times and down once, b up twice and down once, c up once.
  for (const char* service : {"a", "b", "a", "a", "c", "b"}) m.increment_active_requests(service);
  for (const char* service : {"b", "a"}) m.decrement_active_requests(service);
  EXPECT_EQ(m.active_requests("a"), 2.0);
  EXPECT_EQ(m.active_requests("b"), 1.0);
  EXPECT_EQ(m.active_requests("c"), 1.0);
}

TEST(MetricsCollector, LabelsDifferingInOneCharacterCountApart) {
  // Each request's labels are compared with the last one's: texts of one length that differ in
  // a single place (first, middle or last) are other sets, at every length.
  MetricsCollector m;
  // Counts are added up per set because sets do repeat: at length 1 the first, middle and last
  // places are all index 0, so the same labels are recorded in three passes.
  std::map<std::tuple<std::string, std::string, std::string>, int> want;
  for (std::size_t n = 1; n <= 20; ++n) {
    const std::string same(n, 'a');
    // For length 5 these are the places 0, 2 and 4. At length 2 the middle and last place
    // coincide.
    for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::string other = same;
      other[at] = 'b';
      for (const auto& [service, method, endpoint] :
           {std::tuple{same, same, same}, {other, same, same}, {same, other, same}, {same, same, other},
            {same, same, same}, {other, same, same}}) {
        // The six combinations vary one label at a time and then go back to two sets already seen,
        // so a set is recorded both right after a different one and again later.
        m.record_request(service, method, endpoint, 200, 0.01);
        want[{service, method, endpoint}]++;
      }
    }
  }
  const std::string text = m.get_metrics_prometheus();
  for (const auto& [labels, count] : want) {
    const auto& [service, method, endpoint] = labels;
    EXPECT_EQ(sample_value(text, "quillvane_requests_total{service=\"" + service + "\",method=\"" + method +
                                     "\",status_code=\"200\",endpoint=\"" + endpoint + "\"}"),
              count)
        << service << " " << method << " " << endpoint;
  }
  // 191 sets in all: 4 at length 1, 7 at length 2 and 10 at each of the 18 longer lengths. Any two
  // labels taken for equal would lower this number.
  EXPECT_EQ(m.label_set_count(), want.size());
}

// A decrement is not held at 0. A service that only ever went down shows -1, in the summary as
// well as through the accessor.
TEST(MetricsCollector, ActiveRequestsGoUpAndDownWithoutFloor) {
  MetricsCollector m;
  m.increment_active_requests("a");
  m.increment_active_requests("a");
  m.decrement_active_requests("a");
  m.decrement_active_requests("b");
  EXPECT_EQ(m.active_requests("a"), 1.0);
  EXPECT_EQ(m.active_requests("b"), -1.0);
  EXPECT_EQ(m.get_metrics_summary()["performance"]["active_requests"], (Json{{"('a',)", 1.0}, {"('b',)", -1.0}}));
  EXPECT_TRUE(has_line(m.get_metrics_prometheus(), R"(quillvane_active_requests{service="a"} 1.0)"));
  EXPECT_EQ(m.get_service_metrics("a")["performance"]["active_requests"], 1.0);
}

// Pins the JSON shapes before anything is recorded. Comparing the dumped text also fixes the order
// of the keys and the difference between 0 and 0.0, which a comparison of values would let pass.
TEST(MetricsCollector, SummaryAndServiceMapShapesStartAtZero) {
  MetricsCollector m;
  const Json s = m.get_metrics_summary();
  EXPECT_EQ(s["performance"].dump(), R"({"total_requests":0,"total_errors":0,"throughput":{},"active_requests":{}})");
  std::vector<std::string> keys;
  // Only the names and their order are compared here, because the resource values depend on the
  // machine.
  for (auto it = s["resources"].begin(); it != s["resources"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_usage_percent", "memory_usage_bytes", "memory_usage_percent",
                                            "network_bytes_sent", "network_bytes_recv", "disk_read_bytes",
                                            "disk_write_bytes"}));
  EXPECT_EQ(s["custom_metrics"], Json::object());

  // A service that was never seen gets the complete shape filled with zeros, not an error or an
  // empty object.
  EXPECT_EQ(m.get_service_metrics("none").dump(),
            R"({"service_name":"none","performance":{"total_requests":0,"total_errors":0,"throughput_rps":0.0,)"
            R"("active_requests":0,"latency":{"avg":0.0,"min":0.0,"max":0.0,"p50":0.0,"p95":0.0,"p99":0.0}}})");

  m.record_request("x", "/", "h:1", 200, 0.1);
  m.record_request("y", "/", "h:1", 503, 0.1);
  const Json p = m.get_metrics_summary()["performance"];
  EXPECT_EQ(p["total_requests"].get<double>(), 2.0);
  EXPECT_EQ(p["total_errors"].get<double>(), 1.0);
  // The 503 belongs to y. It counts in the overall total above but must not show up under x.
  EXPECT_EQ(m.get_service_metrics("x")["performance"]["total_errors"], 0);
}

// A name with a single quote in it is wrapped in double quotes instead, and a backslash is
// doubled, as Python prints a tuple holding one string.
TEST(MetricsCollector, SummaryKeysQuoteLikeATuple) {
  MetricsCollector m;
  for (const char* s : {"it's", "a\\b"}) m.increment_active_requests(s);
  const Json active = m.get_metrics_summary()["performance"]["active_requests"];
  EXPECT_TRUE(active.contains("(\"it's\",)"));
  EXPECT_TRUE(active.contains("('a\\\\b',)"));
}

TEST(MetricsCollector, ConcurrentRecordingLosesNothing) {
  // The threads produce 400 label sets, 100 paths for each of 4 endpoints, against a cap of 50.
  // Most of them therefore go to the overflow set while other threads are recording.
  MetricsCollector m(Json::object(), nullptr, 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 5000; ++i) {
        m.increment_active_requests("svc");
        // An odd i gives status 500 and an even one 200, so half of the 20000 requests are errors.
        m.record_request("svc", "/p" + std::to_string(i % 100), "h:" + std::to_string(t), 200 + (i % 2) * 300, 0.002);
        m.decrement_active_requests("svc");
      }
    });
  // Rendering runs alongside the writers to exercise reads during recording. Its output is dropped
  // because the counts at that moment are not fixed.
  std::thread reader([&m] {
    for (int i = 0; i < 20; ++i) (void)m.get_metrics_prometheus();
  });
  for (auto& th : threads) th.join();
  reader.join();
  const Json p = m.get_service_metrics("svc")["performance"];
  EXPECT_EQ(p["total_requests"].get<double>(), 20000.0);
  EXPECT_EQ(p["total_errors"].get<double>(), 10000.0);
  EXPECT_EQ(p["active_requests"].get<double>(), 0.0);
}

TEST(MetricsCollector, HistoryHoldsThroughputPerRequestAndResourceSamples) {
  auto clock = std::make_shared<qv::ManualClock>();
  // Three points of history and a window of 10 seconds: the fourth request pushes out the first
  // point, and its own rate no longer includes the older requests.
  MetricsCollector m(Json{{"request_window", 10}, {"history", {{"max_points", 3}}}}, clock);
  const double t0 = clock->unix_seconds();
  m.record_request("a", "/", "h:1", 200, 0.1);
  clock->advance(1s);
  m.record_request("b", "/", "h:1", 200, 0.1);
  clock->advance(1s);
  m.record_request("a", "/", "h:1", 500, 0.1);
  clock->advance(20s);
  m.record_request("a", "/", "h:1", 200, 0.1);

  // The newest three requests, each with the gateway-wide rate as it stood then.
  const Json h = m.get_metrics_history({"request_throughput"});
  // The rates are 2/10, 3/10 and 1/10. The point labelled b has 0.2 because the request of a one
  // second earlier counts too; the last has 0.1 because 20 seconds have passed since the one
  // before it.
  const Json want = Json::array({Json{{"timestamp", t0 + 1}, {"value", 0.2}, {"labels", {{"service", "b"}}}},
                                 Json{{"timestamp", t0 + 2}, {"value", 0.3}, {"labels", {{"service", "a"}}}},
                                 Json{{"timestamp", t0 + 22}, {"value", 0.1}, {"labels", {{"service", "a"}}}}});
  EXPECT_EQ(h["request_throughput"], want);
  // The label filter keeps only points whose service is b, which is one of the three.
  EXPECT_EQ(m.get_metrics_history({"request_throughput"}, std::nullopt, std::nullopt, {{"service", "b"}})["request_throughput"].size(), 1u);
  EXPECT_EQ(m.get_available_history_metrics(), (std::vector<std::string>{"request_throughput"}));

  // Called for its side effect, which adds the resource series to the history; the returned JSON
  // is not needed.
  m.get_metrics_summary();  // a resource sample
  const auto names = m.get_available_history_metrics();
  // Guards the iterators below, which reach four elements in. More names may follow, so only the
  // first four are compared.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"request_throughput", "cpu_usage_percent", "memory_usage_percent", "memory_usage_bytes"}));
  EXPECT_EQ(m.get_metrics_history({"cpu_usage_percent"})["cpu_usage_percent"][0]["value"], 0.0);  // the first sample
}

// What the proxy does per request, from eight threads at once (requests, active counts, a span,
// the monitor), with plugin-side metrics and a reader of every view meanwhile: exact totals.
TEST(MetricsCollector, EightThreadsRecordingGiveExactTotalsAndBoundedHistory) {
  // The clock is never moved, so all requests fall at one instant and no result depends on how
  // fast the threads run.
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json{{"history", {{"max_points", 100}}}}, clock);
  qv::monitoring::Tracer tracer(Json::object(), clock);
  qv::monitoring::PerformanceMonitor monitor(Json::object(), clock);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  auto jobs = m.register_custom_metric("jobs_total", "counter", "Jobs", {"kind"});
  const std::map<std::string, std::string> listener = {{"plugin_name", "p"}, {"listener_id", "1"}};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        m.increment_active_requests("s");
        monitor.increment_active_requests();
        // A new state for each iteration, with no parent given, makes each span start a trace of
        // its own. The trace count and the span count at the end are equal for that reason.
        qv::monitoring::TraceState state;
        auto span = tracer.start_span("proxy", {}, {}, Json::object(), &state);
        // One in five fails: 100 of the 500 per thread, 800 in all. Collector, monitor and tracer
        // are all told the same outcome.
        const bool failed = i % 5 == 0;
        m.record_request("s", "/" + std::to_string(i % 7), "h:1", failed ? 500 : 200, 0.01 * t);
        monitor.record_request(10.0 * t, !failed);
        tracer.end_span(span, failed ? qv::monitoring::SpanStatus::error : qv::monitoring::SpanStatus::ok);
        monitor.decrement_active_requests();
        m.decrement_active_requests("s");
        // The child is looked up by label on each pass, so the lookup runs concurrently as well as
        // the increment.
        jobs->labels({std::to_string(i % 3)}).inc();
        m.increment_counter("plugin_port_requests_total", listener);
      }
    });
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      m.get_metrics_history({"request_throughput"});
      m.get_metrics_prometheus();
      m.get_metrics_summary();
      monitor.take_snapshot();
      tracer.get_all_traces(10);
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_EQ(m.requests_total("s"), kThreads * kEach);
  EXPECT_EQ(m.get_service_metrics("s")["performance"]["total_errors"], kThreads * kEach / 5.0);
  EXPECT_EQ(m.active_requests("s"), 0);
  // Of 4000 recorded points at most the configured 100 may remain.
  EXPECT_LE(m.get_metrics_history({"request_throughput"})["request_throughput"].size(), 100u);
  const std::string text = m.get_metrics_prometheus();
  // The three kinds get 167, 167 and 166 increments per thread, so the sum over them is compared
  // and not each one.
  double jobs_total = 0;
  for (const char* kind : {"0", "1", "2"})
    jobs_total += sample_value(text, std::string("quillvane_custom_jobs_total{kind=\"") + kind + "\"}");
  EXPECT_EQ(jobs_total, kThreads * kEach);
  EXPECT_EQ(sample_value(text, R"(plugin_port_requests_total{plugin_name="p",listener_id="1"})"), kThreads * kEach);
  // 500 is 71 * 7 + 3, so the remainders 0, 1 and 2 each occur 72 times per thread, which is kEach
  // / 7 + 1. The paths /0 and /1 therefore have 8 * 72 = 576 requests each. One is read from the
  // histogram and the other from the summary, so both families are checked.
  EXPECT_EQ(sample_value(text, R"(quillvane_request_latency_seconds_count{service="s",method="/0",endpoint="h:1"})") +
                sample_value(text, R"(quillvane_request_latency_summary_seconds_count{service="s",method="/1",endpoint="h:1"})"),
            2.0 * (kThreads * (kEach / 7 + 1)));

  EXPECT_EQ(tracer.trace_count(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(tracer.span_count(), static_cast<std::size_t>(kThreads * kEach));
  const Json current = monitor.get_current_metrics();
  EXPECT_EQ(current["total_requests"], kThreads * kEach);
  EXPECT_EQ(current["error_count"], kThreads * kEach / 5);
  EXPECT_EQ(current["active_requests"], 0);
}

// Each thread counts in its own cells; every view adds them up exactly, also once the threads
// have ended (a second round of threads goes on from the first round's counts).
TEST(MetricsCollector, ThreadsCountsAddUpExactlyInEveryView) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json::object(), clock);
  struct Record {
    int status;
    double latency;  // exact in binary, so the sums do not depend on the order of adding
  };
  // The latencies are chosen around the bucket borders: 0.25 and 0.5 lie exactly on one, and 16.0
  // is above the largest finite bucket of 10.
  const std::vector<Record> records = {{200, 0.0009765625}, {503, 0.25}, {200, 0.5}, {404, 2.0}, {200, 16.0}};
  constexpr int kThreads = 6, kRounds = 2, kEach = 300;
  // The first round's threads are joined before the second round starts, so the final numbers
  // include counts from threads that no longer exist.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          for (const auto& r : records) m.record_request("s", "/x", "h:1", r.status, r.latency);
      });
    std::thread reader([&m] {
      for (int i = 0; i < 10; ++i) (void)m.get_metrics_prometheus();
    });
    for (auto& th : threads) th.join();
    reader.join();
  }
  // 6 * 2 * 300 = 3600 of each of the five records, 18000 requests in total.
  const double n = kThreads * kRounds * kEach;  // records of each kind
  const std::string text = m.get_metrics_prometheus();
  const std::string set = R"(service="s",method="/x",status_code=")";
  struct Status {
    const char* code;
    double requests, errors;  // errors -1: no error sample
  };
  // Three of the five records have status 200, hence 3 * n. The -1 is what sample_value gives for
  // a sample that is not in the text.
  for (const Status& s : std::vector<Status>{{"200", 3 * n, -1}, {"503", n, n}, {"404", n, n}}) {
    const std::string labels = set + s.code + R"(",endpoint="h:1"})";
    EXPECT_EQ(sample_value(text, "quillvane_requests_total{" + labels), s.requests) << s.code;
    EXPECT_EQ(sample_value(text, "quillvane_requests_errors_total{" + labels), s.errors) << s.code;
  }
  // The closing brace is left off so that the bucket checks can append the le label and the count
  // and sum checks just the brace.
  const std::string lat = R"({service="s",method="/x",endpoint="h:1")";
  // A border belongs to its own bucket: 0.25 already counts at le 0.25 and 0.5 at le 0.5. The 16.0
  // records appear only in +Inf, which equals the total count.
  const std::vector<std::pair<std::string, double>> buckets = {
      {"0.001", n},     {"0.005", n},     {"0.01", n},     {"0.025", n},    {"0.05", n},
      {"0.1", n},       {"0.25", 2 * n},  {"0.5", 3 * n},  {"1.0", 3 * n},  {"2.5", 4 * n},
      {"5.0", 4 * n},   {"10.0", 4 * n},  {"+Inf", 5 * n}};
  for (const auto& [le, count] : buckets)
    EXPECT_EQ(sample_value(text, "quillvane_request_latency_seconds_bucket" + lat + ",le=\"" + le + "\"}"), count) << le;
  // 3600 * 18.7509765625 = 67503.515625, which a double holds exactly, so the sums can be compared
  // without a tolerance.
  const double sum = n * (0.0009765625 + 0.25 + 0.5 + 2.0 + 16.0);
  for (const std::string family : {"quillvane_request_latency_seconds", "quillvane_request_latency_summary_seconds"}) {
    EXPECT_EQ(sample_value(text, family + "_count" + lat + "}"), 5 * n) << family;
    EXPECT_EQ(sample_value(text, family + "_sum" + lat + "}"), sum) << family;
  }
  // Every request at the same time: the ring's newest 10000 fall in the window.
  EXPECT_EQ(sample_value(text, R"(quillvane_requests_per_second{service="s"})"), 10000.0 / 60);

  const Json p = m.get_service_metrics("s")["performance"];
  EXPECT_EQ(p["total_requests"].get<double>(), 5 * n);
  EXPECT_EQ(p["total_errors"].get<double>(), 2 * n);
  EXPECT_EQ(m.get_metrics_summary()["performance"]["total_requests"].get<double>(), 5 * n);
  EXPECT_EQ(m.requests_total("s"), 5 * n);
}

// A request may end on another thread than it began on: the gauges still come back to 0.
TEST(MetricsCollector, ActiveGaugesReturnToZeroWhenRequestsEndOnOtherThreads) {
  MetricsCollector m;
  constexpr int kThreads = 4, kEach = 500;
  // Runs the body on several threads with their index and returns only when all have ended. The
  // first phase is thus complete before its gauges are checked and before the second begins.
  auto on_threads = [](auto&& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (auto& th : threads) th.join();
  };
  on_threads([&m](int t) {
    for (int i = 0; i < kEach; ++i) m.increment_active_requests(t % 2 ? "a" : "b");
  });
  // Two of the four threads serve each name, 500 times each: 1000 open requests per service.
  EXPECT_EQ(m.active_requests("a"), kThreads / 2 * kEach);
  EXPECT_EQ(m.active_requests("b"), kThreads / 2 * kEach);
  // Each service's requests end on the threads that began the other's.
  on_threads([&m](int t) {
    for (int i = 0; i < kEach; ++i) m.decrement_active_requests(t % 2 ? "b" : "a");
  });
  const std::string text = m.get_metrics_prometheus();
  const Json active = m.get_metrics_summary()["performance"]["active_requests"];
  // A gauge that is back to 0 still has its sample, and the text, the summary, the service view
  // and the accessor must all agree on it.
  for (const std::string service : {"a", "b"}) {
    EXPECT_EQ(m.active_requests(service), 0.0) << service;
    EXPECT_TRUE(has_line(text, "quillvane_active_requests{service=\"" + service + "\"} 0.0")) << service;
    EXPECT_EQ(active["('" + service + "',)"], 0.0) << service;
    EXPECT_EQ(m.get_service_metrics(service)["performance"]["active_requests"], 0.0) << service;
  }
}

// The rate is read as of the service's newest request, whichever thread recorded it.
TEST(MetricsCollector, RequestsPerSecondIsReadAsOfTheNewestRequestOfAnyThread) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json::object(), clock);
  clock->advance(100s);
  // Joined at once, so this request is finished, and its thread gone, before the clock is moved.
  std::thread([&m] { m.record_request("a", "/", "h:1", 200, 0.1); }).join();
  // A negative step sets the clock back, which makes the request recorded later the older one by
  // time.
  clock->advance(-50s);
  m.record_request("a", "/", "h:1", 200, 0.1);
  // As of the newest (t0+100) both are in the window; as of the later written (t0+50), one.
  EXPECT_DOUBLE_EQ(rps_of(m, "a"), 2.0 / 60);
}

TEST(MetricsCollector, LabelSetsPastTheTextCapShareTheOverflowMethod) {
  MetricsCollector m;
  const std::size_t each = 4u << 20;
  // Three more sets than the number of 4 MiB texts that fit in the cap, so the last three have to
  // share the overflow set.
  const std::size_t sets = MetricsCollector::kMaxLabelBytes / each + 3;
  // The letter repeats after 26 sets; the number at the end keeps the texts different. The count
  // of sets stays small here, so it is the amount of text that sets the limit.
  for (std::size_t i = 0; i < sets; ++i) m.record_request("s", std::string(each, static_cast<char>('a' + i % 26)) + std::to_string(i), "h:1", 200, 0.1);
  // The sets that brought the text past the cap, then one shared set for the rest.
  EXPECT_EQ(m.label_set_count(), MetricsCollector::kMaxLabelBytes / each + 1);
  // The requests that went to the overflow set still count towards the service.
  EXPECT_EQ(m.requests_total("s"), static_cast<double>(sets));
}

// Paths past the caps are counted under the overflow set; the recording thread's lookups must
// not keep each of them either, so once the index is full the heap grows by no more than the
// text cap, however many paths follow.
TEST(MetricsCollector, LongPathsPastTheTextCapDoNotPileUpInTheRecordingThread) {
  // Adds the bytes in use inside glibc's arenas and those in blocks mapped on their own, since
  // large strings can be served either way.
  const auto heap = [] {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long long>(mi.uordblks + mi.hblkhd);
  };
  MetricsCollector m;
  const std::size_t each = 32u << 10;  // a long path, as a request head may carry
  // The first phase records twice as much path text as the cap allows, so the index is full when
  // measuring starts. The second adds four times that, about eight times the cap, which would show
  // clearly if the paths were kept.
  const std::size_t fill = 2 * MetricsCollector::kMaxLabelBytes / each, more = 4 * fill;
  std::string path(each, 'p');
  // Overwrites the first nine characters, a slash and eight digits, in place. Each path is
  // different but has the same length, and the test's own buffer does not grow and disturb the
  // measurement.
  auto record = [&](std::size_t i) {
    char n[16];
    std::snprintf(n, sizeof n, "/%08zu", i);
    path.replace(0, std::strlen(n), n);
    m.record_request("s", path, "h:1", 200, 0.1);
  };
  for (std::size_t i = 0; i < fill; ++i) record(i);
  const std::size_t sets = m.label_set_count();
  // Taken only after the index is full, so the growth that the cap permits is not counted.
  const long long before = heap();
  for (std::size_t i = fill; i < fill + more; ++i) record(i);
  const long long grown = heap() - before;  // less than 0 when the lookup was just dropped
  // The limit is one and a half times the text cap, well under the eight caps' worth of paths
  // recorded since the first measurement.
  EXPECT_LT(grown, static_cast<long long>(3 * MetricsCollector::kMaxLabelBytes / 2)) << grown;
  // No new set may appear in the second phase: all those paths belong to the overflow set, which
  // already exists.
  EXPECT_EQ(m.label_set_count(), sets);
  EXPECT_EQ(m.requests_total("s"), static_cast<double>(fill + more));
}

TEST(MetricsCollector, CustomMetricsOfEachTypeAreExposedUnderTheirPrefix) {
  MetricsCollector m;
  auto jobs = m.register_custom_metric("jobs_total", "counter", "Jobs done", {"kind"});
  auto hits = m.register_custom_metric("hits", "counter", "Hits");
  auto depth = m.register_custom_metric("queue_depth", "gauge", "Queue depth");
  auto wait = m.register_custom_metric("wait_seconds", "histogram", "Wait", {"queue"});
  auto size = m.register_custom_metric("payload_bytes", "summary", "Payload sizes");
  // Selecting the same label values again leads to the same child, so 2 and then 1 give 3.0. A
  // counter also takes fractions, as the 0.5 below shows.
  jobs->labels({"build"}).inc(2);
  jobs->labels({"build"}).inc();
  jobs->labels({"test"}).inc(0.5);
  hits->inc();
  depth->set(7);
  depth->inc(3);
  depth->dec();
  // 0.06 first counts in the 0.075 bucket. The 20 that follows is above the largest finite bucket
  // and counts only in +Inf, though it does enter the sum of 20.06.
  wait->labels({"q1"}).observe(0.06);
  wait->labels({"q1"}).observe(20);
  size->observe(100);
  size->observe(50);
  // The lookup uses the name given at registration, without the prefix, and returns the same
  // object. An unknown name gives a null pointer, not an exception.
  EXPECT_EQ(m.get_custom_metric("jobs_total"), jobs);
  EXPECT_EQ(m.get_custom_metric("nothing"), nullptr);
  EXPECT_EQ(jobs->name(), "quillvane_custom_jobs_total");
  EXPECT_EQ(wait->type(), "histogram");

  const std::string text = m.get_metrics_prometheus();
  for (const char* line : {"# HELP quillvane_custom_jobs_total Jobs done", "# TYPE quillvane_custom_jobs_total counter",
                           R"(quillvane_custom_jobs_total{kind="build"} 3.0)", R"(quillvane_custom_jobs_total{kind="test"} 0.5)",
                           // a counter's family always ends in _total
                           "# TYPE quillvane_custom_hits_total counter", "quillvane_custom_hits_total 1.0",
                           "# TYPE quillvane_custom_queue_depth gauge", "quillvane_custom_queue_depth 9.0",
                           R"(quillvane_custom_wait_seconds_bucket{queue="q1",le="0.05"} 0.0)",
                           R"(quillvane_custom_wait_seconds_bucket{queue="q1",le="0.075"} 1.0)",
                           R"(quillvane_custom_wait_seconds_bucket{queue="q1",le="10.0"} 1.0)",
                           R"(quillvane_custom_wait_seconds_bucket{queue="q1",le="+Inf"} 2.0)",
                           R"(quillvane_custom_wait_seconds_count{queue="q1"} 2.0)",
                           R"(quillvane_custom_wait_seconds_sum{queue="q1"} 20.06)",
                           "# TYPE quillvane_custom_payload_bytes summary", "quillvane_custom_payload_bytes_count 2.0",
                           "quillvane_custom_payload_bytes_sum 150.0"})
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  // Summaries are written with count and sum only, and no creation-time samples are added for any
  // type.
  EXPECT_EQ(text.find("quantile"), std::string::npos);
  EXPECT_EQ(text.find("_created"), std::string::npos);

  const Json custom = m.get_metrics_summary()["custom_metrics"];
  // The summary lists metrics under their registered names in the order of registration: hits
  // stays hits, although its family in the text is hits_total.
  EXPECT_EQ(custom.dump(), R"({"jobs_total":"registered","hits":"registered","queue_depth":"registered",)"
                           R"("wait_seconds":"registered","payload_bytes":"registered"})");
}

// Refused registrations must name their reason and leave the collector as it was. Operations that
// do not fit a metric's type or labels must throw.
TEST(MetricsCollector, CustomMetricMisuseIsRefused) {
  MetricsCollector m;
  m.register_custom_metric("jobs_total", "counter", "Jobs", {"kind"});
  m.register_custom_metric("hist", "histogram", "H");
  struct Case {
    std::string name, type;
    std::vector<std::string> labels;
    std::string error;
  };
  // The name clash is checked on the sample names a metric would write, not only on the registered
  // name. A gauge called hist_count is refused because the histogram hist already writes a sample
  // of that name.
  for (const Case& c : std::vector<Case>{
           {"x", "Counter", {}, "Unknown metric type: Counter"},
           {"x", "", {}, "Unknown metric type: "},
           {"jobs_total", "gauge", {}, "Duplicated"},
           {"jobs", "counter", {}, "Duplicated"},  // its samples would be jobs_total too
           {"hist_count", "gauge", {}, "Duplicated"},
           {"bad-name", "counter", {}, "Invalid metric name: quillvane_custom_bad-name"},
           {"", "gauge", {"1x"}, "Invalid label name: 1x"},
           {"y", "gauge", {"a", "a"}, "Duplicate label name: a"},
           {"y", "gauge", {"__x"}, "Reserved label name: __x"},
           {"y", "histogram", {"le"}, "Reserved label name: le"},
       }) {
    try {
      m.register_custom_metric(c.name, c.type, "help", c.labels);
      ADD_FAILURE() << c.name << " " << c.type << " was registered";
    } catch (const std::invalid_argument& e) {
      // Only the beginning of the message is compared, so text after it may change freely.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  // Only the two valid registrations are listed; none of the refused ones left an entry behind.
  EXPECT_EQ(m.get_metrics_summary()["custom_metrics"].size(), 2u);
  EXPECT_EQ(m.get_custom_metric("jobs_total")->type(), "counter");  // the first stays

  auto jobs = m.get_custom_metric("jobs_total");
  auto hist = m.get_custom_metric("hist");
  EXPECT_THROW(jobs->inc(), std::logic_error);                      // labels not selected
  EXPECT_THROW(jobs->labels({"a", "b"}), std::invalid_argument);    // wrong label count
  // The labels call succeeds and creates the child before inc throws. That is why the last check
  // of this test finds kind a with value 0.0.
  EXPECT_THROW(jobs->labels({"a"}).inc(-1), std::invalid_argument);  // counters only go up
  EXPECT_THROW(jobs->labels({"a"}).set(1), std::logic_error);
  EXPECT_THROW(jobs->labels({"a"}).observe(1), std::logic_error);
  EXPECT_THROW(hist->inc(), std::logic_error);
  // A metric registered without labels has no children to select. Note that std::invalid_argument
  // derives from std::logic_error, so a check for the latter accepts both.
  EXPECT_THROW(hist->labels({"a"}), std::logic_error);
  EXPECT_TRUE(has_line(m.get_metrics_prometheus(), R"(quillvane_custom_jobs_total{kind="a"} 0.0)"));
}

// The second call must neither throw as a duplicate registration would nor replace the metric,
// since callers may still hold the pointer they got after the first.
TEST(MetricsCollector, MarketMetricsAreRegisteredOnce) {
  MetricsCollector m;
  m.ensure_market_metrics();
  auto latency = m.get_custom_metric("market_catalog_latency_ms");
  ASSERT_NE(latency, nullptr);
  EXPECT_NO_THROW(m.ensure_market_metrics());
  EXPECT_EQ(m.get_custom_metric("market_catalog_latency_ms"), latency);
  const Json s = m.get_metrics_summary();
  EXPECT_EQ(s["custom_metrics"].dump(), R"({"market_install_success_total":"registered","market_install_failed_total":"registered",)"
                                        R"("market_security_block_total":"registered","market_catalog_latency_ms":"registered"})");
  EXPECT_EQ(s["performance"]["total_requests"], 0);

  // Every family in order, with its header even before any sample.
  m.get_custom_metric("market_install_failed_total")->inc();
  const std::string text = m.get_metrics_prometheus();
  EXPECT_EQ(qv::test::prom_families(text),
            (std::vector<std::string>{
                "quillvane_requests_total", "quillvane_requests_errors_total", "quillvane_request_latency_seconds",
                "quillvane_request_latency_summary_seconds", "quillvane_requests_per_second", "quillvane_active_requests",
                "plugin_listener_active", "plugin_port_requests_total", "plugin_listener_errors_total",
                "quillvane_cpu_usage_percent", "quillvane_memory_usage_bytes", "quillvane_memory_usage_percent",
                "quillvane_network_bytes_sent_total", "quillvane_network_bytes_recv_total", "quillvane_disk_read_bytes_total",
                "quillvane_disk_write_bytes_total", "quillvane_custom_market_install_success_total",
                "quillvane_custom_market_install_failed_total", "quillvane_custom_market_security_block_total",
                "quillvane_custom_market_catalog_latency_ms"}));
  EXPECT_TRUE(has_line(text, "# HELP quillvane_custom_market_security_block_total Market operations blocked by security/policy gates"));
  EXPECT_TRUE(has_line(text, "quillvane_custom_market_install_failed_total 1.0"));
  // A metric without labels has its sample from registration on, so it appears as 0.0 without
  // having been used. Those with labels have only their header until a child exists.
  EXPECT_TRUE(has_line(text, "quillvane_custom_market_install_success_total 0.0"));
  EXPECT_TRUE(has_line(text, R"(quillvane_custom_market_catalog_latency_ms_bucket{le="0.005"} 0.0)"));
  EXPECT_TRUE(has_line(text, "quillvane_custom_market_catalog_latency_ms_count 0.0"));
}

TEST(MetricsCollector, PluginListenerMetricsTakeExactlyTheirTwoLabels) {
  MetricsCollector m;
  const std::map<std::string, std::string> a = {{"plugin_name", "demo"}, {"listener_id", "3"}};
  // The amount is 1 when it is left out; together with the 2 below this gives 3.0.
  m.increment_counter("plugin_port_requests_total", a);
  m.increment_counter("plugin_port_requests_total", a, 2);
  // This counter is addressed without the _total that its family carries in the text.
  m.increment_counter("plugin_listener_errors", a);
  m.set_gauge("plugin_listener_active", 1, a);
  m.set_gauge("plugin_listener_active", 0, {{"plugin_name", "demo"}, {"listener_id", "4"}});
  // Names of no plugin-listener metric change nothing, whatever their labels.
  m.increment_counter("quillvane_requests_total", {{"service", "x"}});
  m.increment_counter("other");
  m.set_gauge("quillvane_active_requests", 5, {{"service", "x"}});

  const std::string text = m.get_metrics_prometheus();
  EXPECT_TRUE(has_line(text, R"(plugin_port_requests_total{plugin_name="demo",listener_id="3"} 3.0)")) << text;
  EXPECT_TRUE(has_line(text, "# TYPE plugin_listener_errors_total counter"));
  EXPECT_TRUE(has_line(text, "# HELP plugin_listener_errors_total Plugin listener handler errors"));
  EXPECT_TRUE(has_line(text, R"(plugin_listener_errors_total{plugin_name="demo",listener_id="3"} 1.0)"));
  EXPECT_TRUE(has_line(text, R"(plugin_listener_active{plugin_name="demo",listener_id="3"} 1.0)"));
  EXPECT_TRUE(has_line(text, R"(plugin_listener_active{plugin_name="demo",listener_id="4"} 0.0)"));
  EXPECT_EQ(text.find("service=\"x\""), std::string::npos);
  EXPECT_EQ(m.get_metrics_summary()["performance"]["total_requests"], 0);

  // No labels, one missing, one with the wrong name and one too many: each is refused, as the
  // label names must match exactly.
  for (const auto& labels : std::vector<std::map<std::string, std::string>>{
           {}, {{"plugin_name", "demo"}}, {{"plugin_name", "demo"}, {"listener", "3"}},
           {{"plugin_name", "demo"}, {"listener_id", "3"}, {"extra", "1"}}}) {
    EXPECT_THROW(m.increment_counter("plugin_port_requests_total", labels), std::invalid_argument) << labels.size();
    EXPECT_THROW(m.increment_counter("plugin_listener_errors", labels), std::invalid_argument);
    EXPECT_THROW(m.set_gauge("plugin_listener_active", 1, labels), std::invalid_argument);
  }
  EXPECT_THROW(m.increment_counter("plugin_port_requests_total", a, -1), std::invalid_argument);
  // The refused calls must not have changed the sample, which still has the 3.0 from the start.
  EXPECT_EQ(sample_value(m.get_metrics_prometheus(), R"(plugin_port_requests_total{plugin_name="demo",listener_id="3"})"), 3.0);
}

// A listener's handles and the name-based calls feed the same three families, each written once;
// a forgotten listener's samples leave the exposition while a handle still held stays usable.
TEST(MetricsCollector, ListenerSeriesShareTheListenerFamilies) {
  MetricsCollector m;
  const auto series = m.listener_series("demo", "3");
  // Asking again for the same plugin and listener returns the same counter object, so two holders
  // add to one sample.
  EXPECT_EQ(m.listener_series("demo", "3").requests, series.requests);  // one sample per listener
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        series.requests->inc();
        // Five errors per thread, at i = 0, 100, 200, 300 and 400, so 20 from the four threads.
        if (i % 100 == 0) series.errors->inc();
      }
    });
  // The main thread renders while the others count, to exercise reading during writing. Nothing is
  // compared until they are joined.
  for (int i = 0; i < 20; ++i) m.get_metrics_prometheus();
  for (auto& th : threads) th.join();
  series.active->set(1);
  m.increment_counter("plugin_port_requests_total", {{"plugin_name", "demo"}, {"listener_id", "3"}});
  // Only the active gauge of listener 4 is touched, yet its request and error counters appear with
  // 0, because asking for the series creates all three.
  m.listener_series("demo", "4").active->set(0);

  const std::string a = R"({plugin_name="demo",listener_id="3"})", b = R"({plugin_name="demo",listener_id="4"})";
  std::string text = m.get_metrics_prometheus();
  const auto families = qv::test::prom_families(text);
  for (const char* family : {"plugin_listener_active", "plugin_port_requests_total", "plugin_listener_errors_total"})
    EXPECT_EQ(std::count(families.begin(), families.end(), family), 1) << family;
  EXPECT_EQ(std::set<std::string>(families.begin(), families.end()).size(), families.size()) << text;
  // 2000 increments through the handle plus one through the call by name, which must have reached
  // the same sample.
  EXPECT_EQ(sample_value(text, "plugin_port_requests_total" + a), kThreads * kEach + 1);
  EXPECT_EQ(sample_value(text, "plugin_listener_errors_total" + a), kThreads * kEach / 100);
  EXPECT_EQ(sample_value(text, "plugin_listener_active" + a), 1);
  EXPECT_EQ(sample_value(text, "plugin_listener_active" + b), 0);
  EXPECT_EQ(sample_value(text, "plugin_port_requests_total" + b), 0);
  EXPECT_EQ(qv::test::promtool_findings(text), std::vector<std::string>{}) << text;

  m.forget_listener_series("demo", "3");
  // The handle keeps its counter alive. Counting on it must work but must not bring the listener's
  // sample back into the text, for which sample_value then gives -1.
  series.requests->inc();  // a request still in flight after the delete
  text = m.get_metrics_prometheus();
  for (const char* family : {"plugin_listener_active", "plugin_port_requests_total", "plugin_listener_errors_total"}) {
    EXPECT_EQ(sample_value(text, family + a), -1) << family;
    EXPECT_EQ(sample_value(text, family + b), 0) << family;
  }
  EXPECT_EQ(sample_value(m.get_metrics_prometheus(), "plugin_port_requests_total" + a), -1);
}

// In a help text the backslash and the newline are escaped while quotes stay as they are, unlike
// in label values, where quotes are escaped too.
TEST(MetricsCollector, HelpTextsAreEscaped) {
  MetricsCollector m;
  m.register_custom_metric("odd", "gauge", "a\\b\nc \"q\"");
  // Prometheus refuses a help text that is not UTF-8 (promtool's own check lets it pass).
  m.register_custom_metric("raw", "gauge", "a\xff" "b\xc3");
  const std::string text = m.get_metrics_prometheus();
  EXPECT_TRUE(has_line(text, R"(# HELP quillvane_custom_odd a\\b\nc "q")"));
  // The lone lead byte at the end of the text is replaced just like the stray byte in the middle.
  EXPECT_TRUE(has_line(text, "# HELP quillvane_custom_raw a\uFFFD" "b\uFFFD")) << text;
}

// Without a sixth value the timestamp is taken from the system clock when the object is made, so
// it lies between the two readings. A given value is kept.
TEST(MetricsCollector, RequestMetricsStampsItsCreationTime) {
  const double before = qv::Clock::system()->unix_seconds();
  qv::monitoring::RequestMetrics r{"svc", "h:1", "/x", 200, 0.5};
  EXPECT_GE(r.timestamp, before);
  EXPECT_LE(r.timestamp, qv::Clock::system()->unix_seconds());
  EXPECT_EQ((qv::monitoring::RequestMetrics{"svc", "h:1", "/x", 200, 0.5, 12.5}).timestamp, 12.5);
}

// The exposition as Prometheus's own checker reads it: it parses, and the linter finds nothing
// but the two names that are fixed as they are (a unit abbreviation, a type word in a name).
TEST(MetricsCollector, ExpositionPassesPromtool) {
  // Fills built-in, listener, market and custom families with at least one sample of some kind,
  // including label values with quotes, line breaks and bytes that are not UTF-8.
  MetricsCollector m;
  m.ensure_market_metrics();
  for (const char* svc : {"users", "orders"})
    for (int status : {200, 404, 500}) m.record_request(svc, "api/x", "127.0.0.1:8080", status, 0.004);
  m.increment_active_requests("users");
  m.increment_counter("plugin_port_requests_total", {{"plugin_name", "p"}, {"listener_id", "1"}});
  m.increment_counter("plugin_listener_errors", {{"plugin_name", "p"}, {"listener_id", "1"}});
  m.set_gauge("plugin_listener_active", 1, {{"plugin_name", "p"}, {"listener_id", "1"}});
  m.register_custom_metric("jobs_total", "counter", "Jobs \"done\"\\now", {"kind"})->labels({"a\"b\\c\nd"}).inc();
  m.register_custom_metric("payload_bytes", "summary", "Payload sizes")->observe(3);
  m.get_custom_metric("market_catalog_latency_ms")->observe(12);
  // Paths arrive percent-decoded and need not be UTF-8; a scraper refuses such label values.
  m.record_request("users", "api/\xff\xfe", "127.0.0.1:8080", 200, 0.004);
  m.get_custom_metric("jobs_total")->labels({"a\xc3" "b"}).inc();

  const std::string text = m.get_metrics_prometheus();
  const std::vector<std::string> findings = qv::test::promtool_findings(text);
  // The whole list is compared, so a new finding fails the test and so does one of these two going
  // away.
  EXPECT_EQ(findings, (std::vector<std::string>{
                          "quillvane_custom_market_catalog_latency_ms metric names should not contain abbreviated units",
                          "quillvane_request_latency_summary_seconds metric name should not include type 'summary'"}))
      << text;
}

// The caps on label sets hold for custom metrics too. Past them every label takes the overflow
// value, not just the path.
TEST(MetricsCollector, CustomLabelSetsPastTheCapShareTheOverflowChild) {
  MetricsCollector m;
  auto hits = m.register_custom_metric("hits_total", "counter", "Hits", {"path", "code"});
  const std::size_t cap = MetricsCollector::kDefaultMaxLabelSets;
  // The first cap sets get their own children, /p0 up to the one numbered cap - 1; the remaining
  // five increments go to the overflow child.
  for (std::size_t i = 0; i < cap + 5; ++i) hits->labels({"/p" + std::to_string(i), "200"}).inc();
  hits->labels({"/p0", "200"}).inc();  // a set made before the cap keeps its own child
  const std::string text = m.get_metrics_prometheus();
  EXPECT_EQ(sample_value(text, R"(quillvane_custom_hits_total{path="__other__",code="__other__"})"), 5.0);
  EXPECT_EQ(sample_value(text, R"(quillvane_custom_hits_total{path="/p0",code="200"})"), 2.0);
  // The first path past the cap has no sample of its own, which sample_value reports as -1.
  EXPECT_EQ(sample_value(text, "quillvane_custom_hits_total{path=\"/p" + std::to_string(cap) + "\",code=\"200\"}"), -1);

  // Long values reach the text cap first.
  auto big = m.register_custom_metric("big", "gauge", "Big", {"v"});
  const std::size_t each = 4u << 20;
  // Far fewer sets than the cap on their number, but 4 MiB each. The overflow child reads 1.0
  // however many sets share it, because a gauge is set and not added to.
  for (std::size_t i = 0; i < MetricsCollector::kMaxLabelBytes / each + 2; ++i)
    big->labels({std::string(each, 'a') + std::to_string(i)}).set(1);
  EXPECT_EQ(sample_value(m.get_metrics_prometheus(), R"(quillvane_custom_big{v="__other__"})"), 1.0);
}

namespace {
// Sends `n` bytes from one loopback socket to another and reads them all.
void loopback_transfer(std::size_t n) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind lets the kernel pick a free port. getsockname then
  // writes the chosen port back into the same struct for connect to use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connecting before accept works on one thread, since the kernel completes the handshake for a
  // listening socket and queues the connection.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int peer = ::accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Sending needs a thread of its own: once the socket buffers are full, send blocks until the
  // other end reads, and that happens on this thread.
  std::thread writer([client, n] {
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < n;) {
      // The length is cut to what is left, so exactly n bytes are sent. MSG_NOSIGNAL turns a
      // closed connection into an error return instead of a SIGPIPE that would end the test
      // program.
      const ssize_t w = ::send(client, chunk.data(), std::min(chunk.size(), n - sent), MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
  });
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < n) {
    // A stream may deliver any part of the data in one call, so the loop adds up the pieces until
    // n bytes have come or the connection ends.
    const ssize_t r = ::recv(peer, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // The writer still uses the client socket, so it has to be finished before the sockets are
  // closed.
  writer.join();
  for (int fd : {client, peer, server}) ::close(fd);
  EXPECT_EQ(got, n);
}
}  // namespace

// CPU and the host's byte counters follow the reads: nothing on the first, then what happened
// since (the host's loopback traffic counts, so at least the MiB sent here).
TEST(MetricsCollector, CpuAndByteCountersStartAtZeroThenCountSinceThePreviousRead) {
  auto clock = std::make_shared<qv::ManualClock>();
  MetricsCollector m(Json::object(), clock);
  // The first read only sets the starting point for the counters, so traffic from before the
  // collector existed is not counted.
  const Json first = m.get_metrics_summary()["resources"];
  for (const char* k : {"cpu_usage_percent", "network_bytes_sent", "network_bytes_recv", "disk_read_bytes", "disk_write_bytes"})
    EXPECT_EQ(first[k], 0.0) << k;
  // With no earlier read to compare with, the first sample adds no network point to the history
  // either.
  EXPECT_EQ(m.get_metrics_history({"network_bytes_sent"})["network_bytes_sent"], Json::array());

  constexpr std::size_t kMiB = 1u << 20;
  loopback_transfer(kMiB);
  clock->advance(5s);
  const Json second = m.get_metrics_summary()["resources"];
  // At least, not exactly: the counters belong to the whole host, so headers and other programs'
  // traffic can add to the MiB sent here.
  EXPECT_GE(second["network_bytes_sent"].get<double>(), kMiB);
  EXPECT_GE(second["network_bytes_recv"].get<double>(), kMiB);
  const Json points = m.get_metrics_history({"network_bytes_sent", "network_bytes_recv"});
  for (const char* series : {"network_bytes_sent", "network_bytes_recv"}) {
    // One point, from the second read alone. It must be there before its element 0 is used below.
    ASSERT_EQ(points[series].size(), 1u) << series;
    // The history point holds the same number as the summary that produced it, stamped with the
    // manual clock's time after the 5 seconds.
    EXPECT_EQ(points[series][0]["value"].get<double>(), second[series].get<double>());
    EXPECT_EQ(points[series][0]["timestamp"].get<double>(), clock->unix_seconds());
  }
  EXPECT_TRUE(has_line(m.get_metrics_prometheus(), "# TYPE quillvane_network_bytes_sent_total counter"));
}
