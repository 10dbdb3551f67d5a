#pragma once
// Which databases of a datasource are system databases (the engine's catalogue, the gateway's
// own, those the configuration names) and the gate that refuses changes to them; the value
// objects the Database Studio passes between its layers. No database access, no state beyond
// the configuration section a classifier was built from.
#include <array>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv::ops {

inline constexpr std::array<std::string_view, 4> VALID_REASONS = {"catalog", "platform", "config", "engine_rule"};
inline constexpr std::array<std::string_view, 3> DATA_READ_BLOCKED_REASONS = {"config", "catalog", "engine_rule"};
inline constexpr std::array<std::string_view, 4> MYSQL_L1 = {"sys", "mysql", "information_schema",
                                                             "performance_schema"};
inline constexpr std::array<std::string_view, 3> POSTGRESQL_L1 = {"postgres", "template0", "template1"};

inline constexpr const char* kSystemDatabaseRefusal = "Операция запрещена на системной базе данных";

// (is_system, system_reason); the reason is empty for an ordinary database.
using SystemVerdict = std::pair<bool, std::optional<std::string>>;

bool blocks_data_read(const std::optional<std::string>& system_reason);
bool is_platform_database(const std::optional<std::string>& system_reason);

class SystemDatabaseClassifier {
 public:
  // The `database` configuration section (anything but a map counts as an empty one).
  explicit SystemDatabaseClassifier(const Json& db_config);

  // engine "psql" is PostgreSQL, anything else MySQL. On PostgreSQL the names are schemas of the
  // connected database: information_schema and pg_* are catalogue schemas, and every other schema
  // of the core datasource belongs to the gateway. The core datasource's database counts as the
  // gateway's own on every datasource (they often share a server).
  SystemVerdict classify(std::string_view datasource_id, std::string_view database_name, std::string_view engine,
                         std::optional<bool> datallowconn = std::nullopt) const;

  // The connection map of a datasource: its `connections` entry; the whole section for "core"
  // and the default id; else an empty map.
  Json get_connection_config(std::string_view datasource_id) const;
  // The given name trimmed, else the datasource's configured database trimmed, else empty.
  std::string resolve_database_name(std::string_view datasource_id, std::string_view database) const;
  // The configured database of a datasource (empty when none).
  std::string configured_database(std::string_view datasource_id) const;
  // Whether the id names the core datasource ("core" or the configured default).
  bool is_core_datasource(std::string_view datasource_id) const;

 private:
  Json section_;
  std::set<std::string, std::less<>> system_databases_;
};

class SystemDatabaseGateError : public std::runtime_error {
 public:
  explicit SystemDatabaseGateError(std::string reason = "system_database", std::string system_reason = "")
      : std::runtime_error(reason), reason_(std::move(reason)), system_reason_(std::move(system_reason)) {}
  const std::string& reason() const { return reason_; }
  const std::string& system_reason() const { return system_reason_; }
  Json to_dict() const;

 private:
  std::string reason_;
  std::string system_reason_;
};

struct SystemDatabaseGate {
  // Throws SystemDatabaseGateError for a system database ("unknown" for an empty reason).
  static void assert_mutating_allowed(bool is_system, const std::optional<std::string>& system_reason = {});
};

// The gateway's own database of a datasource as the studio's platform route answers it; none
// when the datasource has no configured database. driver_type: "mysql" or "psql".
std::optional<Json> platform_database_map(const Json& db_config, std::string_view datasource_id,
                                          std::string_view driver_type);

// ---- value objects ----

struct DatabaseListItem {
  std::string name;
  bool is_system = false;
  std::optional<std::string> system_reason;
  std::optional<int64_t> size_bytes;
  std::optional<int64_t> table_count;
  std::optional<std::string> encoding;
  Json to_dict() const;
};

struct DatabaseContext {
  std::string datasource_id;
  std::string database;
  std::string driver_type;
  bool is_system = false;
  std::optional<std::string> system_reason;
  bool readonly = false;
  bool blocks_data_read = false;
  bool is_platform = false;
  Json permissions = Json::object();
  Json to_dict() const;
};

struct TableInfo {
  std::string name;
  std::string object_type;  // "table" or "view"
  Json to_dict() const { return Json{{"name", name}, {"type", object_type}}; }
};

struct ColumnInfo {
  std::string name;
  std::string data_type;
  bool nullable = true;
  Json default_value;  // text or null
  bool is_primary_key = false;
  Json to_dict() const;
};

struct TableStructure {
  std::string name;
  std::vector<ColumnInfo> columns;
  std::vector<std::string> primary_key;
  Json indexes = Json::array();       // {name, unique, column}
  Json foreign_keys = Json::array();  // {name, column, referenced_table, referenced_column}
  std::optional<int64_t> estimated_rows;
  Json to_dict() const;
  bool has_column(std::string_view column) const;
};

}  // namespace qv::ops
