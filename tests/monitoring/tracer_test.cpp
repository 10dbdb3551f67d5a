#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/headers.hpp"
#include "kernel/clock.hpp"
#include "monitoring/span_store.hpp"
#include "monitoring/tracer.hpp"

using namespace std::chrono_literals;
using qv::Json;
using qv::monitoring::SpanStatus;
using qv::monitoring::SpanStore;
using qv::monitoring::TraceContext;
using qv::monitoring::Tracer;
using qv::monitoring::TraceState;

namespace {

struct Fixture {
  std::shared_ptr<qv::ManualClock> clock = std::make_shared<qv::ManualClock>();
  std::shared_ptr<qv::SeededRandomSource> random = std::make_shared<qv::SeededRandomSource>(42);
  Tracer make(Json config = Json::object(), std::size_t max_traces = Tracer::kDefaultMaxTraces) {
    return Tracer(config, clock, random, max_traces);
  }
};

}  // namespace

TEST(Tracer, ExtractsTraceparentElsePlainHeaders) {
  struct Case {
    const char* name;
    qv::http::Headers headers;
    std::string trace, span, parent;
  };
  const std::vector<Case> cases = {
      {"traceparent", {{"traceparent", "00-abc-def-01"}}, "abc", "def", "def"},
      {"extra fields ignored", {{"traceparent", "00-abc-def-01-zz"}}, "abc", "def", "def"},
      {"three fields fall back", {{"traceparent", "00-abc-def"}, {"X-Trace-ID", "t"}, {"X-Span-ID", "s"}}, "t", "s", ""},
      {"traceparent wins over X-",
       {{"X-Trace-ID", "t"}, {"traceparent", "00-abc-def-01"}, {"X-Parent-Span-ID", "p"}}, "abc", "def", "def"},
      {"case-insensitive names", {{"TRACEPARENT", "00-abc-def-01"}}, "abc", "def", "def"},
      {"lower-case X- names", {{"x-trace-id", "t"}, {"x-span-id", "s"}, {"x-parent-span-id", "p"}}, "t", "s", "p"},
      {"empty traceparent is absent", {{"traceparent", ""}, {"X-Trace-ID", "t"}}, "t", "", ""},
      {"empty X- values", {{"X-Trace-ID", ""}, {"X-Span-ID", ""}}, "", "", ""},
      {"nothing", {}, "", "", ""},
      {"an id past 128 characters is absent", {{"traceparent", "00-" + std::string(200, 'a') + "-def-01"}}, "", "def", "def"},
      {"a long X- span id is absent", {{"X-Trace-ID", "t"}, {"X-Span-ID", std::string(129, 's')}}, "t", "", ""},
  };
  Fixture f;
  Tracer t = f.make();
  for (const auto& c : cases) {
    const auto ids = t.extract_trace_context(c.headers);
    EXPECT_EQ(ids.trace_id, c.trace) << c.name;
    EXPECT_EQ(ids.span_id, c.span) << c.name;
    EXPECT_EQ(ids.parent_span_id, c.parent) << c.name;
    // The views find the same ids, inside the headers themselves.
    const auto views = t.find_trace_context(c.headers);
    EXPECT_EQ(views.trace_id, c.trace) << c.name;
    EXPECT_EQ(views.span_id, c.span) << c.name;
    EXPECT_EQ(views.parent_span_id, c.parent) << c.name;
    for (const std::string_view v : {views.trace_id, views.span_id, views.parent_span_id}) {
      if (v.empty()) continue;
      const bool inside = std::any_of(c.headers.begin(), c.headers.end(), [&](const auto& field) {
        const std::string_view value(field.second.data(), field.second.size());
        return v.data() >= value.data() && v.data() + v.size() <= value.data() + value.size();
      });
      EXPECT_TRUE(inside) << c.name;
    }
  }
}

TEST(Tracer, InjectsHeadersWithFlagsAndOptionalParent) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Fixture f;
  Tracer on = f.make();
  EXPECT_EQ(on.inject_trace_context("t1", "s1"),
            (Headers{{"traceparent", "00-t1-s1-01"}, {"X-Trace-ID", "t1"}, {"X-Span-ID", "s1"}}));
  EXPECT_EQ(on.inject_trace_context("t1", "s1", "s1"),
            (Headers{{"traceparent", "00-t1-s1-01"}, {"X-Trace-ID", "t1"}, {"X-Span-ID", "s1"}, {"X-Parent-Span-ID", "s1"}}));
  Tracer off = f.make({{"enabled", false}});
  EXPECT_EQ(off.inject_trace_context("t1", "s1").front().second, "00-t1-s1-00");
  // Sampling does not change the flags.
  Tracer unsampled = f.make({{"sample_rate", 0.0}});
  EXPECT_EQ(unsampled.inject_trace_context("t1", "s1").front().second, "00-t1-s1-01");
}

