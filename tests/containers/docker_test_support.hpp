#pragma once
// Helpers of the Docker engine tests: containers made on the test engine (removed again by the
// destructor, also when a test fails) and a small fake Engine API for replies a real engine
// cannot be made to give.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "containers/container_service.hpp"
#include "support/test_env.hpp"

namespace qv::containers::test {

inline EngineSettings engine_at(const std::string& host) {
  EngineSettings s;
  s.host = host;
  return s;
}

// Names unique to this test process.
inline std::string unique_name(const std::string& stem) {
  static std::atomic<int> n{0};
  return "qv-" + stem + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000) + "-" +
         std::to_string(n++);
}

// Containers on the test engine, made through the engine API and force-removed at the end.
class TestContainers {
 public:
  explicit TestContainers(const ContainerService& svc) : svc_(svc) {}
  ~TestContainers() {
    for (const auto& id : ids_) {
      try {
        svc_.call("DELETE", "/containers/" + id, {{"force", "1"}, {"v", "1"}});
      } catch (const std::exception& e) {
        ADD_FAILURE() << "could not remove container " << id << ": " << e.what();
      }
    }
  }

  // Creates (and by default starts) a container of the test image. Nothing in these tests
  // talks to the containers, so they get no network at all.
  std::string create(const std::string& name, const std::vector<std::string>& cmd, const Json& labels = Json::object(),
                     bool start = true, const Json& extra_config = Json::object()) {
    const char* image = std::getenv("QV_TEST_DOCKER_IMAGE");
    Json body{{"Image", image ? image : "qv-busybox:test"},
              {"Cmd", cmd},
              {"Labels", labels},
              {"StopTimeout", 2},
              {"HostConfig", {{"NetworkMode", "none"}}}};
    body.update(extra_config);
    Json r = svc_.call("POST", "/containers/create", {{"name", name}}, body);
    std::string id = r.at("Id").get<std::string>();
    ids_.push_back(id);
    if (start) svc_.call("POST", "/containers/" + id + "/start");
    return id;
  }

  // Waits until the container has exited.
  void wait(const std::string& id) { svc_.call("POST", "/containers/" + id + "/wait"); }

 private:
  const ContainerService& svc_;
  std::vector<std::string> ids_;
};

// Keeps running until stopped, and stops within a second of SIGTERM.
inline std::vector<std::string> idle_command() {
  return {"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 1; done"};
}

// A fake engine on a Unix socket: each request goes to the handler, one reply per connection.
class FakeEngine {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Handler = std::function<Reply(const std::string& method, const std::string& target)>;

  explicit FakeEngine(Handler handler) : handler_(std::move(handler)) {
    path_ = dir_.file("engine.sock");
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("fake engine cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string host() const { return "unix://" + path_; }
  // "METHOD target" of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = in.substr(0, in.find("\r\n"));
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(method + " " + target);
    }
    Reply r = handler_(method, target);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  qv::test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace qv::containers::test
