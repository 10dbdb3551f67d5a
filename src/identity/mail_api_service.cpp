/*
 * Turns a checked send request into a gateway message and sends or queues it, and reads job status
 * from the provider. parse_mail_send_request checks addresses and the template name in trimmed
 * form but stores them as received, so the trimming for the gateway happens here.
 */
#include "identity/mail_api_service.hpp"

namespace qv::identity {

namespace {

// Keeps order and repeats; each trimmed view is copied into a string of its own.
std::vector<std::string> stripped(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& a : list) out.emplace_back(strip_blanks(a));
  return out;
}

}  // namespace

MailSendResult MailApiService::send(const MailSendRequest& payload, std::optional<int64_t> api_key_id,
                                    const std::string& source) {
  MailMessage message;
  message.to = stripped(payload.to);
  message.cc = stripped(payload.cc);
  message.subject = payload.subject;
  message.text = payload.text;
  message.html = payload.html;
  if (payload.template_name) {
    std::string t(strip_blanks(*payload.template_name));
    // A template name of nothing but blanks counts as no template.
    if (!t.empty()) message.template_name = std::move(t);
  }
  message.variables = payload.variables;
  message.idempotency_key = payload.idempotency_key;

  // Counts entries, not distinct addresses: two in to and one of them again in cc give 3.
  const std::size_t recipients = payload.to.size() + payload.cc.size();
  Json context{{"source", source}, {"recipient_count", recipients}};
  if (api_key_id) context["api_key_id"] = *api_key_id;
  MailSendResult result = payload.sync ? gateway_->send(message, MailAbsencePolicy::fail_user, context)
                                       : gateway_->enqueue(message, MailAbsencePolicy::fail_user, context);
  log_.info("Mail API dispatch sync=%s success=%s job_id=%s api_key_id=%s recipients=%d", payload.sync, result.success,
            result.job_id ? Json(*result.job_id) : Json(), api_key_id ? Json(*api_key_id) : Json(), recipients);
  return result;
}

std::optional<MailJobStatus> MailApiService::get_job_status(const std::string& job_id) {
  auto provider = gateway_->get_provider();
  if (!provider) return std::nullopt;
  try {
    return provider->get_job_status(job_id);
  } catch (const std::exception&) {
    // Standard exceptions keep their type. Anything else is turned into a runtime_error below, so
    // callers need to catch only std::exception.
    throw;
  } catch (...) {
    throw std::runtime_error(exception_text(std::current_exception()));
  }
}

}  // namespace qv::identity
