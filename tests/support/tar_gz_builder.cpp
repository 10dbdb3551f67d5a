/*
 * Appends each member to data_ as a 512-byte header followed by its content, zero-filled to a
 * whole block. The convenience methods all go through member(), which puts an extra pax member in
 * front when a name or link does not fit its field. tar() adds the end marker to a copy, so
 * members can still be added after an archive was taken.
 */
#include "support/tar_gz_builder.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {

// Writes width - 1 zero-padded digits and a NUL: mode 0644 in a field of 8 becomes "0000644".
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

std::string header(const std::string& name, char type, std::uint64_t size, const std::string& link, unsigned mode) {
  if (name.size() > 100 || link.size() > 100) throw std::invalid_argument("tar header field too long");
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), name.size());
  put_octal(&h[100], 8, mode);
  put_octal(&h[108], 8, 0);
  put_octal(&h[116], 8, 0);
  put_octal(&h[124], 12, size);
  put_octal(&h[136], 12, 1700000000);
  h[156] = type;
  std::memcpy(&h[157], link.data(), link.size());
  // The literal is split because "\000" would be read as a single octal escape.
  std::memcpy(&h[257], "ustar\0" "00", 8);
  // The checksum counts its own field as eight spaces, so it must come after every other field is
  // filled in.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 7, "%06o", sum);
  return h;
}

// The outer modulo keeps full blocks as they are: 700 bytes get 324 more, 512 get none.
void pad(std::string& s) { s.append((512 - s.size() % 512) % 512, '\0'); }

std::string pax_record(const std::string& key, const std::string& value) {
  // "<len> key=value\n", the length counting its own digits.
  std::string body = " " + key + "=" + value + "\n";
  // Grows len until it covers its own digits: a "path" value of 101 bytes gives a body of 108, and
  // the search from 109 stops at 111.
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

}  // namespace

TarGzBuilder& TarGzBuilder::member(const std::string& name, char type, const std::string& content,
                                   const std::string& link, unsigned mode) {
  std::string short_name = name, short_link = link;
  if (name.size() > 100 || link.size() > 100) {
    std::string pax;
    // The cut name only fills the header field; readers take the full one from the pax record.
    if (name.size() > 100) pax += pax_record("path", name), short_name = name.substr(0, 100);
    if (link.size() > 100) pax += pax_record("linkpath", link), short_link = link.substr(0, 100);
    data_ += header("PaxHeader", 'x', pax.size(), "", 0644);
    data_ += pax;
    pad(data_);
  }
  data_ += header(short_name, type, content.size(), short_link, mode);
  data_ += content;
  pad(data_);
  return *this;
}

TarGzBuilder& TarGzBuilder::file(const std::string& name, const std::string& content, unsigned mode) {
  return member(name, kFile, content, "", mode);
}
TarGzBuilder& TarGzBuilder::dir(const std::string& name, unsigned mode) { return member(name, kDirectory, "", "", mode); }
TarGzBuilder& TarGzBuilder::symlink(const std::string& name, const std::string& target) {
  return member(name, kSymlink, "", target, 0777);
}
TarGzBuilder& TarGzBuilder::hardlink(const std::string& name, const std::string& target) {
  return member(name, kHardLink, "", target, 0644);
}

// Two zero blocks end a tar stream.
std::string TarGzBuilder::tar() const { return data_ + std::string(1024, '\0'); }

std::string TarGzBuilder::build() const { return gzip_bytes(tar()); }

std::string gzip_bytes(const std::string& data) {
  z_stream z{};
  // 15 is the largest window; adding 16 asks zlib for a gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // With room for the worst case, a single deflate() call can finish the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace qv::test
