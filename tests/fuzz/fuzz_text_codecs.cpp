// Base64 and UTF-8 as outside text meets them (etcd keys and values, Basic credentials, token
// parts, user names and log searches): base64 read in both alphabets, what reads is as long as
// its text less blanks and padding, and what is written reads back; the UTF-8 units cover the
// text, the cleaned forms are well-formed, and a well-formed text is left as it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel/base64.hpp"
#include "kernel/utf8.hpp"

using namespace qv;

namespace {
// The text less blanks and '=', as the reader takes it.
std::string bare(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '=') out.push_back(c);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url}) {
    if (auto decoded = base64_decode(text, alphabet)) {
      // Unused low bits of the last character are let through (as Python's reader does), so
      // only the length must agree.
      if (base64_encode(*decoded, alphabet, false).size() != bare(text).size()) std::abort();
    }
    const std::string encoded = base64_encode(text, alphabet, (size & 1) != 0);
    const auto back = base64_decode(encoded, alphabet);
    if (!back || *back != text) std::abort();
  }

  bool all_valid = true;
  std::size_t units = 0, bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    bool valid = true;
    const std::size_t n = utf8_unit(text, i, valid);
    if (n == 0 || i + n > text.size()) std::abort();
    all_valid = all_valid && valid;
    bad += valid ? 0 : 1;
    ++units;
    i += n;
  }
  if (valid_utf8(text) != all_valid) std::abort();
  const std::string dropped = utf8_drop_invalid(text);
  const std::string replaced = utf8_replace_invalid(text);
  if (!valid_utf8(dropped) || !valid_utf8(replaced)) std::abort();
  if (utf8_length(replaced) != units) std::abort();
  if (all_valid && (dropped != text || replaced != text)) std::abort();
  if (!all_valid && bad == 0) std::abort();
  const std::string lower = utf8_lower(replaced);
  if (!valid_utf8(lower) || utf8_length(lower) != units) std::abort();
  const std::string_view head = utf8_prefix(replaced, units / 2);
  if (utf8_length(head) != units / 2 || !valid_utf8(head)) std::abort();
  (void)strip_ascii_space(text);
  return 0;
}
