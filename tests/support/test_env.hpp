#pragma once
#include <unistd.h>

#include <optional>
#include <string>

namespace qv::test {
// Value of an environment variable exported by scripts/test, if set and non-empty.
std::optional<std::string> env(const char* name);

// For tests that need a server started by scripts/test: skips when it is absent,
// but under CI=true a missing server is a failure, never a silent skip.
#define QV_REQUIRE_SERVER(var)                                                           \
  do {                                                                                   \
    if (!::qv::test::env(var)) {                                                         \
      if (::qv::test::env("CI") && *::qv::test::env("CI") == "true")                     \
        FAIL() << var << " is not set: the test server did not start";                   \
      GTEST_SKIP() << var << " is not set (run through scripts/test)";                   \
    }                                                                                    \
  } while (0)

// For tests that run a program the install script provides (Chromium): skips when it is not
// executable, but under CI=true a missing program is a failure.
#define QV_REQUIRE_PROGRAM(path)                                                         \
  do {                                                                                   \
    if (::access(path, X_OK) != 0) {                                                     \
      if (::qv::test::env("CI") && *::qv::test::env("CI") == "true")                     \
        FAIL() << path << " is not installed (scripts/install-deps installs it)";        \
      GTEST_SKIP() << path << " is not installed";                                       \
    }                                                                                    \
  } while (0)

// The headless browser the page tests drive.
inline constexpr const char* CHROMIUM = "/usr/bin/chromium";

// A fresh empty directory under the system temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback TCP port that is free now, for a server the test starts by port number. Taken below
// the kernel's ephemeral range, where outgoing connections could grab it before the server binds.
int free_tcp_port();

// A loopback port held by a listening socket of the test until destruction (for "port taken").
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
}  // namespace qv::test
