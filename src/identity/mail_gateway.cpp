/*
 * Hands a mail to the provider that the registry holds at the moment of the call and reports the
 * outcome as a MailSendResult. send and enqueue both run through dispatch, which settles readiness
 * and availability, emits "mail.before_send", calls the provider and then emits either
 * "mail.send_failed" or "mail.after_send". When the provider is ruled out before the call, absent
 * builds the answer and no event is emitted. The emitter is shared by the whole process, while the
 * times that throttle warnings belong to one gateway.
 */
#include "identity/mail_gateway.hpp"

#include <exception>

#include "identity/mail_checks.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

namespace {

constexpr const char* kNoPlugin = "Плагин почты недоступен";
constexpr const char* kProviderUnavailable = "Почтовый провайдер недоступен";
constexpr const char* kNotConfigured = "Почта не настроена";
constexpr const char* kSendError = "Ошибка отправки почты";

Json context_map(const Json& context) { return context.is_object() ? context : Json::object(); }

// success is false for a skipped mail too; only `skipped` tells a caller that the policy let the
// mail be left out.
MailSendResult failure(std::string_view code, const std::string& message, bool skipped = false) {
  MailSendResult r;
  r.success = false;
  r.code = std::string(code);
  r.message = message;
  r.skipped = skipped;
  return r;
}

}  // namespace

std::string_view to_text(MailAbsencePolicy policy) {
  switch (policy) {
    case MailAbsencePolicy::block_config: return "block_config";
    case MailAbsencePolicy::fail_user: return "fail_user";
    case MailAbsencePolicy::skip_channel: return "skip_channel";
    case MailAbsencePolicy::skip_optional: return "skip_optional";
    case MailAbsencePolicy::notify_ops: break;
  }
  return "notify_ops";
}

// --- events ---

void MailEventEmitter::subscribe(const std::string& event_name, Handler handler) {
  std::lock_guard lock(mu_);
  auto& slot = handlers_[event_name];
  // The list is copied, extended and swapped in, never changed in place, because emit may be
  // walking the old one without the lock.
  auto next = slot ? std::make_shared<Handlers>(*slot) : std::make_shared<Handlers>();
  next->push_back(std::move(handler));
  slot = std::move(next);
}

void MailEventEmitter::emit(const std::string& event_name, const Json& payload) const {
  std::shared_ptr<const Handlers> handlers;
  {
    // The lock covers only taking the pointer. Handlers run outside it, so one may subscribe
    // another without deadlock; the newcomer is first called at the next emit.
    std::lock_guard lock(mu_);
    auto it = handlers_.find(event_name);
    if (it == handlers_.end()) return;
    handlers = it->second;
  }
  const Json& p = payload.is_null() ? Json::object() : payload;
  for (const auto& h : *handlers) {
    try {
      h(event_name, p);
    } catch (...) {
    }
  }
}

MailEventEmitter& get_mail_event_emitter() {
  static MailEventEmitter emitter;
  return emitter;
}

// --- gateway ---

MailGateway::MailGateway(std::shared_ptr<CapabilityRegistry> registry, std::shared_ptr<Clock> clock)
    : registry_(registry ? std::move(registry) : std::make_shared<CapabilityRegistry>()),
      clock_(clock ? std::move(clock) : Clock::system()) {}

// The returned pointer shares ownership, so the provider stays alive through the call even if the
// registry lets go of it meanwhile.
std::shared_ptr<MailPort> MailGateway::get_provider() const {
  auto provider = registry_->get(CAPABILITY_NAME);
  if (!provider) return nullptr;
  auto port = std::dynamic_pointer_cast<MailPort>(provider);
  if (!port) log_.warning("Capability mail provider is not MailPort");
  return port;
}

// "ok" gives ready when the provider is available and degraded when it is not; "degraded" is taken
// without asking. With any other status an available provider counts as unavailable, but one that
// is not available counts as degraded. That last case lets dispatch pass its readiness check and
// answer MAIL_NOT_CONFIGURED instead of MAIL_UNAVAILABLE.
MailReadiness MailGateway::readiness_of(MailPort* provider) const {
  if (!provider) return MailReadiness::unavailable;
  try {
    Json health = provider->get_health();
    // Health that is no object, or has no status, is treated as "error".
    std::string status = "error";
    if (health.is_object()) {
      if (auto it = health.find("status"); it != health.end())
        status = ascii_lower(it->is_string() ? it->get<std::string>() : it->dump());
    }
    if (status == "degraded") return MailReadiness::degraded;
    const bool available = provider->is_available();
    if (status == "ok") return available ? MailReadiness::ready : MailReadiness::degraded;
    return available ? MailReadiness::unavailable : MailReadiness::degraded;
  } catch (...) {
    log_.warning("Mail provider health check failed: %s", exception_text(std::current_exception()));
    return MailReadiness::unavailable;
  }
}

MailReadiness MailGateway::is_ready() const {
  const auto provider = get_provider();
  return readiness_of(provider.get());
}

