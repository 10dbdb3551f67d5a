// An upstream's reply as the proxy's keep-alive client reads it: the head parsed in place (and
// checked against the general head parser), status line and framing read, then a chunked body
// decoded in pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "http/detail/h1.hpp"

using namespace qv::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string_view method = (flags & 1) ? "HEAD" : "GET";
  std::string_view bytes = in.rest();

  // Interim (1xx) replies are skipped until a final one.
  for (int replies = 0; replies < 8; ++replies) {
    std::vector<std::pair<std::string, std::string>> fields;
    detail::HeadView hv;
    std::size_t count = 0;
    const auto parsed = detail::parse_reply_head(bytes, 8192, hv, count,
                                                 [&](std::size_t i, std::string_view k, std::string_view v) {
                                                   fields.resize(i + 1);
                                                   fields[i] = {std::string(k), std::string(v)};
                                                 });
    fields.resize(count);
    // The one-pass reader gives parse_head's verdict, start line and fields.
    std::vector<std::pair<std::string, std::string>> expected;
    detail::HeadView ev;
    const auto verdict = detail::parse_head(bytes, 8192, ev, [&](std::string_view k, std::string_view v) {
      expected.emplace_back(std::string(k), std::string(v));
    });
    if (verdict != parsed) std::abort();
    if (parsed != detail::HeadParse::complete) return 0;
    if (fields != expected || ev.size != hv.size || ev.start[0] != hv.start[0] || ev.start[1] != hv.start[1] ||
        ev.start[2] != hv.start[2])
      std::abort();
    const int status = detail::read_status_line(hv);
    if (status <= 0) return 0;
    const bool http10 = hv.start[0] == "HTTP/1.0";
    bytes.remove_prefix(hv.size);
    if (status < 200 && status != 101) continue;

    detail::ReplyFraming rf;
    if (!detail::read_reply_framing(method, status, http10, fields, rf)) return 0;
    if (rf.body != detail::BodyFraming::chunked) return 0;
    detail::ChunkedDecoder decoder;
    std::string out;
    std::size_t start = 0, end = 0;
    for (std::size_t step = 0;; ++step) {
      end = std::min(bytes.size(), end + qv::fuzz::piece_size(flags >> 1, step));
      std::size_t used = 0;
      const qv::fuzz::Piece piece(bytes.substr(start, end - start));
      const auto r = decoder.feed(piece.view(), used, out, 1 << 16);
      start += used;
      if (r != detail::ChunkedDecoder::Result::more || end == bytes.size()) break;
    }
    return 0;
  }
  return 0;
}
