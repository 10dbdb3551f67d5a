#pragma once
// The updates admin routes on the blueprint api_updates_v1 (under /api/v1/admin): the updates
// configuration, the check and catalogue of a channel, the agent's health, the readiness report,
// jobs, the installation and rollback history, and the install, core-update and rollback jobs.
// Administrators only. The handlers block (registry, database) on the worker pool; the agent
// status waits on the io thread.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"
#include "market/updates_targets.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::market {

class UpdateJobManager;

// The release policy's verdict on a decision entry for an operation: ok, or the refusal's text.
using ReleasePolicy = std::function<std::pair<bool, std::string>(const Json& entry, const std::string& operation)>;

struct UpdatesRouteDeps {
  // The resolved `updates` section at the time of the call.
  std::function<Json()> updates_config;
  // The registry URL and the core version as the check takes them.
  std::function<std::string()> registry_url;
  std::function<std::string()> current_core_version;
  UpdateCheck check;
  ReleasePolicy release_policy;
  // The readiness report {execution_mode, production_ready, gates}; blocking; a time-out that is
  // no number throws std::invalid_argument.
  std::function<Json()> readiness;
  // The web server's one job manager (made on first use: blocking).
  std::function<std::shared_ptr<UpdateJobManager>()> jobs;
  // The history's database; null: the process's core database.
  std::shared_ptr<db::OrmEngine> engine;
};

// Guards of every route, outermost first: login, the error envelope, then administrators only
// (403 {"success": false, "error": "Недостаточно прав"}). No API version, CSRF or RBAC check.
void register_api_updates_routes(http::Blueprint& bp, UpdatesRouteDeps deps, const http::RouteGuards& guards);

}  // namespace qv::market
