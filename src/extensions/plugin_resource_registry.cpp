/*
 * Keeps track of the middleware, background tasks and scheduled jobs each plugin has registered,
 * and switches them off together. An app hook is added once per plugin and position and holds a
 * shared slot; later registrations change the slot, not the app. entries_ is the record used for
 * counting, while slots_ and tasks_ lead to the working objects. mu_ guards the maps and is taken
 * before a slot's own mutex. Hooks read the slot's atomic state first, so an inactive one passes
 * without a lock.
 */
#include "extensions/plugin_resource_registry.hpp"

#include <chrono>
#include <thread>

#include "extensions/plugin_http_adapter.hpp"
#include "extensions/plugin_metrics_collector.hpp"
#include "http/app.hpp"

namespace qv::extensions {

namespace {
using SteadyClock = std::chrono::steady_clock;
}

// Shared by the registry and the hook's closure, so it remains valid for the app after
// clear_plugin drops it from slots_.
struct MiddlewareSlot {
  // live runs the function; silent lets requests pass but still counts them; retired passes them
  // uncounted and is final, since the slot has left slots_.
  enum State : int { live, silent, retired };

  std::string plugin;
  std::string entry_id;
  std::shared_ptr<PluginMetricSeries> series;  // null without a collector
  std::atomic<int> state{live};

  std::mutex mu;  // the function and the getter; never taken on an io thread
  std::shared_ptr<const sdk::Middleware> function;
  InstanceGetter instance;

  // One pass through the hook; a retired slot is no longer the plugin's and counts nothing.
  void count(SteadyClock::time_point start, bool blocked) const {
    if (!series || state.load(std::memory_order_relaxed) == retired) return;
    std::chrono::duration<double, std::milli> latency = SteadyClock::now() - start;
    series->record_middleware_request(latency.count(), blocked);
  }

