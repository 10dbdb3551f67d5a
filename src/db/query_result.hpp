#pragma once
// The one result shape of every driver call, and the errors of the database layer.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::db {

// A JSON map in one of four shapes:
//   query statement (SELECT/SHOW/DESCRIBE/EXPLAIN prefix): success, data (row maps), count
//   other statement: success, affected_rows, last_insert_id (null on PostgreSQL), data []
//   failed statement: success false, message, data []
//   no connection: success false, message "Нет соединения с базой данных" (no data key)
using QueryResult = Json;

// Positional statement parameters (%s on MySQL, $1... on PostgreSQL).
using SqlParams = std::vector<Json>;

inline constexpr std::string_view kNoConnectionMessage = "Нет соединения с базой данных";

// A failure the database layer raises instead of answering a result: a pool that cannot open a
// connection, a failed transaction command, a failed ORM statement.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a failure text is the database's refusal of a second row with the same unique key
// (MySQL "Duplicate entry ...", PostgreSQL "duplicate key value ...").
bool is_duplicate_key_error(std::string_view message);

// A statement refused by the raw_query guard.
class DbAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the text, after leading white space and in upper case, begins with SELECT, SHOW,
// DESCRIBE or EXPLAIN. A plain prefix test: WITH ... or a leading comment is not a query.
bool is_query_statement(std::string_view sql);

// What one statement did on one connection, before it is shaped into a QueryResult.
struct StatementResult {
  bool ok = false;
  std::string error;        // failure text from the server or client
  bool has_rows = false;    // the statement produced a result set
  Json rows = Json::array();
  int64_t affected_rows = 0;
  std::optional<uint64_t> last_insert_id;  // MySQL only
};

QueryResult query_rows_result(Json rows);
QueryResult query_change_result(int64_t affected_rows, const std::optional<uint64_t>& last_insert_id);
QueryResult query_failure_result(std::string message);
QueryResult query_no_connection_result();

}  // namespace qv::db
