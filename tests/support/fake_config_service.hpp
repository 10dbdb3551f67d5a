#pragma once
// A backend service on loopback that publishes files over plain HTTP: each path answers the reply
// set for it (404 otherwise) and counts its requests.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/client_fakes.hpp"

namespace qv::test {

class FakeConfigService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FakeConfigService()
      : server_(serve_each<FakeConn>([this](const FakeRequest& r) {
          const std::string target(r.target());
          std::lock_guard lk(mu_);
          ++hits_[target];
          auto it = replies_.find(target);
          if (it == replies_.end()) return fake_reply(404, "not here");
          return fake_reply(it->second.status, it->second.body, it->second.headers);
        })) {}

  void set(const std::string& path, Reply reply) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(reply);
  }
  void publish(const std::string& path, const std::string& body) { set(path, Reply{200, body, {}}); }
  int hits(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int total_hits() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [p, c] : hits_) n += c;
    return n;
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  FakeServer server_;  // last: stops before the maps go
};

}  // namespace qv::test
