#pragma once
// The web host: serves the application that compose() built (composition.hpp) on one or two
// ports, with the start-up steps that run before serving.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/composition.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv {
class Clock;
}
namespace qv::http {
class App;
class PeriodicTask;
class Runtime;
}

namespace qv::host {

class WebServer {
 public:
  // Serves what compose() built.
  explicit WebServer(std::shared_ptr<Services> services);
  // Composes the services over this configuration, then serves them.
  explicit WebServer(ConfigLoader& config, std::shared_ptr<Clock> clock = nullptr);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Serves until a signal ends serving: 0 after a normal end, 1 after a serving error.
  int run_forever();

  // What was composed: the managers, the slots and the application.
  Services& services() { return *services_; }
  http::App& app();
  std::shared_ptr<http::App> app_ptr() const;
  // Runs fn on the worker pool while serving, else before returning.
  void post_background(std::function<void()> fn);

 private:
  void register_before_serving();
  boost::asio::awaitable<void> before_serving();
  void before_serving_blocking_steps(http::Runtime* rt);
  void start_scalability_loop();
  void start_data_managers(http::Runtime* rt);

  Logger logger_{"web.setup"};
  std::shared_ptr<Services> services_;
  ConfigLoader& config_;
  std::atomic<http::Runtime*> runtime_{nullptr};  // while run_forever serves
  std::unique_ptr<http::PeriodicTask> scalability_loop_;
  std::atomic<bool> before_serving_ran_{false};
};

}  // namespace qv::host
