#pragma once
// Typed reads of the values in a result row (a JSON map from column name to value). Drivers
// hand numbers as numbers or text, date-times as text, and NULL as null; these accept each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {

// The value under a column; null when the column is missing.
const Json& row_value(const Json& row, std::string_view column);

std::optional<int64_t> row_opt_int(const Json& row, std::string_view column);
int64_t row_int(const Json& row, std::string_view column, int64_t def = 0);
std::optional<std::string> row_opt_text(const Json& row, std::string_view column);
std::string row_text(const Json& row, std::string_view column, std::string_view def = "");
// 0/1, true/false, "0"/"1"; null and anything else give def.
bool row_bool(const Json& row, std::string_view column, bool def = false);
// "YYYY-MM-DD HH:MM:SS[.ffffff]" or ISO-8601 text; null or unreadable text gives nothing.
std::optional<UtcTime> row_opt_time(const Json& row, std::string_view column);

// A UTC time as the database's DATETIME literal text ("YYYY-MM-DD HH:MM:SS[.ffffff]").
std::string sql_datetime(UtcTime t);

}  // namespace qv::db
