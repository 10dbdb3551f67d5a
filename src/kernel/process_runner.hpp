// Runs other programs: from an argument vector (never through a shell command line), with
// environment overrides, a working directory, captured output and a time-out that kills the
// whole process group. Blocking: call it from the worker pool, never from an io thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct ProcessSpec {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // Set (value) or removed (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;  // start from an empty environment instead
  std::string cwd;         // empty: this process's working directory
  std::string stdin_data;  // written to the program's standard input, which is then closed
  // After this, the program's process group is killed (0: no limit).
  std::chrono::milliseconds timeout{0};
  // Output kept per stream; the rest is read and dropped.
  std::size_t max_output = 16 * 1024 * 1024;
};

struct ProcessResult {
  int exit_code = -1;     // -1 when ended by a signal
  int signal = 0;         // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

class ProcessRunner {
 public:
  // Runs to completion (or time-out, kill and reap). Throws std::system_error when the program
  // cannot be started (not found, not executable, bad working directory).
  static ProcessResult run(const ProcessSpec& spec);
  // Starts the program in a new session, detached from this process: it is never our child, so it
  // never becomes our zombie, and it outlives us. Standard streams go to /dev/null. Returns its pid.
  // Throws std::system_error when it cannot be started.
  static pid_t start_detached(const ProcessSpec& spec);
};

}  // namespace qv
