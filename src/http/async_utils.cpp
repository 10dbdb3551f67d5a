#include "http/async_utils.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/logger.hpp"

namespace qv::http {

// ---- AsyncSemaphore ----

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lk(mu_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return true;
  }
  return false;
}

void AsyncSemaphore::unlink(Waiter* w) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
    if (*it == w) {
      waiters_.erase(it);
      return;
    }
}

asio::awaitable<bool> AsyncSemaphore::acquire_until(std::chrono::steady_clock::time_point deadline) {
  if (try_acquire()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  Waiter w(ex);
  w.timer.expires_at(deadline);
  // The waiter is listed and its wait started under the lock, and release() grants and cancels
  // under the same lock, so a permit can never be handed to a waiter that is not waiting yet.
  // `granted` decides the outcome, whatever error the timer reports.
  auto init = [this, &w](auto handler) {
    std::lock_guard lk(mu_);
    w.timer.async_wait(std::move(handler));
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      w.granted = true;
      w.timer.cancel();
    } else {
      waiters_.push_back(&w);
    }
  };
  // Should the coroutine be destroyed while suspended, leave no dangling waiter and no lost permit.
  struct Guard {
    AsyncSemaphore* s;
    Waiter* w;
    bool done = false;
    ~Guard() {
      if (done) return;
      std::lock_guard lk(s->mu_);
      if (w->granted) s->release_locked();
      else s->unlink(w);
    }
  } guard{this, &w};
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
  guard.done = true;
  std::lock_guard lk(mu_);
  if (!w.granted) unlink(&w);
  co_return w.granted;
}

asio::awaitable<void> AsyncSemaphore::acquire() {
  for (;;) {
    bool got = co_await acquire_until(std::chrono::steady_clock::time_point::max());
    if (got) co_return;
  }
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::permit_until(std::chrono::steady_clock::time_point deadline) {
  bool got = co_await acquire_until(deadline);
  if (got) co_return Permit(this);
  co_return Permit();
}

void AsyncSemaphore::release() {
  std::lock_guard lk(mu_);
  release_locked();
}

void AsyncSemaphore::release_locked() {
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  ++available_;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

// ---- PeriodicTask ----

struct PeriodicTask::State {
  State(asio::any_io_executor ex, Options o, Body b)
      : strand(asio::make_strand(ex)), timer(strand), opts(std::move(o)), body(std::move(b)) {
    if (!opts.clock) opts.clock = Clock::system();
  }
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched on the strand only
  Options opts;
  Body body;
  bool stopped = false;  // strand only
  bool woken = false;    // strand only
  std::atomic<bool> started{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> failures{0};
};

PeriodicTask::PeriodicTask(asio::any_io_executor ex, Options opts, Body body)
    : st_(std::make_shared<State>(std::move(ex), std::move(opts), std::move(body))) {}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::start() {
  if (st_->started.exchange(true)) return;
  if (st_->stop_requested.load()) return;
  st_->active = true;
  asio::co_spawn(st_->strand, loop(st_), asio::detached);
}

// Posts once, and only to a started loop: owners stop at their runtime's teardown and again when
// they are destroyed, by then possibly after the runtime, whose executor must not be touched.
void PeriodicTask::stop() {
  if (st_->stop_requested.exchange(true)) return;
  if (!st_->started.load()) return;
  asio::post(st_->strand, [st = st_] {
    st->stopped = true;
    st->timer.cancel();
  });
}

void PeriodicTask::wake() {
  asio::post(st_->strand, [st = st_] {
    st->woken = true;
    st->timer.cancel();
  });
}

bool PeriodicTask::running() const { return st_->active.load(); }
std::uint64_t PeriodicTask::runs() const { return st_->runs.load(); }
std::uint64_t PeriodicTask::failures() const { return st_->failures.load(); }

asio::awaitable<void> async_sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_on(std::shared_ptr<Clock> clock, std::chrono::nanoseconds d) {
  auto* manual = dynamic_cast<ManualClock*>(clock.get());
  if (!manual) {
    co_await async_sleep(d);
    co_return;
  }
  const auto due = manual->steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  const std::uint64_t id = manual->add_sleeper(due);
  struct Unregister {
    ManualClock* clock;
    std::uint64_t id;
    ~Unregister() { clock->remove_sleeper(id); }
  } unregister{manual, id};
  while (manual->steady_now() < due) co_await async_sleep(std::chrono::milliseconds(1));
}

asio::awaitable<void> PeriodicTask::loop(std::shared_ptr<State> st) {
  Logger log("periodic_task");
  auto& clock = *st->opts.clock;
  auto due = clock.steady_now() + (st->opts.run_immediately ? std::chrono::milliseconds(0) : st->opts.interval);
  while (!st->stopped) {
    auto now = clock.steady_now();
    if (now < due) {
      if (st->woken) {
        st->woken = false;
        continue;
      }
      // Wait in real time for what the clock says is left; wake() cuts the wait short.
      st->timer.expires_after(due - now);
      co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    st->woken = false;
    ++st->runs;
    try {
      co_await st->body();
    } catch (const std::exception& e) {
      ++st->failures;
      log.error("Periodic task %s failed: %s", st->opts.name, std::string(e.what()));
    } catch (...) {
      ++st->failures;
      log.error("Periodic task %s failed", st->opts.name);
    }
    // The next run is one interval after this one was due; a run that overran starts the next at once
    // but never more than one catch-up run.
    due += st->opts.interval;
    if (auto t = clock.steady_now(); due < t) due = t;
  }
  st->active = false;
}

}  // namespace qv::http
