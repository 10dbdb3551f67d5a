// The runtime: blocking work off the io threads, signals and the delayed exit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <thread>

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

TEST(Runtime, SignalRequestsShutdownAndRunsCallbacksOnce) {
  Runtime rt(RuntimeOptions{2, 2});
  rt.handle_signals();
  std::atomic<int> calls{0};
  rt.on_shutdown([&] { ++calls; });
  std::raise(SIGTERM);
  rt.wait_for_shutdown();
  EXPECT_TRUE(rt.shutdown_requested());
  rt.request_shutdown();
  EXPECT_EQ(calls.load(), 1);
  rt.on_shutdown([&] { ++calls; });  // registered late: runs at once
  EXPECT_EQ(calls.load(), 2);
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
