#pragma once
// The real binary in a fresh application root (its resources and built-in plugins beside it),
// started as a child process of the test. Needs QV_BINARY_PATH and QV_SOURCE_DIR.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/db_test_util.hpp"
#include "kernel/process_runner.hpp"
#include "support/test_env.hpp"

namespace qv::hosttest {

namespace fs = std::filesystem;

// Whether something accepts connections on the loopback port.
inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// config.yml of an installation whose setup is complete, serving on 127.0.0.1:port, with the
// database `database` of the test MariaDB under its administrator's credentials.
inline std::string set_up_config(int port, const std::string& database, const std::string& secret_key) {
  const Json db = dbtest::mysql_section(database);
  return "app:\n  setup_completed: true\nweb:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
         "\n  secret_key: " + secret_key + "\ndatabase:\n  driver: mysql\n  host: " + db["host"].get<std::string>() +
         "\n  port: " + std::to_string(db["port"].get<int>()) + "\n  database: " + database +
         "\n  username: " + db["username"].get<std::string>() + "\n  password: '" +
         db["password"].get<std::string>() + "'\n";
}

// A fresh application root: the binary, the resources and the built-in plugins.
struct AppRoot {
  static fs::path build_dir() { return fs::path(QV_BINARY_PATH).parent_path(); }

  test::TempDir dir;
  pid_t pid = -1;
  explicit AppRoot(bool with_auth = true) {
    fs::copy_file(QV_BINARY_PATH, dir.file("quillvane"));
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "web", dir.file("web"));
    fs::create_directories(dir.file("plugins/builtin"));
    for (const char* so : {"validation_plugin.so", "auth_plugin.so"}) {
      if (with_auth || std::string(so) != "auth_plugin.so")
        fs::copy_file(build_dir() / "plugins/builtin" / so, dir.file(std::string("plugins/builtin/") + so));
    }
  }
  ~AppRoot() { stop(); }
  void config(const std::string& yml) { test::write_file(dir.file("config.yml"), yml); }

  ProcessResult run(std::vector<std::string> args) {
    ProcessSpec o;
    o.argv = {dir.file("quillvane")};
    for (auto& a : args) o.argv.push_back(a);
    o.cwd = dir.path();
    o.timeout = std::chrono::seconds(60);
    return ProcessRunner::run(o);
  }
  // env: extra "NAME=value" entries of the process environment.
  void start(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    pid = fork();
    if (pid == 0) {
      int fd = open(dir.file("out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // The test's own sockets (listeners of fake upstreams) must not live on in the binary.
      ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv{const_cast<char*>("quillvane")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(dir.file("quillvane").c_str(), argv.data());
      _exit(127);
    }
  }
  // Waits until the port answers; false when the process ended first or time ran out.
  bool wait_serving(int port) {
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      if (port_open(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() { return test::read_file(dir.file("out.log")); }
};

}  // namespace qv::hosttest
