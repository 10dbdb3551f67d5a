#include "market/routes/market_operations.hpp"

#include <stdexcept>
#include <utility>

#include "http/runtime.hpp"
#include "market/updates_config.hpp"

namespace qv::market {

namespace {

using boost::asio::awaitable;
using http::Response;

template <class F>
auto blocking(F fn) -> awaitable<std::invoke_result_t<F&>> {
  if (http::Runtime* rt = http::Runtime::current()) co_return co_await rt->run_blocking(std::move(fn));
  co_return fn();
}

// A gate's refusal: the reply's status, error and block reason, the reason its event records.
struct GateRefusal {
  int status = 400;
  std::string error;
  Json block_reason;
  std::string reason;
  std::optional<Json> dry_run_report;
};

// ---- what the neighbouring parts give (target decision, dependency and security checks,
// ---- dry-run report, audit); bound here so the gates below read as the order they keep.

awaitable<Json> target_decision(const MarketOperationContext&, const std::string&, const std::string&,
                                const std::string&) {
  co_return Json{{"found", false}, {"is_blocked", false}, {"block_reason", nullptr}, {"entry", Json::object()},
                 {"updates_result", Json::object()}};
}

Json dependency_check(const Json&) {
  return {{"ok", true}, {"missing", Json::array()}, {"invalid_versions", Json::array()}, {"message", ""}};
}

Json security_check(const Json&, const Json&) { return {{"ok", true}, {"error", ""}}; }

Json dry_run_report(const Json& decision, const PolicyResult& policy, const Json& dependencies, const Json& security,
                    const Json&) {
  const Json& entry = json_member(decision, "entry");
  return {{"artifact_id", json_member(entry, "artifact_id")},
          {"artifact_type", json_member(entry, "artifact_type")},
          {"target_version", json_member(entry, "target_version")},
          {"source_host", policy.source_host.value_or("")},
          {"source_type", policy.source_type.value_or("")},
          {"publisher_trust", policy.publisher_trust.value_or("")},
          {"dependency_check", dependencies},
          {"security_check", security},
          {"requires_explicit_confirm", policy.requires_explicit_confirm},
          {"notes", Json::array()}};
}

// A refusal by a gate: its blocked event, and one count of the security blocks.
void audit_blocked(const MarketOperationContext& c, const std::string& action, const std::string& artifact_id,
                   const std::string& artifact_type, const std::string& target_version, const std::string& reason,
                   const std::string& source_host) {
  log_operation_event(c, action, "blocked", artifact_id, artifact_type, target_version, reason, source_host);
  count_market_metric("market_security_block_total");
}

}  // namespace

void log_operation_event(const MarketOperationContext&, const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&, const std::string&, const std::string&) {}

void count_market_metric(std::string_view) {}

Json without_private_keys(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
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
  const Json& entry = json_member(report.decision, "entry");
  const Json& metadata = json_member(entry, "metadata");
  return {{"channel", json_member(entry, "channel")},
          {"download_url", json_member(entry, "download_url")},
          {"metadata", metadata.is_object() ? metadata : Json::object()},
          {"market",
           {{"publisher_trust", report.policy.publisher_trust.value_or("")},
            {"source_host", report.policy.source_host.value_or("")},
            {"source_type", report.policy.source_type.value_or("")}}}};
}

awaitable<OperationReport> build_operation_report(const MarketOperationContext& c, const std::string& artifact_id,
                                                  const std::string& artifact_type,
                                                  const std::string& target_version, const std::string& action,
                                                  bool explicit_confirm) {
  const MarketRouteDeps& d = *c.deps;
  OperationReport out;
  std::optional<GateRefusal> refused;

  Json decision = co_await target_decision(c, artifact_id, artifact_type, target_version);
  if (!json_truthy(json_member(decision, "found"))) {
    refused = GateRefusal{404, "Версия не найдена в каталоге", nullptr, "version_not_found"};
  } else if (json_truthy(json_member(decision, "is_blocked"))) {
    const Json& why = json_member(decision, "block_reason");
    std::string reason = why.is_string() && !why.get_ref<const std::string&>().empty() ? why.get<std::string>()
                                                                                       : "compatibility_blocked";
    refused = GateRefusal{400, "Версия заблокирована политикой совместимости", reason, reason};
  }

  if (!refused) {
    const Json config = resolved_updates_config(d.config);
    auto evaluate = [&] {
      MarketDbStore store(d.engine, d.clock);
      return evaluate_artifact_policy(store, config, artifact_type, artifact_origin(json_member(decision, "entry")));
    };
    out.policy = co_await blocking(std::move(evaluate));
    const PolicyResult& policy = out.policy;
    if (!policy.allowed) {
      refused = GateRefusal{400, "Релиз отклонен source/publisher policy", policy.reason, policy.reason};
    } else {
      const Json dependencies = dependency_check(decision);
      const Json security = security_check(decision, config);
      out.report = dry_run_report(decision, policy, dependencies, security, config);
      if (action != "dry_run" && policy.requires_explicit_confirm && !explicit_confirm) {
        refused = GateRefusal{409, "Для third-party module требуется двухшаговое подтверждение",
                              "dry_run_confirmation_required", "dry_run_confirmation_required"};
        refused->dry_run_report = without_private_keys(out.report);
      } else if (!json_truthy(json_member(dependencies, "ok"))) {
        refused = GateRefusal{400, "Не выполнены зависимости релиза",
                              {{"missing", json_member(dependencies, "missing")},
                               {"invalid_versions", json_member(dependencies, "invalid_versions")}},
                              "dependency_failed"};
      } else if (!json_truthy(json_member(security, "ok"))) {
        const Json& error = json_member(security, "error");
        std::string text = error.is_string() ? error.get<std::string>() : std::string();
        refused = GateRefusal{400, "Релиз отклонен security policy", text, text};
      }
    }
  }

  if (refused) {
    // One blocked event and one count per refusal; the host once the source is known.
    const std::string host = out.policy.source_host.value_or("");
    auto audit = [&] {
      audit_blocked(c, action, artifact_id, artifact_type, target_version, refused->reason, host);
    };
    co_await blocking(std::move(audit));
    Json body{{"success", false}, {"error", refused->error}};
    if (!refused->block_reason.is_null()) body["block_reason"] = refused->block_reason;
    if (refused->dry_run_report) body["dry_run_report"] = std::move(*refused->dry_run_report);
    out.refusal = Response::json(body, refused->status);
    co_return out;
  }

  out.report["_decision"] = decision;
  out.report["_policy_result"] = out.policy.to_json();
  out.decision = std::move(decision);
  co_return out;
}

awaitable<CatalogPageRead> read_catalog_page(const MarketRouteDeps&, const std::string&, CatalogListFilter) {
  co_return CatalogPageRead{};
}

awaitable<std::optional<Json>> read_catalog_item(const MarketRouteDeps&, const std::string&, const std::string&) {
  co_return std::nullopt;
}

Json read_rollback_points(const MarketRouteDeps&, std::int64_t, const std::string&, const std::string&) {
  return Json::array();
}

awaitable<Json> build_readiness(const MarketRouteDeps&) {
  co_return Json{{"production_ready", false}, {"execution_mode", "dry_run"}, {"gates", Json::array()}};
}

}  // namespace qv::market
