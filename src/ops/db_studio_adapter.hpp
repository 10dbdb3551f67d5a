#pragma once
// The Database Studio's only road to the data: databases, tables, structures, pages of rows,
// single-row writes by primary key and one console statement, on MySQL and PostgreSQL through
// the datasource's pooled driver. Table names pass the name pattern and the catalogue, columns
// come from the catalogue, and both are quoted by the engine's quoting; values are parameters.
// Checks no permission and no system-database rule (the service does). Calls block.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"
#include "ops/system_database.hpp"

namespace qv::db {
class DatabaseManager;
}

namespace qv::ops {

inline constexpr int MAX_PAGE_SIZE = 500;

// One of the studio's outcomes: success with a value, or an error (a text, or a refusal map).
template <class T>
struct StudioResult {
  bool success = false;
  T value{};
  Json error;  // null on success

  static StudioResult ok(T v) { return StudioResult{true, std::move(v), nullptr}; }
  static StudioResult fail(Json e, T v = T{}) { return StudioResult{false, std::move(v), std::move(e)}; }
  std::string error_text() const { return error.is_string() ? error.get<std::string>() : std::string(); }
};

struct DatabaseList {
  bool success = false;
  std::vector<DatabaseListItem> items;
  int system_count = 0;
  std::optional<std::string> error;
};

// Column -> value pairs of the rows route's filters, in request order.
using RowFilters = std::vector<std::pair<std::string, Json>>;

struct RowsQuery {
  int64_t page = 1;
  int64_t page_size = 50;
  std::optional<std::string> sort;
  std::string order = "asc";
  RowFilters filters;
};

// Whether a table name matches [A-Za-z0-9_]+.
bool matches_table_name_pattern(std::string_view name);

class DbStudioAdapter {
 public:
  DbStudioAdapter(std::shared_ptr<db::DatabaseManager> manager, const Json& db_config);

  DatabaseList list_databases_rich(const std::string& datasource_id, bool include_system = false,
                                   bool include_platform = false) const;
  SystemVerdict classify_database(const std::string& datasource_id, const std::string& database,
                                  std::optional<bool> datallowconn = std::nullopt) const;
  // "mysql" or "psql".
  std::string engine(const std::string& datasource_id) const;
  const SystemDatabaseClassifier& classifier() const { return classifier_; }

  StudioResult<std::vector<TableInfo>> list_tables(const std::string& datasource_id, const std::string& database,
                                                   const std::string& search = "",
                                                   const std::optional<std::string>& object_type = {}) const;
  StudioResult<TableStructure> get_table_structure(const std::string& datasource_id, const std::string& database,
                                                   const std::string& table_name) const;
  // The page map: rows, total, page, page_size, sort, order.
  StudioResult<Json> list_rows(const std::string& datasource_id, const std::string& database,
                               const std::string& table_name, const RowsQuery& query) const;
  // The returned rows (PostgreSQL) or the last insert id (MySQL).
  StudioResult<Json> insert_row(const std::string& datasource_id, const std::string& database,
                                const std::string& table_name, const Json& data) const;
  // The affected rows.
  StudioResult<Json> update_row(const std::string& datasource_id, const std::string& database,
                                const std::string& table_name, const Json& pk_value, const Json& data,
                                const std::optional<std::string>& pk_column = {}) const;
  StudioResult<Json> delete_row(const std::string& datasource_id, const std::string& database,
                                const std::string& table_name, const Json& pk_value,
                                const std::optional<std::string>& pk_column = {}) const;
  // The map data, affected_rows, count.
  StudioResult<Json> execute_sql(const std::string& datasource_id, const std::string& database,
                                 const std::string& sql, bool allow_write = false, bool allow_schema = false) const;

 private:
  struct Engine;
  std::shared_ptr<db::DatabaseManager> manager_;
  SystemDatabaseClassifier classifier_;
};

}  // namespace qv::ops
