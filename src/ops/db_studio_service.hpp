#pragma once
// The Database Studio's use cases: each checks the user's studio permission and the
// system-database rules, then calls the adapter. Beside it: the six studio permissions of an
// admin session, the audit record of studio writes, and the gate of the external data API's
// writes. Built per request; calls block.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"
#include "ops/db_studio_adapter.hpp"

namespace qv::db {
class DatabaseManager;
class Session;
}

namespace qv::ops {

inline constexpr const char* DB_VIEW = "db_view";
inline constexpr const char* DB_EDIT = "db_edit";
inline constexpr const char* DB_SCHEMA = "db_schema";
inline constexpr const char* DB_SQL_EXECUTE = "db_sql_execute";
inline constexpr const char* DB_SERVICE_BIND = "db_service_bind";
inline constexpr const char* DB_AUDIT = "db_audit";
inline constexpr std::array<std::string_view, 6> ALL_DB_PERMISSIONS = {DB_VIEW,         DB_EDIT,         DB_SCHEMA,
                                                                       DB_SQL_EXECUTE, DB_SERVICE_BIND, DB_AUDIT};

inline constexpr const char* kSecretMask = "********";

// Id -> granted, for an admin session (administrators hold all; others through the role map of
// their `user_role`, "operator" when empty).
Json resolve_db_permissions(const Json& session);
bool has_db_permission(const Json& session, std::string_view permission);

// The rows with the secret columns of a core table masked (the table name compared in any case).
Json mask_secret_columns(std::string_view table_name, Json rows);

class DbStudioService {
 public:
  // use_rbac false: only the session's is_admin flag grants (no role map).
  DbStudioService(std::shared_ptr<db::DatabaseManager> manager, const Json& db_config, bool use_rbac = true);

  StudioResult<std::optional<DatabaseContext>> get_context(const Json& session, const std::string& datasource_id,
                                                           const std::string& database) const;
  DatabaseList list_databases(const std::string& datasource_id, bool include_system = false) const;
  StudioResult<std::vector<TableInfo>> list_tables(const Json& session, const std::string& datasource_id,
                                                   const std::string& database, const std::string& search = "",
                                                   const std::string& object_type = "") const;
  StudioResult<std::optional<TableStructure>> get_structure(const Json& session, const std::string& datasource_id,
                                                            const std::string& database,
                                                            const std::string& table_name) const;
  StudioResult<Json> list_rows(const Json& session, const std::string& datasource_id, const std::string& database,
                               const std::string& table_name, const RowsQuery& query) const;
  StudioResult<Json> insert_row(const Json& session, const std::string& datasource_id, const std::string& database,
                                const std::string& table_name, const Json& data) const;
  StudioResult<Json> update_row(const Json& session, const std::string& datasource_id, const std::string& database,
                                const std::string& table_name, const Json& pk_value, const Json& data) const;
  StudioResult<Json> delete_row(const Json& session, const std::string& datasource_id, const std::string& database,
                                const std::string& table_name, const Json& pk_value) const;
  // A gate refusal carries the gate's map as its error; every other refusal a text.
  StudioResult<Json> execute_sql(const Json& session, const std::string& datasource_id, const std::string& database,
                                 const std::string& sql, bool force_write = false, bool force_schema = false) const;

  // Throws SystemDatabaseGateError for a system database.
  void assert_mutating(const std::string& datasource_id, const std::string& database) const;

  const DbStudioAdapter& adapter() const { return adapter_; }

 private:
  bool granted(const Json& session, std::string_view permission) const;
  std::optional<std::string> gate_refusal(const std::string& datasource_id, const std::string& database) const;

  DbStudioAdapter adapter_;
  bool use_rbac_;
};

struct DbAuditEntry {
  std::optional<int64_t> user_id;
  std::string username;
  std::string datasource_id;
  std::string database;
  std::string table_name;
  std::string operation;  // insert, update, delete, sql
  std::string sql_preview;
  bool success = true;
  Json details;  // null: {}
};

struct DbAdminAuditWriter {
  // Adds one record to the ORM session; the caller commits. Throws what the session throws.
  static void write(db::Session& session, const DbAuditEntry& entry);
};

// The newest studio audit records first, at most `limit` (0..500), of one datasource when given.
Json list_db_admin_audit(int64_t limit, const std::optional<std::string>& datasource_id);

// (allowed, error): the system-database gate for the external data API's changes.
std::pair<bool, std::optional<std::string>> check_external_db_mutating_allowed(const Json& db_config,
                                                                               std::string_view datasource_id,
                                                                               std::string_view database,
                                                                               std::string_view driver_type,
                                                                               bool is_mutating);

}  // namespace qv::ops
