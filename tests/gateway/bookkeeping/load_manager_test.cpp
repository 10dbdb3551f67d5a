// The load manager: priority queue, processor under its limit, backpressure and the rate limiter.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "gateway/bookkeeping/load_manager.hpp"
#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::test::run_here;
using qv::test::run_on;

// Tests each part of the load manager alone, then the parts joined in a manager. The queue, rate
// limiter and backpressure tests move a manual clock by hand, so ages and windows are exact. Only
// the processor test uses the system clock and a threaded runtime, and so has to poll and sleep.
// Submitted work is a handler returning a coroutine: it is queued, taken by the processor once
// start() was called, and its result or exception comes back to the submitter.
LoadHandler answer(Json v) {
  // The value lives in the lambda, not in the coroutine's frame, so the handler must outlive the
  // awaitable it returned.
  return [v]() -> asio::awaitable<Json> { co_return v; };
}

// Host load under the test's control: the fields are changed between checks, and nullopt stands
// for a sample that failed. The counter shows whether a check really sampled the CPU or skipped
// it.
class FixedHostLoad : public HostLoadSource {
 public:
  std::optional<double> cpu = 10, memory = 10;
  int cpu_samples = 0;
  asio::awaitable<std::optional<double>> cpu_percent() override {
    ++cpu_samples;
    co_return cpu;
  }
  std::optional<double> memory_percent() override { return memory; }
};

// The text of the error the coroutine ends with ("" when none), read on the io thread that ran
// it, so the exception object never crosses threads.
asio::awaitable<std::string> error_of(asio::awaitable<Json> task) {
  // The text is copied inside the catch block because what() belongs to the exception. A result
  // without an error is dropped and gives "".
  std::string text;
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    text = e.what();
  }
  co_return text;
}

// The default argument is evaluated on each call, so managers do not share a host load.
std::shared_ptr<LoadManager> manager(const Json& section, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<HostLoadSource> host = std::make_shared<FixedHostLoad>()) {
  return std::make_shared<LoadManager>(section, std::move(clock), std::move(host));
}

TEST(LoadManagerQueue, HigherPriorityFirstThenOldestAndIdsCarryTheCounter) {
  auto clock = std::make_shared<ManualClock>();
  PriorityRequestQueue q(10, clock);
  q.enqueue(answer("a"));
  // Sets "a" one millisecond before "b", so that age decides between two items of equal priority.
  clock->advance(1ms);
  q.enqueue(answer("b"));
  q.enqueue(answer("low"), RequestPriority::LOW);
  q.enqueue(answer("c"), RequestPriority::HIGH);
  q.enqueue(answer("d"), RequestPriority::CRITICAL);
  // Read before anything is dequeued: the two items enqueued without a priority are the two
  // counted as NORMAL.
  const Json distribution = q.get_stats()["priority_distribution"];
  EXPECT_EQ(distribution.size(), 4u);
  for (const auto& [name, n] : {std::pair{"CRITICAL", 1}, {"HIGH", 1}, {"NORMAL", 2}, {"LOW", 1}})
    EXPECT_EQ(distribution.value(name, 0), n) << name;
  std::vector<std::string> order;
  while (auto item = q.dequeue()) order.push_back(run_here(item->handler()).get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"d", "c", "a", "b", "low"}));

  const auto first = clock->unix_seconds();
  q.enqueue(answer("x"));
  auto item = q.dequeue();
  // Five items went in before this one, so the counter stands at 6. The second part is the clock's
  // time in whole milliseconds.
  EXPECT_EQ(item->request_id, "req_6_" + std::to_string(static_cast<long long>(first * 1000)));
  EXPECT_EQ(item->timestamp, first);
}

