#pragma once
// Whether a JSON reply can be passed on as it came, without parsing and writing it again.
#include <string_view>

namespace qv {

// True when text is one JSON object that parsing and writing it again (compact, UTF-8 kept)
// would give back unchanged: no blanks outside strings, no escapes but \" \\ \b \f \n \r \t,
// valid UTF-8, whole numbers in plain form, no repeated key. Anything else answers false and is
// parsed the long way (so do objects nested more than 64 deep or with more than 64 keys).
bool is_compact_json_object(std::string_view text);

namespace compact_json {

// The ways of finding quotes, backslashes, control and non-ASCII bytes many at a time, and of
// comparing objects. The first call of is_compact_json_object picks the widest the CPU has; tests
// pin each one.
enum class Path { portable, sse2, avx2 };
bool has_path(Path path);
// is_compact_json_object on a given path (a path the CPU lacks runs a narrower one).
bool is_compact_object(std::string_view text, Path path);

}  // namespace compact_json
}  // namespace qv
