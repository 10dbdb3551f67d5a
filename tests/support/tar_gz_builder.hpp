// Builds gzip-compressed tar archives in memory, member by member, with whatever names, types and
// link targets a test needs (also the hostile ones a real archiver would refuse to write).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

class TarGzBuilder {
 public:
  // Type flags of the ustar format.
  static constexpr char kFile = '0', kHardLink = '1', kSymlink = '2', kCharDevice = '3', kBlockDevice = '4',
                        kDirectory = '5', kFifo = '6';

  TarGzBuilder& file(const std::string& name, const std::string& content, unsigned mode = 0644);
  TarGzBuilder& dir(const std::string& name, unsigned mode = 0755);
  TarGzBuilder& symlink(const std::string& name, const std::string& target);
  TarGzBuilder& hardlink(const std::string& name, const std::string& target);
  // Any member; names longer than 100 bytes go in a pax header.
  TarGzBuilder& member(const std::string& name, char type, const std::string& content = "",
                       const std::string& link = "", unsigned mode = 0644);

  // The uncompressed tar stream, and the archive.
  std::string tar() const;
  std::string build() const;

 private:
  std::string data_;
};

// gzip of `data` (one member, best compression).
std::string gzip_bytes(const std::string& data);

}  // namespace qv::test
