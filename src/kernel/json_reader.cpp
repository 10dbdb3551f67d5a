#include "kernel/json_reader.hpp"

#include "sdk/bounded_json.hpp"

namespace qv {

std::optional<Json> read_json(std::string_view text, std::size_t max_depth) {
  return sdk::detail::read_json(text, max_depth);
}

Json read_json_or_throw(std::string_view text, std::size_t max_depth) {
  return sdk::detail::read_json_or_throw(text, max_depth);
}

Json read_json_or_discarded(std::string_view text, std::size_t max_depth) {
  auto v = sdk::detail::read_json(text, max_depth);
  return v ? std::move(*v) : Json(Json::value_t::discarded);
}

}  // namespace qv
