#pragma once
// The process's threads: io threads that run connections and coroutines, and a worker pool
// for anything that may block. Includes Asio's coroutine types but no networking headers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::http {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

// Whether each io thread is kept on a core of its own. Left to itself, the scheduler may move an
// idle io thread onto the core of the thread that wakes it (the one handing it a connection) and
// leave both there, taking turns, while another core of the process idles.
enum class IoPinning {
  off,
  // Pinned when the process may run on fewer cores than the machine has: whoever gave it that
  // set has set those cores aside for it. On an unrestricted machine, shared with others,
  // the scheduler keeps its say.
  reserved_cores,
  on,
};

struct RuntimeOptions {
  // io threads; 0 = number of cores.
  int io_threads = 0;
  // Worker pool threads; 0 = max(8, 2 x cores).
  int worker_threads = 0;
  // Io thread i goes to the i-th core the process may run on, when there are at least as many
  // such cores as io threads (else none is pinned). Worker threads are never pinned.
  IoPinning pinning = IoPinning::off;
  // A request's blocking work that waited this long on the worker pool's queue is not started:
  // its client has most likely gone, and a backlog must not outlive the clients that made it.
  // Answered 503.
  std::chrono::milliseconds worker_queue_deadline{30000};
  // After SIGINT/SIGTERM the process ends within this, whatever a worker is still doing.
  std::chrono::milliseconds shutdown_grace{5000};
};

// Each io thread runs its own io_context, so whatever a connection or coroutine does stays on
// one thread and needs no strand. Work that may block goes to the worker pool through
// run_blocking(). Threads start in the constructor and are joined by the destructor.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t io_thread_count() const { return io_.size(); }
  std::size_t worker_thread_count() const { return worker_count_; }
  std::chrono::milliseconds worker_queue_deadline() const { return worker_queue_deadline_; }

  // Executor of one io thread, taken in turn, for a new connection or task.
  asio::any_io_executor io_executor();
  // Executor of io thread i (i < io_thread_count()).
  asio::any_io_executor io_executor(std::size_t i);
  // Executor of the background thread: an event loop like an io thread's that serves no
  // connection, for the process's own loops and timers (load, resilience, scalability,
  // performance, discovery and health probes), so that their wakes and their work never hold up
  // the requests of an io thread. Nothing may block on it either (run_blocking works there).
  asio::any_io_executor background_executor();
  // Queues fn on the worker pool (exceptions are logged).
  void post_work(std::function<void()> fn);
  // True on one of this runtime's io threads (the background thread counts as one).
  bool on_io_thread() const;
  // The runtime whose io thread is calling, or null on any other thread.
  static Runtime* current();
  // Index of the calling io thread in its runtime (0 on other threads, io_thread_count() on the
  // background thread); per-thread state such as upstream connection pools is kept in slots of
  // this index.
  static std::size_t current_io_index();

  // Runs fn on the worker pool and resumes the caller on its own executor with fn's result
  // (or its exception).
  // GCC 12 destroys a lambda or braced aggregate created inside a co_await expression twice:
  // when it captures or holds anything with a destructor (strings, shared_ptr, exception_ptr),
  // name it first: `auto job = [s] {...}; co_await rt.run_blocking(std::move(job));`.
  template <class F>
  auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::function<void()> job(std::move(fn));
      co_await run_blocking_void(std::move(job));
    } else {
      std::optional<R> result;
      co_await run_blocking_void([&result, &fn] { result.emplace(fn()); });
      co_return std::move(*result);
    }
  }
  awaitable<void> run_blocking_void(std::function<void()> fn);

  // Starts a detached coroutine on an io thread; an escaping exception is logged, never rethrown.
  void spawn(awaitable<void> task, const char* what = "task");
  void spawn(asio::any_io_executor ex, awaitable<void> task, const char* what = "task");

  // Shut-down request: set by SIGINT/SIGTERM (once handle_signals() was called) or by
  // request_shutdown(). Callbacks run once, on an io thread, in registration order. A signal
  // also ends the process after the shut-down grace, should the orderly end hang on a worker.
  void handle_signals();
  void request_shutdown();
  bool shutdown_requested() const { return shutdown_.load(); }
  // Registers a callback; runs it at once (on the calling thread) when shut-down was already requested.
  void on_shutdown(std::function<void()> cb);
  // Blocks the calling (non-io) thread until shut-down was requested and its callbacks ran.
  void wait_for_shutdown();

  // Runs fn in the destructor once the io threads have stopped, before their io_contexts go:
  // the place to drop objects bound to those contexts (connection pools, timers).
  void at_teardown(std::function<void()> fn);

  // Ends the process with status after delay, from a thread of its own (no clean-up runs).
  static void exit_after(std::chrono::milliseconds delay, int status);

 private:
  struct IoThread {
    asio::io_context ctx{1};
    std::thread thread;
  };
  std::vector<std::unique_ptr<IoThread>> io_;
  std::unique_ptr<IoThread> background_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  void run_loop(IoThread* t, std::size_t index, int core);
  class WorkerPool;
  std::unique_ptr<WorkerPool> workers_;
  std::size_t worker_count_;
  std::chrono::milliseconds worker_queue_deadline_;
  std::chrono::milliseconds shutdown_grace_;
  std::atomic<std::size_t> next_{0};

  std::atomic<bool> shutdown_{false};
  std::mutex shutdown_mu_;
  std::condition_variable shutdown_cv_;
  bool shutdown_done_ = false;
  std::vector<std::function<void()>> shutdown_callbacks_;
  std::vector<std::function<void()>> teardown_;
  struct Signals;
  std::unique_ptr<Signals> signals_;
};

}  // namespace qv::http
