#pragma once
// Row access of one plugin to the tables it declared: every table and column name checked,
// every value a bound parameter, one statement per call through the database manager's guarded
// call, allowed only that statement's kind. MySQL dialect (back-quoted names, %s parameters).
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/query_result.hpp"
#include "quillvane/data.hpp"

namespace qv::db {
class DatabaseManager;
class LeasedConnection;
}  // namespace qv::db

namespace qv::extensions {

// One statement with its parameters, in placeholder order.
struct PluginStatement {
  std::string sql;
  db::SqlParams params;
};

// The statement builders, checking names as the service does (sdk::ValueError,
// sdk::PluginDataAccessError).
class PluginStatementBuilder {
 public:
  PluginStatementBuilder(std::string plugin, std::set<std::string> tables);

  PluginStatement find_one(const std::string& table, const Json& filters,
                           const std::optional<std::vector<std::string>>& columns) const;
  PluginStatement find_many(const std::string& table, const Json& filters, const sdk::FindOptions& options) const;
  PluginStatement count(const std::string& table, const Json& filters) const;
  PluginStatement insert(const std::string& table, const Json& row) const;
  // Nothing for an empty patch (no statement runs).
  std::optional<PluginStatement> update(const std::string& table, const Json& filters, const Json& patch) const;
  PluginStatement delete_rows(const std::string& table, const Json& filters) const;

  const std::string& plugin() const { return plugin_; }
  const std::set<std::string>& tables() const { return tables_; }

 private:
  std::string checked_table(const std::string& table) const;

  std::string plugin_;
  std::set<std::string> tables_;
};

// Every object or array value of a row as its JSON text (", " and ": " separators, non-ASCII
// as \uXXXX).
Json json_encoded_values(const Json& row);

class PluginDataAccessService : public sdk::PluginDataAccessService {
 public:
  // The tables are a copy taken now; later declarations do not reach this service.
  PluginDataAccessService(std::shared_ptr<db::DatabaseManager> db, std::string plugin, std::set<std::string> tables);

  std::optional<Json> find_one(const std::string& table, const Json& filters,
                               const std::optional<std::vector<std::string>>& columns) override;
  Json find_many(const std::string& table, const Json& filters, const sdk::FindOptions& options) override;
  int64_t count(const std::string& table, const Json& filters) override;
  std::optional<int64_t> insert(const std::string& table, const Json& row) override;
  int64_t update(const std::string& table, const Json& filters, const Json& patch) override;
  int64_t delete_rows(const std::string& table, const Json& filters) override;
  std::optional<int64_t> insert_json(const std::string& table, const Json& row) override;
  int64_t update_json(const std::string& table, const Json& filters, const Json& patch) override;
  void transaction(const std::function<void(sdk::PluginDataAccessService& tx)>& fn) override;

 private:
  // A service whose statements run on the held connection of an open transaction.
  PluginDataAccessService(std::shared_ptr<db::DatabaseManager> db, PluginStatementBuilder builder,
                          db::LeasedConnection* connection);
  db::QueryResult run(const PluginStatement& statement, const char* kind);

  std::shared_ptr<db::DatabaseManager> db_;
  PluginStatementBuilder builder_;
  db::LeasedConnection* connection_ = nullptr;
};

}  // namespace qv::extensions
