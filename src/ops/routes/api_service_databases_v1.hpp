#pragma once
// The service-database routes on the blueprint api_services_v1 (under /api/v1/admin): a
// service's published database configuration, its binding to a database (creating one or
// reusing one), validation and installation of its setup SQL, and the datasources with their
// databases. The handlers block (database, HTTP fetches of the service's file).
#include <functional>
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"
#include "kernel/json.hpp"

namespace qv::db {
class DatabaseManager;
}
namespace qv::containers {
class ServiceDirectory;
}

namespace qv::ops {

class ServiceDatabaseConfigFetcher;

struct ServiceDatabaseRouteDeps {
  // The web server's database manager at the time of the request (may be null).
  std::function<std::shared_ptr<db::DatabaseManager>()> database;
  // The whole live configuration.
  std::function<Json()> config;
  std::shared_ptr<containers::ServiceDirectory> directory;
  // Null: the process-wide fetcher, built on first use.
  std::shared_ptr<ServiceDatabaseConfigFetcher> fetcher;
};

void register_database_routes(http::Blueprint& bp, ServiceDatabaseRouteDeps deps, const http::RouteGuards& guards);

}  // namespace qv::ops
