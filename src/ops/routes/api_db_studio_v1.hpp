#pragma once
// Blueprint `api_db_studio_v1` (/db under the gateway-operations admin blueprint): the platform
// database, the studio context, tables, structures, rows with single-row writes, the SQL
// console and the studio audit. Each request builds its own DbStudioService; row writes and
// flagged console statements are recorded in db_admin_audit. The handlers block.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"

namespace qv::db {
class DatabaseManager;
}

namespace qv::ops {

struct DbStudioRouteDeps {
  // The web server's database manager at the time of the request (may be null).
  std::function<std::shared_ptr<db::DatabaseManager>()> database;
  // The `database` section of the live configuration.
  std::function<Json()> db_config;
};

void register_api_db_studio_routes(http::Blueprint& bp, DbStudioRouteDeps deps, const http::RouteGuards& guards);

// The studio blueprint, for nesting at /db.
http::Blueprint make_db_studio_blueprint(DbStudioRouteDeps deps, const http::RouteGuards& guards);

}  // namespace qv::ops
