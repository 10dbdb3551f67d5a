#include "market/release_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

#include "kernel/utf8.hpp"

namespace qv::market {

namespace {

constexpr const char* kSizeText = "Artifact exceeds size limits";
constexpr std::size_t kBlockBytes = 65536;
// Names in an error text are cut here: a member name can be as long as the archive makes it.
constexpr std::size_t kShownNameChars = 512;

[[noreturn]] void unsafe(std::string_view name) {
  throw ArchiveError("Unsafe tar member path: " + std::string(utf8_prefix(utf8_drop_invalid(name), kShownNameChars)));
}

// Calls `visit` with each component of a '/'-separated path; false as soon as a visit is.
template <class Visit>
bool each_component(std::string_view path, Visit visit) {
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (!visit(path.substr(i, j - i))) return false;
    i = j + 1;
  }
  return true;
}

// Lexical resolution of `rel` below `base` (both relative, base already resolved).
std::optional<std::string> resolve_below(std::string_view base, std::string_view rel) {
  std::vector<std::string_view> parts;
  auto step = [&](std::string_view c) {
    if (c == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    return true;
  };
  if (!each_component(base, step) || !each_component(rel, step)) return std::nullopt;
  std::string out;
  for (auto c : parts) {
    if (!out.empty()) out += '/';
    out.append(c);
  }
  return out;
}

// A ".." after a name in a link target: the name may be (or later become) a link itself, and
// climbing back out of it is not where lexical resolution puts it ("l" -> "." makes "l/.." the
// directory above). Leading ".." climb only the link's own directories, which are real.
bool climbs_after_name(std::string_view target) {
  bool named = false;
  return !each_component(target, [&](std::string_view c) {
    if (c == "..") return !named;
    if (!c.empty() && c != ".") named = true;
    return true;
  });
}

std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

struct ReadArchive {
  archive* a = archive_read_new();
  ReadArchive() {
    if (!a) throw ArchiveError("Artifact archive cannot be read: out of memory");
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  ~ReadArchive() { archive_read_free(a); }
  ReadArchive(const ReadArchive&) = delete;
  ReadArchive& operator=(const ReadArchive&) = delete;

  [[noreturn]] void fail() const {
    const char* why = archive_error_string(a);
    throw ArchiveError(std::string("Artifact archive cannot be read: ") +
                       utf8_drop_invalid(why ? why : "unknown error"));
  }
  // The next header; nullptr at the end of the archive.
  archive_entry* next() {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) fail();
    // Only gzip-compressed tar archives are releases.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
      throw ArchiveError("Artifact archive cannot be read: not a gzip-compressed tar archive");
    return e;
  }
};

ArchiveMember member_of(archive_entry* e) {
  ArchiveMember m;
  const char* name = archive_entry_pathname(e);
  m.name = name ? name : "";
  if (const char* hard = archive_entry_hardlink(e)) {
    m.type = MemberType::hardlink;
    m.link_target = hard;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: m.type = MemberType::regular; break;
      case AE_IFDIR: m.type = MemberType::directory; break;
      case AE_IFLNK: {
        m.type = MemberType::symlink;
        const char* target = archive_entry_symlink(e);
        m.link_target = target ? target : "";
        break;
      }
      case AE_IFIFO: m.type = MemberType::fifo; break;
      case AE_IFCHR: m.type = MemberType::character_device; break;
      case AE_IFBLK: m.type = MemberType::block_device; break;
      case AE_IFSOCK: m.type = MemberType::socket; break;
      default: m.type = MemberType::unknown; break;
    }
  }
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) m.size = static_cast<std::uint64_t>(archive_entry_size(e));
  return m;
}

std::uint64_t check_all(ReadArchive& ar, const ArchiveLimits& limits) {
  ArchiveMemberCheck check(limits);
  while (archive_entry* e = ar.next()) {
    check.add(member_of(e));
    if (archive_read_data_skip(ar.a) < ARCHIVE_WARN) ar.fail();
  }
  return check.members();
}

}  // namespace

std::optional<std::string> resolve_member_path(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::nullopt;
  return resolve_below({}, name);
}