TEST(Tracer, IdsAreLowerCaseHex) {
  Fixture f;
  Tracer t = f.make();
  const std::string trace = t.generate_trace_id(), span = t.generate_span_id();
  EXPECT_TRUE(std::regex_match(trace, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << trace;
  EXPECT_TRUE(std::regex_match(span, std::regex("[0-9a-f]{12}4[0-9a-f]{3}"))) << span;
  EXPECT_NE(trace, t.generate_trace_id());
}

TEST(Tracer, DisabledOrUnsampledRecordsNothing) {
  Fixture f;
  for (const Json& cfg : {Json{{"enabled", false}}, Json{{"sample_rate", 0.0}}}) {
    Tracer t = f.make(cfg);
    TraceState state;
    for (int i = 0; i < 50; ++i) EXPECT_EQ(t.start_span("proxy.a", "", "", Json::object(), &state), nullptr);
    EXPECT_EQ(t.span_count(), 0u) << cfg.dump();
    EXPECT_EQ(state.trace_id, "");
    TraceContext scope(t, "proxy.a");
    EXPECT_EQ(scope.span(), nullptr);
    scope.set_error("ignored");
  }
}

TEST(Tracer, StartAndEndSpan) {
  Fixture f;
  Tracer t = f.make({{"service_name", "quillvane"}});
  TraceState state;
  auto span = t.start_span("proxy.users", "abc", "def", {{"service", "users"}}, &state);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->trace_id, "abc");
  EXPECT_EQ(span->parent_span_id, "def");
  EXPECT_EQ(span->service_name, "quillvane");
  EXPECT_EQ(span->status, SpanStatus::unset);
  EXPECT_EQ(state.trace_id, "abc");
  EXPECT_EQ(state.span_id, span->span_id);
  EXPECT_EQ(state.parent_span_id, "def");

  // Without a trace id a new one is made; without a parent the current parent stays.
  auto root = t.start_span("root", "", "", Json::object(), &state);
  EXPECT_EQ(root->trace_id.size(), 32u);
  EXPECT_EQ(state.trace_id, root->trace_id);
  EXPECT_EQ(state.parent_span_id, "def");

  f.clock->advance(2s);
  t.end_span(span, SpanStatus::error, "first", {{"a", 1}});
  f.clock->advance(1s);
  t.end_span(span, SpanStatus::ok, "", {{"service", "other"}});  // ended twice: the second end wins
  const auto stored = t.get_trace("abc");
  ASSERT_TRUE(stored && stored->size() == 1);
  const auto& s = stored->front();
  EXPECT_DOUBLE_EQ(*s.end_time - s.start_time, 3.0);
  EXPECT_EQ(s.status, SpanStatus::ok);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.attributes, (Json{{"service", "other"}, {"a", 1}}));
  t.end_span(nullptr);  // ignored

  const Json j = s.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trace_id", "span_id", "parent_span_id", "name", "service_name", "start_time",
                                            "end_time", "status", "attributes", "events", "error"}));
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["events"], Json::array());
  EXPECT_FALSE(t.get_trace("nope"));
}

TEST(Tracer, ScopeEndsWithOkSetErrorOrFailure) {
  Fixture f;
  Tracer t = f.make();
  struct Case {
    const char* name;
    std::function<void(TraceContext&)> body;
    SpanStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok", [](TraceContext& c) { c.set_attribute("http.status_code", 200); }, SpanStatus::ok, ""},
      {"set error", [](TraceContext& c) { c.set_error("HTTP 502"); }, SpanStatus::error, "HTTP 502"},
      {"failure", [](TraceContext& c) { c.fail("connection refused"); }, SpanStatus::error, "connection refused"},
      {"failure after set error", [](TraceContext& c) { c.set_error("HTTP 500"); c.fail("boom"); }, SpanStatus::error, "boom"},
  };
  for (const auto& c : cases) {
    std::string trace;
    {
      TraceContext scope(t, "proxy.s", "", "", {{"service", "s"}});
      ASSERT_NE(scope.span(), nullptr);
      trace = scope.span()->trace_id;
      c.body(scope);
    }  // the destructor ends the span
    const auto s = t.get_trace(trace)->front();
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_TRUE(s.end_time) << c.name;
    EXPECT_EQ(s.attributes["service"], "s") << c.name;
  }
  TraceContext scope(t, "proxy.s");
  scope.set_attribute("duration_ms", 12.5);
  scope.finish();
  scope.fail("late");  // after the end nothing changes
  scope.finish();
  const auto s = t.get_trace(scope.span()->trace_id)->front();
  EXPECT_EQ(s.status, SpanStatus::ok);
  EXPECT_EQ(s.attributes["duration_ms"], 12.5);
}

TEST(Tracer, StoreKeepsTheNewestTraces) {
  Fixture f;
  Tracer t = f.make(Json::object(), 2);
  t.start_span("a1", "A");
  t.start_span("a2", "A");
  t.start_span("b", "B");
  EXPECT_EQ(t.span_count(), 3u);
  t.start_span("c", "C");
  EXPECT_EQ(t.trace_count(), 2u);
  EXPECT_EQ(t.span_count(), 2u);
  EXPECT_FALSE(t.get_trace("A"));
  EXPECT_TRUE(t.get_trace("B"));
  t.start_span("b2", "B");  // a known trace grows without dropping another
  EXPECT_TRUE(t.get_trace("C"));
  EXPECT_EQ(t.get_trace("B")->size(), 2u);

  // Many rounds over the bound, with ids short and long: always exactly the newest two.
  for (int i = 0; i < 9; ++i) {
    const std::string id = (i % 2 ? "short-" : "a-trace-id-longer-than-any-inline-string-") + std::to_string(i);
    t.start_span("x", id);
    t.start_span("y", id);
  }
  EXPECT_EQ(t.trace_count(), 2u);
  EXPECT_EQ(t.span_count(), 4u);
  EXPECT_EQ(t.get_trace("a-trace-id-longer-than-any-inline-string-8")->size(), 2u);
  EXPECT_EQ(t.get_trace("short-7")->size(), 2u);
  EXPECT_FALSE(t.get_trace("a-trace-id-longer-than-any-inline-string-6"));
}

