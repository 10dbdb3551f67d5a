#pragma once
// A fresh application root for tests of the real binary: a copy of the binary, the resources
// and the built-in plugins, a configuration file, and the process started in it with its
// output in out.log. Loopback HTTP helpers beside it.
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

namespace qv::test {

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

struct AppRoot {
  TempDir dir;
  pid_t pid = -1;
  std::filesystem::path binary;
  // binary: the built executable; source_dir: the project (for web/); with_auth: copy auth_plugin.so too.
  AppRoot(const std::filesystem::path& built_binary, const std::filesystem::path& source_dir, bool with_auth = true) {
    namespace fs = std::filesystem;
    fs::path build_dir = built_binary.parent_path();
    binary = dir.file("quillvane");
    fs::copy_file(built_binary, binary);
    fs::create_directory_symlink(source_dir / "web", dir.file("web"));
    fs::create_directories(dir.file("plugins/builtin"));
    fs::copy_file(build_dir / "plugins/builtin/validation_plugin.so", dir.file("plugins/builtin/validation_plugin.so"));
    if (with_auth) fs::copy_file(build_dir / "plugins/builtin/auth_plugin.so", dir.file("plugins/builtin/auth_plugin.so"));
  }
  ~AppRoot() { stop(); }
  void config(const std::string& yml) { write_file(dir.file("config.yml"), yml); }

  ProcessResult run(std::vector<std::string> args) {
    ProcessSpec o;
    o.argv = {binary.string()};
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
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv{const_cast<char*>("quillvane")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
  }
  // Waits until the port answers; false when the process ended first or time ran out.
  bool wait_serving(int port) {
    for (int i = 0; i < 600; ++i) {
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
  std::string log() { return read_file(dir.file("out.log")); }
};

// One request to 127.0.0.1:port (long time-outs: the first request may wait for the start-up
// schema pass on a loaded machine).
inline http::ClientResponse call_local(int port, const std::string& method, const std::string& path,
                                       http::HeaderList headers = {}, std::string body = {}) {
  static http::BlockingHttpClient client([] {
    http::ClientOptions o;
    o.follow_redirects = false;
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
    return o;
  }());
  http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port) + path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return client.request(std::move(r));
}

}  // namespace qv::test
