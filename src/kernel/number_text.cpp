#include "kernel/number_text.hpp"

#include <charconv>

#include "kernel/utf8.hpp"

namespace qv {

std::optional<std::int64_t> parse_whole_number(std::string_view t) {
  t = strip_ascii_space(t);
  if (t.size() > 1 && t.front() == '+' && t[1] >= '0' && t[1] <= '9') t.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<double> parse_decimal_number(std::string_view t) {
  t = strip_ascii_space(t);
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace qv