// Clients choose trace ids: one repeated without end must not make the store grow with the
// number of requests; traces with many spans make older traces go first.
TEST(Tracer, SpansOfOneTraceOrOfLongTracesStayWithinABound) {
  Fixture f;
  Tracer t = f.make(Json::object(), 2);
  ASSERT_TRUE(t.start_span("first", "X"));
  for (int i = 0; i < 20000; ++i) t.start_span("more", "X");
  const std::size_t held = t.span_count();
  EXPECT_LE(held, 1000u);
  for (int i = 0; i < 20000; ++i) t.start_span("more", "X");
  EXPECT_EQ(t.span_count(), held) << "the trace keeps its first spans";
  EXPECT_EQ(t.get_trace("X")->front().name, "first");
  ASSERT_TRUE(t.start_span("y", "Y"));
  EXPECT_TRUE(t.get_trace("Y")) << "a new trace is still stored";

  Tracer wide = f.make(Json::object(), 100);
  for (int n = 0; n < 100; ++n)
    for (int i = 0; i < 20; ++i) wide.start_span("op", "t" + std::to_string(n));
  EXPECT_LE(wide.span_count(), 100 * SpanStore::kSpansPerTrace);
  EXPECT_LT(wide.trace_count(), 100u);
  EXPECT_EQ(wide.get_trace("t99")->size(), 20u);
}

TEST(Tracer, SpansFromManyThreadsStayWithinTheBound) {
  // The production id source (a generator per thread) and the bounded store under threads
  // that start and end spans while another reads the store.
  auto clock = std::make_shared<qv::ManualClock>();
  Tracer t(Json::object(), clock, nullptr, 50);
  constexpr int kThreads = 4, kEach = 100;
  std::atomic<bool> done{false};
  std::atomic<int> over_bound{0};
  std::thread reader([&] {
    while (!done) {
      if (t.span_count() > 50 || t.trace_count() > 50) ++over_bound;
      t.get_trace("absent");
    }
  });
  std::vector<std::thread> writers;
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        TraceState state;
        auto span = t.start_span("op", {}, {}, Json{{"i", i}}, &state);
        ASSERT_TRUE(span);
        ids[w].push_back(span->trace_id);
        t.end_span(span, SpanStatus::ok, {}, Json{{"w", w}});
      }
    });
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(over_bound.load(), 0);
  EXPECT_EQ(t.trace_count(), 50u);
  EXPECT_EQ(t.span_count(), 50u);
  std::set<std::string> distinct;
  for (const auto& v : ids) distinct.insert(v.begin(), v.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  int kept = 0;
  for (const auto& id : distinct)
    if (auto spans = t.get_trace(id)) {
      ++kept;
      ASSERT_EQ(spans->size(), 1u);
      EXPECT_TRUE(spans->front().end_time);
      EXPECT_EQ(spans->front().status, SpanStatus::ok);
    }
  EXPECT_EQ(kept, 50);
}

TEST(Tracer, ListingsSummariesAndCurrentValues) {
  Fixture f;
  Tracer t = f.make(Json{{"service_name", "quillvane"}});
  const double t0 = f.clock->unix_seconds();
  TraceState first;
  auto a = t.start_span("a", "trace-1", {}, Json::object(), &first);
  EXPECT_EQ(Tracer::get_current_trace_id(first), "trace-1");
  EXPECT_EQ(Tracer::get_current_span_id(first), a->span_id);
  EXPECT_EQ(Tracer::get_current_parent_span_id(first), "");
  f.clock->advance(2s);
  auto b = t.start_span("b", "trace-1", a->span_id);
  f.clock->advance(1s);
  t.end_span(b, SpanStatus::error, "boom");
  auto c = t.start_span("c", "trace-2");  // latest start, still running
  t.end_span(a);

  const Json all = t.get_all_traces();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["trace_id"], "trace-2");  // latest start first
  EXPECT_EQ(all[0]["duration"], 0.0);         // nothing ended
  EXPECT_EQ(all[1]["trace_id"], "trace-1");
  EXPECT_EQ(all[1]["service_name"], "quillvane");
  EXPECT_EQ(all[1]["start_time"], t0);
  EXPECT_DOUBLE_EQ(all[1]["duration"].get<double>(), 3000.0);  // ms
  EXPECT_EQ(all[1]["spans"][1]["status"], "error");
  EXPECT_DOUBLE_EQ(all[1]["spans"][1]["duration"].get<double>(), 1000.0);

  struct Case {
    std::string service, trace;
    long long limit;
    std::vector<std::string> ids;
  };
  for (const auto& k : std::vector<Case>{{"", "", 1, {"trace-2"}},
                                          {"", "", 0, {}},
                                          {"", "", -1, {"trace-2"}},
                                          {"", "trace-1", 100, {"trace-1"}},
                                          {"other", "", 100, {}},
                                          {"quillvane", "", 100, {"trace-2", "trace-1"}}}) {
    std::vector<std::string> got;
    for (const auto& e : t.get_traces(k.service, k.trace, k.limit)) got.push_back(e["trace_id"]);
    EXPECT_EQ(got, k.ids) << k.service << "/" << k.trace << "/" << k.limit;
  }

  const Json sum = t.get_trace_summary("trace-1");
  EXPECT_EQ(sum["span_count"], 2);
  EXPECT_DOUBLE_EQ(sum["total_duration"].get<double>(), 3.0);  // seconds
  EXPECT_EQ(sum["statuses"], (Json{{"ok", 1}, {"error", 1}}));
  EXPECT_EQ(sum["spans"][0]["parent_span_id"], nullptr);
  EXPECT_EQ(sum["spans"][1]["parent_span_id"], a->span_id);
  EXPECT_EQ(sum["spans"][1]["error"], "boom");
  EXPECT_EQ(t.get_trace_summary("trace-2")["spans"][0]["duration"], nullptr);  // still running
  EXPECT_EQ(t.get_trace_summary("missing"), nullptr);
  (void)c;
}

