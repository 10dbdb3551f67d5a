#pragma once
// Text compressed on the spot for targets that read compressed input: window_bits as zlib's
// deflateInit2 takes them (15 zlib, -15 raw deflate, 31 gzip).
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::fuzz {

inline std::string deflated(std::string_view data, int window_bits, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace qv::fuzz