TEST(LoadManagerQueue, OverflowIsCountedAndClearCancelsWaitersUncounted) {
  auto clock = std::make_shared<ManualClock>();
  // The manager is never started, so nothing takes items out and two submissions fill the queue.
  auto m = manager({{"queue", {{"max_size", 2}}}}, clock);
  asio::io_context ctx;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(ctx, m->submit_request(answer(i)), [&](std::exception_ptr e, Json) {
      try {
        // Only the cancellation is caught below; any other error would leave ctx.run() and fail
        // the test.
        if (e) std::rethrow_exception(e);
        outcomes.push_back("done");
      } catch (const RequestCancelledError&) {
        outcomes.push_back("cancelled");
      }
    });
  }
  // Runs both submissions up to the point where they wait for a result, without blocking on them.
  ctx.poll();
  EXPECT_EQ(m->request_queue().size(), 2u);
  try {
    // HIGH priority does not push out a waiting NORMAL item: a full queue refuses the newcomer.
    run_here(m->submit_request(answer(3), RequestPriority::HIGH));
    ADD_FAILURE() << "a third item was queued";
  } catch (const QueueOverflowError& e) {
    EXPECT_STREQ(e.what(), "Очередь переполнена: 2/2");
  }
  Json stats = m->get_stats();
  EXPECT_EQ(stats["rejected_requests"], 1);
  EXPECT_EQ(stats["queue_overflow_count"], 1);
  EXPECT_EQ(stats["queue"]["utilization_percent"], 100.0);
  EXPECT_EQ(stats["queue"]["priority_distribution"], (Json{{"NORMAL", 2}}));

  m->request_queue().clear();
  // A context that stopped for lack of work returns from run() at once unless it is restarted
  // first.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"cancelled", "cancelled"}));
  stats = m->get_stats();
  // Still 1, from the overflow alone: the two cancelled waiters are not added.
  EXPECT_EQ(stats["rejected_requests"], 1);
  EXPECT_EQ(stats["queue"]["size"], 0);
  // A priority with no items left has no entry at all, rather than a zero.
  EXPECT_EQ(stats["queue"]["priority_distribution"], Json::object());
  EXPECT_EQ(stats["running"], false);
}