TEST(Tracer, SpansOfEvictedTracesAreReusedWithoutTheirOldValues) {
  Fixture f;
  Tracer t = f.make(Json::object(), 1);
  {
    TraceContext first(t, "old", "A", "p", {{"service", "a"}, {"a-long-attribute-name", "a value past the inline length"}});
    first.set_attribute("http.status_code", 500);
    first.set_error("HTTP 500");
  }
  const std::pair<std::string_view, qv::monitoring::AttributeValue> attributes[] = {{"service", "b"}};
  {
    TraceContext second(t, qv::monitoring::SpanStart{.name_prefix = "proxy.", .name = "b", .trace_id = "B",
                                                     .attributes = attributes});
    second.set_attribute("http.method", "items");
  }
  const auto b = t.get_trace("B");
  ASSERT_TRUE(b && b->size() == 1);
  EXPECT_FALSE(t.get_trace("A"));
  const auto& s = b->front();
  EXPECT_EQ(s.name, "proxy.b");
  EXPECT_EQ(s.parent_span_id, "");
  EXPECT_EQ(s.status, SpanStatus::ok);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.attributes, (Json{{"service", "b"}, {"http.method", "items"}}));

  // A span still held when its trace goes is left to its holder: ending it later changes
  // nothing in the store.
  auto held = t.start_span("held", "C");
  TraceContext open(t, "open", "C");
  t.start_span("d", "D");
  t.end_span(held, SpanStatus::error, "late", {{"x", 1}});
  open.set_attribute("y", 2);
  open.finish();
  t.start_span("e", "E");
  const auto e = t.get_trace("E");
  ASSERT_TRUE(e && e->size() == 1);
  EXPECT_EQ(e->front().name, "e");
  EXPECT_EQ(e->front().status, SpanStatus::unset);
  EXPECT_FALSE(e->front().end_time);
  EXPECT_EQ(e->front().attributes, Json::object());
  EXPECT_EQ(held->trace_id, "C");
  EXPECT_EQ(held->error, "late");
}

TEST(Tracer, EvictedSpansAreReusedOnceNoReaderCanHoldThem) {
  // Past a few hundred evictions with no reader about, new spans are the evicted ones again
  // (no allocation per trace once the store is full), and none shows its old values.
  for (const std::size_t bound : {std::size_t{1}, std::size_t{5}}) {
    Fixture f;
    Tracer t = f.make(Json::object(), bound);
    std::set<const qv::monitoring::Span*> made;
    constexpr int kTraces = 400;
    for (int i = 0; i < kTraces; ++i) {
      TraceContext scope(t, "old", "trace-" + std::to_string(i), "p", {{"a-long-attribute-name", "past inline room"}});
      made.insert(scope.span().get());
      scope.set_attribute("n", i);
      scope.fail("failed");
    }
    EXPECT_LT(made.size(), static_cast<std::size_t>(kTraces) / 2) << bound;
    auto fresh = t.start_span("new", "fresh");
    EXPECT_TRUE(made.count(fresh.get())) << bound;
    const auto got = t.get_trace("fresh");
    ASSERT_TRUE(got && got->size() == 1) << bound;
    const auto& s = got->front();
    EXPECT_EQ(s.name, "new");
    EXPECT_EQ(s.parent_span_id, "");
    EXPECT_EQ(s.status, SpanStatus::unset);
    EXPECT_FALSE(s.end_time);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.attributes, Json::object());
    EXPECT_EQ(t.trace_count(), bound);
  }
}

