// Release archives (gzip-compressed tar): every member is checked before anything is unpacked,
// then the archive is unpacked with the extraction hardened the same way (nothing outside the
// target directory, nothing through a link, no owners, no set-id bits).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::market {

struct ArchiveLimits {
  std::uint64_t max_members = 100000;
  std::uint64_t max_bytes = 2ULL * 1024 * 1024 * 1024;  // unpacked file content
};

// A refused or unreadable archive; what() is the text the job shows.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MemberType { regular, directory, symlink, hardlink, fifo, character_device, block_device, socket, unknown };

struct ArchiveMember {
  std::string name;
  MemberType type = MemberType::regular;
  std::string link_target;  // symbolic links: as stored; hard links: the earlier member's name
  std::uint64_t size = 0;
};

// The member's path below the extraction directory, with "." and ".." worked out and "/" between
// components ("" is the directory itself); nullopt when it is absolute or climbs out.
std::optional<std::string> resolve_member_path(std::string_view name);

// Checks members one by one, in archive order. Throws ArchiveError: "Unsafe tar member path: {name}"
// for a member that would land or point outside (a link target may climb with ".." only before its
// first name), a device, FIFO or socket, a hard link to anything but an earlier member that is no
// symbolic link, a path through an earlier symbolic link; "Artifact exceeds size limits" past the
// member count or the unpacked size.
class ArchiveMemberCheck {
 public:
  explicit ArchiveMemberCheck(ArchiveLimits limits = {}) : limits_(limits) {}
  // Returns the member's resolved path.
  std::string add(const ArchiveMember& member);
  std::uint64_t members() const { return members_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  ArchiveLimits limits_;
  std::uint64_t members_ = 0;
  std::uint64_t bytes_ = 0;
  // Symbolic links seen so far, as a tree of their path components: whether a path runs through
  // one is found in one walk down its components, whatever the names share. The tree is kept flat
  // (node 0 the root, each step a (node, component) key), so a deep one costs no recursion.
  struct StepLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.first != b.first ? a.first < b.first : std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::optional<std::size_t> step(std::size_t node, std::string_view name) const;
  bool through_link(std::string_view path) const;
  bool is_link(std::string_view path) const;
  void add_link(std::string_view path);
  std::map<std::pair<std::size_t, std::string>, std::size_t, StepLess> link_steps_;
  std::vector<bool> is_link_node_ = {false};

  std::set<std::string, std::less<>> files_;  // non-directory members seen so far
};

// Checks every member of the archive in `data` without unpacking it; returns the member count.
// Throws ArchiveError (also for an archive that cannot be read).
std::uint64_t check_release_archive(const void* data, std::size_t size, const ArchiveLimits& limits = {});

// Checks every member of the archive file, then unpacks it into `dir` (an existing directory).
// Throws ArchiveError; nothing is unpacked when a member fails the check.
void extract_release_archive(const std::string& archive_path, const std::string& dir, const ArchiveLimits& limits = {});

}  // namespace qv::market
