/*
 * Reads one column of a result row as the type the caller wants, whatever form the driver gave it.
 * The typed readers start from row_value, so a missing column, a NULL and a row that is not a map
 * look alike to them; row_int, row_text and row_bool then fall back on the caller's default.
 * sql_datetime goes the other way, from time to text.
 */
#include "db/row_values.hpp"

#include <charconv>

namespace qv::db {

// The reference points into row or at one shared static null, so it must not outlive the row.
const Json& row_value(const Json& row, std::string_view column) {
  static const Json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(column);
  return it == row.end() ? null_value : *it;
}

std::optional<int64_t> row_opt_int(const Json& row, std::string_view column) {
  const Json& v = row_value(row, column);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return whole_part(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must fill the whole text: "42" gives 42, "42abc" and "4.2" give nothing.
    if (ec == std::errc() && p == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

int64_t row_int(const Json& row, std::string_view column, int64_t def) {
  return row_opt_int(row, column).value_or(def);
}

std::optional<std::string> row_opt_text(const Json& row, std::string_view column) {
  const Json& v = row_value(row, column);
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  // Numbers and booleans come out as their JSON text, 7 as "7".
  return v.dump();
}

std::string row_text(const Json& row, std::string_view column, std::string_view def) {
  auto v = row_opt_text(row, column);
  return v ? *v : std::string(def);
}

bool row_bool(const Json& row, std::string_view column, bool def) {
  const Json& v = row_value(row, column);
  if (v.is_boolean()) return v.get<bool>();
  if (auto n = row_opt_int(row, column)) return *n != 0;
  return def;
}

std::optional<UtcTime> row_opt_time(const Json& row, std::string_view column) {
  const Json& v = row_value(row, column);
  if (!v.is_string()) return std::nullopt;
  auto dt = parse_isoformat(v.get_ref<const std::string&>());
  if (!dt) return std::nullopt;
  return dt->to_utc();
}

std::string sql_datetime(UtcTime t) {
  // Counts before 1970 can leave a negative remainder: -1 becomes 999999.
  auto micros = t.time_since_epoch().count() % 1000000;
  if (micros < 0) micros += 1000000;
  return format_utc(t, micros ? "%Y-%m-%d %H:%M:%S.%f" : "%Y-%m-%d %H:%M:%S");
}

}  // namespace qv::db
