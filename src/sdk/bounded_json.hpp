#pragma once
// The bounded JSON reader behind qv::read_json (kernel/json_reader.hpp) and Request::json(); not
// part of the SDK's headers.
#include <cstddef>
#include <optional>
#include <string_view>

#include "quillvane/json.hpp"
#include "quillvane/sdk_api.hpp"

namespace qv::sdk::detail {

QV_SDK_API std::optional<Json> read_json(std::string_view text, std::size_t max_depth);
QV_SDK_API Json read_json_or_throw(std::string_view text, std::size_t max_depth);

}  // namespace qv::sdk::detail
