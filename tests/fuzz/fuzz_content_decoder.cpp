// Compressed reply bodies as the HTTP client undoes them (Content-Encoding gzip or deflate),
// fed in pieces. The first byte picks the form: the rest either as the body itself, or as the
// text the fuzzer writes, compressed here (gzip, zlib or raw deflate, one or two members) and
// then maybe cut or changed at one byte. An intact body must give its text back in any pieces,
// and no body may give more than the limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_deflate.hpp"
#include "fuzz_input.hpp"
#include "http/client_types.hpp"
#include "http/content_decoder.hpp"

using namespace qv::http;


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const std::uint8_t form = in.byte();
  const std::uint8_t split = in.byte();
  const std::uint8_t limit = in.byte();
  const std::string_view text = in.rest();
  const char* encoding = (form & 1) ? "gzip" : "deflate";
  // A small limit now and then, so the limit is met inside a piece and at its edge.
  const std::uint64_t max_output = (limit & 0x80) ? limit & 0x7F : std::uint64_t{1} << 20;

  std::string body;
  bool intact = false;
  if (form & 2) {
    // gzip: one or two members; deflate: zlib-wrapped or raw.
    const int bits = (form & 1) ? 31 : ((form & 4) ? -15 : 15);
    body = qv::fuzz::deflated(text, bits);
    if ((form & 1) && (form & 8)) body += qv::fuzz::deflated(text.substr(text.size() / 2), bits);
    intact = true;
    if (form & 16) {
      const std::size_t at = (static_cast<std::size_t>(form) * 131 + split) % (body.size() + 1);
      if (form & 32) body.resize(at);
      else if (at < body.size()) body[at] = static_cast<char>(body[at] ^ (1 + (split & 0x7F)));
      intact = false;
    }
  } else {
    body.assign(text);
  }

  auto decoder = ContentDecoder::for_encoding(encoding, max_output);
  if (!decoder) std::abort();
  std::string out;
  bool refused = false;
  try {
    std::size_t start = 0;
    for (std::size_t step = 0; start < body.size(); ++step) {
      const std::size_t n = std::min(body.size() - start, qv::fuzz::piece_size(split, step) * ((split & 1) ? 1 : 512));
      const qv::fuzz::Piece piece(std::string_view(body).substr(start, n));
      decoder->feed(piece.view(), out);
      start += n;
    }
    decoder->finish();
  } catch (const ClientError&) {
    refused = true;
  }
  if (out.size() > max_output) std::abort();
  if (intact) {
    std::string expected(text);
    if ((form & 1) && (form & 8)) expected.append(text.substr(text.size() / 2));
    if (expected.size() <= max_output && (refused || out != expected)) std::abort();
    if (expected.size() > max_output && !refused) std::abort();
  }
  return 0;
}
