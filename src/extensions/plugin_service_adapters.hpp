#pragma once
// The SDK's small service interfaces over the core's own objects, as a plugin context hands
// them out.
#include <memory>

#include "quillvane/plugin.hpp"

namespace qv::db {
class AuditLogger;
class DatabaseManager;
}  // namespace qv::db
namespace qv::gateway {
class ServiceRegistry;
}
namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::extensions {

std::shared_ptr<sdk::ServiceRegistry> service_registry_port(std::shared_ptr<gateway::ServiceRegistry> registry);
std::shared_ptr<sdk::MetricsCollector> metrics_collector_port(std::shared_ptr<monitoring::MetricsCollector> metrics);
// raw_query as a system-internal call without schema changes; a refusal of the guard raises
// sdk::PermissionError, a pool that cannot connect sdk::DatabaseError.
std::shared_ptr<sdk::DatabaseManager> database_manager_port(std::shared_ptr<db::DatabaseManager> db);
std::shared_ptr<sdk::AuditLogger> audit_logger_port(std::shared_ptr<db::AuditLogger> audit);
std::shared_ptr<const sdk::HtmlSanitizer> html_sanitizer_port();
// The core's fixed role map.
std::shared_ptr<const sdk::RBACManager> rbac_manager_port();

}  // namespace qv::extensions