std::string ArchiveMemberCheck::add(const ArchiveMember& m) {
  if (++members_ > limits_.max_members) throw ArchiveError(kSizeText);
  if (m.name.empty()) unsafe(m.name);
  auto path = resolve_member_path(m.name);
  if (!path) unsafe(m.name);
  // Nothing may be written through a link an earlier member made.
  if (through_link(*path)) unsafe(m.name);
  switch (m.type) {
    case MemberType::directory:
      break;
    case MemberType::regular:
      if (path->empty()) unsafe(m.name);
      break;
    case MemberType::symlink: {
      if (path->empty() || m.link_target.empty() || m.link_target.front() == '/') unsafe(m.name);
      if (!resolve_below(parent_of(*path), m.link_target) || climbs_after_name(m.link_target)) unsafe(m.name);
      break;
    }
    case MemberType::hardlink: {
      if (path->empty() || m.link_target.empty() || m.link_target.front() == '/') unsafe(m.name);
      auto target = resolve_member_path(m.link_target);
      if (!target || !files_.count(*target) || *target == *path) unsafe(m.name);
      // A hard link to a symbolic link is another symbolic link, its target read from this
      // member's directory instead of the one it was checked from.
      if (is_link(*target)) unsafe(m.name);
      break;
    }
    default:  // devices, FIFOs, sockets and anything unknown
      unsafe(m.name);
  }
  if (m.type != MemberType::directory) {
    if (m.size > limits_.max_bytes - bytes_) throw ArchiveError(kSizeText);
    bytes_ += m.size;
    files_.insert(*path);
  }
  // A name that was a link once stays one for this check, whatever replaces it later.
  if (m.type == MemberType::symlink) add_link(*path);
  return *path;
}

std::optional<std::size_t> ArchiveMemberCheck::step(std::size_t node, std::string_view name) const {
  const auto it = link_steps_.find(std::pair<std::size_t, std::string_view>(node, name));
  if (it == link_steps_.end()) return std::nullopt;
  return it->second;
}

bool ArchiveMemberCheck::through_link(std::string_view path) const {
  std::size_t node = 0;
  bool through = false;
  each_component(parent_of(path), [&](std::string_view c) {
    const auto next = step(node, c);
    if (!next) return false;
    node = *next;
    through = is_link_node_[node];
    return !through;
  });
  return through;
}

bool ArchiveMemberCheck::is_link(std::string_view path) const {
  std::size_t node = 0;
  const bool found = each_component(path, [&](std::string_view c) {
    const auto next = step(node, c);
    if (next) node = *next;
    return next.has_value();
  });
  return found && is_link_node_[node];
}

void ArchiveMemberCheck::add_link(std::string_view path) {
  std::size_t node = 0;
  each_component(path, [&](std::string_view c) {
    const auto next = step(node, c);
    if (next) {
      node = *next;
    } else {
      link_steps_.emplace(std::pair<std::size_t, std::string>(node, c), is_link_node_.size());
      node = is_link_node_.size();
      is_link_node_.push_back(false);
    }
    return true;
  });
  is_link_node_[node] = true;
}

std::uint64_t check_release_archive(const void* data, std::size_t size, const ArchiveLimits& limits) {
  ReadArchive ar;
  if (archive_read_open_memory(ar.a, data, size) != ARCHIVE_OK) ar.fail();
  return check_all(ar, limits);
}

void extract_release_archive(const std::string& archive_path, const std::string& dir, const ArchiveLimits& limits) {
  {
    ReadArchive ar;
    if (archive_read_open_filename(ar.a, archive_path.c_str(), kBlockBytes) != ARCHIVE_OK) ar.fail();
    check_all(ar, limits);
  }
  ReadArchive ar;
  if (archive_read_open_filename(ar.a, archive_path.c_str(), kBlockBytes) != ARCHIVE_OK) ar.fail();
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), &archive_write_free);
  if (!out) throw ArchiveError("Artifact archive cannot be unpacked: out of memory");
  // No owners, ACLs, attributes or flags; set-id bits are cleared below. The member paths are
  // absolute (below `dir`, which has no link in it), so the absolute-path refusal stays off.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto write_fail = [&] {
    const char* why = archive_error_string(out.get());
    throw ArchiveError(std::string("Artifact archive cannot be unpacked: ") +
                       utf8_drop_invalid(why ? why : "unknown error"));
  };
  // The archive was read once already; check it again as it is unpacked, in case the file changed.
  ArchiveMemberCheck check(limits);
  std::uint64_t written = 0;
  while (archive_entry* e = ar.next()) {
    ArchiveMember m = member_of(e);
    std::string path = check.add(m);
    if (path.empty()) {
      if (archive_read_data_skip(ar.a) < ARCHIVE_WARN) ar.fail();
      continue;
    }
    archive_entry_set_pathname(e, (dir + "/" + path).c_str());
    if (m.type == MemberType::hardlink) archive_entry_set_hardlink(e, (dir + "/" + *resolve_member_path(m.link_target)).c_str());
    // Permission bits only, and always readable and writable by the owner so that the tree can be
    // copied and removed again.
    mode_t perm = archive_entry_perm(e) & 0777;
    archive_entry_set_perm(e, perm | (m.type == MemberType::directory ? 0700 : 0600));
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN) write_fail();
    if (m.type == MemberType::regular || m.type == MemberType::hardlink) {
      const void* buf = nullptr;
      std::size_t len = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(ar.a, &buf, &len, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) ar.fail();
        written += len;
        if (written > limits.max_bytes) throw ArchiveError(kSizeText);
        if (archive_write_data_block(out.get(), buf, len, offset) < ARCHIVE_WARN) write_fail();
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) write_fail();
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) write_fail();
}

}  // namespace qv::market
