#pragma once
// The one way JSON text from outside becomes a Json value: request bodies, upstream and peer
// replies, stored columns, plugin and module files. Nesting is bounded, and reading costs time
// linear in the text: object members are appended and repeated keys found through a hash of the
// keys seen, where Json::parse of an ordered object searches every member for every key.
// A repeated key keeps what Json::parse does: the last value, at the place of the first key.
// (The reader itself lives in the SDK library, below the kernel, so plugins' requests share it.)
#include <cstddef>
#include <optional>
#include <string_view>

#include "kernel/json.hpp"

namespace qv {

// Deeper than this is refused: every recursive walk of a value (copy, compare, dump) stays
// within a thread's stack, and nothing real comes near it.
inline constexpr std::size_t kJsonMaxDepth = 512;

// The value of `text`; nothing when it is not one JSON value (blanks around it allowed) or it
// nests deeper than max_depth.
std::optional<Json> read_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The same, throwing Json::parse_error (as Json::parse does, with its texts) for text that is not
// JSON, and for nesting deeper than max_depth.
Json read_json_or_throw(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Whether text opens more than max_depth arrays and objects at once (strings skipped), whatever
// else is wrong with it: tells a refusal for depth from other faults.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The same as one value, for code written against Json::parse(text, nullptr, false): a discarded
// value (is_discarded()) for text that is refused.
Json read_json_or_discarded(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

}  // namespace qv
