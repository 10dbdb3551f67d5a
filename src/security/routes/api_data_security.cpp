/*
 * Serves the data-security admin routes: each handler reads the request, calls the manager or the
 * audit logger and wraps the result as JSON. Encrypt and decrypt share payload_of, which yields
 * either checked fields or a ready 400 reply that the handler must return before it uses the
 * values. The handlers take their dependency by reference, because the route table answers for a
 * null one before they run. Bad filters and dates of the audit routes are thrown rather than
 * returned, and the route layer turns them into a reply.
 */
#include "security/routes/api_data_security.hpp"

#include <algorithm>

#include "db/audit_logger.hpp"
#include "http/context.hpp"
#include "kernel/time_util.hpp"
#include "security/data_security_manager.hpp"

namespace qv::security {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;

// The most audit records one page holds, whatever the query asks.
constexpr int64_t kMaxAuditPage = 500;

// The body when it is a JSON object with members; none when absent, empty or anything else.
const Json* body_with_members(RequestContext& ctx) {
  const auto& body = ctx.request().json();
  return body && body->is_object() && !body->empty() ? &*body : nullptr;
}

// `key_id` of the body: "default" when absent or null; a text otherwise.
std::optional<std::string> key_id_of(const Json& body) {
  // An empty result means a value of the wrong kind, not a missing one: {"key_id": 5} gives
  // nothing, {} gives "default", and an empty string is kept as it is.
  const Json& v = json_member(body, "key_id");
  if (v.is_null()) return "default";
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The caller for the audit: the session's user and the client address.
AuditActor actor_of(RequestContext& ctx, std::optional<std::string> resource_type = std::nullopt) {
  AuditActor a;
  a.user_id = http::session_user_id(ctx);
  // A session without a text username leaves the field unset, so the record then names the user by
  // id and address alone.
  if (Json name = ctx.session().get("username"); name.is_string()) a.username = name.get<std::string>();
  a.ip_address = ctx.request().remote_addr;
  a.resource_type = std::move(resource_type);
  return a;
}

// An ISO 8601 date-time from the query; bad text throws std::invalid_argument (a 400).
std::optional<UtcTime> query_date(RequestContext& ctx, const char* key) {
  auto v = http::query_text_opt(ctx, key);
  if (!v) return std::nullopt;
  return fromisoformat(*v).to_utc();
}

// The text or the ciphertext of an encrypt or decrypt request, or the 400 reply.
struct Payload {
  std::string value;
  std::string key_id;
  // When this is set, value and key_id are empty and must not be used.
  std::optional<Response> refusal;
};

Payload payload_of(RequestContext& ctx, const char* field, const char* no_data, const char* no_field) {
  const Json* body = body_with_members(ctx);
  // An absent body, a body that is not an object and {} share this reply; an object that only
  // lacks the field gets no_field below.
  if (!body) return {{}, {}, json_failure(no_data, 400)};
  const Json& v = json_member(*body, field);
  // is_string has to be tested first, since get_ref throws on another kind. An empty text is
  // refused like a missing one.
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return {{}, {}, json_failure(no_field, 400)};
  auto key_id = key_id_of(*body);
  if (!key_id) return {{}, {}, json_failure("Поле key_id должно быть строкой", 400)};
  return {v.get<std::string>(), *key_id, std::nullopt};
}

Response stats(DataSecurityManager& m, RequestContext&) { return json_success({{"stats", m.get_stats()}}); }

Response encrypt(DataSecurityManager& m, RequestContext& ctx) {
  Payload p = payload_of(ctx, "text", "Требуются данные для шифрования", "Требуется поле text");
  // Moved out because p is a local and the reply inside its optional would otherwise be copied.
  if (p.refusal) return std::move(*p.refusal);
  return json_success({{"encrypted", m.encrypt_sensitive_data(p.value, p.key_id, actor_of(ctx, "api_request"))}});
}

Response decrypt(DataSecurityManager& m, RequestContext& ctx) {
  Payload p = payload_of(ctx, "encrypted", "Требуются данные для расшифровки", "Требуется поле encrypted");
  if (p.refusal) return std::move(*p.refusal);
  return json_success({{"decrypted", m.decrypt_sensitive_data(p.value, p.key_id, actor_of(ctx, "api_request"))}});
}

Response rotate_key(DataSecurityManager& m, RequestContext& ctx) {
  // There is no "no data" reply here as in encrypt: an object without key_id rotates the key
  // "default".
  auto key_id = key_id_of(http::json_object_body(ctx));
  if (!key_id) return json_failure("Поле key_id должно быть строкой", 400);
  // A false from the manager gets this fixed text, while an exception goes to the route's own
  // error text.
  if (!m.rotate_encryption_key(*key_id, actor_of(ctx))) return json_failure("Не удалось ротировать ключ", 500);
  return json_success({{"message", "Ключ шифрования " + *key_id + " успешно ротирован"}});
}

// Unknown event types and severities, and dates that do not parse, are value errors (400).
Response audit_logs(db::AuditLogger& audit, RequestContext& ctx) {
  db::AuditQuery q;
  // The assignment inside the condition stores the text and tests its presence in one step, so an
  // absent filter skips the parse and stays empty. The parse is only a check: the query keeps the
  // text, not the parsed value.
  if ((q.event_type = http::query_text_opt(ctx, "event_type")) && !db::parse_audit_event_type(*q.event_type))
    throw std::invalid_argument("'" + *q.event_type + "' is not a valid AuditEventType");
  if ((q.severity = http::query_text_opt(ctx, "severity")) && !db::parse_audit_severity(*q.severity))
    throw std::invalid_argument("'" + *q.severity + "' is not a valid AuditSeverity");
  q.user_id = http::query_int_opt(ctx, "user_id");  // unreadable or 0: no filter
  q.resource_type = http::query_text_opt(ctx, "resource_type");
  q.resource_id = http::query_text_opt(ctx, "resource_id");
  q.start_date = query_date(ctx, "start_date");
  q.end_date = query_date(ctx, "end_date");
  // A limit of 9999 becomes 500, -5 becomes 0, and an absent one means 100.
  q.limit = std::clamp<int64_t>(http::query_int(ctx, "limit", 100), 0, kMaxAuditPage);
  q.offset = http::query_int(ctx, "offset", 0);
  return json_success({{"logs", audit.get_audit_logs(q)}});
}

Response audit_stats(db::AuditLogger& audit, RequestContext& ctx) {
  // Both dates are read before the logger is called, so a bad end date stops the request before
  // any statistics are gathered.
  auto start = query_date(ctx, "start_date");
  auto end = query_date(ctx, "end_date");
  return json_success({{"stats", audit.get_audit_stats(start, end)}});
}

}  // namespace

void register_api_data_security_routes(http::Blueprint& bp, DataSecurityApiDeps deps, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  http::RouteTable<DataSecurityManager> t(
      bp, std::move(deps.manager),
      [](RequestContext&) { return json_failure("DataSecurityManager не инициализирован", 500); },
      Logger("web.api.data_security"));
  t.get("/data-security/stats", "get_data_security_stats", admin, stats);
  t.post("/data-security/encrypt", "encrypt_data", admin, encrypt, "Ошибка при шифровании данных: ");
  t.post("/data-security/decrypt", "decrypt_data", admin, decrypt, "Ошибка при расшифровке данных: ");
  t.post("/data-security/rotate-key", "rotate_encryption_key", admin, rotate_key, "Ошибка при ротации ключа: ");

  // The audit routes have a table of their own, so a missing logger leaves the encryption routes
  // working, and a missing manager leaves these working.
  http::RouteTable<db::AuditLogger> a(bp, std::move(deps.audit),
                                      [](RequestContext&) { return json_failure("AuditLogger не инициализирован", 500); });
  a.get("/data-security/audit/logs", "get_audit_logs", admin, audit_logs);
  a.get("/data-security/audit/stats", "get_audit_stats", admin, audit_stats);
}

}  // namespace qv::security
