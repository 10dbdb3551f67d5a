#pragma once
// One health probe of one endpoint: HTTP (status in the expected list), TCP (connect, optional
// send and expected reply) or an executable script named after the service. Keeps no state
// between probes and never throws: every failure is an unhealthy result with an error text.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::gateway {

class HealthChecker {
 public:
  // config: the `health_checks` section (timeout, default 5 s; custom_scripts_dir, default
  // "/app/health_scripts").
  explicit HealthChecker(const Json& config = Json::object());

  // The probe result map: healthy, status, response_time, optional error, details, and
  // status_code (HTTP) or exit_code (script). Runs on an io thread of an http::Runtime (script
  // probes run on its worker pool).
  boost::asio::awaitable<Json> check_health(Json endpoint, std::optional<std::string> check_type = std::nullopt,
                                            Json custom_config = nullptr) const;

  double default_timeout() const { return timeout_; }
  const std::string& custom_scripts_dir() const { return scripts_dir_; }

 private:
  double timeout_ = 5.0;
  std::string scripts_dir_ = "/app/health_scripts";
  Logger log_{"gateway.health"};
};

}  // namespace qv::gateway