// Warnings are throttled per pair of policy and code, so a new kind of absence is logged at once
// even while another is silenced. The stored time moves only when a warning is written: after one
// at 0 seconds, a call at 200 is silent and one at 300 writes again.
MailSendResult MailGateway::absent(MailAbsencePolicy policy, std::string_view code, const std::string& reason,
                                   const Json& context) {
  const std::string key = std::string(to_text(policy)) + ":" + std::string(code);
  const auto now = clock_->steady_now();
  bool warn = false;
  {
    std::lock_guard lock(warn_mu_);
    auto [it, fresh] = last_warning_.try_emplace(key, now);
    if (fresh || now - it->second >= WARNING_INTERVAL) {
      it->second = now;
      warn = true;
    }
  }
  if (warn) log_.warning("Mail gateway: code=%s detail=%s context=%s", std::string(code), reason, context_map(context));
  const bool skipped = policy != MailAbsencePolicy::block_config && policy != MailAbsencePolicy::fail_user;
  return failure(code, reason, skipped);
}

MailSendResult MailGateway::dispatch(bool sync, const MailMessage& message, MailAbsencePolicy policy,
                                     const Json& context) {
  const auto provider = get_provider();
  const MailReadiness readiness = readiness_of(provider.get());
  // readiness_of accepts null, so this test can follow it; it exists to give a missing plugin its
  // own text under the same code.
  if (!provider) return absent(policy, MailErrorCode::MAIL_UNAVAILABLE, kNoPlugin, context);
  if (readiness == MailReadiness::unavailable)
    return absent(policy, MailErrorCode::MAIL_UNAVAILABLE, kProviderUnavailable, context);
  bool available = false;
  try {
    // Asked again here because a status of "degraded" was accepted without looking at
    // availability.
    available = provider->is_available();
  } catch (...) {
    log_.warning("Mail provider health check failed: %s", exception_text(std::current_exception()));
    return absent(policy, MailErrorCode::MAIL_UNAVAILABLE, kProviderUnavailable, context);
  }
  if (!available) return absent(policy, MailErrorCode::MAIL_NOT_CONFIGURED, kNotConfigured, context);

  Json payload{{"sync", sync},
               {"policy", to_text(policy)},
               {"idempotency_key", message.idempotency_key ? Json(*message.idempotency_key) : Json()},
               {"recipient_count", message.to.size()}};
  if (context.is_object() && !context.empty()) {
    Json keys = Json::array();
    // Only the names of the context's keys are passed on; their values stay out of the events.
    for (const auto& [k, v] : context.items()) keys.push_back(k);
    payload["context_keys"] = keys;
  }
  const MailEventEmitter& events = get_mail_event_emitter();
  events.emit("mail.before_send", payload);

  MailSendResult result;
  try {
    if (sync) {
      result = provider->send(message);
    } else {
      // enqueue reports just a job id, so returning without an exception counts as success.
      result = MailSendResult{};
      result.success = true;
      result.job_id = provider->enqueue(message);
    }
  } catch (...) {
    log_.error("Mail dispatch failed (sync=%s, subject_len=%d): %s", sync, utf8_length(message.subject),
               exception_text(std::current_exception()));
    Json failed = payload;
    failed["code"] = MailErrorCode::MAIL_INTERNAL;
    events.emit("mail.send_failed", failed);
    // An exception is not an absence: the policy is not consulted, and even skip_channel gets a
    // plain failure. The caller sees a general text, while the details go to the log.
    return failure(MailErrorCode::MAIL_INTERNAL, kSendError);
  }

  if (!result.success) {
    Json failed = payload;
    failed["code"] = result.code ? *result.code : std::string(MailErrorCode::MAIL_REJECTED);
    // Emitted before the policy is applied, so subscribers learn of the failure, with the
    // provider's own code, even when the caller gets a skipped result.
    events.emit("mail.send_failed", failed);
    const bool skip_policy = policy == MailAbsencePolicy::skip_channel || policy == MailAbsencePolicy::skip_optional;
    // A provider that says it is not configured is handled as absent under every policy. Other
    // refusals are handled so only when it was degraded and the policy is one of the two skip
    // ones: a degraded provider's rejection under skip_channel becomes a skipped
    // MAIL_NOT_CONFIGURED, while under fail_user it is returned unchanged.
    if (result.code == MailErrorCode::MAIL_NOT_CONFIGURED ||
        (readiness == MailReadiness::degraded && skip_policy))
      return absent(policy, MailErrorCode::MAIL_NOT_CONFIGURED,
                    result.message && !result.message->empty() ? *result.message : kNotConfigured, context);
    return result;
  }
  Json done = payload;
  done["job_id"] = result.job_id ? Json(*result.job_id) : Json();
  done["success"] = true;
  events.emit("mail.after_send", done);
  log_.info("Mail enqueued/sent job_id=%s idempotency=%s", done["job_id"], payload["idempotency_key"]);
  return result;
}

MailSendResult MailGateway::send(const MailMessage& message, MailAbsencePolicy policy, const Json& context) {
  return dispatch(true, message, policy, context);
}

MailSendResult MailGateway::enqueue(const MailMessage& message, MailAbsencePolicy policy, const Json& context) {
  return dispatch(false, message, policy, context);
}

std::shared_ptr<MailGateway> get_mail_gateway(std::shared_ptr<CapabilityRegistry>& registry_slot,
                                              std::shared_ptr<Clock> clock) {
  // The new registry is written back to the caller's slot, so a provider registered there later is
  // found by this gateway at its next call.
  if (!registry_slot) registry_slot = std::make_shared<CapabilityRegistry>();
  return std::make_shared<MailGateway>(registry_slot, std::move(clock));
}

std::shared_ptr<MailGateway> get_mail_gateway() {
  static const auto gateway = std::make_shared<MailGateway>(std::make_shared<CapabilityRegistry>());
  return gateway;
}

}  // namespace qv::identity
