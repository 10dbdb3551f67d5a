#pragma once
// Row access to the plugin's own declared tables (permission access_database, after
// register_data_tables). Every table and column name is checked, every value is a bound
// parameter. Statements are MySQL's dialect: on another engine every call raises DatabaseError.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/errors.hpp"
#include "quillvane/json.hpp"
#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

struct FindOptions {
  // "column" or "column desc"/"column DESC": one column, ascending unless DESC.
  std::optional<std::string> order;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  // Selected columns; all ("*") when absent.
  std::optional<std::vector<std::string>> columns;
};

// Filters are a JSON object of column -> value, joined with AND in their order (plain
// equality: a null value matches no row). Refusals: ValueError for malformed names, empty rows
// and missing filters; PluginDataAccessError for a table the plugin has not declared;
// PermissionError for a statement the core's guard refuses; DatabaseError for a statement the
// database refuses. No row, no rows and zero mean exactly that.
class QV_SDK_API PluginDataAccessService {
 public:
  virtual ~PluginDataAccessService();

  // The first matching row, or nothing.
  virtual std::optional<Json> find_one(const std::string& table, const Json& filters = Json::object(),
                                       const std::optional<std::vector<std::string>>& columns = std::nullopt) = 0;
  // The matching rows (a JSON array of objects).
  virtual Json find_many(const std::string& table, const Json& filters = Json::object(),
                         const FindOptions& options = {}) = 0;
  virtual int64_t count(const std::string& table, const Json& filters = Json::object()) = 0;
  // The generated id, or nothing when the table has none.
  virtual std::optional<int64_t> insert(const std::string& table, const Json& row) = 0;
  // Rows changed; an empty patch changes nothing and answers 0.
  virtual int64_t update(const std::string& table, const Json& filters, const Json& patch) = 0;
  // Rows deleted.
  virtual int64_t delete_rows(const std::string& table, const Json& filters) = 0;
  // As insert and update, with every object or array value stored as its JSON text
  // (["a", "b"]; non-ASCII as \uXXXX).
  virtual std::optional<int64_t> insert_json(const std::string& table, const Json& row) = 0;
  virtual int64_t update_json(const std::string& table, const Json& filters, const Json& patch) = 0;

  // Runs fn on one held connection: fn's calls on the service it is given are one transaction,
  // committed when fn returns and rolled back when it throws (the error goes on).
  virtual void transaction(const std::function<void(PluginDataAccessService& tx)>& fn) = 0;
};

}  // namespace qv::sdk
