#pragma once
// The datasources of the `database` configuration section, one pooled driver each, and the
// guarded raw-SQL call for the system's own code. Shared by all threads; calls block.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/datasource_driver.hpp"
#include "db/query_result.hpp"
#include "db/sql_text.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json.hpp"

namespace qv::db {

struct RawQueryOptions {
  // Marks the call as coming from the system's own code; without it every call is refused.
  bool system_internal = false;
  // When not empty, the statement must begin with one of these words (any letter case).
  std::vector<std::string> allowed_operations;
  // Lets CREATE and ALTER through (DROP, TRUNCATE, GRANT and REVOKE never pass).
  bool allow_schema_changes = false;
  // Runs the statement on this held connection (an open transaction) instead of a pooled one.
  LeasedConnection* connection = nullptr;
};

// Datasource ids in configuration order with their type ("mysql" or "psql"), and the default id.
struct DatasourceMap {
  std::vector<std::pair<std::string, std::string>> types;
  std::string default_id = "core";
};
DatasourceMap build_connections_from_config(const Json& section);

// One datasource as the administration APIs list it: no credentials.
struct DatasourceEntry {
  std::string id;
  std::string type;  // "mysql" or "postgresql"
  std::string database;
  std::string host;
  int port = 3306;

  Json to_json() const;
};
std::vector<DatasourceEntry> get_datasources_list(const Json& section);

class DatabaseManager {
 public:
  // Reads the `database` section of the loaded configuration.
  explicit DatabaseManager(const ConfigLoader& config);
  // Builds from a `database` section given directly (an empty map when not a map).
  explicit DatabaseManager(const Json& database_section);
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // The default driver for an empty id; nullptr for an unknown id.
  std::shared_ptr<DatasourceDriver> get_driver(std::string_view id = {}) const;
  // "mysql" or "psql"; the default datasource's type for an empty id, "mysql" for an unknown one.
  std::string get_driver_type(std::string_view id = {}) const;
  const std::string& default_datasource_id() const { return default_id_; }
  const Json& section() const { return section_; }

  // Opens the default datasource's pool: {success} or {success false, message}.
  Json connect();
  // Closes the default datasource's pool only.
  void disconnect();

  // The guarded call for the system's own code, on the default datasource. Refusals throw
  // DbAccessError; a failing statement answers a failed QueryResult.
  QueryResult raw_query(std::string_view sql, const SqlParams& params = {}, const RawQueryOptions& options = {});

  std::vector<std::string> get_tables();
  Json get_schema(std::string_view table);

  // A transaction on one held connection of the default datasource. begin_transaction throws
  // DbError ("Нет соединения с базой данных" or "Ошибка начала транзакции: ..."); commit throws
  // "Ошибка фиксации транзакции: ..."; rollback logs its failure. Both give the connection back.
  LeasedConnection begin_transaction();
  void commit(LeasedConnection& connection);
  void rollback(LeasedConnection& connection);

 private:
  DatasourceDriver& default_driver() const;

  Json section_;
  std::vector<std::pair<std::string, std::shared_ptr<DatasourceDriver>>> drivers_;
  std::map<std::string, std::string, std::less<>> types_;
  std::string default_id_ = "core";
  std::shared_ptr<DatasourceDriver> default_driver_;
  std::string default_type_ = "mysql";
};

}  // namespace qv::db
