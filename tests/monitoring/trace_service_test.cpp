// The trace service over a real tracer on a manual clock: search filters and window, details
// (tree, figures, flame and waterfall data), the two downloads, and the versioned use cases.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/py_json.hpp"
#include "monitoring/monitoring_use_cases.hpp"
#include "monitoring/trace_service.hpp"
#include "monitoring/tracer.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::SpanStatus;
using qv::monitoring::TraceSearch;
using qv::monitoring::TraceService;
using qv::monitoring::Tracer;

namespace {

// The members are initialised in order and each uses the one before: the tracer takes the clock
// and the service takes the tracer. The fixed seed makes the generated ids the same in each run.
struct Store {
  // An early start keeps the seconds exact to the microsecond in a double.
  std::shared_ptr<qv::ManualClock> clock =
      std::make_shared<qv::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{1000}});
  std::shared_ptr<Tracer> tracer = std::make_shared<Tracer>(Json{{"service_name", "quillvane"}}, clock,
                                                            std::make_shared<qv::SeededRandomSource>(7));
  TraceService service{tracer};

  // One ended span of `ms` milliseconds in its own (or the given) trace; returns the span.
  std::shared_ptr<qv::monitoring::Span> span(const std::string& name, int ms, SpanStatus status = SpanStatus::ok,
                                             const std::string& trace_id = {}, const std::string& parent = {},
                                             const std::string& error = {}) {
    auto s = tracer->start_span(name, trace_id, parent);
    clock->advance(std::chrono::milliseconds(ms));
    tracer->end_span(s, status, error);
    clock->advance(1s);
    return s;
  }
  std::vector<std::string> ids(const Json& search) {
    std::vector<std::string> out;
    for (const auto& t : search["traces"]) out.push_back(t["trace_id"]);
    return out;
  }
  Json search(TraceSearch s) { return service.search_traces(s); }
};

}  // namespace

