/*
 * Stores port handlers and hooks per plugin, and runs the hooks on pool threads while the calling
 * thread waits with a time limit. run_hooks copies the handler list, then submits one job per
 * handler, waits for it and collects its exception; validation and authorization are thin wrappers
 * around it. Two mutexes are in use and are never held together: the registry's guards the maps,
 * the pool's guards the queue, the thread counts and the job fields. The worker holds neither
 * while a hook runs, so a hook may itself register hooks or handlers.
 */
#include "extensions/plugin_port_hook_registry.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "kernel/time_util.hpp"
#include "quillvane/errors.hpp"

namespace qv::extensions {

namespace {

// One hook call handed to the pool; its fields are guarded by the pool's mutex.
struct HookJob {
  std::function<void()> run;
  std::condition_variable done_cv;
  // Set under the pool's mutex when a worker takes the job; from then on withdraw leaves it alone.
  bool started = false;
  bool done = false;
  std::exception_ptr error;
};

// Needs a non-null pointer, since rethrowing a null exception_ptr is undefined. Something thrown
// that is not a std::exception has no text to read, hence the fixed one.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Hook threads, made on demand up to kHookThreads and shared with them: a thread busy in a hook
// that never returns keeps the pool alive, never the registry.
struct PluginPortHookRegistry::HookPool : std::enable_shared_from_this<HookPool> {
  static constexpr auto kIdle = std::chrono::seconds(30);

  std::mutex mu;
  std::condition_variable work_cv;
  std::deque<std::shared_ptr<HookJob>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;

