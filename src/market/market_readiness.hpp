// The market's readiness gates, appended to the updates readiness report: the release security
// settings, whether the registry answers, and whether the market tables answer. Each gate is a
// map {id, ok, message, details}.
#pragma once
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv::market {

// `security_policy` over the resolved updates section: issues "require_signed_artifacts=false",
// "first_party_hosts_empty", "signing_keys_missing" (in that order); details {issues,
// trusted_hosts (sorted first-party hosts)}.
Json probe_security_policy_config(const Json& updates_config);

// `catalog_reachability`: one GET to `registry_url` itself within `catalog_probe_timeout_seconds`
// (5.0); below 500 is ok. Blocking: call from the worker pool.
Json probe_catalog_reachability(const Json& updates_config);

// `market_db_tables` from the store's table probe (ok, error text).
Json market_db_tables_gate(const std::pair<bool, std::string>& probe);

// The reply body of the market readiness route: {success true, production_ready, execution_mode,
// gates}: the updates report's gates in their order, then security_policy, catalog_reachability
// and market_db_tables. `updates_report` is the updates readiness report
// ({execution_mode, production_ready, gates}). Blocking (the registry probe).
Json build_market_readiness(const Json& updates_report, const Json& updates_config,
                            const std::pair<bool, std::string>& market_tables_probe);

}  // namespace qv::market