TEST(LoadManagerProcessor, RunsItemsUnderTheProcessingLimitAndHandsBackErrors) {
  qv::test::LogCapture logs;
  http::Runtime rt(http::RuntimeOptions{.io_threads = 2, .worker_threads = 1});
  auto m = manager({{"max_concurrent_processing", 2}}, Clock::system());
  // With no permits at the start, every held handler stops at acquire(), which keeps its
  // processing slot occupied.
  auto gate = std::make_shared<http::AsyncSemaphore>(0);
  std::atomic<int> running{0}, peak{0};
  LoadHandler held = [&, gate]() -> asio::awaitable<Json> {
    const int now = ++running;
    // Raises the peak to the current count. A failed exchange reloads p, so the loop ends once
    // this thread has stored its value or another has stored one at least as high.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    co_await gate->acquire();
    --running;
    co_return "ok";
  };
  m->start(rt.io_executor());
  m->start(rt.io_executor());  // a second start changes nothing
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(rt.io_executor(), m->submit_request(held), [&](std::exception_ptr, Json) { ++done; });
  // Waits at most 100 times 20 ms, about two seconds, so a stuck processor fails the test instead
  // of hanging it.
  for (int i = 0; i < 100 && running < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // the processor has taken every item by now
  EXPECT_EQ(running, 2);
  // Four were submitted and two run, yet the queue is empty: the other two have left it and wait
  // for a processing slot, so queue size does not count them.
  EXPECT_EQ(m->request_queue().size(), 0u);
  // Two permits wake the running handlers; the other two are kept for the handlers that start
  // afterwards.
  for (int i = 0; i < 4; ++i) gate->release();
  for (int i = 0; i < 100 && done < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(peak, 2);

  // The unreachable co_return makes this lambda a coroutine, so the error is thrown when it is
  // awaited and not when the handler is called.
  LoadHandler failing = []() -> asio::awaitable<Json> {
    throw std::runtime_error("upstream broke");
    co_return nullptr;
  };
  EXPECT_EQ(run_on(rt, error_of(m->submit_request(failing))), "upstream broke");
  EXPECT_EQ(run_on(rt, m->submit_request(answer(7))), 7);
  Json stats = m->get_stats();
  // Four held requests and the one answering 7. The failing request counts as rejected but not as
  // an overflow.
  EXPECT_EQ(stats["processed_requests"], 5);
  EXPECT_EQ(stats["rejected_requests"], 1);
  EXPECT_EQ(stats["queue_overflow_count"], 0);
  EXPECT_EQ(stats["running"], true);
  EXPECT_TRUE(logs.contains("Ошибка при обработке запроса req_5_")) << logs.text();
  m->stop();
  EXPECT_FALSE(m->running());
}

TEST(LoadManagerBackpressure, HighSampleRaisesTheFlagUntilTheNextCheck) {
  qv::test::LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  auto host = std::make_shared<FixedHostLoad>();
  BackpressureManager b(BackpressureSettings{}, host, clock);
  // Above the CPU threshold of 80. The very first check samples at once, with no interval to wait
  // for.
  host->cpu = 90;
  EXPECT_TRUE(run_here(b.check_backpressure(0, 0)));
  EXPECT_TRUE(b.get_state()["active"]);
  EXPECT_TRUE(logs.contains("Backpressure активирован"));
  // No new sample within the check interval: CPU counts as within its threshold.
  EXPECT_FALSE(run_here(b.check_backpressure(0, 0)));
  EXPECT_EQ(host->cpu_samples, 1);
  EXPECT_TRUE(logs.contains("Backpressure деактивирован"));

  struct Case {
    const char* what;
    std::optional<double> cpu, memory;
    long long active, queued;
    bool due;
  };
  const std::vector<Case> cases = {
      {"all within", 79.9, 84.9, 9999, 4999, false},
      {"cpu at its threshold", 80, 10, 0, 0, true},
      {"memory at its threshold", 10, 85, 0, 0, true},
      {"in-flight work at its threshold", 10, 10, 10000, 0, true},
      {"queue at its threshold", 10, 10, 0, 5000, true},
      {"failed samples change nothing", std::nullopt, std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Goes past the check interval, so that each case is judged on a fresh sample.
    clock->advance(6s);
    host->cpu = c.cpu;
    host->memory = c.memory;
    EXPECT_EQ(run_here(b.check_backpressure(c.active, c.queued)), c.due) << c.what;
  }
  // Inactive because the last case, with its failed samples, cleared the flag the queue case had
  // raised.
  EXPECT_EQ(b.get_state(), (Json{{"active", false},
                                 {"cpu_threshold", 80.0},
                                 {"memory_threshold", 85.0},
                                 {"active_requests_threshold", 10000},
                                 {"queue_size_threshold", 5000}}));
}

TEST(LoadManagerRateLimit, BurstPerAddressAndGlobalWindows) {
  auto clock = std::make_shared<ManualClock>();
  SystemRateLimiter r(RateLimitSettings{}, clock);
  EXPECT_EQ(r.get_stats(), (Json{{"global_rps", 0},
                                 {"global_rps_limit", 10000},
                                 {"per_ip_stats", Json::object()},
                                 {"per_ip_rps_limit", 100},
                                 {"tracked_ips", 0}}));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r.check_rate_limit("10.0.0.1").first) << i;
  EXPECT_EQ(r.check_rate_limit("10.0.0.1"),
            (std::pair<bool, std::optional<std::string>>{false, "Burst лимит превышен для 10.0.0.1: 50/50"}));
  clock->advance(100ms);  // exactly 0.1 s old still counts
  EXPECT_FALSE(r.check_rate_limit("10.0.0.1").first);
  // Now 101 ms old, the first 50 leave the burst window but stay in the one-second window.
  clock->advance(1ms);
  // All 50 pass only because refused calls are not recorded: the refusal 1 ms ago would otherwise
  // take one of the burst places.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r.check_rate_limit("10.0.0.1").first) << i;
  // Empties the burst window while all 100 admissions are at most 301 ms old, so the per-address
  // limit is the one that refuses.
  clock->advance(200ms);
  EXPECT_EQ(r.check_rate_limit("10.0.0.1"),
            (std::pair<bool, std::optional<std::string>>{false, "Per-IP RPS лимит превышен для 10.0.0.1: 100/100"}));
  EXPECT_TRUE(r.check_rate_limit("10.0.0.2").first);
  EXPECT_EQ(r.get_stats()["per_ip_stats"], (Json{{"10.0.0.1", 100}, {"10.0.0.2", 1}}));

  RateLimitSettings tight;
  tight.global_rps_limit = 3;
  SystemRateLimiter g(tight, clock);
  for (const char* ip : {"a", "b", "c"}) EXPECT_TRUE(g.check_rate_limit(ip).first);
  EXPECT_EQ(g.check_rate_limit("d").second, "Глобальный RPS лимит превышен: 3/3");
  clock->advance(1001ms);
  EXPECT_TRUE(g.check_rate_limit("d").first);
  // The windows of a, b and c have expired, but their addresses stay tracked until a cleanup is
  // due.
  EXPECT_EQ(g.get_stats()["tracked_ips"], 4);
  clock->advance(61s);  // the next check cleans up first: only the new address is left
  EXPECT_TRUE(g.check_rate_limit("e").first);
  EXPECT_EQ(g.get_stats()["tracked_ips"], 1);
}

TEST(LoadManagerRateLimit, AddressMapIsCappedByTheOldestAdmission) {
  auto clock = std::make_shared<ManualClock>();
  RateLimitSettings s;
  s.max_tracked_addresses = 3;
  SystemRateLimiter r(s, clock);
  for (const char* ip : {"a", "b", "c"}) {
    EXPECT_TRUE(r.check_rate_limit(ip).first);
    // Spaces the admissions at 0, 10 and 20 ms so that their age order is clear.
    clock->advance(10ms);
  }
  EXPECT_TRUE(r.check_rate_limit("a").first);  // a is now the latest
  EXPECT_TRUE(r.check_rate_limit("d").first);  // b, admitted longest ago, goes
  // At 30 ms the latest admissions were a 30, b 10 and c 20, so b makes room for d. The second
  // admission of a renewed its place and raised its count to 2.
  EXPECT_EQ(r.get_stats()["per_ip_stats"], (Json{{"c", 1}, {"a", 2}, {"d", 1}}));
  // Windows that went empty go first, before any live one.
  clock->advance(2s);
  EXPECT_TRUE(r.check_rate_limit("e").first);
  EXPECT_TRUE(r.check_rate_limit("f").first);
  // Admitting e dropped all three expired addresses together; removing just one per admission
  // would leave three tracked.
  EXPECT_EQ(r.get_stats()["tracked_ips"], 2);
}

TEST(LoadManagerSettings, UnusableValuesTakeTheirDefaultWithAWarning) {
  qv::test::LogCapture logs;
  LoadManagementSettings defaults;
  LoadManagementSettings custom;
  custom.queue_max_size = 3;
  custom.backpressure.check_interval = 0.5;
  custom.rate.burst_limit = 7;
  custom.max_concurrent_processing = 4;
  // Covers zero, negative, text, fractional and boolean values: each falls back alone, without
  // failing the whole section.
  const auto s = LoadManagementSettings::from_section(
      {{"queue", {{"max_size", 0}}},
       {"backpressure", {{"check_interval", -1}, {"cpu_threshold", "high"}, {"queue_size_threshold", 2.5}}},
       {"rate_limiting", {{"cleanup_interval", 0}, {"per_ip_rps_limit", "100"}, {"burst_limit", -3}}},
       {"max_concurrent_processing", true}});
  EXPECT_EQ(s.queue_max_size, defaults.queue_max_size);
  EXPECT_EQ(s.backpressure.check_interval, defaults.backpressure.check_interval);
  EXPECT_EQ(s.backpressure.cpu_threshold, defaults.backpressure.cpu_threshold);
  EXPECT_EQ(s.backpressure.queue_size_threshold, defaults.backpressure.queue_size_threshold);
  EXPECT_EQ(s.rate.cleanup_interval, defaults.rate.cleanup_interval);
  EXPECT_EQ(s.rate.per_ip_rps_limit, defaults.rate.per_ip_rps_limit);
  EXPECT_EQ(s.rate.burst_limit, defaults.rate.burst_limit);
  // A boolean is not read as the number 1.
  EXPECT_EQ(s.max_concurrent_processing, defaults.max_concurrent_processing);
  EXPECT_TRUE(logs.contains("Неверное значение load_management.queue.max_size: 0, используется 10000")) << logs.text();
  EXPECT_TRUE(logs.contains("load_management.backpressure.check_interval: -1"));

  // Usable values are kept, including 7.0: a float with a whole value passes for an integer
  // setting, while 2.5 above did not.
  const auto c = LoadManagementSettings::from_section({{"queue", {{"max_size", 3}}},
                                                       {"backpressure", {{"check_interval", 0.5}}},
                                                       {"rate_limiting", {{"burst_limit", 7.0}}},
                                                       {"max_concurrent_processing", 4}});
  EXPECT_EQ(c.queue_max_size, custom.queue_max_size);
  EXPECT_EQ(c.backpressure.check_interval, custom.backpressure.check_interval);
  EXPECT_EQ(c.rate.burst_limit, custom.rate.burst_limit);
  EXPECT_EQ(c.max_concurrent_processing, custom.max_concurrent_processing);
}

}  // namespace
}  // namespace qv::gateway