TEST(Tracer, ReadersNeverMeetASpanUnderAnotherTrace) {
  // Writers go through many short traces of two spans each in a small store, so slots are
  // emptied and spans reused all the time, while a reader lists and looks up: every span it
  // shows is one of the trace it is shown under, each trace's spans in order.
  constexpr int kWriters = 3, kEach = 1500;
  constexpr std::size_t kBound = 4;
  auto clock = std::make_shared<qv::ManualClock>();
  Tracer t(Json::object(), clock, nullptr, kBound);
  const auto id_of = [](int w, int i) { return "w" + std::to_string(w) + "-" + std::to_string(i); };
  std::atomic<bool> done{false};
  std::atomic<int> latest[kWriters] = {};
  std::atomic<int> faults{0}, lookups_found{0};
  std::thread reader([&] {
    for (bool last = false; !last;) {
      last = done;
      const Json all = t.get_all_traces(1000);
      if (all.size() > kBound) ++faults;
      for (const auto& e : all) {
        const std::string id = e["trace_id"];
        std::vector<std::string> names;
        for (const auto& s : e["spans"]) names.push_back(s["name"]);
        if (names.empty() || names.size() > 2 || names[0] != id + "/a" || (names.size() == 2 && names[1] != id + "/b"))
          ++faults;
      }
      for (int w = 0; w < kWriters; ++w) {
        const std::string id = id_of(w, latest[w].load());
        if (const auto spans = t.get_trace(id)) {
          ++lookups_found;
          for (const auto& s : *spans)
            if (s.trace_id != id || !s.name.starts_with(id + "/")) ++faults;
        }
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = id_of(w, i);
        TraceContext a(t, id + "/a", id);
        latest[w] = i;
        TraceContext b(t, id + "/b", id, a.span()->span_id);
      }
    });
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(lookups_found.load(), 0);
  // Once the readers are gone the store holds the newest traces whole.
  const Json all = t.get_all_traces(1000);
  EXPECT_EQ(all.size(), kBound);
  for (const auto& e : all) EXPECT_EQ(e["spans"].size(), 2u) << e["trace_id"];
}

TEST(Tracer, AttributeValuesKeepTheirJsonTypes) {
  Fixture f;
  Tracer t = f.make();
  const Json start = {{"text", "t"},      {"int", -3},          {"unsigned", 7u},     {"real", 1.5},
                      {"flag", true},     {"null", nullptr},    {"list", {1, "two"}}, {"object", {{"k", "v"}}}};
  std::string trace;
  {
    TraceContext scope(t, "s", "", "", start);
    trace = scope.span()->trace_id;
    scope.set_attribute("int", 4);
    scope.set_attribute("added", std::string("x"));
    scope.set_attribute("size", std::size_t{9});
    scope.set_attribute("json", Json{{"a", {1, 2}}});
  }
  Json expected = start;
  expected["int"] = 4;
  expected["added"] = "x";
  expected["size"] = 9u;
  expected["json"] = Json{{"a", {1, 2}}};
  const auto s = t.get_trace(trace)->front();
  EXPECT_EQ(s.attributes.dump(), expected.dump());
  EXPECT_TRUE(s.attributes["unsigned"].is_number_unsigned());
  EXPECT_TRUE(s.attributes["int"].is_number_integer() && !s.attributes["int"].is_number_unsigned());
  EXPECT_EQ(s.to_json()["attributes"], expected);
}

TEST(Tracer, ReadersSeeEachSpanWhollyRunningOrWhollyEnded) {
  // Threads start and end spans of a few continued traces (evicted and their spans reused, so
  // ids long and short, inline and not) while readers copy them: a copy is either a running
  // span (no end, status unset, none of the end's attributes) or an ended one (all of them).
  auto clock = std::make_shared<qv::ManualClock>();
  Tracer t(Json::object(), clock, nullptr, 3);
  constexpr int kThreads = 3, kEach = 300, kTraces = 6;
  auto trace_of = [](int i) {
    return (i % 2 ? "t-" : "a-trace-id-past-the-inline-room-of-thirty-two-") + std::to_string(i % kTraces);
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen_running{0}, seen_ended{0};
  auto check = [&](const qv::monitoring::Span& s) {
    const bool ended = s.end_time.has_value();
    const bool whole = ended ? s.status == SpanStatus::error && s.error == "e" && s.attributes.contains("w")
                             : s.status == SpanStatus::unset && s.error.empty() && !s.attributes.contains("w");
    if (!whole || !s.attributes.contains("i") || s.span_id.size() != 16) ++torn;
    ++(ended ? seen_ended : seen_running);
  };
  // The last pass starts after the writers are done, however late the reader got going.
  std::thread reader([&] {
    for (bool last = false; !last;) {
      last = done;
      for (int i = 0; i < kTraces; ++i)
        if (auto spans = t.get_trace(trace_of(i)))
          for (const auto& s : *spans) check(s);
      for (const auto& trace : t.get_traces())
        for (const auto& s : trace["spans"])
          if (s["end_time"].is_null() != (s["status"] == "unset")) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto span = t.start_span("op", trace_of(i + w), i % 3 ? "p" : "", Json{{"i", i}});
        ASSERT_TRUE(span);
        t.end_span(span, SpanStatus::error, "e", Json{{"w", w}, {"i", -i}});
      }
    });
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen_ended.load(), 0);
  for (int i = 0; i < kTraces; ++i) {
    if (auto spans = t.get_trace(trace_of(i))) {
      for (const auto& s : *spans) EXPECT_TRUE(s.end_time && s.attributes.contains("w")) << trace_of(i);
    }
  }
}

TEST(Tracer, StoreFindsExactlyTheTracesAModelKeeps) {
  // New traces and spans of recent (possibly evicted) traces in a random order: the store's
  // index must find every kept trace with all its spans and none of the evicted ones.
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{37}, std::size_t{3000}}) {
    Fixture f;
    Tracer t = f.make(Json::object(), capacity);
    std::deque<std::string> order;                     // kept traces, first seen first
    std::unordered_map<std::string, std::size_t> kept;  // their span counts
    std::vector<std::string> ids;
    std::mt19937 rng(static_cast<unsigned>(capacity));
    const int rounds = capacity == 3000 ? 12000 : 3000;
    for (int i = 0; i < rounds; ++i) {
      std::string id;
      if (ids.empty() || rng() % 2 == 0) {
        id = "trace-" + std::to_string(i);
        ids.push_back(id);
      } else {
        const std::size_t back = std::min<std::size_t>(ids.size(), 2 * capacity + 2);
        id = ids[ids.size() - 1 - rng() % back];
      }
      ASSERT_TRUE(t.start_span("op", id));
      if (auto it = kept.find(id); it != kept.end()) {
        ++it->second;
        continue;
      }
      kept.emplace(id, 1);
      order.push_back(id);
      if (order.size() > capacity) {
        kept.erase(order.front());
        order.pop_front();
      }
    }
    std::size_t spans = 0;
    for (const auto& [id, n] : kept) {
      const auto got = t.get_trace(id);
      ASSERT_TRUE(got) << capacity << " " << id;
      EXPECT_EQ(got->size(), n) << capacity << " " << id;
      spans += n;
    }
    EXPECT_EQ(t.trace_count(), kept.size()) << capacity;
    EXPECT_EQ(t.span_count(), spans) << capacity;
    std::size_t found = 0;
    for (const auto& id : ids) found += t.get_trace(id) ? 1 : 0;
    EXPECT_EQ(found, kept.size()) << capacity;
  }
}

