// The compact-JSON scan against what it stands for: a text passes exactly when parsing it and
// writing it again gives it back, less the forms it leaves to the parser on purpose; every
// classification path gives the same answer. The text is scanned as given and again one level
// down behind a key whose length the first byte sets, so each piece meets the 64-byte block
// edges at another offset; then twice in an array, three times in an object (the last with no
// key), followed by itself less one byte (an object read against the keys of the one before it),
// and four times in an array with room after it, the third with one byte changed (objects that
// repeat the one before but in value strings and digits are compared with it in bulk), and
// twice more with a digit put in at one place, twice.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/compact_json.hpp"
#include "kernel/json.hpp"

namespace {

using qv::Json;
namespace cj = qv::compact_json;

// Forms that come back unchanged but that the scan refuses: \u escapes (of control characters),
// fractions and exponents, integers of more than 18 characters, values nested more than 64
// deep, more than 64 keys in an object or 1024 in the objects open at once.
bool left_to_the_parser(const Json& v, int depth, std::size_t open_keys) {
  if (depth > 64) return true;
  if (v.is_number_float()) return true;
  if (v.is_number()) return v.dump().size() > 18;
  auto escaped_control = [](const std::string& s) {
    for (unsigned char c : s)
      if (c < 0x20 && c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t') return true;
    return false;
  };
  if (v.is_string()) return escaped_control(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() > 64) return true;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (++open_keys > 1024 || escaped_control(it.key()) || left_to_the_parser(it.value(), depth + 1, open_keys))
        return true;
  }
  if (v.is_array())
    for (const auto& member : v)
      if (left_to_the_parser(member, depth + 1, open_keys)) return true;
  return false;
}

void check(std::string_view text) {
  const bool got = qv::is_compact_json_object(text);
  for (cj::Path p : {cj::Path::portable, cj::Path::sse2, cj::Path::avx2})
    if (cj::has_path(p) && cj::is_compact_object(text, p) != got) std::abort();
  const Json parsed = qv::read_json_or_discarded(text);
  const bool comes_back = !parsed.is_discarded() && parsed.is_object() &&
                          parsed.dump(-1, ' ', false, Json::error_handler_t::replace) == text;
  if (got && !comes_back) std::abort();
  if (!got && comes_back && !left_to_the_parser(parsed, 0, 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const std::uint8_t shift = in.byte();
  const std::string_view text = in.rest();
  check(qv::fuzz::Piece(text).view());
  const std::string nested = "{\"" + std::string(shift % 64, 'k') + "\":" + std::string(text) + "}";
  check(qv::fuzz::Piece(nested).view());
  const std::string twice = "{\"k\":[" + std::string(text) + "," + std::string(text) + "]}";
  check(qv::fuzz::Piece(twice).view());
  // Three times as an object's values, the last without a key: never compact.
  const std::string keyless = "{\"k\":" + std::string(text) + ",\"l\":" + std::string(text) + "," + std::string(text) + "}";
  check(qv::fuzz::Piece(keyless).view());
  if (!text.empty()) {
    std::string cut(text);
    cut.erase(shift % cut.size(), 1);
    check(qv::fuzz::Piece("{\"k\":[" + std::string(text) + "," + cut + "]}").view());
    std::string changed(text);
    changed[shift % changed.size()] = static_cast<char>(text.back() ^ shift);
    const std::string t(text);
    check(qv::fuzz::Piece("{\"k\":[" + t + "," + t + "," + changed + "," + t + "],\"p\":\"" + std::string(64, 'p') + "\"}").view());
    // A digit more at one place, twice (as a counter grows), then the text again.
    std::string grown(text);
    grown.insert(shift % grown.size(), 1, static_cast<char>('1' + shift % 9));
    check(qv::fuzz::Piece("{\"k\":[" + t + "," + t + "," + grown + "," + grown + "," + t + "],\"p\":\"" +
                          std::string(64, 'p') + "\"}").view());
  }
  return 0;
}
