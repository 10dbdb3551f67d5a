#include "security/routes/api_data_security.hpp"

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
using Deps = DataSecurityApiDeps;

const Logger& api_log() {
  static const Logger l("web.api.data_security");
  return l;
}

// The body when it is a JSON object with members; none when absent, empty or anything else.
std::optional<Json> body_with_members(RequestContext& ctx) {
  const auto& body = ctx.request().json();
  if (body && body->is_object() && !body->empty()) return *body;
  return std::nullopt;
}

// `key_id` of the body: "default" when absent or null; a text otherwise.
std::optional<std::string> key_id_of(const Json& body) {
  const Json& v = json_member(body, "key_id");
  if (v.is_null()) return "default";
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The caller for the audit: the session's user and the client address.
AuditActor actor_of(RequestContext& ctx, std::optional<std::string> resource_type = std::nullopt) {
  AuditActor a;
  a.user_id = http::session_user_id(ctx);
  if (Json name = ctx.session().get("username"); name.is_string()) a.username = name.get<std::string>();
  a.ip_address = ctx.request().remote_addr;
  a.resource_type = std::move(resource_type);
  return a;
}

// A query text, none when absent or empty.
std::optional<std::string> query_text(RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

// An ISO 8601 date-time from the query; bad text throws std::invalid_argument (a 400).
std::optional<UtcTime> query_date(RequestContext& ctx, const char* key) {
  auto v = query_text(ctx, key);
  if (!v) return std::nullopt;
  return fromisoformat(*v).to_utc();
}

Response stats(Deps& d, RequestContext&) { return json_success({{"stats", d.manager->get_stats()}}); }

// The text or the ciphertext of an encrypt or decrypt request, or the 400 reply.
struct Payload {
  std::string value;
  std::string key_id;
  std::optional<Response> refusal;
};

Payload payload_of(RequestContext& ctx, const char* field, const char* no_data, const char* no_field) {
  auto body = body_with_members(ctx);
  if (!body) return {{}, {}, json_failure(no_data, 400)};
  const Json& v = json_member(*body, field);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return {{}, {}, json_failure(no_field, 400)};
  auto key_id = key_id_of(*body);
  if (!key_id) return {{}, {}, json_failure("Поле key_id должно быть строкой", 400)};
  return {v.get<std::string>(), *key_id, std::nullopt};
}

Response encrypt(Deps& d, RequestContext& ctx) {
  Payload p = payload_of(ctx, "text", "Требуются данные для шифрования", "Требуется поле text");
  if (p.refusal) return std::move(*p.refusal);
  return http::reply_or_500(api_log(), "Ошибка при шифровании данных: ", [&] {
    return json_success({{"encrypted", d.manager->encrypt_sensitive_data(p.value, p.key_id, actor_of(ctx, "api_request"))}});
  });
}

Response decrypt(Deps& d, RequestContext& ctx) {
  Payload p = payload_of(ctx, "encrypted", "Требуются данные для расшифровки", "Требуется поле encrypted");
  if (p.refusal) return std::move(*p.refusal);
  return http::reply_or_500(api_log(), "Ошибка при расшифровке данных: ", [&] {
    return json_success({{"decrypted", d.manager->decrypt_sensitive_data(p.value, p.key_id, actor_of(ctx, "api_request"))}});
  });
}

Response rotate_key(Deps& d, RequestContext& ctx) {
  auto key_id = key_id_of(http::json_object_body(ctx));
  if (!key_id) return json_failure("Поле key_id должно быть строкой", 400);
  return http::reply_or_500(api_log(), "Ошибка при ротации ключа: ", [&] {
    if (!d.manager->rotate_encryption_key(*key_id, actor_of(ctx))) return json_failure("Не удалось ротировать ключ", 500);
    return json_success({{"message", "Ключ шифрования " + *key_id + " успешно ротирован"}});
  });
}

Response audit_logs(Deps& d, RequestContext& ctx) {
  db::AuditQuery q;
  if ((q.event_type = query_text(ctx, "event_type")) && !db::parse_audit_event_type(*q.event_type))
    throw std::invalid_argument("'" + *q.event_type + "' is not a valid AuditEventType");
  if ((q.severity = query_text(ctx, "severity")) && !db::parse_audit_severity(*q.severity))
    throw std::invalid_argument("'" + *q.severity + "' is not a valid AuditSeverity");
  q.user_id = http::query_int_opt(ctx, "user_id");  // unreadable or 0: no filter
  q.resource_type = query_text(ctx, "resource_type");
  q.resource_id = query_text(ctx, "resource_id");
  q.start_date = query_date(ctx, "start_date");
  q.end_date = query_date(ctx, "end_date");
  q.limit = http::query_int(ctx, "limit", 100);
  q.offset = http::query_int(ctx, "offset", 0);
  return json_success({{"logs", d.audit->get_audit_logs(q)}});
}

Response audit_stats(Deps& d, RequestContext& ctx) {
  auto start = query_date(ctx, "start_date");
  auto end = query_date(ctx, "end_date");
  return json_success({{"stats", d.audit->get_audit_stats(start, end)}});
}

using Fn = Response (*)(Deps&, RequestContext&);

struct Route {
  const char* method;
  const char* rule;
  const char* endpoint;
  Fn fn;
  bool needs_audit;  // else the manager
};

const Route kRoutes[] = {
    {"GET", "/data-security/stats", "get_data_security_stats", stats, false},
    {"POST", "/data-security/encrypt", "encrypt_data", encrypt, false},
    {"POST", "/data-security/decrypt", "decrypt_data", decrypt, false},
    {"POST", "/data-security/rotate-key", "rotate_encryption_key", rotate_key, false},
    {"GET", "/data-security/audit/logs", "get_audit_logs", audit_logs, true},
    {"GET", "/data-security/audit/stats", "get_audit_stats", audit_stats, true},
};

}  // namespace

void register_api_data_security_routes(http::Blueprint& bp, DataSecurityApiDeps deps, const http::RouteGuards& guards) {
  auto d = std::make_shared<Deps>(std::move(deps));
  for (const Route& r : kRoutes) {
    http::Handler h = [d, fn = r.fn, needs_audit = r.needs_audit](RequestContext& ctx) {
      if (needs_audit && !d->audit) return json_failure("AuditLogger не инициализирован", 500);
      if (!needs_audit && !d->manager) return json_failure("DataSecurityManager не инициализирован", 500);
      return fn(*d, ctx);
    };
    bp.route(r.rule, {r.method}, http::guarded(guards, {}, std::move(h)), r.endpoint);
  }
}

}  // namespace qv::security
