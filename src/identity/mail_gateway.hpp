#pragma once
// The core's one road for outgoing mail. At every call the gateway looks up the provider
// registered under the capability "mail", decides its readiness, applies the caller's absence
// policy, calls the provider (catching whatever it throws), emits the mail events and logs
// counts, codes, job ids and idempotency keys, never addresses, subjects or bodies.
// send and enqueue block while the provider works: call them on worker threads.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/capability_registry.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "quillvane/mail.hpp"

namespace qv::identity {

using sdk::MailAddress;
using sdk::MailAttachment;
using sdk::MailJobStatus;
using sdk::MailMessage;
using sdk::MailPort;
using sdk::MailReadiness;
using sdk::MailSendResult;
namespace MailErrorCode = sdk::MailErrorCode;

// What a caller wants when the provider is absent, unavailable or not configured: the two
// "fail" policies give a failure, the others a skipped result. Every one writes a throttled warning.
enum class MailAbsencePolicy { block_config, fail_user, skip_channel, skip_optional, notify_ops };
std::string_view to_text(MailAbsencePolicy policy);

// The in-process mail events ("mail.before_send", "mail.send_failed", "mail.after_send"). Their
// payloads carry counts, codes, keys and job ids only.
class MailEventEmitter {
 public:
  using Handler = std::function<void(const std::string& event_name, const Json& payload)>;

  void subscribe(const std::string& event_name, Handler handler);
  // Calls the handlers of that name in subscription order; one that throws is skipped.
  void emit(const std::string& event_name, const Json& payload = Json::object()) const;

 private:
  using Handlers = std::vector<Handler>;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Handlers>, std::less<>> handlers_;
};

// The one emitter of the process.
MailEventEmitter& get_mail_event_emitter();

class MailGateway {
 public:
  static constexpr std::string_view CAPABILITY_NAME = "mail";
  static constexpr std::chrono::seconds WARNING_INTERVAL{300};

  explicit MailGateway(std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Clock> clock = nullptr);

  // The provider registered as "mail" when it implements MailPort; else nothing (and a warning
  // when something else is registered there).
  std::shared_ptr<MailPort> get_provider() const;
  MailReadiness is_ready() const;

  // `context` describes the caller (an object, or null): it goes into the absence warning, and
  // its key names into the events.
  MailSendResult send(const MailMessage& message, MailAbsencePolicy policy = MailAbsencePolicy::fail_user,
                      const Json& context = nullptr);
  MailSendResult enqueue(const MailMessage& message, MailAbsencePolicy policy = MailAbsencePolicy::skip_channel,
                         const Json& context = nullptr);

  const std::shared_ptr<CapabilityRegistry>& registry() const { return registry_; }

 private:
  MailReadiness readiness_of(MailPort* provider) const;
  MailSendResult dispatch(bool sync, const MailMessage& message, MailAbsencePolicy policy, const Json& context);
  MailSendResult absent(MailAbsencePolicy policy, std::string_view code, const std::string& reason, const Json& context);

  std::shared_ptr<CapabilityRegistry> registry_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"mail_gateway"};
  std::mutex warn_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_warning_;
};

// A new gateway over the registry in `registry_slot` (the application manager's), creating an
// empty registry there first when the slot is empty.
std::shared_ptr<MailGateway> get_mail_gateway(std::shared_ptr<CapabilityRegistry>& registry_slot,
                                              std::shared_ptr<Clock> clock = nullptr);
// The process-wide gateway over an empty registry of its own (reports unavailable), for callers
// without an application manager.
std::shared_ptr<MailGateway> get_mail_gateway();

}  // namespace qv::identity
