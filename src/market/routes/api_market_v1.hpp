#pragma once
// The market's admin routes on the blueprint api_market_v1 (under /api/v1/admin): the catalogue
// and one card, the dry run, install, update and rollback (which only create update jobs), the
// jobs and history, the market's security events, its readiness, and the publisher trust and
// source-policy administration. Guards: sign-in, the error mapping, then the route's market
// permission before anything of the request is read. No API version check, no CSRF token. The
// handlers block (registry, database) on the worker pool.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"
#include "market/updates_targets.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class AuditLogger;
class OrmEngine;
}  // namespace qv::db
namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::market {

class MarketCatalog;
class UpdateJobManager;

struct MarketRouteDeps {
  // The resolved `updates` section at the time of the call.
  std::function<Json()> updates_config;
  // The update check (the target decisions come from its "stable" channel).
  UpdateCheck check;
  // The release security policy on a decision entry, operation "install": ok, or the refusal's text.
  std::function<std::pair<bool, std::string>(const Json& entry)> release_policy;
  // The updates readiness report {execution_mode, production_ready, gates}.
  std::function<Json()> updates_readiness;
  // The web server's one job manager (made on first use).
  std::function<std::shared_ptr<UpdateJobManager>()> jobs;
  // The web server's one catalogue (cache refresh, enrichment, job overlay).
  std::shared_ptr<MarketCatalog> catalog;
  // The market tables' database (null: the process's core database) and the store's clock.
  std::shared_ptr<db::OrmEngine> engine;
  std::shared_ptr<Clock> clock;
  // Where security events and counters go (null: not written / not counted).
  std::shared_ptr<db::AuditLogger> audit_logger;
  std::shared_ptr<monitoring::MetricsCollector> metrics;
};

// `guards`: login_required and handle_api_errors are used.
void register_api_market_routes(http::Blueprint& bp, MarketRouteDeps deps, const http::RouteGuards& guards);

}  // namespace qv::market
