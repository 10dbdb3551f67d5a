// Bulkheads, the auto-recovery book, fallbacks and the availability figure.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/resilience/resilience.hpp"
#include "http/async_utils.hpp"
#include "support/run_coroutine.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using JsonOp = std::function<asio::awaitable<Json>()>;

using qv::test::run_here;

TEST(Bulkhead, RefusesBeyondTheLimitAtOnceAndGivesSlotsBack) {
  // svc has a limit of its own, and a service without an entry gets default_limit. With no
  // settings at all the limit is 100.
  ResilienceManager m(Json::parse(R"({"bulkhead": {"default_limit": 5, "services": {"svc": {"limit": 2}}}})"));
  auto b = m.get_bulkhead("svc");
  EXPECT_EQ(m.get_bulkhead("svc"), b);
  EXPECT_EQ(m.get_bulkhead("other")->max_concurrent(), 5);
  EXPECT_EQ(ResilienceManager().get_bulkhead("x")->max_concurrent(), 100);

  // The permits must stay in named variables, because a slot is held for as long as its permit
  // lives.
  auto first = b->acquire();
  auto second = b->acquire();
  try {
    b->acquire();
    ADD_FAILURE() << "a third call was admitted";
  } catch (const BulkheadFullError& e) {
    // The message shows the slots in use, then the limit.
    EXPECT_STREQ(e.what(), "Bulkhead svc limit exceeded: 2/2");
  }
  EXPECT_EQ(b->get_state().dump(),
            R"({"name":"svc","max_concurrent":2,"current_requests":2,"available_slots":0,"utilization_percent":100.0})");
  // The slot is free as soon as release() is called, although the permit object stays in scope
  // until the end of the test.
  first.release();
  auto third = b->acquire();
  EXPECT_EQ(b->current_requests(), 2);
  third.release();
  second.release();

  // The slot comes back when the operation fails too.
  JsonOp failing = []() -> asio::awaitable<Json> { throw std::runtime_error("down"); };
  // The failing operation has no co_return, so it is a plain function that throws when called,
  // before there is an awaitable. The slot must come back on this path as well, which the count of
  // 0 below confirms.
  EXPECT_THROW(run_here(b->execute<Json>(failing)), std::runtime_error);
  JsonOp ok = []() -> asio::awaitable<Json> { co_return Json{{"ok", true}}; };
  EXPECT_EQ(run_here(b->execute<Json>(ok)), Json({{"ok", true}}));
  EXPECT_EQ(b->current_requests(), 0);
  EXPECT_EQ(m.bulkheads()["svc"]["utilization_percent"], 0.0);

  // A limit below 1 refuses every call.
  Bulkhead closed("z", 0);
  // With a limit of 0 even the first caller is refused, and the snapshot reports 0 free slots.
  EXPECT_THROW(closed.acquire(), BulkheadFullError);
  EXPECT_EQ(closed.get_state()["available_slots"], 0);
}

// The thread's lookups answer each manager with its own bulkheads, also a manager made where
// an earlier one was.
TEST(Bulkhead, LookupsAnswerEachManagerWithItsOwn) {
  std::optional<ResilienceManager> m;
  const void* address = nullptr;
  // Two different limits, so an answer remembered from the first manager would show 2 where 7 is
  // expected.
  for (long long limit : {2, 7}) {
    m.reset();
    m.emplace(Json{{"bulkhead", {{"services", {{"svc", {{"limit", limit}}}}}}}});
    if (!address) address = &*m;
    // Checks that the second manager really was built at the address of the first, the case in
    // which a lookup remembered by address alone would be wrong.
    ASSERT_EQ(address, static_cast<const void*>(&*m));
    // The order covers a first lookup, a switch to another service, a switch back and the same
    // service twice in a row.
    for (const char* service : {"svc", "other", "svc", "svc", "other"}) {
      Bulkhead& b = m->bulkhead_for(service);
      EXPECT_EQ(&b, m->get_bulkhead(service).get()) << service;
      // Comparing with a std::string compares the text; two const char pointers would be compared
      // by address. A service without an entry falls back to 100.
      EXPECT_EQ(b.max_concurrent(), service == std::string("svc") ? limit : 100) << service;
    }
  }
}

