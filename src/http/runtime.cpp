#include "http/runtime.hpp"

#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <csignal>
#include <deque>
#include <cstdio>

#include "kernel/logger.hpp"

namespace qv::http {

namespace {

// Asio keeps freed coroutine frames of a thread for reuse, each block for frames no larger than
// the one it was first made for, and only frames up to this size. Filling the io thread's cache
// with blocks of that size makes every block fit every recycled frame, so the stage frames of a
// request come from the cache rather than the heap.
constexpr std::size_t kRecycledFrameBytes = 4 * 255;

void prime_frame_cache() {
  namespace ad = boost::asio::detail;
  ad::thread_info_base* self = ad::thread_context::top_of_thread_call_stack();
  if (!self) return;
  std::array<void*, ad::thread_info_base::awaitable_frame_tag::cache_size> blocks{};
  for (void*& b : blocks) b = ad::thread_info_base::allocate(ad::thread_info_base::awaitable_frame_tag(), self, kRecycledFrameBytes);
  for (void* b : blocks)
    ad::thread_info_base::deallocate(ad::thread_info_base::awaitable_frame_tag(), self, b, kRecycledFrameBytes);
}

std::size_t cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

std::size_t worker_count_for(const RuntimeOptions& o) {
  if (o.worker_threads > 0) return static_cast<std::size_t>(o.worker_threads);
  return std::max<std::size_t>(8, 2 * cores());
}

// The cores the calling thread may run on, in ascending order.
std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// The core of each io thread, or none when they are not pinned.
std::vector<int> io_cores(IoPinning pinning, std::size_t io_threads) {
  if (pinning == IoPinning::off) return {};
  std::vector<int> allowed = allowed_cores();
  if (allowed.size() < io_threads) return {};
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (pinning == IoPinning::reserved_cores && (online <= 0 || allowed.size() >= static_cast<std::size_t>(online))) return {};
  allowed.resize(io_threads);
  return allowed;
}

void pin_to(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) Logger("http.runtime").warning("Could not keep an io thread on core %d", core);
}

thread_local const Runtime* tl_io_owner = nullptr;
thread_local std::size_t tl_io_index = 0;

}  // namespace

// Jobs go to a queue served by the worker threads. A worker that runs out of work spins for a
// moment before it sleeps, and a new job wakes a sleeping worker only when none is spinning:
// under a steady stream of short jobs most hand-offs then need no futex wake-up, which costs
// more than the handlers themselves.
class Runtime::WorkerPool {
 public:
  explicit WorkerPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() { stop(); }

  void post(std::function<void()> fn) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      queued_.store(queue_.size(), std::memory_order_release);
      if (spinning_.load(std::memory_order_acquire) == 0 && idle_ > signalled_) {
        ++signalled_;
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
  }

  // Drops what is still queued and joins the threads.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      dropped.swap(queue_);
      queued_.store(0);
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) return;
      if (!queue_.empty()) {
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        // Someone else must pick up what is left if nobody is looking for work.
        bool wake = !queue_.empty() && spinning_.load(std::memory_order_acquire) == 0 && idle_ > signalled_;
        if (wake) ++signalled_;
        lock.unlock();
        if (wake) cv_.notify_one();
        try {
          fn();
        } catch (const std::exception& e) {
          Logger("http.runtime").error("Unhandled error on a worker thread: %s", e.what());
        } catch (...) {
          Logger("http.runtime").error("Unhandled error on a worker thread");
        }
        fn = nullptr;
        // Look for more work for a moment before sleeping.
        spinning_.fetch_add(1, std::memory_order_acq_rel);
        auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        lock.lock();
        spinning_.fetch_sub(1, std::memory_order_acq_rel);
        continue;
      }
      ++idle_;
      cv_.wait(lock);
      --idle_;
      if (signalled_ > 0) --signalled_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> spinning_{0};
  std::size_t idle_ = 0;
  std::size_t signalled_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct Runtime::Signals {
  explicit Signals(asio::io_context& ctx) : set(ctx, SIGINT, SIGTERM) {}
  asio::signal_set set;
};

Runtime::Runtime(RuntimeOptions options)
    : workers_(std::make_unique<WorkerPool>(worker_count_for(options))),
      worker_count_(worker_count_for(options)),
      worker_queue_deadline_(options.worker_queue_deadline),
      shutdown_grace_(options.shutdown_grace) {
  std::size_t n = options.io_threads > 0 ? static_cast<std::size_t>(options.io_threads) : cores();
  if (n < 1) n = 1;
  for (std::size_t i = 0; i < n; ++i) {
    io_.push_back(std::make_unique<IoThread>());
    guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        io_.back()->ctx.get_executor()));
  }
  const std::vector<int> pinned = io_cores(options.pinning, n);
  for (std::size_t idx = 0; idx < io_.size(); ++idx) {
    IoThread* raw = io_[idx].get();
    const int core = pinned.empty() ? -1 : pinned[idx];
    raw->thread = std::thread([this, raw, idx, core] { run_loop(raw, idx, core); });
  }
  // The background thread is never pinned: it shares the cores with whatever else runs.
  background_ = std::make_unique<IoThread>();
  guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      background_->ctx.get_executor()));
  background_->thread = std::thread([this, raw = background_.get(), n] { run_loop(raw, n, -1); });
}