// The failed trace has two spans: the first lasts 100 ms, the second starts a second after it ends
// and lasts 50 ms. A trace's duration runs from its first start to its last end, gaps included, so
// this one is 1150 ms long against 300 for `slow` and 10 for `fast`.
TEST(TraceService, SearchFiltersInOrderOverTheNewestWindow) {
  Store st;
  auto slow = st.span("proxy.a", 300, SpanStatus::ok);
  auto failed = st.span("proxy.b", 100, SpanStatus::error, {}, {}, "HTTP 500");
  st.span("proxy.b", 50, SpanStatus::ok, failed->trace_id);  // an ok span beside the failed one
  auto fast = st.span("proxy.c", 10, SpanStatus::ok);

  EXPECT_EQ(st.ids(st.search({})), (std::vector<std::string>{fast->trace_id, failed->trace_id, slow->trace_id}));
  EXPECT_EQ(st.ids(st.search({.trace_id = failed->trace_id})), (std::vector<std::string>{failed->trace_id}));
  // A part of an id matches too, regardless of case: eight upper-case characters find the trace.
  std::string upper = failed->trace_id.substr(0, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(st.ids(st.search({.trace_id = upper})), (std::vector<std::string>{failed->trace_id}));
  EXPECT_EQ(st.search({.trace_id = failed->trace_id + "x"})["total"], 3) << "33 characters filter nothing";
  // One failed span is enough for a trace to count as an error, even with an ok span beside it.
  EXPECT_EQ(st.ids(st.search({.status = "ERROR"})), (std::vector<std::string>{failed->trace_id}));

  // Both duration bounds are inclusive, so `slow` is found by each of them. Its duration is read
  // back from the tracer, so that the comparison uses the same double and not a rounded 300.
  const double slow_ms = st.tracer->get_traces({}, slow->trace_id)[0]["duration"];
  EXPECT_EQ(st.ids(st.search({.min_duration = slow_ms})), (std::vector<std::string>{failed->trace_id, slow->trace_id}));
  EXPECT_EQ(st.ids(st.search({.max_duration = slow_ms})), (std::vector<std::string>{fast->trace_id, slow->trace_id}));
  EXPECT_EQ(st.search({.start_time = 0.0, .end_time = 0.0})["total"], 3) << "0 is no bound";
  // Start and end are set to the same instant and the trace starting then is still found, so both
  // time bounds are inclusive.
  EXPECT_EQ(st.ids(st.search({.start_time = failed->start_time, .end_time = failed->start_time})),
            (std::vector<std::string>{failed->trace_id}));
  EXPECT_EQ(st.search({.service_name = "other"})["total"], 0);

  // limit 1 looks at the 2 newest traces only: the oldest is never found.
  EXPECT_EQ(st.search({.trace_id = slow->trace_id.substr(0, 12), .limit = 1})["total"], 0);
  EXPECT_EQ(st.ids(st.search({.trace_id = failed->trace_id.substr(0, 12), .limit = 1})),
            (std::vector<std::string>{failed->trace_id}));
  EXPECT_EQ(st.search({.limit = 0}), (Json{{"success", true}, {"traces", Json::array()}, {"total", 0}}));
  EXPECT_EQ(st.search({.limit = -1})["total"], 0) << "the window drops two from the end, the cut one more";
}

TEST(TraceService, DetailsOfAContinuedTraceWithARunningSpan) {
  Store st;
  // The offsets from the start of the trace are: `root` 0 to 250 ms, `child` 1250 to 1350,
  // `running` from 2350 without an end, and `proxy.other` 2350 to 2390. Starting a span does not
  // move the clock, so the last two start together.
  auto root = st.span("proxy.api", 250, SpanStatus::ok, "t1", "caller");  // a parent outside the store
  auto child = st.span("proxy.db", 100, SpanStatus::error, "t1", root->span_id, "HTTP 503");
  auto running = st.tracer->start_span("proxy.slow", "t1", child->span_id);
  st.span("proxy.other", 40, SpanStatus::ok, "t1", "elsewhere");

  EXPECT_FALSE(st.service.get_trace_details("nope"));
  auto d = st.service.get_trace_details("t1");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["span_count"], 4);
  const Json& tree = (*d)["span_tree"];
  EXPECT_EQ(tree["span_id"], root->span_id) << "no span lacks a parent: the first is the root";
  EXPECT_DOUBLE_EQ(tree["duration"].get<double>(), 0.25);
  // `proxy.other` names a parent that is not in the trace, so it hangs nowhere in the tree,
  // although span_count and the lists below include it.
  ASSERT_EQ(tree["children"].size(), 1u);
  EXPECT_EQ(tree["children"][0]["status"], "error");
  EXPECT_EQ(tree["children"][0]["children"][0]["duration"], nullptr) << "a running span has no duration";
  EXPECT_EQ(tree["children"][0]["children"][0]["children"], Json::array());

  const Json& m = (*d)["metrics"];
  EXPECT_EQ(m["total_spans"], 4);
  EXPECT_EQ(m["max_duration"], 0.25);
  // The total is neither the sum of the spans, 0.39, nor the length of the whole trace, 2.39
  // seconds: it equals the duration of the root span. These figures are in seconds, while the
  // flame and waterfall data are in milliseconds.
  EXPECT_EQ(m["total_duration"], 0.25);
  EXPECT_NEAR(m["min_duration"].get<double>(), 0.04, 1e-6);
  // The average covers the three ended spans. The running one has no duration and would drag the
  // figure down if it counted as 0.
  EXPECT_NEAR(m["avg_duration"].get<double>(), (0.25 + 0.1 + 0.04) / 3, 1e-6);
  EXPECT_EQ(m["error_count"], 1);
  // Two ok and one failed make three of the four spans: the running one counts in neither.
  EXPECT_EQ(m["ok_count"], 2);
  EXPECT_EQ(m["services"], Json::array({"quillvane"}));

  const Json& flame = (*d)["flame_graph_data"];
  ASSERT_EQ(flame.size(), 4u);
  EXPECT_EQ(flame[0]["name"], "proxy.api (quillvane)");
  EXPECT_DOUBLE_EQ(flame[0]["value"].get<double>(), 250);
  EXPECT_EQ(flame[0]["start"], 0.0);
  EXPECT_EQ(flame[2]["duration"], 0.0) << "running";
  // The start is an offset from the first span: 250 ms of root plus the gap of one second.
  EXPECT_DOUBLE_EQ(flame[1]["start"].get<double>(), 1250);
  const Json& water = (*d)["waterfall_data"];
  ASSERT_EQ(water.size(), 4u);
  EXPECT_EQ(water[0]["start"], 0.0);
  EXPECT_NEAR(water[1]["end"].get<double>(), 1350, 1e-3);
  EXPECT_EQ(water[1]["error"], "HTTP 503");
  EXPECT_EQ(water[2]["span_id"], running->span_id);
}

TEST(TraceService, TreeIgnoresCyclesAndStopsAtItsDepthBound) {
  // Each span names the other as its parent, so neither is a natural root and the first one is
  // taken. Without a guard the descent would go from a to b and back without end.
  Json spans = Json::array({{{"span_id", "a"}, {"parent_span_id", "b"}}, {{"span_id", "b"}, {"parent_span_id", "a"}}});
  Json tree = TraceService::span_tree(spans);
  EXPECT_EQ(tree["span_id"], "a");
  EXPECT_EQ(tree["children"][0]["span_id"], "b");
  EXPECT_EQ(tree["children"][0]["children"], Json::array()) << "a is not its own grandchild";

  // A chain of 5000 spans, each the child of the one before. It must be at least as long as
  // kMaxTreeDepth for the bound to be reached.
  Json chain = Json::array({{{"span_id", "s0"}, {"parent_span_id", nullptr}}});
  for (int i = 1; i < 5000; ++i)
    chain.push_back({{"span_id", "s" + std::to_string(i)}, {"parent_span_id", "s" + std::to_string(i - 1)}});
  Json deep = TraceService::span_tree(chain);
  // The count starts at 1 because the root is itself a level, so the bound includes it. The walk
  // is a loop and follows the first child, the only one in this chain.
  std::size_t depth = 1;
  for (const Json* n = &deep; !(*n)["children"].empty(); n = &(*n)["children"][0]) ++depth;
  EXPECT_EQ(depth, TraceService::kMaxTreeDepth);
}

