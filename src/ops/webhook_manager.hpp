#pragma once
// Outbound webhooks: subscriptions in `webhooks`, the delivery log in `webhook_deliveries`, and
// the deliveries themselves. A delivery is one signed JSON request per attempt with pauses of
// 2^n s between attempts; it holds no worker thread while it waits: the request and the pauses
// are awaited on the calling io thread, only the log rows are written on the worker pool.
// The signing secret is kept encrypted (the host's data encryption) and decrypted only to sign.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/client_types.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/result_map.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::ops {

// One enabled webhook as the deliveries read it; the secret still encrypted.
struct CachedWebhook {
  int64_t id = 0;
  std::string name;
  std::string url;
  std::vector<std::string> event_types;
  std::string method = "POST";
  Json headers = Json::object();
  std::optional<std::string> encrypted_secret;
  int timeout = 10;
  int retry_count = 3;
  bool enabled = true;
};

struct WebhookOptions {
  std::shared_ptr<db::OrmEngine> engine;  // null: the process's
  std::shared_ptr<Clock> clock;           // null: the system clock
  // Text in, text out; both required for webhooks with a secret.
  std::function<std::string(const std::string&)> encrypt_secret;
  std::function<std::string(const std::string&)> decrypt_secret;
  // The pause between attempts (null: a timer on the calling executor).
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleeper;
  // TLS settings of the deliveries (verification stays on; tests name their CA).
  http::TlsOptions tls;
};

class WebhookManager {
 public:
  static constexpr const char* kMask = "********";
  static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

  explicit WebhookManager(WebhookOptions options = {});

  // Blocking (database): call these on a worker thread.
  // fields: name, url, event_types, secret, method, headers, retry_count, timeout, description,
  // enabled. success and id, or success false and error.
  ResultMap create_webhook(const Json& fields, std::optional<int64_t> created_by = std::nullopt);
  // Listing rows, newest first; no secret, header values masked. Lets a database error through.
  ResultMap get_webhooks(bool enabled_only = false);
  // The changeable fields the request names; a secret or header value sent as kMask keeps the stored one.
  ResultMap update_webhook(int64_t webhook_id, const Json& fields);
  ResultMap delete_webhook(int64_t webhook_id);
  // Newest first; webhook_id none or 0: every webhook's. Lets a database error through.
  ResultMap get_deliveries(std::optional<int64_t> webhook_id = std::nullopt, int64_t limit = 100, int64_t offset = 0);
  // Reads every enabled webhook into a new snapshot.
  void reload_cache();

  // On an io thread (or any coroutine executor): delivers to the selected webhooks one after
  // another and answers the summary. Never throws for a failed delivery.
  boost::asio::awaitable<Json> trigger_webhook(std::string event_type, Json data,
                                               std::optional<int64_t> webhook_id = std::nullopt);

  // The enabled webhooks now cached (null before the first load).
  std::shared_ptr<const std::vector<CachedWebhook>> cached() const;

 private:
  struct Attempt;
  boost::asio::awaitable<Json> deliver(const CachedWebhook& hook, const std::string& event_type, const Json& data);
  boost::asio::awaitable<Attempt> send_once(const CachedWebhook& hook, const std::string& body,
                                            const std::optional<std::string>& signature);
  void record(int64_t webhook_id, const std::string& event_type, const std::string& payload, const Attempt& a, int n);
  // The secret column's value for a clear secret; throws WebhookFieldError when too long.
  Json stored_secret(const Json& secret) const;

  WebhookOptions opts_;
  Logger log_{"webhook_manager"};
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<CachedWebhook>> cache_;
};

// The lower-case hex HMAC-SHA256 of body under secret, after "sha256=".
std::string webhook_signature(const std::string& secret, const std::string& body);

}  // namespace qv::ops
