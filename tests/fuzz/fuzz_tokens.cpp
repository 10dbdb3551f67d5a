// API keys and one-time e-mail tokens as they arrive (header, query or JSON text): trimmed of
// white space as users paste them, hashed for the lookup, the token purpose read back; and a
// token carried in a link's query read back as it was.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "http/headers.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/unicode_text.hpp"
#include "kernel/digest.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view raw = in.rest();
  const std::string trimmed = identity::trim_space(raw);
  if (trimmed.size() > raw.size()) __builtin_trap();
  (void)sha256_hex(trimmed);
  (void)identity::lower_case(raw);
  if (auto purpose = identity::email_token_purpose_from_text(raw)) {
    if (identity::to_text(*purpose) != raw) __builtin_trap();
  }
  const std::string query = "token=" + http::url_encode(raw);
  if (http::parse_query(query).get("token") != raw) __builtin_trap();
  return 0;
}
