#pragma once
// One database per backend service: the bindings in service_databases, the databases a
// datasource holds, creating one, validating a service's setup SQL against allowed and forbidden
// statements, and installing that SQL in one transaction. Every change to a database first passes
// the system-database gate, so the gateway's own database, the engine's catalogue and the
// configured system databases are never touched. On PostgreSQL a service database is a schema of
// the datasource's database. Calls block (worker pool).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/sql_safety.hpp"
#include "ops/system_database.hpp"

namespace qv::db {
class DatabaseManager;
class Session;
}  // namespace qv::db

namespace qv::ops {

inline const std::vector<std::string> DEFAULT_INSTALL_ALLOWED = {"CREATE", "INSERT", "ALTER", "CREATE INDEX"};
inline const std::vector<std::string> DEFAULT_INSTALL_FORBIDDEN = {"DROP",   "TRUNCATE", "DELETE", "DROP DATABASE",
                                                                   "GRANT",  "REVOKE",   "UPDATE"};

inline constexpr const char* kNoDatabaseManager = "DatabaseManager не задан";
inline constexpr const char* kBadDatabaseName = "Недопустимое имя базы данных";

// The operation of a statement that reaches past its database (accounts and privileges, server
// settings, switching database or schema, files and programs, plugins and extensions, server
// control, dynamic SQL), whatever the allowed list says; empty when it has none. Comments and
// literals are skipped, and the text is read the MySQL and the PostgreSQL way.
std::string always_forbidden_operation(std::string_view statement);
// The part of a statement that reaches the database server's files, programs or other sessions:
// COPY, or a function that reads or writes files, runs SQL elsewhere, ends sessions or changes
// settings; empty when none does. Comments and literals of the dialect are skipped.
std::string server_reaching_operation(std::string_view statement, SqlDialect dialect);

struct SqlValidationReport {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  Json statements = Json::array();  // {index, type, valid}
  Json to_dict() const;
};

struct InstallStepResult {
  std::string sql_preview;  // first 120 characters
  bool success = false;
  std::optional<std::string> error;
  Json to_dict() const;
};

struct BindResult {
  bool ok = false;
  std::optional<Json> record;  // ServiceDatabaseRecord
  std::optional<std::string> error;
};

struct DatabaseListResult {
  bool ok = false;
  Json databases = Json::array();
  int system_count = 0;
  std::optional<std::string> error;
};

struct InstallResult {
  bool ok = false;
  std::vector<InstallStepResult> results;
  std::optional<std::string> error;
  Json results_json() const;
};

class ServiceDatabaseManager {
 public:
  ServiceDatabaseManager(std::shared_ptr<db::DatabaseManager> db_manager = nullptr, const Json& db_config = Json::object());

  void set_db_manager(std::shared_ptr<db::DatabaseManager> db_manager) { db_ = std::move(db_manager); }
  void set_db_config(const Json& db_config);

  // "mysql" or "psql"; "mysql" without a database manager or for an unknown id.
  std::string engine(const std::string& datasource_id) const;
  // None when changing the database is allowed, else the classifier's reason.
  std::optional<std::string> check_mutating_allowed(const std::string& datasource_id,
                                                    const std::string& database_name) const;

  // ---- bindings (ServiceDatabaseRecord maps); the caller's session, flushed, not committed ----
  Json list_service_databases(db::Session& session) const;
  std::optional<Json> get_by_service(db::Session& session, const std::string& service_name) const;
  std::optional<Json> get_by_id(db::Session& session, int64_t id) const;
  // One binding per service: the look-up and the write happen under one lock per process, which
  // is held until the session commits (it commits the session itself).
  BindResult bind_service(db::Session& session, const std::string& service_name, const std::string& datasource_id,
                          const std::string& database_name, const std::string& database_type,
                          const Json& metadata = Json()) const;
  void unbind_service(db::Session& session, const std::string& service_name) const;
  // (ok, error): "Запись не найдена" for an unknown id.
  std::pair<bool, std::optional<std::string>> delete_binding(db::Session& session, int64_t id) const;

  // ---- databases ----
  std::optional<Json> get_platform_database(const std::string& datasource_id = "core") const;
  DatabaseListResult list_databases_on_datasource_rich(const std::string& datasource_id, bool include_system = false,
                                                       bool include_platform = false) const;
  // MySQL: CREATE DATABASE with the checked charset and collation; PostgreSQL: CREATE SCHEMA.
  std::pair<bool, std::optional<std::string>> create_database(const std::string& datasource_id,
                                                              const std::string& database_name,
                                                              const std::string& database_type = "mysql",
                                                              const std::optional<std::string>& charset = std::nullopt,
                                                              const std::optional<std::string>& collation = std::nullopt) const;

  // ---- SQL ----
  static SqlValidationReport validate_sql_against_rules(std::string_view sql_content,
                                                        const std::vector<std::string>& allowed_statements,
                                                        const std::vector<std::string>& forbidden_statements);
  InstallResult run_sql_in_database(const std::string& datasource_id, const std::string& database_name,
                                    const std::vector<std::string>& sql_statements,
                                    const std::vector<std::string>& allowed_statements = {},
                                    const std::vector<std::string>& forbidden_statements = {}) const;

 private:
  std::shared_ptr<db::DatabaseManager> db_;
  Json config_;
  SystemDatabaseClassifier classifier_;
};

}  // namespace qv::ops
