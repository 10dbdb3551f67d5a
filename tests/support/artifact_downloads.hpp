// The download side of the artifact registry fake: release files served by path over HTTP or TLS
// on loopback, each request recorded. `download_reply` answers one request and can serve the
// downloads of another fake too.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client_fakes.hpp"

namespace qv::test {

class ArtifactDownloads {
 public:
  // Plain HTTP, or TLS with the given server context.
  explicit ArtifactDownloads(std::shared_ptr<fasio::ssl::context> tls = nullptr) {
    auto reply = [this](const FakeRequest& r) { return download_reply(r); };
    if (tls) tls_ = std::make_unique<TlsFakeServer>(std::move(tls), serve_each<TlsFakeConn>(reply));
    else plain_ = std::make_unique<FakeServer>(serve_each<FakeConn>(reply));
  }

  // Serves `body` at `path` (without query), or answers `status` there.
  void put(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    files_[path] = {status, std::move(body)};
  }
  std::string url(const std::string& path) const { return tls_ ? tls_->url(path) : plain_->url(path); }
  // The targets asked for so far, queries included.
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  std::string download_reply(const FakeRequest& r) {
    std::string target(r.target());
    std::lock_guard lk(mu_);
    requests_.push_back(target);
    auto it = files_.find(target.substr(0, target.find('?')));
    if (it == files_.end()) return fake_reply(404, "not found");
    return fake_reply(it->second.first, it->second.second, {{"Content-Type", "application/gzip"}});
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::vector<std::string> requests_;
  std::unique_ptr<TlsFakeServer> tls_;
  std::unique_ptr<FakeServer> plain_;
};

}  // namespace qv::test
