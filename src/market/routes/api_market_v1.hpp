#pragma once
// The market's admin routes on the blueprint api_market_v1 (under /api/v1/admin): the catalogue
// and one card, the dry run, install, update and rollback (which only create update jobs), the
// jobs and history, the market's security events, its readiness, and the publisher trust and
// source-policy administration. Guards: sign-in, the error mapping, then the route's market
// permission before anything of the request is read. No API version check, no CSRF token.
#include <functional>
#include <memory>
#include <string>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"

namespace qv {
class Clock;
class ConfigLoader;
}  // namespace qv
namespace qv::db {
class AuditLogger;
class OrmEngine;
}  // namespace qv::db

namespace qv::market {

class UpdateJobManagerSlot;

struct MarketRouteDeps {
  // The live configuration; the `updates` section is resolved at each use.
  const ConfigLoader* config = nullptr;
  // The web server's one update job manager.
  std::shared_ptr<UpdateJobManagerSlot> jobs;
  // Null: the process's core database.
  std::shared_ptr<db::OrmEngine> engine;
  // The times the market store writes and compares; null: the system clock.
  std::shared_ptr<Clock> clock;
  // The web server's audit logger (market security events); null: none written.
  std::shared_ptr<db::AuditLogger> audit_logger;
  // Whether the session map grants the market permission id.
  std::function<bool(const Json& session, const std::string& permission)> has_permission;
};

// `guards`: login_required and handle_api_errors are used.
void register_api_market_routes(http::Blueprint& bp, MarketRouteDeps deps, const http::RouteGuards& guards);

}  // namespace qv::market
