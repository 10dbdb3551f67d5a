#pragma once
// Each plugin's port handler and port hooks, kept for the life of the process (stopping or
// unloading a plugin removes neither: a served listener keeps calling the handler). Hooks run
// one after another on a small pool of hook threads, so the caller can stop waiting at the
// time-out while a slow hook goes on alone; hooks that never return tie up at most the pool,
// and a hook still queued when its wait ends never runs. Shared by all threads.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/port.hpp"

namespace qv::extensions {

class PluginPortHookRegistry {
 public:
  // Hook threads at most; idle ones end after a while.
  static constexpr std::size_t kHookThreads = 4;

  PluginPortHookRegistry();
  ~PluginPortHookRegistry();
  PluginPortHookRegistry(const PluginPortHookRegistry&) = delete;
  PluginPortHookRegistry& operator=(const PluginPortHookRegistry&) = delete;

  static constexpr std::array<std::string_view, 4> kHookNames = {
      sdk::PortHookName::ON_LISTENER_START, sdk::PortHookName::ON_LISTENER_STOP,
      sdk::PortHookName::VALIDATE_LISTENER_METADATA, sdk::PortHookName::AUTHORIZE_PORT_OPERATION};

  // Replaces an earlier handler of the plugin.
  void register_port_handler(const std::string& plugin, sdk::PortHandler handler);
  void unregister_port_handler(const std::string& plugin);
  std::shared_ptr<const sdk::PortHandler> get_handler(const std::string& plugin) const;

  // Appends to the plugin's list of the hook (the same handler twice runs twice); a name
  // outside the four raises sdk::ValueError "Unknown port hook: <name>".
  void register_hook(const std::string& plugin, const std::string& hook_name, sdk::PortHook handler);

  // Runs the plugin's handlers of the hook in registration order with the named arguments,
  // waiting at most timeout_seconds for each (then a warning, and the next one). A handler's
  // error ends the run and reaches the caller for "validate_listener_metadata" and
  // "authorize_port_operation"; for the other two it is logged and the next one runs. An
  // unknown hook name runs nothing.
  void run_hooks(const std::string& hook_name, const std::string& plugin, double timeout_seconds, const Json& args);
  // validate_listener_metadata with {"metadata_json": metadata}; throws the refusing error.
  void validate_metadata(const std::string& plugin, const Json& metadata, double timeout_seconds);
  // authorize_port_operation with {"operation", "user_id"}: the refusal's text, or nothing.
  std::optional<std::string> authorize_operation(const std::string& plugin, const std::string& operation,
                                                 std::optional<int64_t> user_id, double timeout_seconds);

 private:
  using HookList = std::vector<std::shared_ptr<const sdk::PortHook>>;

  struct HookPool;

  Logger log_{"core.plugin_ports.hooks"};
  std::shared_ptr<HookPool> pool_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const sdk::PortHandler>> handlers_;
  std::map<std::string, std::map<std::string, HookList>, std::less<>> hooks_;  // hook -> plugin -> list
};

}  // namespace qv::extensions
