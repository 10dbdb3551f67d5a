#pragma once
// The plugin log ring: per plugin the newest 1000 entries of its lifecycle events and of the
// lines it writes through its logger ("Plugin.<name>"), bridged from the process log while the
// plugin runs, with secrets masked. In memory only; it has its own lock, so concurrent lines of
// one plugin never interleave with the trimming.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"

namespace qv {
class LogSink;
}

namespace qv::extensions {

inline constexpr std::size_t kMaxLogsPerPlugin = 1000;

// The first 2000 characters, with "Bearer <credential>" and password / token / api key / secret /
// authorization followed by "=" or ":" and a value (also inside longer words) each replaced by "***".
std::string sanitize_log_message(std::string_view text);

// Owned by a shared_ptr: a bridge reaches the ring through a weak reference.
class PluginLogRing : public std::enable_shared_from_this<PluginLogRing> {
 public:
  explicit PluginLogRing(std::shared_ptr<Clock> clock = nullptr);
  ~PluginLogRing();
  PluginLogRing(const PluginLogRing&) = delete;
  PluginLogRing& operator=(const PluginLogRing&) = delete;

  // {timestamp (Unix seconds), level, message} and the extra keys; the oldest entries beyond
  // 1000 are dropped.
  void append(const std::string& plugin, std::string_view level, std::string message,
              const Json& extra = Json::object());
  // A lifecycle event: level "info", message "lifecycle:<event>", key "event".
  void lifecycle(const std::string& plugin, const std::string& event);
  // With a level, the entries of exactly that level; then the newest `limit` (0: all; -n: all
  // but the oldest n).
  Json get_plugin_logs(const std::string& plugin, int64_t limit = 100,
                       const std::optional<std::string>& level = std::nullopt) const;

  // The log bridge: while attached, the lines of "Plugin.<name>" that pass the process log's
  // level go to the plugin's ring, masked. Attaching twice keeps one bridge.
  void attach_bridge(const std::string& plugin);
  void detach_bridge(const std::string& plugin);
  bool bridge_attached(const std::string& plugin) const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Json>> logs_;
  mutable std::mutex bridges_mu_;
  std::map<std::string, std::shared_ptr<LogSink>> bridges_;
};

}  // namespace qv::extensions