void Runtime::run_loop(IoThread* raw, std::size_t idx, int core) {
  tl_io_owner = this;
  tl_io_index = idx;
  if (core >= 0) pin_to(core);
  for (;;) {
    try {
      // The cache lives as long as one run().
      asio::post(raw->ctx, prime_frame_cache);
      raw->ctx.run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the whole thread down.
      Logger("http.runtime").error("Unhandled error on an io thread: %s", e.what());
    } catch (...) {
      Logger("http.runtime").error("Unhandled error on an io thread");
    }
  }
}

Runtime::~Runtime() {
  if (signals_) {
    asio::post(io_[0]->ctx, [s = signals_.get()] {
      boost::system::error_code ec;
      s->set.cancel(ec);
    });
  }
  guards_.clear();
  for (auto& t : io_) t->ctx.stop();
  background_->ctx.stop();
  for (auto& t : io_) {
    if (t->thread.joinable()) t->thread.join();
  }
  if (background_->thread.joinable()) background_->thread.join();
  workers_->stop();
  signals_.reset();
  std::vector<std::function<void()>> teardown;
  {
    std::lock_guard lock(shutdown_mu_);
    teardown.swap(teardown_);
  }
  for (auto& fn : teardown) {
    try {
      fn();
    } catch (...) {
    }
  }
}

void Runtime::at_teardown(std::function<void()> fn) {
  std::lock_guard lock(shutdown_mu_);
  teardown_.push_back(std::move(fn));
}

asio::any_io_executor Runtime::io_executor() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % io_.size();
  return io_[i]->ctx.get_executor();
}

asio::any_io_executor Runtime::io_executor(std::size_t i) { return io_.at(i)->ctx.get_executor(); }

asio::any_io_executor Runtime::background_executor() { return background_->ctx.get_executor(); }

bool Runtime::on_io_thread() const { return tl_io_owner == this; }

Runtime* Runtime::current() { return const_cast<Runtime*>(tl_io_owner); }

bool on_io_thread() { return tl_io_owner != nullptr; }

std::size_t Runtime::current_io_index() { return tl_io_index; }

void Runtime::post_work(std::function<void()> fn) { workers_->post(std::move(fn)); }

awaitable<void> Runtime::run_blocking_void(std::function<void()> fn) {
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &fn, &error](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        workers_->post([&fn, &error, h, ex]() mutable {
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

void Runtime::spawn(awaitable<void> task, const char* what) { spawn(io_executor(), std::move(task), what); }

void Runtime::spawn(asio::any_io_executor ex, awaitable<void> task, const char* what) {
  asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Logger("http.runtime").error("Background %s failed: %s", what, ex.what());
    } catch (...) {
      Logger("http.runtime").error("Background %s failed", what);
    }
  });
}

void Runtime::handle_signals() {
  std::lock_guard lock(shutdown_mu_);
  if (signals_) return;
  signals_ = std::make_unique<Signals>(io_[0]->ctx);
  signals_->set.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    // A worker stuck in a long task would hold the pool's join, and the process, forever.
    exit_after(shutdown_grace_, 0);
    request_shutdown();
  });
}

void Runtime::request_shutdown() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(shutdown_mu_);
    if (shutdown_.exchange(true)) return;
    callbacks.swap(shutdown_callbacks_);
  }
  for (auto& cb : callbacks) {
    try {
      cb();
    } catch (const std::exception& e) {
      Logger("http.runtime").error("Shut-down callback failed: %s", e.what());
    }
  }
  {
    std::lock_guard lock(shutdown_mu_);
    shutdown_done_ = true;
  }
  shutdown_cv_.notify_all();
}

void Runtime::on_shutdown(std::function<void()> cb) {
  {
    std::lock_guard lock(shutdown_mu_);
    if (!shutdown_.load()) {
      shutdown_callbacks_.push_back(std::move(cb));
      return;
    }
  }
  cb();
}

void Runtime::wait_for_shutdown() {
  std::unique_lock lock(shutdown_mu_);
  shutdown_cv_.wait(lock, [this] { return shutdown_done_; });
}

void Runtime::exit_after(std::chrono::milliseconds delay, int status) {
  std::thread([delay, status] {
    std::this_thread::sleep_for(delay);
    std::fflush(nullptr);
    ::_exit(status);
  }).detach();
}

}  // namespace qv::http
