/*
 * Takes a market operation through its gates and shapes the outcome for the routes.
 * build_operation_report fills one OperationReport step by step, and each gate reads what an
 * earlier one stored there, so their order is fixed by data as well as by policy. The first
 * refusal skips the remaining gates and falls to a shared tail that audits it and renders the
 * reply. A report that passes every gate carries its inputs under keys with a leading underscore,
 * which without_private_keys strips, and install_payload then reads the same OperationReport.
 */
#include "market/routes/market_operations.hpp"

#include <utility>

#include "http/context.hpp"
#include "market/market_db_store.hpp"
#include "market/market_dry_run.hpp"

namespace qv::market {

namespace {

// A gate's refusal: the reply's status, error and block reason, and the reason its event records.
struct GateRefusal {
  int status = 400;
  std::string error;
  // Mostly a text, but the dependency gate puts an object with its two lists here, which is why
  // the audit's `reason` is kept apart as plain text.
  Json block_reason;
  std::string reason;
  std::optional<Json> dry_run_report;
};

}  // namespace

MarketAuditScope audit_scope(const MarketRouteDeps& d, http::RequestContext& ctx) {
  MarketAuditScope scope;
  // The scope borrows both objects as raw pointers, so the owners in `d` must outlive it.
  scope.audit = d.audit_logger.get();
  scope.metrics = d.metrics.get();
  scope.session = ctx.session().data();
  scope.ip_address = ctx.request().remote_addr;
  return scope;
}

OperationReport build_operation_report(const MarketRouteDeps& d, const MarketAuditScope& scope,
                                       const std::string& artifact_id, const std::string& artifact_type,
                                       const std::string& target_version, const std::string& action,
                                       bool explicit_confirm) {
  OperationReport out;
  std::optional<GateRefusal> refused;

  out.decision = resolve_target_decision(d.check, artifact_id, artifact_type, target_version);
  const TargetDecision& decision = out.decision;
  if (!decision.found) {
    refused = GateRefusal{404, "Версия не найдена в каталоге", nullptr, "version_not_found"};
  } else if (decision.is_blocked) {
    std::string reason = decision.block_reason.value_or("");
    // An absent or empty reason gets a fixed code, so the event and the reply both name a cause.
    if (reason.empty()) reason = "compatibility_blocked";
    refused = GateRefusal{400, "Версия заблокирована политикой совместимости", reason, reason};
  } else {
    const Json config = d.updates_config ? d.updates_config() : Json::object();
    {
      // The store lives just for the policy evaluation and is gone before the dependency and
      // security checks run.
      MarketDbStore store(d.engine, d.clock);
      out.policy = evaluate_artifact_policy(store, config, artifact_type, artifact_origin(decision.entry));
    }
    const PolicyResult& policy = out.policy;
    if (!policy.allowed) {
      refused = GateRefusal{400, "Релиз отклонен source/publisher policy", policy.reason, policy.reason};
    } else {
      const DependencyCheckResult dependencies = validate_dependencies_structured(decision.entry, decision.updates_result);
      // Without a release_policy this stays a pass with an empty text.
      std::pair<bool, std::string> security{true, ""};
      if (d.release_policy) security = d.release_policy(decision.entry);
      const Json decision_map = decision.to_json();
      // Built before the last three gates because the confirmation refusal has to carry it. Failed
      // dependencies or a failed security verdict are therefore already part of the report.
      out.report = build_market_dry_run_report(decision_map, policy.to_json(), dependencies.to_json(),
                                               Json{{"ok", security.first}, {"error", security.second}}, config);
      // Asked before the dependencies: an unconfirmed install with a missing dependency answers
      // 409 with the report, and the same call with the confirmation answers 400.
      if (action != "dry_run" && policy.requires_explicit_confirm && !explicit_confirm) {
        refused = GateRefusal{409, "Для third-party module требуется двухшаговое подтверждение",
                              "dry_run_confirmation_required", "dry_run_confirmation_required",
                              without_private_keys(out.report)};
      } else if (!dependencies.ok) {
        refused = GateRefusal{400, "Не выполнены зависимости релиза",
                              {{"missing", dependencies.missing}, {"invalid_versions", dependencies.invalid_versions}},
                              "dependency_failed"};
      } else if (!security.first) {
        refused = GateRefusal{400, "Релиз отклонен security policy", security.second, security.second};
      } else {
        // Added only once every gate has passed.
        out.report["_decision"] = decision_map;
        out.report["_policy_result"] = policy.to_json();
      }
    }
  }

  if (refused) {
    // One blocked event and one count per refusal; the source host once the decision knows it.
    audit_blocked(scope, action, artifact_id, artifact_type, target_version, refused->reason,
                  out.policy.source_host.value_or(""));
    Json body{{"success", false}, {"error", refused->error}};
    // A null reason leaves the key out: version_not_found reaches the audit event but not the 404
    // body.
    if (!refused->block_reason.is_null()) body["block_reason"] = std::move(refused->block_reason);
    if (refused->dry_run_report) body["dry_run_report"] = std::move(*refused->dry_run_report);
    out.refusal = http::Response::json(body, refused->status);
  }
  return out;
}

Json without_private_keys(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    // A private key goes with its whole subtree: {"_a": 1, "b": [{"_c": 2, "d": 3}]} becomes {"b":
    // [{"d": 3}]}. The empty key is kept, and testing for it first keeps front() off an empty
    // string.
    for (const auto& [k, v] : value.items())
      if (k.empty() || k.front() != '_') out[k] = without_private_keys(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(without_private_keys(v));
    return out;
  }
  return value;
}

Json install_payload(const OperationReport& report) {
  const Json& entry = report.decision.entry;
  const Json& metadata = json_member(entry, "metadata");
  // Metadata that is no object becomes {}, and unset trust fields become "", so the payload has
  // the same shape for every report.
  return {{"channel", json_member(entry, "channel")},
          {"download_url", json_member(entry, "download_url")},
          {"metadata", metadata.is_object() ? metadata : Json::object()},
          {"market",
           {{"publisher_trust", report.policy.publisher_trust.value_or("")},
            {"source_host", report.policy.source_host.value_or("")},
            {"source_type", report.policy.source_type.value_or("")}}}};
}

}  // namespace qv::market
