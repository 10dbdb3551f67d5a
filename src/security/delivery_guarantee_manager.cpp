/*
 * Drives a handler coroutine through a retry loop and mirrors its progress in an
 * IdempotencyManager: a record is created, marked processing for each attempt, and ends as
 * completed or failed. With exactly-once, the stored record is consulted before the handler runs;
 * with at-least-once the record is still written but not consulted. Settings are fixed in the
 * constructor. start() and stop() control only the clean-up of old records, so
 * execute_with_guarantee() does not depend on them.
 */
#include "security/delivery_guarantee_manager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "http/async_utils.hpp"
#include "kernel/py_json.hpp"

namespace qv::security {

namespace {
constexpr double kMaxPauseSeconds = 86400;
}

std::string_view to_string(DeliveryGuarantee g) {
  return g == DeliveryGuarantee::EXACTLY_ONCE ? "exactly-once" : "at-least-once";
}

// Matches the exact lower-case spelling; the constructor turns nullopt into an exception.
std::optional<DeliveryGuarantee> parse_delivery_guarantee(std::string_view text) {
  if (text == "at-least-once") return DeliveryGuarantee::AT_LEAST_ONCE;
  if (text == "exactly-once") return DeliveryGuarantee::EXACTLY_ONCE;
  return std::nullopt;
}

DeliveryGuaranteeManager::DeliveryGuaranteeManager(const Json& config, std::shared_ptr<Clock> clock,
                                                   std::shared_ptr<RandomSource> random)
    : clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()),
      idempotency_(std::make_shared<IdempotencyManager>(json_member(config, "idempotency"), clock_)) {
  // Null keeps at-least-once, while a value that is not a string is refused just like an unknown
  // name.
  if (const Json& g = json_member(config, "default_guarantee"); !g.is_null()) {
    auto parsed = g.is_string() ? parse_delivery_guarantee(g.get<std::string>()) : std::nullopt;
    if (!parsed) throw std::invalid_argument(py_repr(g) + " is not a valid DeliveryGuarantee");
    default_guarantee_ = *parsed;
  }
  // A count outside 0 to 100 leaves the default: -1 or 101 gives 3 retries, while 0 is accepted
  // and means a single attempt.
  if (auto n = json_whole_number(json_member(config, "max_retries")); n && *n >= 0 && *n <= 100)
    max_retries_ = static_cast<int>(*n);
  // NaN fails the first test and infinity the second, so either keeps the default pause; 0 is
  // allowed and retries at once.
  const double delay = json_number_or(config, "retry_delay", 1.0);
  if (delay >= 0 && std::isfinite(delay)) retry_delay_ = delay;
}

void DeliveryGuaranteeManager::start(boost::asio::any_io_executor ex) {
  // Testing and setting the flag in one step lets just one of several concurrent callers start the
  // loop.
  if (running_.exchange(true)) return;
  idempotency_->start(std::move(ex));
  log_.info("DeliveryGuaranteeManager запущен");
}

void DeliveryGuaranteeManager::stop() {
  running_ = false;
  idempotency_->stop();
  log_.info("DeliveryGuaranteeManager остановлен");
}

boost::asio::awaitable<Json> DeliveryGuaranteeManager::execute_with_guarantee(Handler handler,
                                                                               DeliveryRequest request) {
  const DeliveryGuarantee guarantee = request.guarantee.value_or(default_guarantee_);
  // The service name and headers take no part in the generated key, so requests that differ only
  // there share a record.
  const std::string key = request.idempotency_key.value_or(IdempotencyManager::generate_idempotency_key(
      Json{{"method", request.method}, {"url", request.url}, {"body", request.body}}));

  if (guarantee == DeliveryGuarantee::EXACTLY_ONCE) {
    auto [found, record] = idempotency_->check_idempotency(key);
    if (found && record->status == "completed") {
      log_.debug("Запрос уже обработан (exactly-once): " + key);
      co_return record->result;
    }
    if (found && record->status == "failed" && record->retry_count >= max_retries_)
      throw std::runtime_error("Запрос не удалось обработать после " + std::to_string(max_retries_) +
                               " попыток: " + record->error.value_or(""));
  }

  idempotency_->record_request(key, random_->uuid4(), request.service_name, request.method, request.url,
                               request.headers, request.body);
  const int total = max_retries_ + 1;
  std::string last_error;
  for (int attempt = 1; attempt <= total; ++attempt) {
    idempotency_->update_request_status(key, "processing");
    // co_await is not allowed inside a catch block, so the failure is carried out in this flag and
    // the pause happens after the handlers.
    bool failed = false;
    Json result;
    try {
      result = co_await handler();
    } catch (const std::exception& e) {
      failed = true;
      last_error = e.what();
    } catch (...) {
      failed = true;
      last_error = "unknown error";
    }
    if (!failed) {
      idempotency_->update_request_status(key, "completed", result);
      co_return result;
    }
    log_.warning("Ошибка при выполнении запроса (попытка " + std::to_string(attempt) + "/" + std::to_string(total) +
                 "): " + last_error);
    // With 3 retries and a 1 s delay the pauses are 1, 2 and 4 s, and the fourth failure ends the
    // loop without one. The record stays "processing" during a pause.
    if (attempt < total) {
      // Capped at a day: many retries would double the pause past what a timer can hold.
      const double delay_s = std::min(retry_delay_ * std::pow(2.0, attempt - 1), kMaxPauseSeconds);
      co_await http::sleep_on(clock_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::duration<double>(delay_s)));
    } else {
      idempotency_->update_request_status(key, "failed", std::nullopt, last_error);
    }
  }
  throw std::runtime_error("Не удалось обработать запрос после " + std::to_string(total) + " попыток: " + last_error);
}

}  // namespace qv::security