  // On a worker thread: the plugin's function when the plugin is started and enabled.
  std::optional<sdk::Response> run(http::RequestContext& ctx, const http::Response* reply,
                                   SteadyClock::time_point start) {
    // Copied under the lock and called outside it, so a new registration need not wait for running
    // plugin code, and the old function lives until its call ends.
    std::shared_ptr<const sdk::Middleware> fn;
    InstanceGetter get;
    {
      std::lock_guard lock(mu);
      fn = function;
      get = instance;
    }
    std::optional<sdk::Response> result;
    // The state is read again because the plugin may have been deactivated since the hook's first
    // test. owner keeps the instance alive during the call.
    std::shared_ptr<sdk::BasePlugin> owner = state.load(std::memory_order_acquire) == live && get ? get() : nullptr;
    if (owner && owner->status() == sdk::PluginStatus::started && owner->is_enabled() && fn) {
      try {
        sdk::HostRequest host{ctx};
        sdk::Request request = to_sdk_request(ctx, host);
        std::optional<sdk::Response> outgoing;
        // Before hooks have no reply yet, so the plugin's function receives a null pointer there.
        if (reply) outgoing = to_sdk_response(*reply);
        result = (*fn)(request, outgoing ? &*outgoing : nullptr);
      } catch (...) {
        // A throwing function is recorded as an error and skips count() below.
        if (series) series->record_lifecycle_error();
        throw;
      }
    }
    // Only status 429 counts as blocked; a 403 is counted as an ordinary pass. Passes where the
    // plugin was not started are counted too.
    count(start, result && result->status == 429);
    return result;
  }
};

// Held by both the registry and the detached thread, so either may let go first.
struct BackgroundTaskRecord {
  std::stop_source stop;
  std::atomic<bool> finished{false};
};

PluginResourceRegistry::PluginResourceRegistry(std::shared_ptr<PluginMetricsCollector> metrics)
    : metrics_(std::move(metrics)) {}

PluginResourceRegistry::~PluginResourceRegistry() = default;

// Reaches only slots created later; an existing slot keeps the series it was given, even when
// reactivated.
void PluginResourceRegistry::set_metrics_collector(std::shared_ptr<PluginMetricsCollector> metrics) {
  std::lock_guard lock(mu_);
  metrics_ = std::move(metrics);
}

// fetch_add returns the old value, hence the + 1: a counter at 4 gives "5". Middleware and tasks
// share the counter, so the numbers of one kind may have gaps.
std::string PluginResourceRegistry::next_number() { return std::to_string(counter_.fetch_add(1) + 1); }

// A repeated registration for the same plugin and position swaps the function and returns the old
// entry id, so requests do not run through two hooks. Any position other than "before" becomes an
// after hook.
std::string PluginResourceRegistry::register_middleware(const std::string& plugin, sdk::Middleware middleware,
                                                        const std::string& position, http::App& app,
                                                        InstanceGetter instance) {
  auto function = std::make_shared<const sdk::Middleware>(std::move(middleware));
  std::string key = plugin + ":" + position;
  std::shared_ptr<MiddlewareSlot> slot;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end()) {
      slot = it->second;
      {
        // Function and getter change under one lock, so run() cannot pair the new function with
        // the old getter.
        std::lock_guard slot_lock(slot->mu);
        slot->function = std::move(function);
        slot->instance = std::move(instance);
      }
      // Set after the function is in place; the release pairs with the acquire in the hooks.
      slot->state.store(MiddlewareSlot::live, std::memory_order_release);
      for (auto& e : entries_[plugin])
        if (e.entry_id == slot->entry_id) e.active = true;
      log_.debug("Reactivated middleware slot for %s", plugin);
      return slot->entry_id;
    }
    slot = std::make_shared<MiddlewareSlot>();
    slot->plugin = plugin;
    slot->entry_id = "middleware_" + position + "_" + next_number();
    slot->series = metrics_ ? metrics_->series(plugin) : nullptr;
    slot->function = std::move(function);
    slot->instance = std::move(instance);
    slots_[key] = slot;
    entries_[plugin].push_back(ResourceEntry{"middleware", slot->entry_id, true, Json{{"position", position}}});
  }
  if (position == "before") {
    app.before_request(
        [slot](http::RequestContext& ctx) -> std::optional<http::Response> {
          auto start = SteadyClock::now();
          if (slot->state.load(std::memory_order_acquire) != MiddlewareSlot::live) {
            slot->count(start, false);
            return std::nullopt;
          }
          // Thrown before slot->run, so neither the slot's mutex nor plugin code is reached on an
          // io thread.
          if (http::on_io_thread()) throw http::NeedsWorkerThread{};
          auto result = slot->run(ctx, nullptr, start);
          if (!result) return std::nullopt;
          return to_http_response(*result);
        },
        http::HookMode::nonblocking);
  } else {
    app.after_request(
        [slot](http::RequestContext& ctx, http::Response& reply) {
          auto start = SteadyClock::now();
          if (slot->state.load(std::memory_order_acquire) != MiddlewareSlot::live) {
            slot->count(start, false);
            return;
          }
          if (http::on_io_thread()) throw http::NeedsWorkerThread{};
          // A returned response replaces the whole reply; without one the reply stays as it was.
          if (auto result = slot->run(ctx, &reply, start)) reply = to_http_response(*result);
        },
        http::HookMode::nonblocking);
  }
  log_.info("Registered %s middleware for %s", position, plugin);
  return slot->entry_id;
}

std::string PluginResourceRegistry::register_background_task(const std::string& plugin, sdk::BackgroundTask task) {
  auto record = std::make_shared<BackgroundTaskRecord>();
  std::string entry_id;
  {
    // The record is stored before the thread starts, so deactivate_plugin can already reach the
    // task.
    std::lock_guard lock(mu_);
    entry_id = "task_" + next_number();
    tasks_[plugin].push_back(record);
    entries_[plugin].push_back(ResourceEntry{"task", entry_id, true, Json::object()});
  }
  // Captures copies and not the registry, which a detached thread may outlive. Exceptions are
  // caught because one leaving a thread ends the process.
  std::thread([record, task = std::move(task), log = log_, plugin] {
    try {
      task(record->stop.get_token());
    } catch (const std::exception& e) {
      log.error("Background task of plugin %s failed: %s", plugin, e.what());
    } catch (...) {
      log.error("Background task of plugin %s failed: %s", plugin, "unknown error");
    }
    record->finished.store(true, std::memory_order_release);
  }).detach();
  return entry_id;
}