  void submit(const std::shared_ptr<HookJob>& job) {
    std::lock_guard lock(mu);
    queue.push_back(job);
    // A woken worker counts as idle until it has the mutex again, but its job is also still
    // queued, so comparing the two stays right. With one idle worker the first job starts no
    // thread; a second one queued before that worker wakes makes 2 > 1 and starts another.
    if (queue.size() > idle && threads < kHookThreads) {
      ++threads;
      // The thread owns a reference to the pool, so the mutex and queue outlive the registry for
      // as long as work() runs.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
    work_cv.notify_one();
  }

  // A job whose caller stopped waiting before it started leaves the queue and never runs.
  void withdraw(const std::shared_ptr<HookJob>& job) {
    // The caller must hold the pool's mutex, or a worker could take the job between this check and
    // the erase.
    if (job->started) return;
    queue.erase(std::remove(queue.begin(), queue.end(), job), queue.end());
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      // False means the idle time passed with nothing queued, and the thread then ends. A later
      // submit starts a new one if needed.
      bool woke = work_cv.wait_for(lock, kIdle, [&] { return closing || !queue.empty(); });
      --idle;
      if (queue.empty() && (!woke || closing)) {
        --threads;
        return;
      }
      if (queue.empty()) continue;
      auto job = std::move(queue.front());
      queue.pop_front();
      job->started = true;
      // The hook runs unlocked, so other workers can take jobs and the waiting caller can time
      // out. The mutex is taken again before the job's result is published.
      lock.unlock();
      std::exception_ptr error;
      try {
        job->run();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      job->error = std::move(error);
      job->done = true;
      job->done_cv.notify_all();
    }
  }
};

PluginPortHookRegistry::PluginPortHookRegistry() : pool_(std::make_shared<HookPool>()) {}

// Does not wait for running hooks. Queued jobs are dropped, idle threads wake and end, and a busy
// thread ends once its hook returns.
PluginPortHookRegistry::~PluginPortHookRegistry() {
  std::lock_guard lock(pool_->mu);
  pool_->closing = true;
  pool_->queue.clear();
  pool_->work_cv.notify_all();
}

void PluginPortHookRegistry::register_port_handler(const std::string& plugin, sdk::PortHandler handler) {
  {
    std::lock_guard lock(mu_);
    // A shared pointer lets a caller of get_handler go on using the handler it got after a
    // replacement or removal here.
    handlers_[plugin] = std::make_shared<const sdk::PortHandler>(std::move(handler));
  }
  log_.info("Port handler registered for plugin %s", plugin);
}

void PluginPortHookRegistry::unregister_port_handler(const std::string& plugin) {
  std::lock_guard lock(mu_);
  handlers_.erase(plugin);
}

std::shared_ptr<const sdk::PortHandler> PluginPortHookRegistry::get_handler(const std::string& plugin) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(plugin);
  return it == handlers_.end() ? nullptr : it->second;
}

void PluginPortHookRegistry::register_hook(const std::string& plugin, const std::string& hook_name,
                                           sdk::PortHook handler) {
  // Checked before the map is touched, so hooks_ holds only known names.
  if (std::find(kHookNames.begin(), kHookNames.end(), hook_name) == kHookNames.end())
    throw sdk::ValueError("Unknown port hook: " + hook_name);
  std::lock_guard lock(mu_);
  hooks_[hook_name][plugin].push_back(std::make_shared<const sdk::PortHook>(std::move(handler)));
}

void PluginPortHookRegistry::run_hooks(const std::string& hook_name, const std::string& plugin,
                                       double timeout_seconds, const Json& args) {
  HookList list;
  {
    std::lock_guard lock(mu_);
    auto h = hooks_.find(hook_name);
    if (h == hooks_.end()) return;
    auto p = h->second.find(plugin);
    if (p == h->second.end()) return;
    // The copy fixes the handlers of this run: a hook registered meanwhile takes part from the
    // next run on.
    list = p->second;
  }
  bool errors_refuse = hook_name == sdk::PortHookName::VALIDATE_LISTENER_METADATA ||
                       hook_name == sdk::PortHookName::AUTHORIZE_PORT_OPERATION;
  const auto timeout = clamped_nanos(timeout_seconds);
  for (const auto& handler : list) {
    auto job = std::make_shared<HookJob>();
    // Handler and arguments are captured by value because the job can outlive this call after a
    // time-out.
    job->run = [handler, args] { (*handler)(args); };
    pool_->submit(job);
    std::exception_ptr error;
    {
      std::unique_lock lock(pool_->mu);
      // The wait starts at submission, so time spent in the queue counts too. If the job finished
      // before the mutex was taken, the predicate is already true and no wake-up is missed.
      if (!job->done_cv.wait_for(lock, timeout, [&] { return job->done; })) {
        pool_->withdraw(job);
        lock.unlock();
        log_.warning("Port hook %s timeout for plugin %s (>%.0fs)", hook_name, plugin, timeout_seconds);
        continue;
      }
      // Moved out: only this thread holds the exception from here on (its count lives in the
      // uninstrumented runtime).
      error = std::move(job->error);
    }
    if (!error) continue;
    if (errors_refuse) std::rethrow_exception(error);
    log_.warning("Port hook %s failed for plugin %s: %s", hook_name, plugin, error_text(error));
  }
}

void PluginPortHookRegistry::validate_metadata(const std::string& plugin, const Json& metadata,
                                               double timeout_seconds) {
  run_hooks(std::string(sdk::PortHookName::VALIDATE_LISTENER_METADATA), plugin, timeout_seconds,
            Json{{"metadata_json", metadata}});
}

std::optional<std::string> PluginPortHookRegistry::authorize_operation(const std::string& plugin,
                                                                       const std::string& operation,
                                                                       std::optional<int64_t> user_id,
                                                                       double timeout_seconds) {
  try {
    run_hooks(std::string(sdk::PortHookName::AUTHORIZE_PORT_OPERATION), plugin, timeout_seconds,
              Json{{"operation", operation}, {"user_id", user_id ? Json(*user_id) : Json()}});
    return std::nullopt;
  } catch (...) {
    // The first handler that throws decides the text, and later handlers do not run. A hook
    // throwing an error with the text "port in use" makes this return "port in use".
    return error_text(std::current_exception());
  }
}

}  // namespace qv::extensions
