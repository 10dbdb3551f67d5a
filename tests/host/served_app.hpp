#pragma once
// An application served by the real framework on a loopback port chosen by the system, and a
// client that talks to it (redirects not followed). With `tls` the port speaks HTTPS; call()
// speaks plain HTTP, so such a server is reached with a client of the test's own.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/app.hpp"
#include "http/blocking_http_client.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"

namespace qv::hosttest {

class ServedApp {
 public:
  explicit ServedApp(std::shared_ptr<http::App> app, std::optional<http::TlsFiles> tls = std::nullopt,
                     http::ServerLimits limits = {})
      : app_(std::move(app)),
        runtime_(http::RuntimeOptions{.io_threads = 2, .worker_threads = 4}),
        server_(runtime_, app_, {http::Bind{"127.0.0.1", 0}}, std::move(tls), limits),
        client_(client_options()) {
    server_.start();
    port_ = server_.ports().at(0);
  }
  ~ServedApp() { server_.stop(); }

  http::ClientResponse call(const std::string& method, const std::string& path, http::HeaderList headers = {},
                            std::string body = {}) {
    http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port_) + path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return client_.request(std::move(r));
  }
  std::uint16_t port() const { return port_; }
  http::App& app() { return *app_; }

 private:
  static http::ClientOptions client_options() {
    http::ClientOptions o;
    o.follow_redirects = false;
    o.decompress = false;
    // The first request waits for the start-up schema pass, slow on a loaded machine.
    o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
    return o;
  }
  std::shared_ptr<http::App> app_;
  http::Runtime runtime_;
  http::Server server_;
  http::BlockingHttpClient client_;
  std::uint16_t port_ = 0;
};

}  // namespace qv::hosttest
