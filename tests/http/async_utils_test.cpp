/*
 * Exercises the coroutine semaphore, the single-flight guard and the periodic task by spawning
 * coroutines on an io_context that the test pumps itself. run_until drives the context until a
 * condition holds, so each test moves in steps: start something, pump, check, then release, cancel
 * or advance a clock. The coroutine bodies run on whichever thread pumps, so plain locals captured
 * by reference are enough, except in the test that pumps on a second thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/async_utils.hpp"

using namespace qv::http;
using namespace std::chrono_literals;

namespace {

// Posts to the coroutine's own executor and resumes from there, so handlers already queued get
// their turn first.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Runs ctx until pred holds (or a bound passes).
template <class Pred>
bool run_until(asio::io_context& ctx, Pred pred, std::chrono::milliseconds limit = 2s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // A context that ran out of work stays stopped, and run_one_for would return at once without
  // running anything new.
  ctx.restart();
  while (!pred() && std::chrono::steady_clock::now() < end) ctx.run_one_for(10ms);
  // Asks again, so a condition met by the very last handler counts even if the limit has passed.
  return pred();
}

}  // namespace

TEST(AsyncSemaphore, BoundsConcurrencyAndServesInOrder) {
  asio::io_context ctx;
  AsyncSemaphore sem(2);
  int inside = 0, most = 0, done = 0;
  std::vector<int> order;
  // i is copied because the bodies run only when run_until pumps the context, after this loop has
  // ended.
  for (int i = 0; i < 6; ++i)
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      co_await sem.acquire();
      order.push_back(i);
      most = std::max(most, ++inside);
      // Keeping the permit across three yields lets the others run meanwhile; a semaphore that let
      // a third one in would push most to 3.
      for (int k = 0; k < 3; ++k) co_await yield();
      --inside;
      sem.release();
      ++done;
    }, asio::detached);
  ASSERT_TRUE(run_until(ctx, [&] { return done == 6; }));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, DeadlinePassesWithoutAPermit) {
  asio::io_context ctx;
  AsyncSemaphore sem(1);
  ASSERT_TRUE(sem.try_acquire());
  std::optional<bool> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    got = co_await sem.acquire_until(std::chrono::steady_clock::now() + 30ms);
  }, asio::detached);
  ASSERT_TRUE(run_until(ctx, [&] { return got.has_value(); }));
  EXPECT_FALSE(*got);
  // A waiter that timed out must leave the queue, or the release below could hand it the permit
  // and available() would stay 0.
  EXPECT_EQ(sem.waiting(), 0u);
  sem.release();
  EXPECT_EQ(sem.available(), 1u) << "the timed-out waiter took nothing";
}

TEST(AsyncSemaphore, ReleaseFromAnotherThreadWakesTheWaiter) {
  asio::io_context ctx;
  AsyncSemaphore sem(0);
  std::atomic<bool> got{false};
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    got = co_await sem.acquire_until(std::chrono::steady_clock::now() + 5s);
  }, asio::detached);
  // got is atomic because this thread writes it while the test thread reads it. The release waits
  // until the waiter is queued, so it tests waking and not a permit found ready.
  std::thread runner([&] { run_until(ctx, [&] { return got.load(); }, 5s); });
  while (sem.waiting() == 0) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  sem.release();
  runner.join();
  EXPECT_TRUE(got);
  // Far below the 5s deadline, so the release ended the wait, not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(SingleFlight, ARunAskedForDuringARunReturnsAtOnce) {
  asio::io_context ctx;
  SingleFlight sf;
  // Expires at the end of time, so only cancel() ends the wait; as_tuple returns that error as a
  // value and the job finishes normally.
  asio::steady_timer gate(ctx, std::chrono::steady_clock::time_point::max());
  int runs = 0;
  std::optional<bool> first, second;
  auto job = [&]() -> asio::awaitable<void> {
    ++runs;
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { first = co_await sf.run(job); }, asio::detached);
  // The first run must hold the guard before the second asks, otherwise the second could become
  // the one that runs.
  ASSERT_TRUE(run_until(ctx, [&] { return sf.running(); }));
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { second = co_await sf.run(job); }, asio::detached);
  ASSERT_TRUE(run_until(ctx, [&] { return second.has_value(); }));
  EXPECT_FALSE(*second);
  gate.cancel();
  ASSERT_TRUE(run_until(ctx, [&] { return first.has_value(); }));
  EXPECT_TRUE(*first);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(sf.running());
  EXPECT_TRUE(sf.run_sync([] {}));
  EXPECT_THROW(sf.run_sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_FALSE(sf.running()) << "released after a throw";
}

TEST(PeriodicTask, RunsByTheClockAndSurvivesErrors) {
  asio::io_context ctx;
  auto clock = std::make_shared<qv::ManualClock>();
  int calls = 0;
  PeriodicTask task(ctx.get_executor(), {.name = "probe", .interval = 30s, .run_immediately = true, .clock = clock},
                    [&]() -> asio::awaitable<void> {
                      ++calls;
                      if (calls == 2) throw std::runtime_error("probe failed");
                      co_return;
                    });
  task.start();
  ASSERT_TRUE(run_until(ctx, [&] { return calls == 1; }));
  clock->advance(10s);
  task.wake();
  // The condition never holds, so this pumps for the full 30ms and gives a wrongly early run the
  // chance to show.
  run_until(ctx, [] { return false; }, 30ms);
  EXPECT_EQ(calls, 1) << "not due yet";
  // 10s and 20s add up to the 30s interval, so the second run, the one that throws, is now due.
  clock->advance(20s);
  task.wake();
  ASSERT_TRUE(run_until(ctx, [&] { return calls == 2; }));
  EXPECT_EQ(task.failures(), 1u);
  clock->advance(30s);
  task.wake();
  ASSERT_TRUE(run_until(ctx, [&] { return calls == 3; })) << "goes on after a failure";
  task.stop();
  ASSERT_TRUE(run_until(ctx, [&] { return !task.running(); }));
  clock->advance(60s);
  task.wake();
  run_until(ctx, [] { return false; }, 30ms);
  EXPECT_EQ(calls, 3);
}

// Owners stop their loops at the runtime's teardown and again in their destructors: the second
// stop posts nothing, and a loop stopped before it started never runs.
TEST(PeriodicTask, StopsOnceAndNeverStartsAfterAStop) {
  asio::io_context ctx;
  int calls = 0;
  PeriodicTask task(ctx.get_executor(), {.name = "probe", .interval = 30s}, [&]() -> asio::awaitable<void> {
    ++calls;
    co_return;
  });
  task.start();
  ASSERT_TRUE(run_until(ctx, [&] { return calls == 1; }));
  task.stop();
  ASSERT_TRUE(run_until(ctx, [&] { return !task.running(); }));
  // Without the restart a stopped context would make poll() return 0 whatever had been posted.
  ctx.restart();
  task.stop();
  EXPECT_EQ(ctx.poll(), 0u);

  PeriodicTask never(ctx.get_executor(), {.name = "never"}, []() -> asio::awaitable<void> { co_return; });
  never.stop();
  never.start();
  ctx.restart();
  EXPECT_EQ(ctx.poll(), 0u);
  EXPECT_FALSE(never.running());
}
