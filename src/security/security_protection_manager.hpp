#pragma once
// Attack protection of every forwarded request: per-address request rates with hour-long
// blocks (DDoS), per-address and per-user quotas, and the input validator's tests of a JSON
// body. Thread-safe; every per-client record is bounded (the oldest address records go first).
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/input_validator.hpp"

namespace qv::http {
class ConnectionObserver;
}

namespace qv::security {

class SecurityProtectionManager {
 public:
  static constexpr std::size_t kMaxTrackedClients = 100000;

  // section: `security_protection`.
  explicit SecurityProtectionManager(const Json& section = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                                     std::size_t max_tracked_clients = kMaxTrackedClients);
  ~SecurityProtectionManager();

  // Connection check, request-rate check (both "ddos"), quota check ("rate_limit"), then, for
  // a non-empty map, the value tests. Never waits.
  ProtectionVerdict check_request(const std::string& ip, const std::optional<std::string>& user_id,
                                  const Json* request_data, const std::optional<std::string_view>& user_agent);

  const InputValidator& validator() const { return validator_; }

  // The two clean-up loops (DDoS records, then quotas) on the executor; idempotent. stop() ends
  // them in the same order.
  void start(boost::asio::any_io_executor ex);
  void stop();
  // Makes the running loops look at the clock again (tests move a ManualClock, then wake them).
  void wake_loops();
  // One pass of each clean-up (what the loops run).
  void cleanup_ddos();
  void cleanup_rate_limits();
  // ddos_protection, rate_limiting, https_enabled.
  Json get_stats() const;

  // Counts the open connections of each address for the connection limit (the web server tells
  // it when one opens and ends).
  std::shared_ptr<http::ConnectionObserver> connection_observer();

  struct State;

 private:
  std::shared_ptr<State> state_;
  InputValidator validator_;
};

}  // namespace qv::security
