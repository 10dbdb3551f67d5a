#pragma once
// Small text helpers of the OpenAPI code: the non-empty segments of a path (ASCII case from the
// kernel).
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ascii_text.hpp"

namespace qv::admin::openapi {

inline std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace qv::admin::openapi
