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
#include <condition_variable>
#include <cstdio>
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
// A held reply is a followed stream: its body goes out as one chunk and the connection stays
// open, sending nothing more, until the client closes it.
class FakeEngine {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool held = false;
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
    for (auto& t : held_threads_) t.join();
    ::close(fd_);
  }

  std::string host() const { return "unix://" + path_; }
  // "METHOD target" of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  // Waits until `n` held streams were opened and `released` of them closed by the client.
  bool wait_held(std::size_t n, std::size_t released, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lk(mu_);
    return held_cv_.wait_for(lk, within, [&] { return held_ >= n && released_ >= released; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (!handle(c)) ::close(c);
    }
  }

  // A held stream's connection, on a thread of its own, until the client closes it.
  void hold(int c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++held_;
    }
    held_cv_.notify_all();
    char buf[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::read(c, buf, sizeof(buf)) <= 0) break;
    }
    ::close(c);
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++released_;
    }
    held_cv_.notify_all();
  }

  // False when done with the connection; true when a held stream took it.
  bool handle(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) return false;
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
    if (r.held) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx", r.body.size());
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!r.body.empty()) out += std::string(size) + "\r\n" + r.body + "\r\n";
    } else {
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    }
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    if (!r.held) return false;
    held_threads_.emplace_back([this, c] { hold(c); });
    return true;
  }

  qv::test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::condition_variable held_cv_;
  std::size_t held_ = 0, released_ = 0;
  std::vector<std::thread> held_threads_;  // touched by the serving thread only, joined after it
};

}  // namespace qv::containers::test
