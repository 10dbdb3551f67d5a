// The runtime: blocking work off the io threads, signals and the delayed exit.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "http/runtime.hpp"

using namespace qv::http;

TEST(Runtime, RunBlockingHopsToTheWorkersAndBack) {
  Runtime rt(RuntimeOptions{1, 2});
  EXPECT_EQ(rt.io_thread_count(), 1u);
  auto task = [&]() -> awaitable<std::string> {
    bool io_before = rt.on_io_thread();
    auto job = [&rt] { return std::string(rt.on_io_thread() ? "io" : "worker"); };
    std::string where = co_await rt.run_blocking(job);
    bool io_after = rt.on_io_thread();
    std::string error;
    try {
      auto failing = []() -> int { throw std::runtime_error("from the pool"); };
      co_await rt.run_blocking(failing);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    co_return where + "|" + (io_before && io_after ? "io" : "?") + "|" + error;
  };
  auto fut = boost::asio::co_spawn(rt.io_executor(), task(), boost::asio::use_future);
  EXPECT_EQ(fut.get(), "worker|io|from the pool");
}

// Loops and timers of the process go to the background thread: none of the io threads, which
// serve the connections, yet a runtime thread where run_blocking works and per-thread state has
// a slot of its own (past the io threads').
TEST(Runtime, BackgroundWorkRunsOnAThreadOfItsOwn) {
  Runtime rt(RuntimeOptions{2, 2});
  std::vector<std::thread::id> io_ids;
  for (std::size_t i = 0; i < rt.io_thread_count(); ++i) {
    auto id = [&rt]() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    io_ids.push_back(boost::asio::co_spawn(rt.io_executor(i), id(), boost::asio::use_future).get());
  }
  auto task = [&]() -> awaitable<std::string> {
    const std::thread::id self = std::this_thread::get_id();
    const std::size_t index = Runtime::current_io_index();
    const bool same_runtime = Runtime::current() == &rt;
    auto job = [&rt] { return std::string(rt.on_io_thread() ? "loop" : "worker"); };
    std::string where = co_await rt.run_blocking(job);
    const bool back_home = std::this_thread::get_id() == self;
    co_return where + (back_home ? "|home" : "|elsewhere") + (same_runtime ? "|rt" : "|?") + "|" + std::to_string(index);
  };
  auto fut = boost::asio::co_spawn(rt.background_executor(), task(), boost::asio::use_future);
  EXPECT_EQ(fut.get(), "worker|home|rt|2");
  auto where = []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  const std::thread::id background =
      boost::asio::co_spawn(rt.background_executor(), where(), boost::asio::use_future).get();
  for (const auto& id : io_ids) EXPECT_NE(id, background);
  EXPECT_NE(io_ids[0], io_ids[1]);
}

// The signal ends the process after the grace, so the test runs in a child: in the test binary it
// would end every test after it, with status 0.
TEST(Runtime, SignalRequestsShutdownRunsCallbacksOnceAndEndsTheProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Runtime rt(RuntimeOptions{.io_threads = 2, .worker_threads = 2, .shutdown_grace = std::chrono::milliseconds(100)});
    rt.handle_signals();
    std::atomic<int> calls{0};
    rt.on_shutdown([&] { ++calls; });
    std::raise(SIGTERM);
    rt.wait_for_shutdown();
    bool ok = rt.shutdown_requested();
    rt.request_shutdown();
    ok = ok && calls.load() == 1;
    rt.on_shutdown([&] { ++calls; });  // registered late: runs at once
    ok = ok && calls.load() == 2;
    if (!ok) _exit(3);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 3: a check failed; 1: the grace passed and nothing ended it
}

namespace {

std::vector<int> cores_of(const cpu_set_t& set) {
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

std::vector<int> own_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return cores_of(set);
}

// The cores each io thread of a runtime may run on, the runtime made on a thread limited to `cores`.
std::vector<std::vector<int>> io_thread_cores(const std::vector<int>& cores, int io_threads, IoPinning pinning) {
  std::vector<std::vector<int>> seen;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    Runtime rt(RuntimeOptions{.io_threads = io_threads, .worker_threads = 1, .pinning = pinning});
    for (std::size_t i = 0; i < rt.io_thread_count(); ++i) {
      std::promise<std::vector<int>> where;
      boost::asio::post(rt.io_executor(i), [&where] { where.set_value(own_cores()); });
      seen.push_back(where.get_future().get());
    }
  }).join();
  return seen;
}

}  // namespace

TEST(Runtime, IoThreadsKeepACoreEachWhenAsked) {
  const std::vector<int> all = own_cores();
  const bool whole_machine = static_cast<long>(all.size()) == sysconf(_SC_NPROCESSORS_ONLN);
  struct Case {
    const char* what;
    std::size_t cores;  // the first this many of the test's own
    int io_threads;
    IoPinning pinning;
    bool pinned;
  };
  const Case cases[] = {
      {"on, a core per thread", 2, 2, IoPinning::on, true},
      {"on, more threads than cores", 2, 3, IoPinning::on, false},
      {"off", 2, 2, IoPinning::off, false},
      {"reserved, a set of cores given", all.size() - 1, 2, IoPinning::reserved_cores, true},
      {"reserved, the whole machine", all.size(), 2, IoPinning::reserved_cores, !whole_machine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cores < 2 || c.cores > all.size()) continue;  // not on this machine
    const std::vector<int> given(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.cores));
    const auto seen = io_thread_cores(given, c.io_threads, c.pinning);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.io_threads));
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (c.pinned) {
        EXPECT_EQ(seen[i], std::vector<int>{given[i]});
      } else {
        EXPECT_EQ(seen[i], given);
      }
    }
  }
}

TEST(Runtime, ExitAfterEndsTheProcessWithTheStatus) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Runtime::exit_after(std::chrono::milliseconds(50), 7);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}
