#pragma once
// Runs a request handler with retries and back-off; for exactly-once delivery a request seen
// before (same method, URL and body, or the same idempotency key) is answered from its stored
// result. Pauses are timers of the Clock, never a blocked thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/idempotency_manager.hpp"

namespace qv::security {

enum class DeliveryGuarantee { AT_LEAST_ONCE, EXACTLY_ONCE };
// "at-least-once", "exactly-once".
std::string_view to_string(DeliveryGuarantee g);
std::optional<DeliveryGuarantee> parse_delivery_guarantee(std::string_view text);

struct DeliveryRequest {
  std::string service_name;
  std::string method;
  std::string url;
  Json headers = Json::object();
  Json body;
  std::optional<DeliveryGuarantee> guarantee;  // the configured default when absent
  std::optional<std::string> idempotency_key;  // generated from method, URL and body when absent
};

class DeliveryGuaranteeManager {
 public:
  using Handler = std::function<boost::asio::awaitable<Json>()>;

  // config: the `delivery_guarantee` section (default_guarantee "at-least-once", max_retries 3,
  // retry_delay 1.0 s, idempotency). Any other default_guarantee throws std::invalid_argument.
  explicit DeliveryGuaranteeManager(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr,
                                    std::shared_ptr<RandomSource> random = nullptr);

  // Starts the idempotency clean-up loop on ex; a second call does nothing.
  void start(boost::asio::any_io_executor ex);
  void stop();

  // The handler's result after up to max_retries + 1 attempts, pausing retry_delay x 2^(n-1)
  // seconds (at most a day) after failed attempt n; then the summary error (std::runtime_error).
  boost::asio::awaitable<Json> execute_with_guarantee(Handler handler, DeliveryRequest request);

  DeliveryGuarantee default_guarantee() const { return default_guarantee_; }
  int max_retries() const { return max_retries_; }
  IdempotencyManager& idempotency() { return *idempotency_; }

 private:
  Logger log_{"security.integrity"};
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  DeliveryGuarantee default_guarantee_ = DeliveryGuarantee::AT_LEAST_ONCE;
  int max_retries_ = 3;
  double retry_delay_ = 1.0;
  std::shared_ptr<IdempotencyManager> idempotency_;
  std::atomic<bool> running_{false};
};

}  // namespace qv::security
