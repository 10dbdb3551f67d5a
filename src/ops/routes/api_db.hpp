#pragma once
// Blueprint `api_db` (/api/v1/db): the external data API for API keys holding "db:query" or
// "db:*". A structured query on the datasource and database that follow from the key, per-key
// transaction records and the list of datasources. Every route checks the key first; replies are
// {success, ...} maps. The handlers block (key store, database): they run on the worker pool.
#include <functional>
#include <memory>

#include "http/blueprint.hpp"
#include "kernel/json.hpp"

namespace qv::identity {
class ApiKeyValidator;
}
namespace qv::db {
class AuditLogger;
class OrmEngine;
}

namespace qv::ops {

class DBQueryService;

struct DbApiRouteDeps {
  // The web server's key store at the time of the request (null: every key is refused).
  std::function<std::shared_ptr<identity::ApiKeyValidator>()> api_keys;
  // The `database` section of the live configuration; the query service is built from it once,
  // on the first request that needs it.
  std::function<Json()> database_section;
  // The web server's audit logger (null: no audit record).
  std::shared_ptr<db::AuditLogger> audit_logger;
  // The web host's error mapping around each handler.
  std::function<http::Handler(http::Handler)> handle_api_errors;
  // Where the key's service binding is read (null: the process's engine).
  std::shared_ptr<db::OrmEngine> engine;
  // Tests hand in a service of their own; null builds one on first use.
  std::shared_ptr<DBQueryService> service;
};

void register_api_db_routes(http::Blueprint& bp, DbApiRouteDeps deps);

}  // namespace qv::ops
