#pragma once
// Listener operations as audit events of type "plugin_port" on the shared audit logger.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/json.hpp"

namespace qv::db {
class AuditLogger;
struct AuditEvent;
}

namespace qv::extensions {

struct PluginPortAuditEntry {
  std::string action;  // register, port_change, unregister, start, stop, error
  std::string result;  // success or failure
  std::optional<int64_t> user_id;
  std::optional<std::string> username;
  std::optional<int64_t> listener_id;
  std::optional<std::string> plugin_name;
  std::optional<int64_t> port;
  Json details = Json::object();  // further payload keys
};

class PluginPortAuditWriter {
 public:
  // Without a logger nothing is written.
  explicit PluginPortAuditWriter(std::shared_ptr<db::AuditLogger> logger = nullptr);

  // The event as written: payload plugin_name, port, then the details; severity medium for
  // success, else high; resource plugin_listener with the listener id (none without one).
  static db::AuditEvent event_of(const PluginPortAuditEntry& entry);
  // Never throws: the audit logger handles its own failures.
  void log(const PluginPortAuditEntry& entry) const;

 private:
  std::shared_ptr<db::AuditLogger> logger_;
};

}  // namespace qv::extensions
