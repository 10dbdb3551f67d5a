#pragma once
// Notification channels (webhook, e-mail, Slack, Telegram) and rules (event type, conditions,
// channels) kept in their tables, with caches of the enabled ones, and the sending of one
// event to the channels of the rules it matches. Thread-safe; every call may block (database,
// outbound HTTP, the mail gateway), so it runs on worker threads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class OrmEngine;
class Session;
}
namespace qv::http {
class BlockingHttpClient;
}

namespace qv::monitoring {

// What the channels need of the mail gateway: its readiness, the check and tidying of an
// e-mail channel's configuration, and the hand-over of one letter to the provider's outbox.
class NotificationMail {
 public:
  struct Letter {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string subject;
    std::string text;
    std::string template_name;
    Json variables = Json::object();
    std::string idempotency_key;
  };
  struct Result {
    bool success = false;
    bool skipped = false;  // not sent because the provider is absent or not ready
    std::string code;
    std::string message;
    std::string job_id;
  };

  virtual ~NotificationMail() = default;
  // "ready", "degraded" or "unavailable".
  virtual std::string readiness() = 0;
  // (ok, message); the message is "" when ok.
  virtual std::pair<bool, std::string> validate_channel_config(const Json& config) = 0;
  // The configuration to store; expects one that passed the check.
  virtual Json normalize_channel_config(const Json& config) = 0;
  // Queues the letter under the absence policy that skips the channel; context: channel_id, rule_id.
  virtual Result enqueue(const Letter& letter, const Json& context) = 0;
};

struct NotificationsOptions {
  // The system's data encryption, for Telegram bot tokens; without it such tokens are refused.
  std::function<std::string(const std::string&)> encrypt_secret;
  std::function<std::string(const std::string&)> decrypt_secret;  // throws on a value it cannot read
  std::string telegram_api_base = "https://api.telegram.org";
  std::string ca_file;  // CAs the senders trust; empty: the system's store (verification is always on)
  std::shared_ptr<db::OrmEngine> engine;  // null: the process-wide one
  std::shared_ptr<Clock> clock;
};

class NotificationsManager {
 public:
  explicit NotificationsManager(NotificationsOptions options = {});
  ~NotificationsManager();
  NotificationsManager(const NotificationsManager&) = delete;
  NotificationsManager& operator=(const NotificationsManager&) = delete;

  // The mail gateway seen through the bound application manager; null until bound.
  void set_mail(std::shared_ptr<NotificationMail> mail);

  Json create_channel(const std::string& name, const std::string& channel_type, const Json& config,
                      const std::optional<std::string>& description = std::nullopt, bool enabled = true,
                      std::optional<std::int64_t> created_by = std::nullopt);
  // Enabled channels (of that type when given), credentials masked. Throws on database failures.
  Json get_channels(const std::optional<std::string>& channel_type = std::nullopt);
  Json update_channel(std::int64_t channel_id, const Json& fields);
  Json delete_channel(std::int64_t channel_id);
  Json create_rule(const std::string& name, const std::string& event_type, const Json& conditions,
                   const Json& channel_ids, const std::optional<std::string>& description = std::nullopt,
                   bool enabled = true, std::int64_t priority = 0, std::optional<std::int64_t> created_by = std::nullopt);
  // Every rule, highest priority first. Throws on database failures.
  Json get_rules();
  // Never throws: each channel's failure is collected in `errors`.
  Json send_notification(const std::string& event_type, const std::string& title, const std::string& message,
                         const std::string& severity = "info", const Json& metadata = Json::object());

  // Shown instead of a credential in listings; sent back in an update it keeps the stored value.
  static constexpr std::string_view kMask = "********";

  struct Channel {
    std::int64_t id = 0;
    std::string name;
    std::string channel_type;
    Json config = Json::object();
    bool enabled = true;
  };
  struct Rule {
    std::int64_t id = 0;
    std::string name;
    std::string event_type;
    Json conditions = Json::object();
    Json channel_ids = Json::array();
    std::int64_t priority = 0;
    bool enabled = true;
  };

 private:
  struct Prepared {
    Json config;
    std::optional<Json> refusal;  // the failure reply when the configuration cannot be stored
    bool degraded = false;
  };
  Prepared prepare_config(const std::string& channel_type, Json config, bool enabled, const Json* stored);
  std::optional<Json> mail_refusal(bool enabled, bool& degraded);
  void refill_channels();
  void refill_rules();
  std::optional<Channel> channel(std::int64_t id);
  std::vector<Rule> matching_rules(const std::string& event_type, const Json& metadata);
  Json send_to_channel(const Channel& ch, const Rule& rule, const std::string& title, const std::string& message,
                       const std::string& severity, const Json& metadata);
  Json send_webhook(const Channel& ch, const std::string& title, const std::string& message,
                    const std::string& severity, const Json& metadata);
  Json send_slack(const Channel& ch, const std::string& title, const std::string& message, const std::string& severity);
  Json send_telegram(const Channel& ch, const std::string& title, const std::string& message,
                     const std::string& severity);
  Json send_email(const Channel& ch, const Rule& rule, const std::string& title, const std::string& message,
                  const std::string& severity, const Json& metadata);
  // Failure texts show each of `secrets` as the mask where they quote the client or the reply.
  Json post_json(const std::string& url, const std::string& body, const Json& headers, double timeout_seconds,
                 const std::vector<std::string>& secrets = {});
  db::Session session() const;

  NotificationsOptions options_;
  Logger log_{"monitoring.notifications"};
  std::unique_ptr<http::BlockingHttpClient> http_;

  mutable std::mutex mu_;
  std::shared_ptr<NotificationMail> mail_;
  std::map<std::int64_t, Channel> channels_;
  std::vector<Rule> rules_;
};

}  // namespace qv::monitoring
