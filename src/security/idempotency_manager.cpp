/*
 * Holds request records in a map guarded by mu_ and ages them by their creation time. A caller
 * typically looks a key up, records the request, then updates its status as work proceeds. Expired
 * records go in two ways: when a lookup meets one, and in the periodic sweep that start() sets up
 * and stop() ends.
 */
#include "security/idempotency_manager.hpp"

#include "http/async_utils.hpp"
#include "kernel/digest.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"

namespace qv::security {

IdempotencyManager::IdempotencyManager(const Json& config, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()),
      record_ttl_(json_number_or(config, "record_ttl", 86400)) {
  // Zero or a negative interval keeps the default hour.
  const double seconds = json_number_or(config, "cleanup_interval", 3600);
  if (seconds > 0) cleanup_interval_ = clamped_millis(seconds * 1000);
}

// Defined here rather than in the header, where PeriodicTask is only forward-declared and the
// unique_ptr could not delete it.
IdempotencyManager::~IdempotencyManager() = default;

void IdempotencyManager::start(boost::asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  if (cleanup_task_) return;
  http::PeriodicTask::Options o;
  o.name = "idempotency clean-up";
  o.interval = cleanup_interval_;
  o.run_immediately = false;
  o.clock = clock_;
  // The task belongs to this object, so a strong pointer in its callback would form a cycle and
  // keep both alive. If no shared_ptr owns the manager, the weak pointer is empty and the sweeps
  // do nothing.
  cleanup_task_ = std::make_unique<http::PeriodicTask>(
      std::move(ex), o, [self = weak_from_this()]() -> boost::asio::awaitable<void> {
        if (auto me = self.lock()) {
          try {
            if (std::size_t n = me->cleanup()) me->log_.debug("Очищено " + std::to_string(n) + " старых записей идемпотентности");
          } catch (const std::exception& e) {
            me->log_.error(std::string("Ошибка при очистке записей идемпотентности: ") + e.what());
          }
        }
        co_return;
      });
  cleanup_task_->start();
  log_.info("IdempotencyManager запущен");
}

void IdempotencyManager::stop() {
  std::unique_ptr<http::PeriodicTask> task;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but stopped outside it, because a running sweep needs mu_ too. The
    // emptied member also lets start() create a new task later.
    task = std::move(cleanup_task_);
  }
  if (task) task->stop();
  log_.info("IdempotencyManager остановлен");
}

std::string IdempotencyManager::generate_idempotency_key(const Json& request_data) {
  // A null member counts as a missing one, so a request without a body and one with a null body
  // get the same key.
  auto member = [&](const char* key, Json def) {
    const Json& v = json_member(request_data, key);
    return v.is_null() ? def : v;
  };
  Json keyed{{"body", member("body", nullptr)}, {"method", member("method", "")}, {"url", member("url", "")}};
  return sha256_hex(py_json_dumps(keyed, PyJsonOptions{.sort_keys = true}));
}

std::pair<bool, std::optional<RequestRecord>> IdempotencyManager::check_idempotency(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return {false, std::nullopt};
  // The age must exceed the limit: with 86400 s, a record exactly that old is still returned.
  // Checking here keeps expired records from being served between sweeps.
  if (clock_->unix_seconds() - it->second.timestamp > record_ttl_) {
    records_.erase(it);
    return {false, std::nullopt};
  }
  return {true, it->second};
}

RequestRecord IdempotencyManager::record_request(const std::string& key, const std::string& request_id,
                                                 const std::string& service_name, const std::string& method,
                                                 const std::string& url, const Json& headers, const Json& body) {
  RequestRecord r;
  r.request_id = request_id;
  r.idempotency_key = key;
  r.service_name = service_name;
  r.method = method;
  r.url = url;
  r.headers = headers.is_object() ? headers : Json::object();
  r.body = body;
  // Set once; status updates change last_attempt instead, so retries do not extend a record's
  // life.
  r.timestamp = clock_->unix_seconds();
  std::lock_guard lock(mu_);
  records_[key] = r;
  return r;
}

void IdempotencyManager::update_request_status(const std::string& key, const std::string& status,
                                               const std::optional<Json>& result,
                                               const std::optional<std::string>& error) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  // The record may have expired and been swept while its request was still running.
  if (it == records_.end()) return;
  RequestRecord& r = it->second;
  r.status = status;
  r.last_attempt = clock_->unix_seconds();
  // An absent result leaves the stored one alone, whereas a JSON null that is passed in does
  // overwrite it.
  if (result) r.result = *result;
  if (error) {
    r.error = *error;
    ++r.retry_count;
  }
}

std::size_t IdempotencyManager::cleanup() {
  const double now = clock_->unix_seconds();
  std::lock_guard lock(mu_);
  return std::erase_if(records_, [&](const auto& entry) { return now - entry.second.timestamp > record_ttl_; });
}

std::size_t IdempotencyManager::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace qv::security