TEST(Tracer, AttributeTextsOfAnyLengthSurviveReuse) {
  // One trace in the store, so every round writes into the span the round before left:
  // keys and values around their inline lengths, long after short and short after long.
  Fixture f;
  Tracer t = f.make(Json::object(), 1);
  const std::size_t lengths[] = {0, 1, 19, 20, 21, 35, 36, 37, 200, 3, 64, 20, 0};
  for (std::size_t round = 0; round < std::size(lengths); ++round) {
    const std::size_t n = lengths[round], m = lengths[(round + 5) % std::size(lengths)];
    const std::string key(n + 1, static_cast<char>('a' + round)), value(m, 'v');
    const std::string late_key(m + 1, static_cast<char>('A' + round)), late_value(n, 'w');
    const std::pair<std::string_view, qv::monitoring::AttributeValue> start[] = {{key, value}, {"n", n}};
    std::string trace;
    {
      TraceContext scope(t, qv::monitoring::SpanStart{.name = "s", .attributes = start});
      trace = scope.span()->trace_id;
      scope.set_attribute(late_key, late_value);
      scope.set_attribute(key, late_value + "!");  // a start attribute replaced
    }
    const auto s = t.get_trace(trace);
    ASSERT_TRUE(s && s->size() == 1);
    EXPECT_EQ(s->front().attributes, (Json{{key, late_value + "!"}, {"n", n}, {late_key, late_value}})) << round;
  }
}

TEST(Tracer, TraceHeadersCarryIdsOfAnyLength) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Fixture f;
  Tracer t = f.make();
  std::string room = "x";
  for (const std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{32}, std::size_t{128}, std::size_t{129},
                              std::size_t{300}}) {
    const std::string trace(n, 't'), span(n / 2 + 1, 's');
    const std::string traceparent = "00-" + trace + "-" + span + "-01";
    EXPECT_EQ(t.inject_trace_context(trace, span).front().second, traceparent) << n;
    // Written over a former request's items: other names are replaced, items past the
    // returned index are left for the caller.
    Headers h = {{"Accept", "x"}, {"traceparent", "old"}, {"X-Other", "y"}, {"X-Span-ID", "z"}, {"Keep", "k"}, {"Tail", "t"}};
    EXPECT_EQ(t.put_trace_context(h, 1, trace, span, "p"), 5u) << n;
    EXPECT_EQ(h, (Headers{{"Accept", "x"},
                          {"traceparent", traceparent},
                          {"X-Trace-ID", trace},
                          {"X-Span-ID", span},
                          {"X-Parent-Span-ID", "p"},
                          {"Tail", "t"}}))
        << n;
    // As views, traceparent's value written into a room the caller keeps (short at first,
    // long enough later): the same fields, X-Parent-Span-ID only with a parent.
    using Views = std::array<Tracer::FieldView, 4>;
    Views views;
    EXPECT_EQ(t.put_trace_context(views, room, trace, span, "p"), 4u) << n;
    EXPECT_EQ(views, (Views{{{"traceparent", traceparent}, {"X-Trace-ID", trace}, {"X-Span-ID", span},
                            {"X-Parent-Span-ID", "p"}}}))
        << n;
    EXPECT_EQ(t.put_trace_context(views, room, trace, span), 3u) << n;
    EXPECT_EQ(views[0].second, traceparent) << n;
    EXPECT_EQ(views[2].second, span) << n;
  }
}