TEST(TraceService, Downloads) {
  Store st;
  auto root = st.span("proxy.api", 250, SpanStatus::ok, "t2");
  st.span("proxy.db", 125, SpanStatus::error, "t2", root->span_id, "HTTP 500");
  st.tracer->start_span("proxy.slow", "t2", root->span_id);

  auto txt = st.service.export_trace("t2", "TXT");
  EXPECT_EQ(txt.content_type, "text/plain; charset=utf-8");
  // The total of 1375 ms is 250, the gap of 1000 and 125; the running span does not extend it and
  // is listed with 0.00ms and "unset". An error line appears just for the span that has an error,
  // and the last span is followed by no blank line. The format name is accepted in upper case.
  EXPECT_EQ(txt.content, "Trace ID: t2\n"
                         "Service: quillvane\n"
                         "Total Duration: 1375.00ms\n"
                         "Span Count: 3\n"
                         "\n"
                         "Spans:\n" +
                             std::string(80, '-') + "\n" +
                             "  Span ID: " + root->span_id + "\n    Name: proxy.api\n    Service: quillvane\n"
                             "    Duration: 250.00ms\n    Status: ok\n\n"
                             "  Span ID: " + st.tracer->get_trace("t2")->at(1).span_id +
                             "\n    Name: proxy.db\n    Service: quillvane\n"
                             "    Duration: 125.00ms\n    Status: error\n    Error: HTTP 500\n\n"
                             "  Span ID: " + st.tracer->get_trace("t2")->at(2).span_id +
                             "\n    Name: proxy.slow\n    Service: quillvane\n"
                             "    Duration: 0.00ms\n    Status: unset\n");

  auto json = st.service.export_trace("t2", "json");
  EXPECT_EQ(json.content_type, "application/json");
  // The download is the same structure as the details call, indented by two and with non-ASCII
  // text left unescaped, so the two cannot drift apart.
  EXPECT_EQ(json.content, qv::py_json_dumps(*st.service.get_trace_details("t2"), {.ensure_ascii = false, .indent = 2}));
  EXPECT_EQ(Json::parse(json.content)["span_tree"]["children"].size(), 2u);

  auto csv = st.service.export_trace("t2", "csv");
  // An unknown format does not throw: the message becomes the content of the download. The same
  // goes for an unknown trace.
  EXPECT_EQ(csv.content, "Ошибка экспорта: Неподдерживаемый формат: csv");
  EXPECT_EQ(st.service.export_trace("zz", "txt").content, "Trace zz not found");
}

TEST(TraceService, VersionedUseCases) {
  Store st;
  auto a = st.span("proxy.a", 20, SpanStatus::ok);
  auto b = st.span("proxy.b", 30, SpanStatus::error);
  // The use cases work on the tracer directly and not through TraceService, so their answers and
  // their filters differ from those tested above.
  qv::monitoring::GetTraceUseCase get(st.tracer);
  EXPECT_EQ(get.execute("missing"), (Json{{"success", false}, {"error", "Trace not found"}}));
  Json found = get.execute(a->trace_id);
  EXPECT_EQ(found["success"], true);
  EXPECT_EQ(found["trace"]["service_name"], "quillvane");
  // The span duration is given in milliseconds here, whereas the service's tree uses seconds.
  EXPECT_NEAR(found["trace"]["spans"][0]["duration_ms"].get<double>(), 20, 1e-3);
  EXPECT_EQ(found["trace"]["spans"][0]["parent_span_id"], nullptr);

  qv::monitoring::SearchTracesUseCase search(st.tracer);
  auto ids = [](const Json& r) {
    std::vector<std::string> out;
    for (const auto& t : r["traces"]) out.push_back(t["trace_id"]);
    return out;
  };
  EXPECT_EQ(ids(search.execute()), (std::vector<std::string>{b->trace_id, a->trace_id}));
  EXPECT_EQ(ids(search.execute({}, a->trace_id)), (std::vector<std::string>{a->trace_id}));
  // A part of an id is ignored here and both traces come back, whereas the service's search
  // matches it.
  EXPECT_EQ(ids(search.execute({}, a->trace_id.substr(0, 10))), (std::vector<std::string>{b->trace_id, a->trace_id}))
      << "an id of other than 32 characters filters nothing";
  // The limit keeps the newest trace, in line with the newest-first order.
  EXPECT_EQ(ids(search.execute("quillvane", {}, 1)), (std::vector<std::string>{b->trace_id}));
  EXPECT_TRUE(search.execute("gateway")["traces"].empty());
}
