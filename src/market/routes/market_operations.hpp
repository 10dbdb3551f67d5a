#pragma once
// The market's operation report: the gates an install, update or dry run passes in order (each
// refusal audited and counted once), the dry-run report it yields, and the payload of the job an
// install or update creates. Blocking (registry, database).
#include <optional>
#include <string>

#include "http/response.hpp"
#include "kernel/json.hpp"
#include "market/market_security.hpp"
#include "market/market_trust.hpp"
#include "market/routes/api_market_v1.hpp"
#include "market/updates_targets.hpp"

namespace qv::http {
class RequestContext;
}

namespace qv::market {

// A refusal to answer unchanged, or the dry-run report (holding the private keys `_decision` and
// `_policy_result`) with the target decision and the artifact decision it came from.
struct OperationReport {
  std::optional<http::Response> refusal;
  Json report = Json::object();
  TargetDecision decision;
  PolicyResult policy;
};

// The request's audit: the web server's logger and collector, the session map, the client address.
MarketAuditScope audit_scope(const MarketRouteDeps& d, http::RequestContext& ctx);

// The gates, in order: the target decision is found, not blocked by compatibility, the artifact's
// source decision allows it; then, once the report is built, the confirmation (install and update
// only), the dependencies and the release security policy. `action`: "dry_run", "install", "update".
OperationReport build_operation_report(const MarketRouteDeps& d, const MarketAuditScope& scope,
                                       const std::string& artifact_id, const std::string& artifact_type,
                                       const std::string& target_version, const std::string& action,
                                       bool explicit_confirm);

// The value without the keys that begin with "_", at any depth.
Json without_private_keys(const Json& value);

// An install or update job's payload: the decision entry's channel, download URL and release
// metadata, and the `market` map of the artifact decision (which makes it a market job).
Json install_payload(const OperationReport& report);

}  // namespace qv::market