TEST(Tracer, LateAttributesShowInOrderOfFirstSettingOnlyOnceTheSpanEnds) {
  // Late keys go into the span's spare entries while they fit and wait aside past that;
  // either way readers see none of them before the end and all of them, in order, after.
  struct Case {
    const char* name;
    std::vector<std::string> start;  // keys, each with the value "s"
    std::vector<std::pair<std::string, int>> late;
  };
  const std::vector<Case> cases = {
      {"no start attributes", {}, {{"a", 1}, {"b", 2}, {"a", 3}}},
      {"fits beside the start", {"service", "method", "path"}, {{"code", 200}, {"method", 7}, {"ms", 5}, {"code", 201}}},
      {"runs past the inline room", {"k1", "k2", "k3", "k4"}, {{"a", 1}, {"k2", 9}, {"b", 2}, {"c", 3}, {"a", 4}, {"d", 5}, {"c", 6}}},
      {"start fills the room", {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}, {{"a", 1}, {"k7", 2}, {"b", 3}, {"a", 4}}},
      // Keys of one length and the same ends tell a new key from one set before only by
      // their middles.
      {"keys alike but for the middle", {"axb"}, {{"ayb", 1}, {"axb", 2}, {"azb", 3}, {"ayb", 4}, {"ab", 5}}},
  };
  Fixture f;
  Tracer t = f.make(Json::object(), 2);
  for (const auto& c : cases) {
    std::vector<std::pair<std::string_view, qv::monitoring::AttributeValue>> start;
    Json expected = Json::object();
    for (const auto& k : c.start) {
      start.emplace_back(k, "s");
      expected[k] = "s";
    }
    const Json at_start = expected;
    for (const auto& [k, v] : c.late) expected[k] = v;
    std::string trace;
    {
      TraceContext scope(t, qv::monitoring::SpanStart{.name = "s", .attributes = start});
      trace = scope.span()->trace_id;
      for (const auto& [k, v] : c.late) scope.set_attribute(k, v);
      EXPECT_EQ(t.get_trace(trace)->front().attributes, at_start) << c.name;
      scope.set_attribute("after", true);
      scope.finish();
      scope.set_attribute("ignored", 1);
    }
    expected["after"] = true;
    EXPECT_EQ(t.get_trace(trace)->front().attributes, expected) << c.name;
  }
}

TEST(Tracer, ListingKeepsFirstSeenOrderAcrossThreads) {
  // A sharded store read back whole: with one start time for all, the listing is the order in
  // which the traces were first seen, which the shards' merge must give back.
  Fixture f;
  Tracer t = f.make();
  const auto listed = [&t] {
    std::vector<std::string> ids;
    for (const auto& e : t.get_all_traces(100000)) ids.push_back(e["trace_id"].get<std::string>());
    return ids;
  };
  // Starts one after the other on different threads keep their order.
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "serial-" + std::to_string(i);
    std::thread([&] { ASSERT_TRUE(t.start_span("op", id)); }).join();
    expected.push_back(id);
  }
  t.start_span("op2", "serial-0");  // a known trace keeps its place
  EXPECT_EQ(listed(), expected);

  // Concurrent writers: every trace listed once, each thread's in the order it started them.
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([&t, w] {
      for (int i = 0; i < kEach; ++i) t.start_span("op", "w" + std::to_string(w) + "-" + std::to_string(i));
    });
  for (auto& th : writers) th.join();
  const auto all = listed();
  ASSERT_EQ(all.size(), expected.size() + kThreads * kEach);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.begin()));
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = expected.size(); k < all.size(); ++k) {
    const std::string& id = all[k];
    const int w = id[1] - '0';
    ASSERT_EQ(id, "w" + std::to_string(w) + "-" + std::to_string(next[w])) << k;
    ++next[w];
  }
}

namespace {

// Runs the steps one after the other, each on the thread it names, with every thread alive
// until the last step is done (so that no two of them record from the same thread).
void in_turns(const std::vector<std::pair<int, std::function<void()>>>& steps) {
  int threads_needed = 0;
  for (const auto& [thread, step] : steps) threads_needed = std::max(threads_needed, thread + 1);
  std::atomic<std::size_t> turn{0};
  std::vector<std::thread> threads;
  for (int me = 0; me < threads_needed; ++me)
    threads.emplace_back([&, me] {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].first != me) continue;
        while (turn.load() != i) std::this_thread::yield();
        steps[i].second();
        turn.store(i + 1);
      }
      while (turn.load() != steps.size()) std::this_thread::yield();
    });
  for (auto& th : threads) th.join();
}

std::vector<std::string> names_of(const std::vector<qv::monitoring::Span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.name);
  return out;
}

}  // namespace

TEST(Tracer, TraceContinuedOnOtherThreadsReadsAsOne) {
  // Each thread records on its own: a trace continued on other threads is still one trace to
  // every reader, its spans in the order they started.
  Fixture f;
  Tracer t = f.make();
  // Thread 0 records first and last, so its store comes first to readers though "d" starts last.
  in_turns({{0, [&] { t.start_span("u", "U"); }},
            {1, [&] { t.start_span("a", "T", {}, {{"k", 1}}); }},
            {2, [&] { t.start_span("b", "T", "pa"); }},
            {1, [&] {
               TraceContext scope(t, "c", "T", "pb");
               scope.set_attribute("late", true);
             }},
            {0, [&] { t.start_span("d", "T"); }}});
  const auto spans = t.get_trace("T");
  ASSERT_TRUE(spans);
  EXPECT_EQ(names_of(*spans), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ((*spans)[0].attributes, (Json{{"k", 1}}));
  EXPECT_EQ((*spans)[1].parent_span_id, "pa");
  EXPECT_EQ((*spans)[2].attributes, (Json{{"late", true}}));
  EXPECT_EQ((*spans)[2].status, SpanStatus::ok);
  EXPECT_EQ(t.trace_count(), 2u);
  EXPECT_EQ(t.span_count(), 5u);
  EXPECT_EQ(t.get_trace_summary("T")["span_count"], 4);

  const Json all = t.get_all_traces();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["trace_id"], "U");  // first seen first (one start time for all)
  EXPECT_EQ(all[1]["trace_id"], "T");
  std::vector<std::string> listed;
  for (const auto& s : all[1]["spans"]) listed.push_back(s["name"]);
  EXPECT_EQ(listed, names_of(*spans));
  EXPECT_EQ(t.get_traces({}, "T").size(), 1u);
}

