// Who may use the market (permission ids tested against the role map) and the audit trail of its
// security gates: every refusal by a market gate and every operation let through is a log line
// and a `security` audit event; each refusal also counts `market_security_block_total` once.
// Blocking (the audit row): call from the worker pool.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json.hpp"

namespace qv::db {
class AuditLogger;
}
namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::market {

namespace market_permission {
inline constexpr const char* view = "market_view";
inline constexpr const char* manage = "market_manage";
inline constexpr const char* audit = "market_audit";
inline constexpr const char* policy_edit = "market_policy_edit";
}  // namespace market_permission

// `session`: the admin session map. An administrator passes; otherwise the role map entry of
// `user_role` ("operator" when absent or empty) must grant the id ("*" and "x.*" grants count).
// The permission list stored in the session plays no part.
bool has_market_permission(const Json& session, std::string_view permission);

// What a market request hands to its audit: the shared audit logger (null: log line only), the
// gateway's metrics collector (null: nothing counted), the session map and the client address.
struct MarketAuditScope {
  db::AuditLogger* audit = nullptr;
  monitoring::MetricsCollector* metrics = nullptr;
  Json session = Json::object();
  std::optional<std::string> ip_address;
};

// One gate decision; texts empty when not given.
struct MarketGateEvent {
  std::string action;  // "install", "update", "rollback", "dry_run"
  std::string result;  // "allowed" or "blocked"
  std::string artifact_id;
  std::string artifact_type;
  std::string target_version;
  std::string reason;
  std::string publisher_id;
  std::string source_host;
};

// The metadata map of an event, keys in order, `event_type` "market_security_gate" last.
Json market_gate_metadata(const MarketGateEvent& event);

// The log line "Market security gate event" (info) and, with an audit logger, the `security`
// event "market.<action>" (severity medium when allowed, high otherwise; details the reason,
// else the action). A failing audit write is ignored.
void log_market_security_event(const MarketAuditScope& scope, const MarketGateEvent& event);

// A refusal by a market gate: the event with result "blocked", then one count of
// `market_security_block_total`.
void audit_blocked(const MarketAuditScope& scope, const std::string& action, const std::string& artifact_id,
                   const std::string& artifact_type, const std::string& target_version, const std::string& reason,
                   const std::string& source_host = {});

}  // namespace qv::market
