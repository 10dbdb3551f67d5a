#pragma once
// The mail provider contract: a plugin or module registers a MailPort under the capability
// name "mail"; the core reaches it only through its mail gateway. Records only gain optional
// fields within contract version 1.0.x.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/capability.hpp"
#include "quillvane/json.hpp"
#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

struct MailAddress {
  std::string email;
  std::optional<std::string> name;
};

// Metadata only: storing the content is the provider's policy.
struct MailAttachment {
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::optional<int64_t> size_bytes;
};

struct MailMessage {
  std::vector<std::string> to;
  std::string subject;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::optional<std::string> reply_to;
  // Rendered by the provider with `variables`; the core's own letters use "system.<name>".
  std::optional<std::string> template_name;
  Json variables = Json::object();
  std::vector<MailAttachment> attachments;
  std::map<std::string, std::string> headers;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> priority;
};

struct MailSendResult {
  bool success = false;
  std::optional<std::string> job_id;
  std::optional<std::string> code;  // a MailErrorCode value or the provider's own code
  std::optional<std::string> message;
  bool skipped = false;
};

struct MailJobStatus {
  std::string job_id;
  std::string status;  // the provider's vocabulary; "unknown" for an id it does not know
  int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> sent_at;
};

namespace MailErrorCode {
inline constexpr std::string_view MAIL_UNAVAILABLE = "mail_unavailable";
inline constexpr std::string_view MAIL_DEGRADED = "mail_degraded";
inline constexpr std::string_view MAIL_NOT_CONFIGURED = "mail_not_configured";
inline constexpr std::string_view MAIL_REJECTED = "mail_rejected";
inline constexpr std::string_view MAIL_RATE_LIMITED = "mail_rate_limited";
inline constexpr std::string_view MAIL_BLOCKED = "mail_blocked";
inline constexpr std::string_view MAIL_INTERNAL = "mail_internal";
}  // namespace MailErrorCode

// How ready the provider is, as the core's mail gateway decides it from get_health and
// is_available; shown by the admin displays and the health summary as "ready", "degraded" or
// "unavailable".
enum class MailReadiness { ready, degraded, unavailable };

constexpr std::string_view to_text(MailReadiness r) {
  switch (r) {
    case MailReadiness::ready: return "ready";
    case MailReadiness::degraded: return "degraded";
    case MailReadiness::unavailable: break;
  }
  return "unavailable";
}

// The provider. send and enqueue may block (the core calls them from worker threads);
// is_available and get_health answer at once from state the provider holds.
class QV_SDK_API MailPort : public virtual CapabilityProvider {
 public:
  ~MailPort() override;
  // Sends now; a refusal is a result with success false, a code and a message.
  virtual MailSendResult send(const MailMessage& message) = 0;
  // Queues the letter and answers its job id (8 to 128 of A-Z a-z 0-9 - _); a refusal raises.
  virtual std::string enqueue(const MailMessage& message) = 0;
  virtual MailJobStatus get_job_status(const std::string& job_id) = 0;
  virtual bool is_available() = 0;
  // {"status": "ok"|"degraded"|"error", "detail": text}.
  virtual Json get_health() = 0;
};

}  // namespace qv::sdk
