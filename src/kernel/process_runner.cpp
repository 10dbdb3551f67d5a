/*
 * Runs external programs by fork and exec, either waiting for them and collecting their output or
 * leaving them detached. Both ways build an ExecPlan before the fork and learn through a
 * close-on-exec pipe how the start went: a ChildError record tells of a failure, and end of file
 * without one means the exec succeeded. The waiting way then serves output, input and the
 * program's exit in one poll loop bounded by the time-out. The detached way forks twice and
 * receives the program's pid through the same pipe.
 */
#include "kernel/process_runner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Everything the child needs, prepared before fork: after it only async-signal-safe calls are made.
struct ExecPlan {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> envs;
  // These pointers lead into the strings of args and envs, which must not change once the pointers
  // are taken; a copied plan would still point into the original.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
};

// Small enough for one atomic pipe write, so the records of two writing processes cannot mix. With
// stage 0, err carries the pid of a detached program instead of an error.
struct ChildError {
  int stage;  // 1: chdir, 2: exec, 3: fork (detached start)
  int err;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Searches the PATH of the program's own environment, not this process's. A name with a slash is
// taken as it is. An empty entry means the current directory: "PATH=:/bin" tries ./name, then
// /bin/name.
std::string find_program(const std::string& name, const std::vector<std::string>& envs) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  bool found_path = false;
  for (const auto& e : envs)
    if (e.rfind("PATH=", 0) == 0) {
      path = e.substr(5);
      found_path = true;
    }
  if (!found_path) path = "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  throw std::system_error(ENOENT, std::generic_category(), "program not found: " + name);
}

ExecPlan make_plan(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty())
    throw std::system_error(EINVAL, std::generic_category(), "no program to run");
  ExecPlan p;
  p.args = spec.argv;
  if (!spec.clear_env)
    for (char** e = environ; e && *e; ++e) p.envs.emplace_back(*e);
  for (const auto& [k, v] : spec.env) {
    if (k.empty() || k.find('=') != std::string::npos)
      throw std::system_error(EINVAL, std::generic_category(), "bad environment variable name: " + k);
    // The old entry goes first, so a name never appears twice, and a variable without a value is
    // simply unset. The check for '=' at k.size() keeps "PA" from matching "PATH=/bin".
    std::erase_if(p.envs, [&k](const std::string& e) { return e.size() > k.size() && e[k.size()] == '=' && e.compare(0, k.size(), k) == 0; });
    if (v) p.envs.push_back(k + "=" + *v);
  }
  p.path = find_program(spec.argv[0], p.envs);
  // Taken only after the last change to args and envs, as growth of either vector would move the
  // strings.
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.envs) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.cwd = spec.cwd;
  return p;
}

void report(int fd, int stage, int err) {
  ChildError ce{stage, err};
  [[maybe_unused]] auto n = ::write(fd, &ce, sizeof(ce));
}

// In the child, after fork: set up and exec, or report why not and exit.
[[noreturn]] void child_exec(const ExecPlan& p, int in, int out, int err, int report_fd) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);  // ignored signals (SIGPIPE) would stay ignored
  // The signal mask survives exec, and run() may have SIGPIPE blocked when it forks.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The copy made by dup2 does not inherit close-on-exec, so descriptors 0 to 2 stay open in the
  // program.
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) {
    report(report_fd, 1, errno);
    ::_exit(127);
  }
  // Descriptors of this process (sockets, files) must not leak into the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Marked here rather than closed, because report_fd must still work if execve fails. The cap
    // bounds the loop where the limit is huge or unknown.
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  report(report_fd, 2, errno);
  ::_exit(127);
}

