#pragma once
// What each plugin attached to the running system: request middleware, background tasks and
// scheduled-job entries, so a stop can switch them off and an unload forget them.
//
// Middleware cannot be taken off the web application while it serves, so each plugin and
// position gets one hook holding a slot; a stop silences the slot, a new registration wakes it
// with the new function. A silent slot decides on the io thread with one flag and counts the
// pass with atomics; only a live slot moves the request to a worker thread, where the plugin's
// function runs. Shared by all threads: registrations take the registry's lock, requests never.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/plugin.hpp"

namespace qv::http {
class App;
}

namespace qv::extensions {

class PluginMetricsCollector;
class PluginMetricSeries;

struct ResourceEntry {
  std::string resource_type;  // "middleware", "task" or "scheduled_job"
  std::string entry_id;
  bool active = true;
  Json metadata = Json::object();
};

// The plugin's current instance, looked up when a slot runs (nothing once it is unloaded).
using InstanceGetter = std::function<std::shared_ptr<sdk::BasePlugin>()>;

struct MiddlewareSlot;
struct BackgroundTaskRecord;

class PluginResourceRegistry {
 public:
  explicit PluginResourceRegistry(std::shared_ptr<PluginMetricsCollector> metrics = nullptr);
  ~PluginResourceRegistry();

  // The collector of slots made from now on.
  void set_metrics_collector(std::shared_ptr<PluginMetricsCollector> metrics);

  // "before": a before-request hook (a reply answers the request); any other position: an
  // after-request hook (a reply replaces the outgoing one). A second registration for the plugin
  // and position replaces the function, wakes the slot and answers the same entry id.
  std::string register_middleware(const std::string& plugin, sdk::Middleware middleware, const std::string& position,
                                  http::App& app, InstanceGetter instance);
  // Starts the task on a thread of its own; a stop of the plugin requests it to stop.
  std::string register_background_task(const std::string& plugin, sdk::BackgroundTask task);
  std::string register_scheduled_job(const std::string& plugin, const std::string& job_id);
  // Switches off the plugin's scheduled-job entries whose job id begins with the prefix
  // (those already off included) and answers how many.
  int deactivate_scheduled_jobs(const std::string& plugin, const std::string& prefix = {});

  // At every stop: slots silent, entries inactive, unfinished tasks asked to stop.
  void deactivate_plugin(const std::string& plugin);
  // At unload: deactivate_plugin, then the plugin's slots, entries and tasks are forgotten.
  // Their hooks stay on the application, silent for good, and count nothing more.
  void clear_plugin(const std::string& plugin);

  std::size_t count(const std::string& plugin) const;
  std::size_t count_active(const std::string& plugin) const;
  std::vector<ResourceEntry> entries(const std::string& plugin) const;

 private:
  std::string next_number();

  Logger log_{"core.plugin_resources"};
  mutable std::mutex mu_;
  std::shared_ptr<PluginMetricsCollector> metrics_;
  std::map<std::string, std::vector<ResourceEntry>> entries_;
  std::map<std::string, std::shared_ptr<MiddlewareSlot>> slots_;  // "<plugin>:<position>"
  std::map<std::string, std::vector<std::shared_ptr<BackgroundTaskRecord>>> tasks_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace qv::extensions
