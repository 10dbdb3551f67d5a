/*
 * Inflates a compressed reply body chunk by chunk with zlib. The encoding's name picks the format,
 * each feed() appends what its chunk yields, and finish() has to follow the last chunk, since only
 * it notices a body cut short. zlib starts once enough bytes have come to tell the format;
 * started_ and ended_ carry the stream's state between calls.
 */
#include "http/content_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "http/client_types.hpp"

namespace qv::http {

struct ContentDecoder::State {
  // zlib's internal state points back to this struct, so it must stay at one address while
  // inflating; the zeroed fields select zlib's default allocator.
  z_stream zs{};
  std::string pending;  // first bytes of a deflate body, until its format is known
};

namespace {
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::for_encoding(std::string_view enc, std::uint64_t max_output) {
  enc = trim(enc);
  if (same_token(enc, "gzip") || same_token(enc, "x-gzip")) return std::make_unique<ContentDecoder>(Kind::gzip, max_output);
  if (same_token(enc, "deflate")) return std::make_unique<ContentDecoder>(Kind::deflate, max_output);
  return nullptr;
}

ContentDecoder::ContentDecoder(Kind kind, std::uint64_t max_output)
    : st_(std::make_unique<State>()), kind_(kind), max_output_(max_output) {}

ContentDecoder::~ContentDecoder() {
  if (started_) inflateEnd(&st_->zs);
}

void ContentDecoder::init(bool raw) {
  // gzip: 15+32 also takes a zlib header; deflate: zlib-wrapped as the standard says, or raw as some servers send.
  int bits = kind_ == Kind::gzip ? 15 + 32 : (raw ? -15 : 15);
  if (inflateInit2(&st_->zs, bits) != Z_OK) throw ClientError(ClientErrc::decode_error, "cannot start inflater");
  // Set only after success, so the destructor never ends a stream that did not start.
  started_ = true;
}

void ContentDecoder::feed(std::string_view in, std::string& out) {
  if (!started_) {
    if (kind_ == Kind::deflate) {
      st_->pending.append(in);
      if (st_->pending.size() < 2) return;
      auto b0 = static_cast<unsigned char>(st_->pending[0]), b1 = static_cast<unsigned char>(st_->pending[1]);
      // A zlib header has method 8 in the low nibble and is a multiple of 31 as a 16-bit number:
      // 0x78 0x9C gives 8 and 30876 = 31 * 996. Anything else is taken as raw deflate.
      bool zlib_header = (b0 & 0x0F) == 8 && ((b0 << 8) | b1) % 31 == 0;
      init(!zlib_header);
      std::string first = std::move(st_->pending);
      st_->pending.clear();
      // Recurses once only, as started_ is now set; the held bytes already include this chunk.
      feed(first, out);
      return;
    }
    init(false);
  }
  auto& zs = st_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[32768];
  for (;;) {
    if (ended_) {
      if (zs.avail_in == 0) break;
      // Concatenated gzip members are one body; anything after a deflate stream is ignored.
      if (kind_ != Kind::gzip) break;
      if (inflateReset(&zs) != Z_OK) throw ClientError(ClientErrc::decode_error, "cannot restart inflater");
      ended_ = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw ClientError(ClientErrc::decode_error, std::string("corrupt compressed body: ") + (zs.msg ? zs.msg : "inflate failed"));
    std::size_t n = sizeof(buf) - zs.avail_out;
    produced_ += n;
    // Checked before appending, so out never receives bytes past the limit; the count runs across
    // chunks and gzip members.
    if (produced_ > max_output_) throw ClientError(ClientErrc::body_too_large, "decoded body above the limit");
    out.append(buf, n);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      continue;
    }
    // A full buffer may mean more output is waiting inside zlib even with no input left, so the
    // loop goes round again.
    if (zs.avail_out != 0 || (rc == Z_BUF_ERROR && n == 0)) break;  // input used up, nothing more pending
  }
}

// A decoder that was never fed passes; a deflate body of one byte fails, still waiting for its
// second.
void ContentDecoder::finish() {
  if (!started_ && kind_ == Kind::deflate && !st_->pending.empty())
    throw ClientError(ClientErrc::decode_error, "truncated compressed body");
  if (started_ && !ended_) throw ClientError(ClientErrc::decode_error, "truncated compressed body");
}

}  // namespace qv::http
