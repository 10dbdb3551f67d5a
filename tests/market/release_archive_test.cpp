#include "market/release_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tar_gz_builder.hpp"
#include "support/test_env.hpp"

using namespace qv::market;
using qv::test::TarGzBuilder;
namespace fs = std::filesystem;

TEST(ReleaseArchive, MemberPathsResolveLexically) {
  struct Case {
    const char* name;
    std::optional<std::string> resolved;
  } cases[] = {
      {"a/b", "a/b"},       {"./a//b/", "a/b"}, {"a/../b", "b"},      {".", ""},
      {"./", ""},           {"a/..", ""},       {"..", std::nullopt}, {"a/../../b", std::nullopt},
      {"/etc", std::nullopt}, {"//x", std::nullopt}, {"a\\..\\..", "a\\..\\.."},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_member_path(c.name), c.resolved) << c.name;
}

// Every refusal of the check, each after members that pass: the error names the member.
TEST(ReleaseArchive, MemberCheckRefusesWhatWouldLeaveOrReachOutside) {
  using T = MemberType;
  const std::vector<ArchiveMember> good = {
      {"rel/", T::directory},
      {"rel/bin/app", T::regular, "", 10},
      {"rel/lib/link", T::symlink, "../bin/app"},
      {"rel/same", T::symlink, "."},
      {"rel/again", T::hardlink, "rel/bin/app"},
      {"./rel/deep/../x", T::regular},
  };
  struct Case {
    ArchiveMember bad;
  } cases[] = {
      {{"../x", T::regular}},
      {{"rel/../../x", T::directory}},
      {{"/abs", T::regular}},
      {{"", T::regular}},
      {{".", T::regular}},
      {{"rel/out", T::symlink, "../../etc"}},
      {{"rel/abs", T::symlink, "/etc/passwd"}},
      {{"rel/empty", T::symlink, ""}},
      {{"rel/h", T::hardlink, "../outside"}},
      {{"rel/h", T::hardlink, "/etc/passwd"}},
      {{"rel/h", T::hardlink, "rel/later"}},  // not an earlier member
      {{"rel/h", T::hardlink, "rel"}},        // a directory
      {{"h", T::hardlink, "rel/lib/link"}},    // a link: its target would be read from another directory
      {{"rel/up", T::symlink, "same/../.."}},  // back out of a link: "rel/same" is "rel", so this is above it
      {{"rel/up", T::symlink, "later/.."}},    // back out of a name a later member can make a link
      {{"rel/lib/link/x", T::regular}},       // through an earlier link
      {{"rel/same/y", T::directory}},
      {{"rel/fifo", T::fifo}},
      {{"rel/tty", T::character_device}},
      {{"rel/disk", T::block_device}},
      {{"rel/sock", T::socket}},
      {{"rel/what", T::unknown}},
  };
  for (const auto& c : cases) {
    ArchiveMemberCheck check;
    for (const auto& m : good) EXPECT_NO_THROW(check.add(m)) << m.name;
    try {
      check.add(c.bad);
      ADD_FAILURE() << "accepted " << c.bad.name;
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsafe tar member path: " + c.bad.name);
    }
  }
}

// A member's check costs time in proportion to its name: the members below a directory with a
// long name beside a link in it are not compared with the link's name again for each directory
// of theirs.
TEST(ReleaseArchive, LongNamesBesideALinkAreCheckedInTimeLinearInTheirLength) {
  const std::string top(1 << 20, 't');
  std::string deep = top + "/";
  for (int i = 0; i < 500000; ++i) deep += "d/";
  ArchiveMemberCheck check;
  check.add({top + "/link", MemberType::symlink, "."});
  for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(check.add({deep + "f" + std::to_string(i), MemberType::regular}));
  EXPECT_THROW(check.add({top + "/link/x", MemberType::regular}), ArchiveError);
  EXPECT_THROW(check.add({"h", MemberType::hardlink, top + "/link"}), ArchiveError);
}

TEST(ReleaseArchive, LimitsCountMembersAndUnpackedBytes) {
  ArchiveMemberCheck members({.max_members = 2, .max_bytes = 100});
  members.add({"a", MemberType::regular, "", 60});
  members.add({"b", MemberType::directory});
  EXPECT_THROW(members.add({"c", MemberType::directory}), ArchiveError);

  ArchiveMemberCheck bytes({.max_members = 10, .max_bytes = 100});
  bytes.add({"a", MemberType::regular, "", 60});
  bytes.add({"b", MemberType::regular, "", 40});
  try {
    bytes.add({"c", MemberType::regular, "", 1});
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    EXPECT_STREQ(e.what(), "Artifact exceeds size limits");
  }
}

TEST(ReleaseArchive, UnpacksLinksAndModesWithoutSetIdBits) {
  qv::test::TempDir dir;
  const std::string archive = dir.path() + "/r.tar.gz";
  qv::test::write_file(archive, TarGzBuilder()
                                    .dir("top/")
                                    .file("top/bin/app", "#!/bin/sh\n", 04755)
                                    .file("top/conf", "x", 0600)
                                    .symlink("top/current-app", "bin/app")
                                    .hardlink("top/app-copy", "top/bin/app")
                                    .build());
  const std::string out = dir.path() + "/out";
  fs::create_directory(out);
  extract_release_archive(archive, out);
  EXPECT_EQ(qv::test::read_file(out + "/top/bin/app"), "#!/bin/sh\n");
  EXPECT_EQ(fs::read_symlink(out + "/top/current-app"), "bin/app");
  EXPECT_EQ(fs::hard_link_count(out + "/top/app-copy"), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((out + "/top/bin/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((out + "/top/conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A bad member late in the archive stops it before the good ones ahead of it are written.
TEST(ReleaseArchive, NothingIsUnpackedWhenOneMemberFails) {
  qv::test::TempDir dir;
  const std::string archive = dir.path() + "/r.tar.gz";
  qv::test::write_file(archive, TarGzBuilder().file("a", "1").file("b", "2").symlink("c", "../../x").build());
  const std::string out = dir.path() + "/out";
  fs::create_directory(out);
  EXPECT_THROW(extract_release_archive(archive, out), ArchiveError);
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(ReleaseArchive, UnreadableOrUncompressedArchivesAreErrors) {
  const std::string tar = TarGzBuilder().file("a", "1").tar();
  const std::string gz = TarGzBuilder().file("a", "1").build();
  EXPECT_EQ(check_release_archive(gz.data(), gz.size()), 1u);
  EXPECT_THROW(check_release_archive(tar.data(), tar.size()), ArchiveError);
  EXPECT_THROW(check_release_archive(gz.data(), gz.size() / 2), ArchiveError);
  const std::string zip = "PK\x03\x04 not a tar";
  EXPECT_THROW(check_release_archive(zip.data(), zip.size()), ArchiveError);
  // A long name travels in a pax header and is checked as the whole name.
  const std::string long_bad = TarGzBuilder().file(std::string(120, 'a') + "/../../x", "1").build();
  try {
    check_release_archive(long_bad.data(), long_bad.size());
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), "Unsafe tar member path: " + std::string(120, 'a') + "/../../x");
  }
}