// Four threads compete for three slots, so one more caller than the limit can be inside acquire at
// the same time.
TEST(Bulkhead, AdmissionIsAtomicAcrossThreads) {
  Bulkhead b("svc", 3);
  std::atomic<long long> most{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        try {
          // The permit lives until the end of the try block, so the count read below includes this
          // thread's own slot.
          auto p = b.acquire();
          ++admitted;
          // Keeps the highest count seen by any thread: a failed exchange reloads seen, and the
          // loop ends when the stored maximum is no lower than now.
          for (long long seen = most.load(), now = b.current_requests(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
        } catch (const BulkheadFullError&) {
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Guards against an empty success: a bulkhead that refused everyone would also stay within the
  // limit.
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(b.current_requests(), 0);
}

TEST(Bulkhead, CountIsExactAfterRacesAtTheLimit) {
  // Threads that hold, refuse and release around a small limit: the count seen never passes
  // the limit, a refusal's message never shows more than it, and all slots come back.
  for (long long limit : {1LL, 2LL, 5LL}) {
    Bulkhead b("svc", limit);
    // over gathers the violations from the threads, so that one check after the join covers them.
    // holding is the test's own count of permits, kept apart from the bulkhead's.
    std::atomic<long long> admitted{0}, refused{0}, over{0}, holding{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        std::vector<Bulkhead::Permit> held;
        for (int i = 0; i < 5000; ++i) {
          try {
            held.push_back(b.acquire());
            ++admitted;
            // holding goes up after a slot is taken and down before it is given back, so it can
            // lag behind the real number but not exceed it. A value above the limit therefore
            // proves that too many were admitted.
            if (++holding > limit) ++over;
          } catch (const BulkheadFullError& e) {
            ++refused;
            const std::string full = std::to_string(limit) + "/" + std::to_string(limit);
            // For a limit of 5 the message must end in ': 5/5'. The colon and space keep a longer
            // number ending in 5 from matching.
            if (!std::string_view(e.what()).ends_with(": " + full)) ++over;
          }
          if (b.current_requests() > limit) ++over;
          // A thread gives back everything once it has two permits, and on every third round. Four
          // threads can thus want up to eight slots at once, enough to reach even the limit of 5.
          if (held.size() > 1 || i % 3 == 0) {
            // The subtraction must come before the clear. In the other order another thread could
            // take a freed slot while it was still counted here, and a false violation would be
            // reported.
            holding -= static_cast<long long>(held.size());
            held.clear();
          }
        }
        // The last round can end with one permit still held, because 4999 is not divisible by 3.
        // It is uncounted here and released when the vector goes out of scope.
        holding -= static_cast<long long>(held.size());
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(over.load(), 0) << limit;
    EXPECT_GT(admitted.load(), 0) << limit;
    // Each round ends in exactly one admission or one refusal, so four threads of 5000 rounds add
    // up to 20000.
    EXPECT_EQ(admitted.load() + refused.load(), 4 * 5000) << limit;
    EXPECT_EQ(b.current_requests(), 0) << limit;
    // Whole again: exactly `limit` slots, then a refusal.
    std::vector<Bulkhead::Permit> all;
    for (long long i = 0; i < limit; ++i) all.push_back(b.acquire());
    EXPECT_THROW(b.acquire(), BulkheadFullError) << limit;
    EXPECT_EQ(b.get_state()["available_slots"], 0) << limit;
  }
}

TEST(Bulkhead, SlotsGivenBackOnOneThreadServeAnyOther) {
  for (long long limit : {1LL, 3LL, 33LL}) {
    Bulkhead b("svc", limit);
    // Another thread takes every slot and gives them all back.
    std::thread([&] {
      std::vector<Bulkhead::Permit> all;
      for (long long i = 0; i < limit; ++i) all.push_back(b.acquire());
      // Holding the full limit on this thread, one more must be refused. The permits go back when
      // the vector is destroyed at the end of the lambda, before join() returns.
      EXPECT_THROW(b.acquire(), BulkheadFullError) << limit;
    }).join();
    EXPECT_EQ(b.current_requests(), 0) << limit;
    std::vector<Bulkhead::Permit> here;
    for (long long i = 0; i < limit; ++i) here.push_back(b.acquire());
    EXPECT_EQ(b.current_requests(), limit);
    EXPECT_THROW(b.acquire(), BulkheadFullError) << limit;
    // Destroying one permit frees one slot, so the acquire two lines down succeeds although the
    // bulkhead was full a moment ago.
    here.pop_back();
    EXPECT_EQ(b.current_requests(), limit - 1);
    here.push_back(b.acquire());
    // The slots must all be free before the threads below start, or fewer than the limit could be
    // admitted.
    here.clear();

    // More threads than the bulkhead keeps counters for, all trying before any gives back:
    // exactly the limit get in.
    constexpr int kThreads = 40;
    std::latch tried(kThreads);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // Declared outside the try block, so that an admitted thread keeps its slot while it waits
        // at the latch.
        std::optional<Bulkhead::Permit> p;
        try {
          p.emplace(b.acquire());
          ++admitted;
        } catch (const BulkheadFullError&) {
        }
        // Refused threads arrive here too, since their exception is caught above; without them the
        // latch would not open. No slot is given back before all 40 have tried, so with a limit of
        // 33 exactly 7 are refused.
        tried.arrive_and_wait();
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), limit);
    EXPECT_EQ(b.current_requests(), 0) << limit;
  }
}

TEST(AutoRecovery, PassTable) {
  struct Case {
    int age_seconds;
    int earlier_passes;
    long long attempts_after;
  };
  // An age of exactly 30 seconds already qualifies for an attempt. The default limit is three
  // attempts, so a fourth pass changes nothing.
  const std::vector<Case> cases = {
      {10, 0, 0},  // failed too recently
      {30, 0, 1},
      {31, 2, 3},  // gets its third
      {31, 3, 3},  // only the limit warning
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    AutoRecovery r(Json::object(), clock);
    r.register_failure("svc", "boom");
    clock->advance(std::chrono::seconds(c.age_seconds));
    // The clock stands still between these passes, yet each may add an attempt: what counts is the
    // time since the failure, not since the previous attempt.
    for (int i = 0; i < c.earlier_passes; ++i) r.run_pass();
    r.run_pass();
    // The service stays in the book after its last permitted attempt, so at(0) finds it in each
    // row.
    Json rec = r.get_failed_services().at(0);
    EXPECT_EQ(rec["recovery_attempts"], c.attempts_after) << c.age_seconds << "/" << c.earlier_passes;
    // The time of the last attempt is missing from the record until there has been one.
    EXPECT_EQ(rec.contains("last_recovery_attempt"), c.attempts_after > 0);
  }
}

TEST(AutoRecovery, BookKeepsTheFirstFailure) {
  auto clock = std::make_shared<ManualClock>();
  AutoRecovery r(Json::parse(R"({"recovery_interval": 5, "max_recovery_attempts": 1})"), clock);
  EXPECT_EQ(r.recovery_interval(), 5);
  r.register_failure("svc", "first");
  // Five seconds is exactly the configured interval, so the pass makes its attempt and stamps it
  // 1700000005.
  clock->advance(std::chrono::seconds(5));
  r.run_pass();
  clock->advance(std::chrono::seconds(2));
  // A repeated failure updates the last time and the last error, here to null because no text was
  // given. The first time and the attempt count stay as they were.
  r.register_failure("svc", std::nullopt);
  r.register_failure("other", "x");
  EXPECT_EQ(r.get_failed_services().dump(),
            R"([{"service_name":"svc","recovery_attempts":1,"first_failure_time":1700000000.0,)"
            R"("last_failure_time":1700000007.0,"last_error":null,"last_recovery_attempt":1700000005.0},)"
            R"({"service_name":"other","recovery_attempts":0,"first_failure_time":1700000007.0,)"
            R"("last_failure_time":1700000007.0,"last_error":"x"}])");
  // Reporting the recovery of a service that is not in the book does nothing; the real recovery
  // below removes its whole record.
  r.register_recovery("missing");
  r.register_recovery("svc");
  EXPECT_EQ(r.failed_count(), 1u);
  EXPECT_EQ(r.get_failed_services()[0]["service_name"], "other");
}

TEST(AutoRecovery, TaskRunsAPassAtStart) {
  auto clock = std::make_shared<ManualClock>();
  AutoRecovery r(Json::object(), clock);
  r.register_failure("svc", "boom");
  // The failure is already old enough when the task starts, so its first pass can make an attempt
  // without waiting for an interval.
  clock->advance(std::chrono::seconds(31));
  asio::io_context ctx;
  r.start(ctx.get_executor());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The context is driven by hand on this thread, in steps of at most 10 ms, until the attempt
  // shows up or five real seconds have passed.
  while (r.get_failed_services()[0]["recovery_attempts"] == 0 && std::chrono::steady_clock::now() < end)
    ctx.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.get_failed_services()[0]["recovery_attempts"], 1);
  EXPECT_TRUE(r.running());
  r.stop();
  // After stop() the context has to run on for the task to notice and end; running() is checked
  // once that has had time to happen.
  ctx.run_for(std::chrono::seconds(2));
  EXPECT_FALSE(r.running());
}

TEST(ResilienceManager, AvailabilityReport) {
  auto clock = std::make_shared<ManualClock>();
  ResilienceManager m(Json::object(), clock);
  // No time has passed since the start, and the report must still give 100 percent rather than
  // divide by zero.
  m.update_availability();
  EXPECT_EQ(m.get_availability_report().dump(),
            R"({"availability_percent":100.0,"uptime_seconds":0.0,"downtime_seconds":0.0,"current_state":"healthy",)"
            R"("failure_count":0,"recovery_count":0,"target_availability":99.9,"meets_target":true,)"
            R"("failed_services":[],"degraded_services":[],"bulkheads":{}})");

  clock->advance(std::chrono::seconds(400));
  m.auto_recovery().register_failure("svc", "down");
  m.update_availability();
  clock->advance(std::chrono::seconds(50));
  // At 450 seconds the service is still down, so this update must neither count a second failure
  // nor restart the outage that began at 400.
  m.update_availability();  // still the same outage
  Json during = m.get_availability_report();
  EXPECT_EQ(during["current_state"], "unhealthy");
  EXPECT_EQ(during["failure_count"], 1);
  EXPECT_EQ(during["availability_percent"], 100.0) << "an outage that has not ended adds nothing";
  clock->advance(std::chrono::seconds(50));
  m.auto_recovery().register_recovery("svc");
  // This update ends the outage at 500 seconds and adds its 100 seconds to the downtime.
  m.update_availability();
  clock->advance(std::chrono::seconds(500));
  Json after = m.get_availability_report();
  // The uptime figure is the whole time since the start, 1000 seconds, with downtime included.
  // (1000 - 100) / 1000 gives 90 percent, below the target of 99.9.
  EXPECT_DOUBLE_EQ(after["availability_percent"].get<double>(), 90.0);
  EXPECT_EQ(after["uptime_seconds"], 1000.0);
  EXPECT_EQ(after["downtime_seconds"], 100.0);
  EXPECT_EQ(after["current_state"], "healthy");
  EXPECT_EQ(after["recovery_count"], 1);
  EXPECT_EQ(after["meets_target"], false);
}

TEST(GracefulDegradation, FallbackPaths) {
  JsonOp ok = []() -> asio::awaitable<Json> { co_return Json{{"from", "primary"}}; };
  // Without a co_return this throws at the call itself, not while being awaited, and the fallback
  // has to cover that too. The broken fallback below behaves the same way.
  JsonOp failing = []() -> asio::awaitable<Json> { throw std::runtime_error("primary down"); };
  JsonOp slow = []() -> asio::awaitable<Json> {
    co_await http::async_sleep(std::chrono::seconds(5));
    co_return Json{{"from", "slow"}};
  };
  JsonOp fallback = []() -> asio::awaitable<Json> { co_return Json{{"from", "fallback"}}; };
  JsonOp broken_fallback = []() -> asio::awaitable<Json> { throw std::runtime_error("fallback down"); };
  const Json canned = {{"from", "default"}};

  struct Case {
    std::string name;
    std::optional<FallbackConfig> fallback;
    JsonOp op;
    std::string expected;  // the answer, or "!" and the error text
    bool degraded;
  };
  // The config fields are enabled, fallback function, default answer and time limit in seconds.
  // The function is tried first, then the default. An empty object does not count as a default, so
  // the primary error comes out, but the service is still marked degraded. A disabled config acts
  // as if none were registered.
  const std::vector<Case> cases = {
      {"no fallback", std::nullopt, failing, "!primary down", false},
      {"primary answers", FallbackConfig{true, fallback, canned, 5.0}, ok, R"({"from":"primary"})", false},
      {"fallback function", FallbackConfig{true, fallback, canned, 5.0}, failing, R"({"from":"fallback"})", true},
      {"broken fallback, default", FallbackConfig{true, broken_fallback, canned, 5.0}, failing, R"({"from":"default"})", true},
      {"nothing to fall back to", FallbackConfig{true, {}, Json::object(), 5.0}, failing, "!primary down", true},
      {"time limit", FallbackConfig{true, {}, canned, 0.05}, slow, R"({"from":"default"})", true},
      {"disabled", FallbackConfig{false, fallback, canned, 5.0}, failing, "!primary down", false},
  };
  for (const auto& c : cases) {
    GracefulDegradation g;
    if (c.fallback) g.register_fallback("svc", *c.fallback);
    std::string got;
    const auto t0 = std::chrono::steady_clock::now();
    try {
      got = run_here(g.execute_with_fallback("svc", c.op)).dump();
    } catch (const std::exception& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // The slow operation sleeps for 5 seconds and its limit is 0.05, so finishing within 3 shows
    // that the limit took effect and leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.name << ": the slow call was not cut";
    EXPECT_EQ(g.is_degraded("svc"), c.degraded) << c.name;
    // Clearing is also done for the rows that were not degraded, where it must be harmless.
    g.clear_degradation("svc");
    EXPECT_FALSE(g.is_degraded("svc"));
  }

  // A degraded service makes the system degraded, without downtime.
  auto clock = std::make_shared<ManualClock>();
  ResilienceManager m(Json::object(), clock);
  m.graceful_degradation().register_fallback("svc", FallbackConfig{true, fallback, Json(), 5.0});
  // The answer is ignored; the call is made for its side effect of marking svc as degraded.
  run_here(m.graceful_degradation().execute_with_fallback("svc", failing));
  m.update_availability();
  Json report = m.get_availability_report();
  EXPECT_EQ(report["current_state"], "degraded");
  EXPECT_EQ(report["degraded_services"], Json::array({"svc"}));
  m.graceful_degradation().clear_degradation("svc");
  m.update_availability();
  EXPECT_EQ(m.get_availability_report()["current_state"], "healthy");
  // Recoveries count the ends of outages. Going from degraded back to healthy is not one, so the
  // figure stays 0.
  EXPECT_EQ(m.get_availability_report()["recovery_count"], 0);
}

}  // namespace
}  // namespace qv::gateway
