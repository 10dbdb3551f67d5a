#pragma once
// What the mail-sending API does with a checked request: a letter for the mail gateway, always
// under the absence policy that fails (an absent provider is an error, never a skip), and job
// status reads straight from the provider. Blocks while the provider works.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "identity/mail_checks.hpp"
#include "identity/mail_gateway.hpp"

namespace qv::identity {

class MailApiService {
 public:
  explicit MailApiService(std::shared_ptr<MailGateway> gateway) : gateway_(std::move(gateway)) {}

  // A synchronous send when the request asks for one, else a queued one. The context carries
  // source, recipient_count (to plus cc, repeats counted) and the key's id, never the key.
  MailSendResult send(const MailSendRequest& payload, std::optional<int64_t> api_key_id = std::nullopt,
                      const std::string& source = "api");
  // The provider's view of the job; nothing when no provider is registered. What the provider
  // throws reaches the caller.
  std::optional<MailJobStatus> get_job_status(const std::string& job_id);

 private:
  std::shared_ptr<MailGateway> gateway_;
  Logger log_{"mail_api"};
};

}  // namespace qv::identity
