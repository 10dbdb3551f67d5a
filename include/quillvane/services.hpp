#pragma once
// Parts of the core a plugin reaches through its context when it holds the permission:
// the service registry, the metrics collector, the database manager and the schema service.
// Calls may block; plugin code runs on worker threads.
#include <optional>
#include <string>
#include <vector>

#include "quillvane/json.hpp"
#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

// Permission access_service_registry.
class QV_SDK_API ServiceRegistry {
 public:
  virtual ~ServiceRegistry();
  // Every known service with its endpoints and metadata.
  virtual Json get_all_services() const = 0;
  // One service's endpoints with their health; nothing for an unknown service.
  virtual std::optional<Json> get_service_status(const std::string& service) const = 0;
};

// Permission access_metrics.
class QV_SDK_API MetricsCollector {
 public:
  virtual ~MetricsCollector();
  // {performance, resources, custom_metrics}.
  virtual Json get_metrics_summary() = 0;
  virtual Json get_service_metrics(const std::string& service) = 0;
};

// Permission access_database.
class QV_SDK_API DatabaseManager {
 public:
  virtual ~DatabaseManager();
  // "mysql" or "psql" (the default datasource).
  virtual std::string driver_type() const = 0;
  // One statement on the default datasource with positional "%s" parameters. When
  // allowed_operations is not empty the statement must begin with one of them. DROP, TRUNCATE,
  // GRANT, REVOKE, CREATE and ALTER are refused with PermissionError. A statement the database
  // refuses answers {"success": false, "message": ...}; a query answers {"success", "data",
  // "count"}, any other statement {"success", "affected_rows", "last_insert_id"}.
  virtual Json raw_query(const std::string& sql, const std::vector<Json>& params = {},
                         const std::vector<std::string>& allowed_operations = {}) = 0;
};

// Permission manage_schema: validated schema changes of the core database (MySQL dialect).
// Each answers {"success", "dry_run", "statements"|"executed", "rollback"}; a malformed
// identifier raises ValueError before anything runs.
class QV_SDK_API SchemaService {
 public:
  virtual ~SchemaService();
  virtual Json execute_plan(const std::vector<std::string>& statements, bool dry_run = false,
                            const std::vector<std::string>& rollback_statements = {}) = 0;
  // Each column: {"name", "type", "nullable" (true), "default", "auto_increment", "primary_key"}.
  virtual Json create_table(const std::string& table_name, const Json& columns, bool if_not_exists = true,
                            bool dry_run = false) = 0;
  virtual Json add_column(const std::string& table_name, const std::string& column_name,
                          const std::string& column_type, bool nullable = true,
                          const std::optional<std::string>& default_value = std::nullopt, bool dry_run = false) = 0;
  virtual Json create_index(const std::string& table_name, const std::string& index_name,
                            const std::vector<std::string>& columns, bool unique = false, bool dry_run = false) = 0;
  virtual Json add_foreign_key(const std::string& table_name, const std::string& fk_name,
                               const std::string& column_name, const std::string& ref_table,
                               const std::string& ref_column, const std::string& on_delete = "RESTRICT",
                               const std::string& on_update = "RESTRICT", bool dry_run = false) = 0;
};

}  // namespace qv::sdk
