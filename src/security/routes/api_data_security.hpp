#pragma once
// The data-security admin API (blueprint api_data_security under /api/v1/admin): encryption
// statistics, encrypting and decrypting a text, key rotation, and the audit trail. Signed in,
// API version v1, administrators only.
#include <memory>

#include "http/blueprint.hpp"
#include "http/route_helpers.hpp"

namespace qv::db {
class AuditLogger;
}

namespace qv::security {

class DataSecurityManager;

struct DataSecurityApiDeps {
  std::shared_ptr<DataSecurityManager> manager;  // null: 500 "DataSecurityManager не инициализирован"
  std::shared_ptr<db::AuditLogger> audit;        // null: 500 "AuditLogger не инициализирован"
};

void register_api_data_security_routes(http::Blueprint& bp, DataSecurityApiDeps deps, http::RouteGuards g);

}  // namespace qv::security