[[noreturn]] void throw_child_error(const ChildError& ce, const ProcessSpec& spec) {
  const char* what = ce.stage == 1 ? "cannot enter working directory " : ce.stage == 2 ? "cannot execute " : "cannot fork for ";
  std::string subject = ce.stage == 1 ? spec.cwd : spec.argv[0];
  throw std::system_error(ce.err, std::generic_category(), what + subject);
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

// Reads what the child reports before exec: nothing (EOF) means the exec succeeded.
bool read_report(int fd, ChildError& ce) {
  // A read may return part of the record, so reading goes on until it is complete; an incomplete
  // one counts as no report.
  std::size_t got = 0;
  auto* buf = reinterpret_cast<char*>(&ce);
  while (got < sizeof(ce)) {
    ssize_t n = ::read(fd, buf + got, sizeof(ce) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof(ce);
}

// A pidfd becomes readable when the process ends, so poll can wait for the exit along with the
// pipes. With -1, run() checks at short intervals instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Keeps SIGPIPE from this thread while it writes to a program's stdin that may have gone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    sigset_t pending;
    // A SIGPIPE already pending belongs to someone else, and the destructor must then leave it
    // alone.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      timespec zero{0, 0};
      // A failed write leaves SIGPIPE pending while it is blocked. It is taken off here, without
      // waiting, since restoring the mask would otherwise deliver it.
      while (sigtimedwait(&s, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

// Throws std::system_error when the program cannot be started; a non-zero exit, a fatal signal and
// a time-out are reported in the result instead.
ProcessResult ProcessRunner::run(const ProcessSpec& spec) {
  ExecPlan plan = make_plan(spec);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, rep[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, rep}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  try {
    make_pipe(out);
    make_pipe(err);
    make_pipe(rep);
    if (!spec.stdin_data.empty()) make_pipe(in);
    else if ((in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
      throw std::system_error(errno, std::generic_category(), "/dev/null");
  } catch (...) {
    close_all();
    throw;
  }
  std::optional<SigpipeBlock> sigpipe;
  if (!spec.stdin_data.empty()) sigpipe.emplace();

  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because closing descriptors can change errno.
    int e = errno;
    close_all();
    throw std::system_error(e, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its own process group, so a time-out can kill everything it started
    child_exec(plan, in[0], out[1], err[1], rep[1]);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we might kill it
  // The child's ends must be closed here: a pipe gives end of file only when no write end is left,
  // and read_report below would otherwise wait forever.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(rep[1]);
  ChildError ce{};
  bool failed = read_report(rep[0], ce);
  close_fd(rep[0]);
  if (failed) {
    ::waitpid(pid, nullptr, 0);
    close_all();
    throw_child_error(ce, spec);
  }

  ProcessResult res;
  auto start = SteadyClock::now();
  // A time-out of zero or less means no limit.
  auto deadline = spec.timeout.count() > 0 ? start + spec.timeout : SteadyClock::time_point::max();
  // After the program ended, its output is read until the pipes close, but only this long:
  // something it left behind may hold them open.
  auto drain_until = SteadyClock::time_point::max();
  int pidfd = open_pidfd(pid);
  bool exited = false;
  int status = 0;
  std::size_t in_off = 0;
  // A blocking write of more than the pipe holds could stall this loop while the program waits for
  // its own output to be read.
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, O_NONBLOCK);

  auto reap = [&](bool block) {
    // Once reaped, the pid may belong to another process, so it is not waited for again.
    if (exited) return;
    pid_t r;
    do r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      close_fd(pidfd);
      // With a time-out of 1.2 s, a program ending at 1 s is drained until 1.2 s; without a
      // time-out, until 1.5 s.
      drain_until = std::min(SteadyClock::now() + std::chrono::milliseconds(500), std::max(deadline, SteadyClock::now()));
    }
  };
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  char buf[65536];
  for (;;) {
    if (!exited) reap(false);
    if (out[0] < 0 && err[0] < 0 && exited) break;
    auto now = SteadyClock::now();
    if (!exited && now >= deadline) {
      res.timed_out = true;
      kill_group();
      reap(true);
      // Replaces the limit set by reap, which is already reached once the deadline has passed, so
      // that output still in the pipes can be read.
      drain_until = SteadyClock::now() + std::chrono::milliseconds(200);
      continue;
    }
    if (exited && now >= drain_until) break;
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out[0] >= 0) idx_out = n, fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) idx_err = n, fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) idx_in = n, fds[n++] = {in[1], POLLOUT, 0};
    if (pidfd >= 0) idx_pid = n, fds[n++] = {pidfd, POLLIN, 0};
    auto limit = exited ? drain_until : deadline;
    // The added millisecond rounds up: 0.4 ms left would become 0 and make the loop spin until the
    // limit.
    long wait_ms = limit == SteadyClock::time_point::max()
                       ? -1
                       : std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1);
    if (pidfd < 0 && !exited) wait_ms = wait_ms < 0 ? 20 : std::min<long>(wait_ms, 20);  // no pidfd: look now and then
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
    if (pr < 0) {
      if (errno == EINTR) continue;
      kill_group();
      reap(true);
      close_all();
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      // A hang-up also leads to a read, which fetches what is still buffered and then meets the
      // end of file.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r > 0) {
        // With max_output 100 and 90 bytes kept, a read of 30 adds 10. The rest is read and
        // dropped, so the program does not block on a full pipe.
        std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(r), spec.max_output - std::min(spec.max_output, into.size()));
        into.append(buf, keep);
      } else if (r == 0 || errno != EINTR) {
        close_fd(fd);
      }
    };
    drain(idx_out, out[0], res.out);
    drain(idx_err, err[0], res.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in[1], spec.stdin_data.data() + in_off, spec.stdin_data.size() - in_off);
      if (w > 0) in_off += static_cast<std::size_t>(w);
      // Closing after the last byte gives the program its end of input. An error such as EPIPE
      // also ends the writing, while EAGAIN and EINTR leave it for the next round.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= spec.stdin_data.size()) close_fd(in[1]);
    }
    if (idx_pid >= 0 && (fds[idx_pid].revents & POLLIN)) reap(false);
  }
  reap(true);
  close_fd(pidfd);
  close_all();
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