TEST(Tracer, ThreadsJoiningKeepReadersWithinTheBound) {
  // The bound is shared by the threads that record. Whatever each thread still holds when
  // another joins, readers show at most the bound, newest first kept, and agree on it.
  constexpr std::size_t kBound = 4;
  Fixture f;
  Tracer t = f.make(Json::object(), kBound);
  std::vector<std::string> ids;
  const auto check = [&](const std::string& when) {
    std::set<std::string> listed;
    for (const auto& e : t.get_all_traces(1000)) listed.insert(e["trace_id"].get<std::string>());
    EXPECT_EQ(listed.size(), std::min(kBound, ids.size())) << when;
    EXPECT_EQ(t.trace_count(), listed.size()) << when;
    EXPECT_EQ(t.span_count(), listed.size()) << when;
    EXPECT_TRUE(listed.count(ids.back())) << when;  // the newest trace is always kept
    for (const auto& id : ids) EXPECT_EQ(t.get_trace(id).has_value(), listed.count(id) == 1) << when << " " << id;
  };
  const auto record = [&](int thread, int n) {
    return [&, thread, n] {
      for (int i = 0; i < n; ++i) {
        ids.push_back("t" + std::to_string(thread) + "-" + std::to_string(ids.size()));
        t.start_span("op", ids.back());
        check(ids.back());
      }
    };
  };
  // The first thread fills the store alone, then records again once the others have joined.
  in_turns({{0, record(0, 5)}, {1, record(1, 5)}, {2, record(2, 1)}, {0, record(0, 3)}, {2, record(2, 2)}});
}

TEST(Tracer, ConcurrentWritersAndReadersAgreeOnEveryTrace) {
  // Writers continue shared traces and start their own while a reader lists and looks them
  // up: no listing runs past the bound or names a trace twice, each writer's spans of a trace
  // stay in its order, and every span read is whole.
  constexpr int kWriters = 4, kEach = 300, kShared = 5;
  constexpr std::size_t kBound = 8;
  auto clock = std::make_shared<qv::ManualClock>();
  Tracer t(Json::object(), clock, nullptr, kBound);
  const auto shared_id = [](int i) { return "shared-" + std::to_string(i % kShared); };
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  // Span names are "<writer>.<i>": a writer's spans of one trace must come in rising i.
  const auto in_writer_order = [](const std::vector<std::pair<int, int>>& spans) {
    std::vector<int> last(kWriters, -1);
    for (const auto& [w, i] : spans) {
      if (i <= last[w]) return false;
      last[w] = i;
    }
    return true;
  };
  const auto parse = [](const std::string& name) {
    const auto dot = name.find('.');
    return std::pair{std::stoi(name.substr(0, dot)), std::stoi(name.substr(dot + 1))};
  };
  std::thread reader([&] {
    for (bool last = false; !last;) {
      last = done;
      const Json all = t.get_all_traces(1000);
      std::set<std::string> seen;
      if (all.size() > kBound || t.trace_count() > kBound) ++faults;
      for (const auto& e : all) {
        if (!seen.insert(e["trace_id"].get<std::string>()).second) ++faults;
        std::vector<std::pair<int, int>> order;
        for (const auto& s : e["spans"]) order.push_back(parse(s["name"]));
        if (!in_writer_order(order)) ++faults;
      }
      for (int i = 0; i < kShared; ++i) {
        const auto spans = t.get_trace(shared_id(i));
        if (!spans) continue;
        std::vector<std::pair<int, int>> order;
        for (const auto& s : *spans) {
          order.push_back(parse(s.name));
          const bool whole = s.end_time ? s.status == SpanStatus::ok && s.attributes.contains("done")
                                        : s.status == SpanStatus::unset && !s.attributes.contains("done");
          if (!whole || s.trace_id != shared_id(i)) ++faults;
        }
        if (!in_writer_order(order)) ++faults;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::to_string(w) + "." + std::to_string(i);
        TraceContext scope(t, name, i % 3 ? shared_id(i) : "own-" + name, "p");
        scope.set_attribute("done", true);
      }
    });
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  const Json all = t.get_all_traces(1000);
  EXPECT_TRUE(!all.empty() && all.size() <= kBound);
  std::size_t spans = 0;
  for (const auto& e : all) {
    const auto got = t.get_trace(e["trace_id"].get<std::string>());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), e["spans"].size());
    spans += got->size();
  }
  EXPECT_EQ(t.span_count(), spans);
}
