#pragma once
// A loopback artifact registry over HTTP or TLS: the catalogue (/v1/catalog), the releases of an
// artifact (/v1/releases/<id>) and downloads (any other path), each a scripted reply. Records the
// request targets it saw. Header-only over the outbound client's fakes.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client_fakes.hpp"

namespace qv::test {

struct RegistryReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // held back this long (time-outs)
};

class FakeArtifactRegistry {
 public:
  // Plain HTTP; with `tls`, HTTPS under that context.
  explicit FakeArtifactRegistry(std::shared_ptr<fasio::ssl::context> tls = nullptr) {
    if (tls) {
      tls_ = std::make_unique<TlsFakeServer>(std::move(tls), serve_each<TlsFakeConn>(handler()));
    } else {
      plain_ = std::make_unique<FakeServer>(serve_each<FakeConn>(handler()));
    }
  }
  ~FakeArtifactRegistry() { stopping_ = true; }

  // Base URL to configure as `registry_url`; url(path) for a download.
  std::string url(const std::string& path = "") const { return tls_ ? tls_->url(path) : plain_->url(path); }

  // The reply to a path (without its query): "/v1/catalog", "/v1/releases/<encoded id>" or a
  // download (content type "application/gzip" for those); unknown paths answer 404.
  void set(const std::string& path, RegistryReply reply) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(reply);
  }

  // Request targets seen (path and query as sent), in order.
  std::vector<std::string> targets() const {
    std::lock_guard lk(mu_);
    return targets_;
  }
  std::size_t request_count() const {
    std::lock_guard lk(mu_);
    return targets_.size();
  }

 private:
  std::function<std::string(const FakeRequest&)> handler() {
    return [this](const FakeRequest& req) {
      std::string target(req.target());
      RegistryReply reply{404, R"({"error": "not found"})"};
      {
        std::lock_guard lk(mu_);
        targets_.push_back(target);
        auto it = replies_.find(target.substr(0, target.find('?')));
        if (it != replies_.end()) reply = it->second;
      }
      // Held back in slices so that the registry's end is not held up by a long delay.
      for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stopping_;
           waited += std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return fake_reply(reply.status, reply.body, {{"Content-Type", reply.content_type}});
    };
  }

  mutable std::mutex mu_;
  std::map<std::string, RegistryReply> replies_;
  std::vector<std::string> targets_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<FakeServer> plain_;
  std::unique_ptr<TlsFakeServer> tls_;
};

}  // namespace qv::test
