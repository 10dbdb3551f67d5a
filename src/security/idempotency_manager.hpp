#pragma once
// Records of requests by idempotency key, in memory, each kept for record_ttl seconds; an
// hourly clean-up loop drops older ones. Thread-safe.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class PeriodicTask;
}

namespace qv::security {

struct RequestRecord {
  std::string request_id;
  std::string idempotency_key;
  std::string service_name;
  std::string method;
  std::string url;
  Json headers = Json::object();
  Json body;
  double timestamp = 0;  // seconds since the epoch
  std::string status = "pending";  // pending, processing, completed, failed
  int retry_count = 0;
  std::optional<double> last_attempt;
  Json result;
  std::optional<std::string> error;
};

class IdempotencyManager : public std::enable_shared_from_this<IdempotencyManager> {
 public:
  // config: the `idempotency` section (record_ttl 86400 s, cleanup_interval 3600 s).
  explicit IdempotencyManager(const Json& config = Json::object(), std::shared_ptr<Clock> clock = nullptr);
  ~IdempotencyManager();

  // The clean-up loop on ex; a second call does nothing. Owned by a shared_ptr.
  void start(boost::asio::any_io_executor ex);
  void stop();

  // Lower-case hex SHA-256 of the JSON text (sorted keys, ASCII escapes) of body, method, url.
  static std::string generate_idempotency_key(const Json& request_data);
  // (true, record) for a record younger than record_ttl; an older one is dropped.
  std::pair<bool, std::optional<RequestRecord>> check_idempotency(const std::string& idempotency_key);
  // A new "pending" record, replacing any under the key.
  RequestRecord record_request(const std::string& idempotency_key, const std::string& request_id,
                               const std::string& service_name, const std::string& method, const std::string& url,
                               const Json& headers, const Json& body);
  // Sets the status and last attempt; stores a result when given; an error is stored and
  // counted as a retry. An unknown key changes nothing.
  void update_request_status(const std::string& idempotency_key, const std::string& status,
                             const std::optional<Json>& result = std::nullopt,
                             const std::optional<std::string>& error = std::nullopt);
  // Drops every record older than record_ttl; the number dropped.
  std::size_t cleanup();
  std::size_t size() const;

 private:
  Logger log_{"security.integrity"};
  std::shared_ptr<Clock> clock_;
  double record_ttl_ = 86400;
  std::chrono::milliseconds cleanup_interval_{3600000};
  mutable std::mutex mu_;
  std::unordered_map<std::string, RequestRecord> records_;
  std::unique_ptr<http::PeriodicTask> cleanup_task_;
};

}  // namespace qv::security
