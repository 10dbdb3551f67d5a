#pragma once
// The query engine of the external data API: a structured request (entity, action, fields,
// filters, data, sort, limit, offset) becomes one parameterised statement on the datasource and
// database a key works on; nothing of the request is pasted into SQL text but identifiers that
// pass the identifier rule, quoted for the engine. Beside it the per-key transaction records.
// Calls block (database): run them on worker threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/query_result.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class DatabaseManager;
class DatasourceDriver;
class Session;
}

namespace qv::ops {

inline constexpr std::array<std::string_view, 4> ALLOWED_ACTIONS = {"select", "insert", "update", "delete"};
inline constexpr std::array<std::string_view, 11> ALLOWED_FILTER_OPERATORS = {
    "eq", "ne", "gt", "gte", "lt", "lte", "like", "in", "not_in", "is_null", "is_not_null"};
inline constexpr int64_t kDefaultQueryLimit = 100;
inline constexpr int64_t kMaxQueryLimit = 1000;
// Open transactions one key may hold at once.
inline constexpr std::size_t kMaxOpenTransactionsPerKey = 32;

// One letter or "_", then letters, digits and "_" (ASCII).
bool is_query_identifier(std::string_view text);

// A statement ready for the driver: its text with the engine's placeholders and the values in
// order, the database it runs in, and the secret columns a select drops from its rows.
struct PreparedQuery {
  std::string sql;
  db::SqlParams params;
  std::string database;
  std::string driver_type;  // "mysql" or "psql"
  bool is_select = false;
  std::vector<std::string> dropped_columns;  // lower case
  std::shared_ptr<db::DatasourceDriver> driver;
};

class DBQueryService {
 public:
  // Opens the session a transaction record holds; no statement runs in it.
  using SessionFactory = std::function<db::Session()>;

  // Over a database manager of its own (its pools open on the first statement). Sessions come
  // from the process's ORM engine unless a factory is given.
  explicit DBQueryService(std::shared_ptr<db::DatabaseManager> manager, SessionFactory sessions = nullptr,
                          std::shared_ptr<RandomSource> random = nullptr);
  ~DBQueryService();
  DBQueryService(const DBQueryService&) = delete;
  DBQueryService& operator=(const DBQueryService&) = delete;

  // The request (an object: entity, action, fields, filters, data, sort, limit, offset) as the
  // statement it gives on the target, or the refusal {success false, error[, code]}. Code
  // "entity_not_allowed" marks a secret column named on the gateway's own database.
  std::variant<PreparedQuery, Json> prepare(const Json& request, const std::string& datasource_id,
                                            const std::string& database) const;
  // prepare, then the statement through the driver: the driver's QueryResult, or a refusal, or
  // {success false, error, error_type} for an unexpected failure.
  db::QueryResult execute_parameterized_query(const Json& request, const std::string& datasource_id,
                                              const std::string& database) const;

  // ResultMaps: success true with transaction_id and message, or success false with error.
  Json begin_transaction(const std::optional<std::string>& transaction_id, int64_t key_id);
  Json commit_transaction(const std::string& transaction_id, int64_t key_id);
  Json rollback_transaction(const std::string& transaction_id, int64_t key_id);
  // The open transactions' ids of the key (all of them without one), in id order.
  std::vector<std::string> get_active_transactions(std::optional<int64_t> key_id) const;

  const db::DatabaseManager& manager() const { return *manager_; }

 private:
  struct Transaction;
  Json end_transaction(const std::string& transaction_id, int64_t key_id, bool commit);

  std::shared_ptr<db::DatabaseManager> manager_;
  SessionFactory sessions_;
  std::shared_ptr<RandomSource> random_;
  Logger log_{"db_query_service"};

  mutable std::mutex tx_mu_;
  std::map<std::string, std::shared_ptr<Transaction>, std::less<>> transactions_;
};

}  // namespace qv::ops