// Only keeps the record; nothing is scheduled here. The id derives from job_id, so registering a
// job again reactivates its entry instead of adding a second.
std::string PluginResourceRegistry::register_scheduled_job(const std::string& plugin, const std::string& job_id) {
  std::string entry_id = "scheduled_job_" + job_id;
  std::lock_guard lock(mu_);
  auto& list = entries_[plugin];
  for (auto& e : list) {
    if (e.entry_id == entry_id) {
      e.active = true;
      e.metadata["job_id"] = job_id;
      return entry_id;
    }
  }
  list.push_back(ResourceEntry{"scheduled_job", entry_id, true, Json{{"job_id", job_id}}});
  return entry_id;
}

int PluginResourceRegistry::deactivate_scheduled_jobs(const std::string& plugin, const std::string& prefix) {
  std::lock_guard lock(mu_);
  int n = 0;
  auto it = entries_.find(plugin);
  if (it == entries_.end()) return 0;
  for (auto& e : it->second) {
    if (e.resource_type != "scheduled_job") continue;
    // rfind from position 0 tests for a beginning: prefix "mail_" matches "mail_send" but not
    // "daily_mail_send".
    if (e.metadata.value("job_id", std::string()).rfind(prefix, 0) != 0) continue;
    e.active = false;
    // Matching entries that were already inactive are counted as well.
    ++n;
  }
  return n;
}

// Slots and entries are kept, so a later registration can revive them. Tasks are asked to stop but
// not waited for, so they may run on for a while.
void PluginResourceRegistry::deactivate_plugin(const std::string& plugin) {
  std::lock_guard lock(mu_);
  for (auto& [key, slot] : slots_)
    if (slot->plugin == plugin) slot->state.store(MiddlewareSlot::silent, std::memory_order_release);
  if (auto it = entries_.find(plugin); it != entries_.end())
    for (auto& e : it->second) e.active = false;
  if (auto it = tasks_.find(plugin); it != tasks_.end()) {
    for (auto& t : it->second)
      if (!t->finished.load(std::memory_order_acquire)) t->stop.request_stop();
    // Drops only the registry's references; a running thread keeps its own record.
    it->second.clear();
  }
}

void PluginResourceRegistry::clear_plugin(const std::string& plugin) {
  // Called before the lock below, because deactivate_plugin takes mu_ itself.
  deactivate_plugin(plugin);
  std::lock_guard lock(mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->second->plugin == plugin) {
      // The app still holds the hook, which from now on lets requests pass. A new registration
      // gets a fresh slot and hook.
      it->second->state.store(MiddlewareSlot::retired, std::memory_order_release);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  entries_.erase(plugin);
  tasks_.erase(plugin);
}

// Includes inactive entries: after deactivate_plugin this number stays while count_active falls to
// 0.
std::size_t PluginResourceRegistry::count(const std::string& plugin) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(plugin);
  return it == entries_.end() ? 0 : it->second.size();
}

std::size_t PluginResourceRegistry::count_active(const std::string& plugin) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(plugin);
  if (it == entries_.end()) return 0;
  std::size_t n = 0;
  for (const auto& e : it->second) n += e.active ? 1 : 0;
  return n;
}

// Returns a copy, so the caller can read it without the lock.
std::vector<ResourceEntry> PluginResourceRegistry::entries(const std::string& plugin) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(plugin);
  return it == entries_.end() ? std::vector<ResourceEntry>{} : it->second;
}

}  // namespace qv::extensions
