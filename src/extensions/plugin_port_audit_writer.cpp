/*
 * Turns a listener operation into an audit event, with the optional fields gathered in one JSON
 * payload, and hands it to the audit logger if there is one.
 */
#include "extensions/plugin_port_audit_writer.hpp"

#include "db/audit_logger.hpp"

namespace qv::extensions {

PluginPortAuditWriter::PluginPortAuditWriter(std::shared_ptr<db::AuditLogger> logger) : logger_(std::move(logger)) {}

db::AuditEvent PluginPortAuditWriter::event_of(const PluginPortAuditEntry& e) {
  Json payload = Json::object();
  if (e.plugin_name) payload["plugin_name"] = *e.plugin_name;
  if (e.port) payload["port"] = *e.port;
  // Details are copied last, so a details key named "port" or "plugin_name" replaces the value set
  // above.
  if (e.details.is_object())
    for (auto it = e.details.begin(); it != e.details.end(); ++it) payload[it.key()] = it.value();
  db::AuditEvent event;
  event.event_type = db::AuditEventType::plugin_port;
  event.action = e.action;
  event.result = e.result;
  event.user_id = e.user_id;
  event.username = e.username;
  event.resource_type = "plugin_listener";
  if (e.listener_id) event.resource_id = std::to_string(*e.listener_id);
  event.severity = e.result == "success" ? db::AuditSeverity::medium : db::AuditSeverity::high;
  if (!payload.empty()) {
    // The replace handler substitutes invalid UTF-8 in the strings; the default handler would
    // throw from dump.
    event.details = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    event.metadata = payload;
  }
  return event;
}

void PluginPortAuditWriter::log(const PluginPortAuditEntry& entry) const {
  if (!logger_) return;
  logger_->log_event(event_of(entry));
}

}  // namespace qv::extensions
