// The release archive member check: first byte picks the form. Odd: the rest is a tar stream,
// gzip-compressed here and read through the archive reader as a downloaded release would be.
// Even: the rest is a list of members ("<type byte><name>\t<link target>\t<size>\n") for the
// check alone. Accepted members must resolve below the extraction directory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_deflate.hpp"
#include "fuzz_input.hpp"
#include "market/release_archive.hpp"

using namespace qv::market;

namespace {

void check_resolved(const std::string& path) {
  if (!path.empty() && path.front() == '/') std::abort();
  if (path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input in(data, size);
  const ArchiveLimits limits{.max_members = 64, .max_bytes = 1 << 20};
  if (in.byte() & 1) {
    const std::string gz = qv::fuzz::deflated(in.rest(), 15 + 16, 1);
    try {
      check_release_archive(gz.data(), gz.size(), limits);
    } catch (const ArchiveError&) {
    }
    return 0;
  }
  ArchiveMemberCheck check(limits);
  while (!in.empty()) {
    ArchiveMember m;
    m.type = static_cast<MemberType>(in.byte() % (static_cast<int>(MemberType::unknown) + 1));
    m.name = std::string(in.until('\t'));
    m.link_target = std::string(in.until('\t'));
    m.size = std::strtoull(std::string(in.until('\n')).c_str(), nullptr, 10);
    try {
      check_resolved(check.add(m));
      if (m.type == MemberType::symlink && (m.link_target.empty() || m.link_target.front() == '/')) std::abort();
    } catch (const ArchiveError&) {
    }
  }
  if (check.bytes() > limits.max_bytes) std::abort();
  return 0;
}
