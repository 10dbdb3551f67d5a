/*
 * Starts real child programs through ProcessRunner and checks what comes back: captured output,
 * exit status, environment, the kill at a time-out, start failures and detached starts. The
 * children are ordinary shell commands that leave traces in a temporary directory, and the tests
 * read those traces to learn about processes they did not start themselves. Such processes cannot
 * be waited for, so their end is polled through /proc. The waitpid(-1) checks cover every child of
 * the test program, so a child left behind by one test can fail another.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kernel/process_runner.hpp"
#include "support/test_env.hpp"

using qv::ProcessRunner;
using qv::ProcessSpec;
using namespace std::chrono_literals;

namespace {

// True once `pid` is gone or only a zombie waiting for someone else to reap it.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. In "12 (sh) Z 1" the state letter is two places after the last ')'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try after the limit, so a condition that came true during the last sleep still
  // counts.
  return p();
}

}  // namespace

TEST(ProcessRunner, CapturesOutputAndExitCode) {
  auto r = ProcessRunner::run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST(ProcessRunner, ArgumentsReachTheProgramVerbatim) {
  auto r = ProcessRunner::run({.argv = {"printf", "%s|", "a b", "$(touch x)", ";", "*"}});
  EXPECT_EQ(r.out, "a b|$(touch x)|;|*|");
  EXPECT_TRUE(r.ok());
}

TEST(ProcessRunner, EnvironmentWorkingDirAndStdin) {
  qv::test::TempDir dir;
  setenv("QV_PR_DROP", "present", 1);
  // ${QV_PR_DROP-unset} gives "unset" only when the variable is absent; one set to empty text
  // would print nothing, so this tells removal from emptying.
  ProcessSpec spec{.argv = {"sh", "-c", "echo \"$QV_PR_SET|${QV_PR_DROP-unset}\"; pwd -P; cat"}};
  spec.env = {{"QV_PR_SET", "value with spaces"}, {"QV_PR_DROP", std::nullopt}};
  spec.cwd = dir.path();
  spec.stdin_data = std::string(200000, 'i');  // more than a pipe holds
  auto r = ProcessRunner::run(spec);
  unsetenv("QV_PR_DROP");
  ASSERT_TRUE(r.ok()) << r.err;
  // pwd -P prints the path with symbolic links resolved, so the expected path must be canonical
  // too.
  std::string expect = "value with spaces|unset\n" + std::filesystem::canonical(dir.path()).string() + "\n" + spec.stdin_data;
  EXPECT_EQ(r.out, expect);
}

TEST(ProcessRunner, TimeOutKillsTheWholeGroup) {
  qv::test::TempDir dir;
  ProcessSpec spec{.argv = {"sh", "-c", "sleep 30 & echo $! > bg.pid; echo started; wait"}};
  spec.cwd = dir.path();
  spec.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = ProcessRunner::run(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n") << "output before the kill is kept";
  pid_t bg = std::stoi(qv::test::read_file(dir.file("bg.pid")));
  EXPECT_TRUE(eventually([&] { return gone(bg); })) << "the background child was killed too";
  // With WNOHANG, 0 would mean a child still runs and a pid would mean a zombie was waiting; -1
  // means there are no children.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "nothing left to reap";
}

TEST(ProcessRunner, StartFailuresThrow) {
  EXPECT_THROW(ProcessRunner::run({.argv = {"qv-no-such-program-xyz"}}), std::system_error);
  EXPECT_THROW(ProcessRunner::run({.argv = {"/nonexistent/prog"}}), std::system_error);
  EXPECT_THROW(ProcessRunner::run({.argv = {"true"}, .cwd = "/nonexistent/dir"}), std::system_error);
  EXPECT_THROW(ProcessRunner::run({.argv = {}}), std::system_error);
  EXPECT_THROW(ProcessRunner::start_detached({.argv = {"true"}, .cwd = "/nonexistent/dir"}), std::system_error);
}

TEST(ProcessRunner, DetachedStartOutlivesItsStarterAndIsNotOurChild) {
  qv::test::TempDir dir;
  // The mark is written under another name and then renamed, so once it exists its text is
  // complete. The exec keeps the shell's pid for the sleep, so the returned pid stays valid for
  // the checks below.
  ProcessSpec spec{.argv = {"sh", "-c", "echo \"$QV_MARK\" > mark.tmp && mv mark.tmp mark; exec sleep 30"}};
  spec.env = {{"QV_MARK", "detached"}};
  spec.cwd = dir.path();
  pid_t pid = ProcessRunner::start_detached(spec);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("mark")); }));
  EXPECT_EQ(qv::test::read_file(dir.file("mark")), "detached\n");
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "in a session of its own";
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not our child, so never our zombie";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the intermediate process was reaped";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}