// Returns the program's pid without waiting for it to end. Its three standard streams are
// /dev/null, and the timeout, stdin_data and max_output of the spec are not used.
pid_t ProcessRunner::start_detached(const ProcessSpec& spec) {
  ExecPlan plan = make_plan(spec);
  int rep[2] = {-1, -1};
  make_pipe(rep);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    close_fd(rep[0]);
    close_fd(rep[1]);
    throw std::system_error(e, std::generic_category(), "/dev/null");
  }
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    close_fd(rep[0]);
    close_fd(rep[1]);
    close_fd(devnull);
    throw std::system_error(e, std::generic_category(), "fork");
  }
  if (mid == 0) {
    // A new session without a controlling terminal; the second fork leaves a process that is not
    // a session leader (it can never take a terminal) and whose parent exits at once.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report(rep[1], 3, errno);
      ::_exit(1);
    }
    if (grandchild == 0) child_exec(plan, devnull, devnull, devnull, rep[1]);
    ChildError started{0, static_cast<int>(grandchild)};
    [[maybe_unused]] auto n = ::write(rep[1], &started, sizeof(started));
    ::_exit(0);
  }
  // Without this the second read_report could not see the end of file that marks a successful
  // exec.
  close_fd(rep[1]);
  close_fd(devnull);
  // The intermediate exits at once, so this wait is short and leaves no zombie.
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ChildError first{}, second{};
  bool got_first = read_report(rep[0], first);
  // Waits until the program has been executed or has reported why not.
  bool got_second = got_first && read_report(rep[0], second);
  close_fd(rep[0]);
  if (!got_first) throw std::system_error(ECHILD, std::generic_category(), "cannot start " + spec.argv[0]);
  // The intermediate reports the pid (stage 0) or its fork failure; the program reports only failures.
  // Their order in the pipe is not fixed.
  for (const ChildError* ce : {&first, &second}) {
    // A failed exec may arrive as {2, ENOENT} before or after {0, pid}; both records are checked,
    // so it throws in either order.
    if (ce == &second && !got_second) break;
    if (ce->stage != 0) throw_child_error(*ce, spec);
  }
  if (first.stage == 0) return static_cast<pid_t>(first.err);
  throw std::system_error(ECHILD, std::generic_category(), "cannot start " + spec.argv[0]);
}

}  // namespace qv
