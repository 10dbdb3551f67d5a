// A request as the framework's server reads it: the head checked byte by byte as it arrives and
// parsed in place, the start line and framing read, then a chunked body decoded in pieces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "http/detail/h1.hpp"
#include "http/request.hpp"

using namespace qv::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const std::uint8_t split = in.byte();
  const std::string_view bytes = in.rest();
  constexpr std::size_t kMaxHead = 8192;

  // The head arrives in pieces; each time the validator sees the bytes so far, as the server does.
  Request req;
  detail::HeadView head;
  detail::HeadValidator validator;
  detail::HeadParse parsed = detail::HeadParse::partial;
  std::size_t have = 0, scanned = 0;
  for (std::size_t step = 0;; ++step) {
    have = std::min(bytes.size(), have + qv::fuzz::piece_size(split, step));
    const std::string_view buffered = bytes.substr(0, have);
    req.headers.clear();
    parsed = detail::parse_head(
        buffered, kMaxHead, head, [&req](std::string_view k, std::string_view v) { req.headers.add(std::string(k), std::string(v)); },
        scanned);
    if (parsed == detail::HeadParse::partial && !validator.feed(buffered)) parsed = detail::HeadParse::invalid;
    if (parsed != detail::HeadParse::partial || have == bytes.size()) break;
    scanned = have;
  }
  if (parsed != detail::HeadParse::complete) return 0;

  // The start line and framing, as server.cpp reads them.
  if (!detail::is_token(head.start[0])) return 0;
  if (head.start[2] == "HTTP/1.1") req.version = 11;
  else if (head.start[2] == "HTTP/1.0") req.version = 10;
  else return 0;
  req.method.assign(head.start[0]);
  if (!req.set_target(head.start[1])) return 0;
  detail::RequestFraming framing;
  if (!detail::read_request_framing(req.version, req.headers, framing)) return 0;

  // What handlers read of a request.
  (void)req.mimetype();
  (void)req.is_websocket_upgrade();
  // The view-based look-up reads the Cookie fields as the parse does: each name's first value.
  const MultiDict& cookies = req.cookies();
  for (const auto& [name, value] : cookies) {
    const auto view = find_cookie(req.headers, name);
    if (!view || *view != *cookies.find(name)) std::abort();
  }
  if (find_cookie(req.headers, "").has_value()) std::abort();

  if (!framing.chunked) return 0;
  const std::string_view body = bytes.substr(head.size);
  detail::ChunkedDecoder decoder;
  std::string out;
  std::size_t start = 0, end = 0;
  for (std::size_t step = 0; start <= body.size(); ++step) {
    end = std::min(body.size(), end + qv::fuzz::piece_size(split, step));
    std::size_t used = 0;
    const qv::fuzz::Piece piece(body.substr(start, end - start));
    const auto r = decoder.feed(piece.view(), used, out, 1 << 16);
    start += used;
    if (r != detail::ChunkedDecoder::Result::more) break;
    if (end == body.size()) break;
  }
  return 0;
}
