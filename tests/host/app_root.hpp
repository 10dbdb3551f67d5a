#pragma once
// The real binary in a fresh application root, driven over loopback HTTP by the binary tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/blocking_http_client.hpp"
#include "http/process_runner.hpp"
#include "support/test_env.hpp"

namespace qv::hosttest {

namespace fs = std::filesystem;

inline const fs::path kBuildDir = fs::path(QV_BINARY_PATH).parent_path();

inline std::string env_or(const char* name, const char* def) {
  auto v = qv::test::env(name);
  return v ? *v : std::string(def);
}

inline int free_port() { return qv::test::free_tcp_port(); }

// A listening socket that holds a port taken.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd); }
};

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

// A fresh application root: the binary, the resources and the built-in plugins.
struct AppRoot {
  qv::test::TempDir dir;
  pid_t pid = -1;
  explicit AppRoot(bool with_auth = true) {
    fs::copy_file(QV_BINARY_PATH, dir.file("quillvane"));
    fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "web", dir.file("web"));
    fs::create_directories(dir.file("plugins/builtin"));
    fs::copy_file(kBuildDir / "plugins/builtin/validation_plugin.so", dir.file("plugins/builtin/validation_plugin.so"));
    if (with_auth) fs::copy_file(kBuildDir / "plugins/builtin/auth_plugin.so", dir.file("plugins/builtin/auth_plugin.so"));
  }
  ~AppRoot() { stop(); }
  void config(const std::string& yml) { qv::test::write_file(dir.file("config.yml"), yml); }

  qv::ProcessResult run(std::vector<std::string> args) {
    qv::ProcessSpec o;
    o.argv = {dir.file("quillvane")};
    for (auto& a : args) o.argv.push_back(a);
    o.cwd = dir.path();
    o.timeout = std::chrono::seconds(60);
    return qv::ProcessRunner::run(o);
  }
  void start(std::vector<std::string> args = {}) {
    pid = fork();
    if (pid == 0) {
      int fd = open(dir.file("out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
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
  std::string log() { return qv::test::read_file(dir.file("out.log")); }
};

inline qv::http::ClientResponse call(int port, const std::string& method, const std::string& path) {
  static qv::http::BlockingHttpClient client([] {
    qv::http::ClientOptions o;
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);  // start-up schema pass on a loaded machine
    return o;
  }());
  qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port) + path);
  return client.request(std::move(r));
}

}  // namespace qv::hosttest
