#pragma once
// A loopback server for load tests: 200 with a 100 kB body on /ok, 404 on /missing, and /slow
// after three seconds; counts the requests that arrive.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "host/served_app.hpp"
#include "http/async.hpp"
#include "http/async_utils.hpp"
#include "http/context.hpp"

namespace qv::monitoring {

class LoadTarget {
 public:
  LoadTarget() : app_(std::make_shared<http::App>()) {
    app_->get("/ok", [this](http::RequestContext&) {
      ++hits;
      return http::Response::text(std::string(100000, 'b'));
    });
    app_->get("/missing", [this](http::RequestContext&) {
      ++hits;
      return http::Response::text("no", 404);
    });
    http::route_async(*app_, "/slow", {"GET"}, [this](http::RequestContext&) -> http::awaitable<http::Response> {
      ++hits;
      co_await http::async_sleep(std::chrono::seconds(3));
      co_return http::Response::text("late");
    });
    served_ = std::make_unique<hosttest::ServedApp>(app_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(served_->port()) + path; }
  std::uint16_t port() const { return served_->port(); }
  std::atomic<int> hits{0};

 private:
  std::shared_ptr<http::App> app_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

}  // namespace qv::monitoring
