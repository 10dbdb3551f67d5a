/*
 * Sends mail and reports the state of mail jobs for callers identified by an API key. Both
 * handlers start with the same key check, which yields either the key's data or a finished 401
 * reply, and then validate their input before they build a mail service over a new gateway. Input
 * errors are answered with 400, and a failed send gets its HTTP status from the error code the
 * service returns.
 */
#include "ops/routes/api_mail.hpp"

#include "http/context.hpp"
#include "http/request.hpp"
#include "identity/api_key_validator.hpp"
#include "identity/mail_api_service.hpp"
#include "identity/mail_checks.hpp"
#include "http/route_helpers.hpp"
#include "kernel/api_envelope.hpp"

namespace qv::ops {

namespace {

using http::envelope_error;

http::Response unauthorized(const std::string& message) { return envelope_error(message, "unauthorized", 401); }

// The key's information, or the 401 reply.
std::variant<Json, http::Response> require_mail_api_key(http::RequestContext& ctx, const MailRouteDeps& deps) {
  const std::string* key = ctx.request().headers.find("X-API-Key");
  if (!key) return unauthorized("API ключ не предоставлен. Используйте заголовок X-API-Key");
  // Without a key store, info stays empty and the request ends in the same 401 as a wrong or
  // expired key.
  auto store = deps.api_keys ? deps.api_keys() : nullptr;
  std::optional<Json> info = store ? store->validate_api_key(*key) : std::nullopt;
  if (!info) return unauthorized("Неверный или истекший API ключ");
  const Json& permissions = json_member(*info, "permissions");
  bool allowed = false;
  // A value that is not an array leaves allowed false. One exact match is enough: ["x",
  // "mail:send"] passes, while "*" alone does not.
  if (permissions.is_array())
    for (const auto& p : permissions) allowed = allowed || p == "mail:send" || p == "mail:*";
  if (!allowed) return unauthorized("Недостаточно прав для отправки почты (требуется mail:send)");
  // permissions refers into info, so it must not be read once info has been moved out.
  return std::move(*info);
}

// Codes not named here, whatever the service puts in them, give 502.
int failure_status(const std::string& code) {
  if (code == identity::MailErrorCode::MAIL_UNAVAILABLE || code == identity::MailErrorCode::MAIL_NOT_CONFIGURED) return 503;
  if (code == identity::MailErrorCode::MAIL_RATE_LIMITED) return 429;
  return 502;
}

http::Response send(const MailRouteDeps& deps, http::RequestContext& ctx) {
  auto checked = require_mail_api_key(ctx, deps);
  if (auto* refusal = std::get_if<http::Response>(&checked)) return std::move(*refusal);
  const Json& key_info = std::get<Json>(checked);

  const auto& body = ctx.request().json();
  if (!body || !body->is_object() || body->empty())
    return envelope_error("Тело запроса должно содержать JSON-объект", "invalid_json", 400);
  Json payload = *body;
  // A valid header replaces any idempotency_key in the body. It is written into a copy because the
  // request's parsed body is read-only here, and it is checked first, so a bad header ends in 400
  // before the rest of the payload is parsed.
  if (const std::string* header = ctx.request().headers.find("Idempotency-Key")) {
    try {
      identity::validate_idempotency_key(*header);
    } catch (const identity::MailValidationError& e) {
      return envelope_error(e.what(), "validation_error", 400);
    }
    payload["idempotency_key"] = *header;
  }
  identity::MailSendRequest request;
  try {
    request = identity::parse_mail_send_request(payload);
  } catch (const identity::MailRequestInvalid& e) {
    return envelope_error(e.what(), "validation_error", 400, Json{{"fields", e.fields()}});
  }

  const Json& id = json_member(key_info, "id");
  // An id that is not an integer does not stop the mail; the service is then called without a key
  // id.
  const auto key_id = id.is_number_integer() ? std::optional<int64_t>(id.get<int64_t>()) : std::nullopt;
  identity::MailApiService service(deps.mail_gateway());
  const identity::MailSendResult result = service.send(request, key_id);
  if (!result.success) {
    // An empty code or message counts as absent, so the reply carries a usable text in both
    // fields.
    const std::string code = result.code && !result.code->empty() ? *result.code : "mail_rejected";
    return envelope_error(result.message && !result.message->empty() ? *result.message : "Ошибка отправки почты", code,
                       failure_status(code));
  }
  // A result without a job id is reported as null. Two "to" and one "cc" address give a
  // recipient_count of 3.
  const Json data{{"job_id", result.job_id ? Json(*result.job_id) : Json()},
                  {"sync", request.sync},
                  {"recipient_count", request.to.size() + request.cc.size()}};
  return http::envelope_response(api_success(ApiSuccessOptions{.data = data, .status_code = request.sync ? 200 : 202}));
}

http::Response job_status(const MailRouteDeps& deps, http::RequestContext& ctx) {
  auto checked = require_mail_api_key(ctx, deps);
  if (auto* refusal = std::get_if<http::Response>(&checked)) return std::move(*refusal);
  const std::string& job_id = ctx.param("job_id");
  try {
    // A malformed id is answered with 400 before a gateway is created.
    identity::validate_job_id(job_id);
  } catch (const identity::MailValidationError& e) {
    return envelope_error(e.what(), "validation_error", 400);
  }
  auto status = identity::MailApiService(deps.mail_gateway()).get_job_status(job_id);
  // No status at all means 503, while the status text "unknown" means the job does not exist and
  // gives 404.
  if (!status) return envelope_error("Почтовый провайдер недоступен", "mail_unavailable", 503);
  if (status->status == "unknown") return envelope_error("Задача не найдена", "not_found", 404);
  const Json data{{"job_id", status->job_id},
                  {"status", status->status},
                  {"attempts", status->attempts},
                  {"last_error", status->last_error ? Json(*status->last_error) : Json()},
                  {"sent_at", status->sent_at ? Json(*status->sent_at) : Json()}};
  return http::envelope_response(api_success(ApiSuccessOptions{.data = data}));
}

}  // namespace

void register_api_mail_routes(http::Blueprint& bp, MailRouteDeps deps) {
  http::Guards guards;
  // This must come before deps is moved into the shared object below.
  if (deps.handle_api_errors) guards.push_back(deps.handle_api_errors);
  http::RouteTable<const MailRouteDeps> t(bp, std::make_shared<const MailRouteDeps>(std::move(deps)));
  t.post("/send", "send_mail", guards, send);
  t.get("/jobs/<job_id>", "get_mail_job", guards, job_status);
}

}  // namespace qv::ops
