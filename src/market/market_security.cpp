/*
 * Checks market permissions against the role map and records what the market gates decided. An
 * event goes first to the log and then, when the scope carries an audit logger, to the audit
 * trail; both take their artifact fields from one metadata map. audit_blocked is the short way for
 * refusals: it fills in the event, sends it down that same path and then counts it. No state is
 * kept here, since logger, metrics and session all arrive with the scope.
 */
#include "market/market_security.hpp"

#include "db/audit_logger.hpp"
#include "identity/rbac_manager.hpp"
#include "kernel/logger.hpp"
#include "market/market_metrics.hpp"

namespace qv::market {

namespace {

Logger log() { return Logger("quillvane.market.security"); }

std::optional<std::int64_t> session_user_id(const Json& session) {
  const Json& v = json_member(session, "user_id");
  // Booleans are turned away before the number conversion, so true cannot end up as a user id.
  if (v.is_boolean()) return std::nullopt;
  return json_whole_number(v);
}

std::optional<std::string> session_username(const Json& session) {
  const Json& v = json_member(session, "username");
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

bool has_market_permission(const Json& session, std::string_view permission) {
  return identity::RBACManager::role_map_grants(session, {std::string(permission)});
}

Json market_gate_metadata(const MarketGateEvent& e) {
  return Json{{"artifact_id", e.artifact_id},   {"artifact_type", e.artifact_type}, {"target_version", e.target_version},
              {"reason", e.reason},             {"publisher_id", e.publisher_id},   {"source_host", e.source_host},
              {"event_type", "market_security_gate"}};
}

void log_market_security_event(const MarketAuditScope& scope, const MarketGateEvent& event) {
  // Built once and used twice: the log loop reads it, and the audit event takes it over by move at
  // the end.
  Json metadata = market_gate_metadata(event);
  // A failure while logging is swallowed so that it cannot keep the audit event below from being
  // written.
  try {
    std::vector<LogField> fields{field("event_type", "market_security_gate"), field("action", event.action),
                                 field("result", event.result), field("user_id", json_member(scope.session, "user_id"))};
    for (const auto& [key, value] : metadata.items()) {
      // event_type is already among the fields, and empty texts would only lengthen the line; the
      // audit event still gets the full map.
      if (key == "event_type" || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
      fields.push_back(field(key, value));
    }
    log().log(LogLevel::info, false, "Market security gate event", {}, std::move(fields));
  } catch (...) {
  }
  if (!scope.audit) return;
  db::AuditEvent a;
  a.event_type = db::AuditEventType::security;
  a.action = "market." + event.action;
  a.result = event.result;
  a.user_id = session_user_id(scope.session);
  a.username = session_username(scope.session);
  a.ip_address = scope.ip_address;
  a.resource_type = "market_artifact";
  // Events that name no artifact leave resource_id untouched instead of storing an empty text.
  if (!event.artifact_id.empty()) a.resource_id = event.artifact_id;
  a.severity = event.result == "allowed" ? db::AuditSeverity::medium : db::AuditSeverity::high;
  a.details = event.reason.empty() ? event.action : event.reason;
  a.metadata = std::move(metadata);
  scope.audit->log_event(a);  // never throws
}

void audit_blocked(const MarketAuditScope& scope, const std::string& action, const std::string& artifact_id,
                   const std::string& artifact_type, const std::string& target_version, const std::string& reason,
                   const std::string& source_host) {
  // publisher_id is not among the parameters, so it stays empty: present in the audit metadata,
  // absent from the log line.
  MarketGateEvent e;
  e.action = action;
  e.result = "blocked";
  e.artifact_id = artifact_id;
  e.artifact_type = artifact_type;
  e.target_version = target_version;
  e.reason = reason;
  e.source_host = source_host;
  log_market_security_event(scope, e);
  // Each call counts once, so call this once per refusal and do not log the same event separately.
  increment_market_metric(scope.metrics, market_metric::security_block);
}

}  // namespace qv::market
