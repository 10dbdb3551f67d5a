#include "extensions/plugin_port_hook_registry.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "quillvane/errors.hpp"

namespace qv::extensions {

namespace {

// What a hook thread reports back; shared with a thread the caller may have stopped waiting for.
struct HookRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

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

void PluginPortHookRegistry::register_port_handler(const std::string& plugin, sdk::PortHandler handler) {
  {
    std::lock_guard lock(mu_);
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
    list = p->second;
  }
  bool errors_refuse = hook_name == sdk::PortHookName::VALIDATE_LISTENER_METADATA ||
                       hook_name == sdk::PortHookName::AUTHORIZE_PORT_OPERATION;
  auto timeout = std::chrono::duration<double>(timeout_seconds);
  for (const auto& handler : list) {
    auto run = std::make_shared<HookRun>();
    std::thread([run, handler, args] {
      std::exception_ptr error;
      try {
        (*handler)(args);
      } catch (...) {
        error = std::current_exception();
      }
      // Moved, not copied: once the lock is released this thread holds no reference to the
      // exception, whose count lives in the (uninstrumented) runtime.
      std::lock_guard lock(run->mu);
      run->error = std::move(error);
      run->done = true;
      run->cv.notify_all();
    }).detach();
    std::unique_lock lock(run->mu);
    if (!run->cv.wait_for(lock, timeout, [&] { return run->done; })) {
      log_.warning("Port hook %s timeout for plugin %s (>%.0fs)", hook_name, plugin, timeout_seconds);
      continue;
    }
    if (!run->error) continue;
    if (errors_refuse) std::rethrow_exception(run->error);
    log_.warning("Port hook %s failed for plugin %s: %s", hook_name, plugin, error_text(run->error));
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
    return error_text(std::current_exception());
  }
}

}  // namespace qv::extensions
