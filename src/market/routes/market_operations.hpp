#pragma once
// What the market routes do besides reading the request: the operation report with its gates
// (each refusal audited and counted once), the job payloads, the security events the routes
// write, and the reads they hand on to the catalogue, the history and the readiness.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"
#include "kernel/json.hpp"
#include "market/market_db_store.hpp"
#include "market/market_trust.hpp"
#include "market/routes/api_market_v1.hpp"

namespace qv::market {

inline constexpr const char* kMarketInstallFailedTotal = "market_install_failed_total";

// One request's view of the web server: its dependencies, the session map and the client address.
struct MarketOperationContext {
  const MarketRouteDeps* deps = nullptr;
  Json session = Json::object();
  std::string ip_address;
};

// The gates' outcome: a refusal to answer unchanged, or the dry-run report (with the private
// keys `_decision` and `_policy_result`), the target decision and the artifact decision.
struct OperationReport {
  std::optional<http::Response> refusal;
  Json report = Json::object();
  Json decision = Json::object();
  PolicyResult policy;
};

// The gates in order: target decision found, not blocked by compatibility, the artifact's
// source decision, then (after the report is built) the confirmation for install and update,
// the dependencies and the release security policy. `action`: "dry_run", "install", "update".
boost::asio::awaitable<OperationReport> build_operation_report(const MarketOperationContext& c,
                                                               const std::string& artifact_id,
                                                               const std::string& artifact_type,
                                                               const std::string& target_version,
                                                               const std::string& action, bool explicit_confirm);

// The map without the keys that begin with "_", at any depth.
Json without_private_keys(const Json& value);

// The install and update job payload: the decision entry's channel, download URL and release
// metadata, and the `market` map of the artifact decision.
Json install_payload(const OperationReport& report);

// A market security event (log line and audit row); blocking.
void log_operation_event(const MarketOperationContext& c, const std::string& action, const std::string& result,
                         const std::string& artifact_id, const std::string& artifact_type,
                         const std::string& target_version, const std::string& reason,
                         const std::string& source_host);

// One more of a market counter.
void count_market_metric(std::string_view name);

// A catalogue page of a channel and what the update check gives of the registry.
struct CatalogPageRead {
  Json items = Json::array();
  std::int64_t total = 0;
  Json registry_url;
  Json current_core_version;
};
boost::asio::awaitable<CatalogPageRead> read_catalog_page(const MarketRouteDeps& d, const std::string& channel,
                                                          CatalogListFilter filter);
// The first cached card of the channel with that artifact id (any type), with the job overlay.
boost::asio::awaitable<std::optional<Json>> read_catalog_item(const MarketRouteDeps& d, const std::string& channel,
                                                              const std::string& artifact_id);

// The rollback points, newest first; throws when they cannot be read. Blocking.
Json read_rollback_points(const MarketRouteDeps& d, std::int64_t limit, const std::string& artifact_id,
                          const std::string& artifact_type);

// The market readiness report: {production_ready, execution_mode, gates}.
boost::asio::awaitable<Json> build_readiness(const MarketRouteDeps& d);

}  // namespace qv::market
