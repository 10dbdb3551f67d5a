/*
 * Builds the JSON objects that statements answer with and classifies statements and error texts.
 * Callers test success first; the remaining keys depend on which builder made the object.
 */
#include "db/query_result.hpp"

#include <array>

namespace qv::db {

namespace {
// Unlike std::isspace, independent of the locale and defined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// Skips leading whitespace and ignores case: "  select 1" is a query, a statement starting with
// WITH is not.
bool is_query_statement(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && is_space(sql[i])) ++i;
  sql.remove_prefix(i);
  static constexpr std::array<std::string_view, 4> kWords{"SELECT", "SHOW", "DESCRIBE", "EXPLAIN"};
  for (auto w : kWords) {
    if (sql.size() < w.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < w.size() && match; ++k) match = ascii_upper(sql[k]) == w[k];
    if (match) return true;
  }
  return false;
}

QueryResult query_rows_result(Json rows) {
  QueryResult r = Json::object();
  r["success"] = true;
  // Counted before the move, after which rows no longer holds them.
  const auto n = rows.size();
  r["data"] = std::move(rows);
  r["count"] = n;
  return r;
}

QueryResult query_change_result(int64_t affected_rows, const std::optional<uint64_t>& last_insert_id) {
  QueryResult r = Json::object();
  r["success"] = true;
  r["affected_rows"] = affected_rows;
  r["last_insert_id"] = last_insert_id ? Json(*last_insert_id) : Json(nullptr);
  r["data"] = Json::array();
  return r;
}

QueryResult query_failure_result(std::string message) {
  QueryResult r = Json::object();
  r["success"] = false;
  r["message"] = std::move(message);
  r["data"] = Json::array();
  return r;
}

// Has no data key, unlike query_failure_result.
QueryResult query_no_connection_result() {
  QueryResult r = Json::object();
  r["success"] = false;
  r["message"] = std::string(kNoConnectionMessage);
  return r;
}

// Matches the wording of MySQL and PostgreSQL, case-sensitively.
bool is_duplicate_key_error(std::string_view message) {
  return message.find("Duplicate entry") != std::string_view::npos ||
         message.find("duplicate key value") != std::string_view::npos;
}

}  // namespace qv::db
