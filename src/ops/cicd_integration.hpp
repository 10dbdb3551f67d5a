#pragma once
// Inbound CI/CD notifications (GitHub, GitLab, Jenkins): each sender proves the secret shared
// with it, its notification is read for whether it calls for a deployment, and it is passed on
// to the webhooks subscribed to its event. The system starts no deployment itself: "deploy"
// and a deployment id are information for the sender and the subscribers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::ops {

class WebhookManager;

enum class CicdSender { github, gitlab, jenkins };

class CICDIntegration {
 public:
  // section: the `cicd` map (github_secret, gitlab_token, jenkins_secret); null or empty values
  // leave a sender unconfigured, and every notification of it is refused.
  CICDIntegration(const Json& section, std::shared_ptr<WebhookManager> webhooks, std::shared_ptr<Clock> clock = nullptr);

  // Whether the notification carries the sender's proof: the header value (none when absent)
  // checked against the raw body before anything reads it; compared in constant time.
  bool verify(CicdSender sender, std::string_view raw_body, const std::optional<std::string>& proof) const;
  // The header that carries the sender's proof.
  static const char* proof_header(CicdSender sender);
  // The event passed on to the webhooks ("github_webhook", ...).
  static const char* event_type(CicdSender sender);

  // The notification answer for a parsed body (logs a deployment); throws for a body that is
  // not an object, or a Jenkins `build` that is not one.
  Json interpret(CicdSender sender, const Json& payload) const;
  // interpret(), then the event delivered to its subscribers (awaited), then the answer.
  boost::asio::awaitable<Json> handle(CicdSender sender, Json payload);
  boost::asio::awaitable<Json> handle_github_webhook(Json payload) { return handle(CicdSender::github, std::move(payload)); }
  boost::asio::awaitable<Json> handle_gitlab_webhook(Json payload) { return handle(CicdSender::gitlab, std::move(payload)); }
  boost::asio::awaitable<Json> handle_jenkins_webhook(Json payload) { return handle(CicdSender::jenkins, std::move(payload)); }

  // success, message, deployment_id (the service name, "-" and the UTC time to the second).
  Json trigger_deployment(const std::string& service_name, const std::string& image_tag,
                          const std::string& environment = "production") const;
  Json generate_deployment_config(const std::string& service_name, const std::string& image_tag,
                                  const std::string& environment = "production") const;

  WebhookManager* webhooks() const { return webhooks_.get(); }

 private:
  std::optional<std::string> github_secret_, gitlab_token_, jenkins_secret_;
  std::shared_ptr<WebhookManager> webhooks_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"cicd_integration"};
};

}  // namespace qv::ops
