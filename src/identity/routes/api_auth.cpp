/*
 * Answers the administrators' authentication requests: login history, TOTP enrolment, token issue,
 * refresh and revocation, and token statistics. register_api_auth_routes ties each handler to its
 * guards, and the handlers share one AuthApiHost whose services do the work. Enrolment takes two
 * calls: mfa_setup hands out a secret without storing it, and mfa_enable expects that secret back
 * with a code made from it. Expected refusals are returned as JSON failures, while exceptions a
 * handler does not catch go to the error handler of its route.
 */
#include "identity/routes/api_auth.hpp"

#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "identity/auth_service.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/qr_code.hpp"
#include "identity/request_guards.hpp"
#include "identity/unified_auth_manager.hpp"
#include "kernel/logger.hpp"

namespace qv::identity {

namespace {

using http::json_failure;
using http::RequestContext;
using http::Response;

// Any error escaping the handler: logged with the route's own prefix, answered 500 with the
// bare error text.
http::OnError failed(const char* prefix) { return http::OnError(prefix); }

Response refused() { return json_failure("Недостаточно прав", 403); }

// The JSON body as an object; an empty body is {}, anything else that is no object throws.
const Json& body_object(RequestContext& ctx) {
  // Static because a reference is returned: a local object would be gone before the caller reads
  // it.
  static const Json empty = Json::object();
  return ctx.request().body.empty() ? empty : http::json_object_body(ctx, /*missing_is_empty=*/false);
}

// A non-empty text member, or nothing.
std::optional<std::string> text_member(const Json& body, const char* key) {
  // A missing key, a value of another type and "" all come back as nothing, so callers need a
  // single test. The type is tested before get_ref, which throws on a mismatch.
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Each token handler and stats must return this before touching `h.unified`, which may be null.
Response unified_missing() { return json_failure("UnifiedAuthManager не инициализирован", 500); }

// Absent optional columns are written as JSON null rather than left out, so every row carries the
// same keys.
Json history_row(const db::models::LoginHistory& h) {
  return Json{{"id", h.id},           {"username", h.username},
              {"action", h.action},   {"ip_address", h.ip_address ? Json(*h.ip_address) : Json()},
              {"success", h.success}, {"failure_reason", h.failure_reason ? Json(*h.failure_reason) : Json()},
              {"source", h.source},   {"timestamp", h.timestamp ? Json(isoformat(*h.timestamp)) : Json()}};
}

Response login_history(AuthApiHost& h, RequestContext& ctx) {
  // Stays empty unless the parameter is present, so the default 0 given to query_int below does
  // not become a filter: no `user_id` asks for all users, `user_id=7` for user 7.
  std::optional<int64_t> user_id;
  int64_t limit = 100;
  try {
    if (ctx.request().query.contains("user_id")) user_id = http::query_int(ctx, "user_id", 0);
    limit = http::query_int(ctx, "limit", 100);
  } catch (const std::invalid_argument& e) {
    // Caught here so that a bad number answers 400 instead of reaching the route's 500 handler.
    return json_failure(e.what(), 400);
  }
  std::optional<std::string> source = ctx.request().query.get_opt("source");
  // `source=` with no value counts as no filter.
  if (source && source->empty()) source.reset();
  Json rows = Json::array();
  for (const auto& row : h.auth->get_login_history(user_id, limit, source)) rows.push_back(history_row(row));
  return http::json_success(Json{{"history", std::move(rows)}});
}

Response mfa_setup(AuthApiHost& h, RequestContext& ctx) {
  auto user_id = http::session_user_id(ctx);
  if (!user_id) return json_failure("Не авторизован", 401);
  auto user = h.auth->user_service().get_user_by_id(*user_id);
  if (!user) return json_failure("Пользователь не найден", 404);
  std::string secret = h.mfa->generate_secret();
  std::string uri = h.mfa->get_provisioning_uri(user->username, secret);
  // Drawn before the answer is built, because the answer moves `uri` away.
  std::string image = qr_code_data_url(uri);
  return http::json_success(Json{{"secret", std::move(secret)}, {"provisioning_uri", std::move(uri)}, {"qr_code_url", image}});
}

// The code is checked against the secret in the body, since mfa_setup stored none; the account is
// changed only after the code matches and the user is found.
Response mfa_enable(AuthApiHost& h, RequestContext& ctx) {
  const Json& body = body_object(ctx);
  auto secret = text_member(body, "secret");
  auto code = text_member(body, "code");
  if (!secret || !code) return json_failure("Требуются secret и code", 400);
  if (!h.mfa->verify_totp(*secret, *code)) return json_failure("Неверный код MFA", 400);
  auto user_id = http::session_user_id(ctx);
  if (!user_id || !h.auth->user_service().get_user_by_id(*user_id)) return json_failure("Пользователь не найден", 404);
  h.auth->user_service().update_mfa(*user_id, true, *secret);
  return http::json_success(Json{{"message", "MFA включен"}});
}

Response mfa_disable(AuthApiHost& h, RequestContext& ctx) {
  auto user_id = http::session_user_id(ctx);
  auto user = user_id ? h.auth->user_service().get_user_by_id(*user_id) : std::nullopt;
  if (!user) return json_failure("Пользователь не найден", 404);
  const auto& body = ctx.request().json();  // a missing or unreadable body holds no code
  auto code = body && body->is_object() ? text_member(*body, "code") : std::nullopt;
  // No stored secret, no code and a wrong code get the same answer. The order of the tests
  // matters: both optionals are dereferenced only once known to be set.
  if (!user->mfa_secret || !code || !h.mfa->verify_totp(*user->mfa_secret, *code))
    return json_failure("Неверный код MFA", 400);
  h.auth->user_service().update_mfa(user->id, false, std::nullopt);
  return http::json_success(Json{{"message", "MFA отключен"}});
}

Response issue_token(AuthApiHost& h, RequestContext& ctx) {
  const Json& body = body_object(ctx);
  if (!h.unified) return unified_missing();
  auto username = text_member(body, "username");
  auto password = text_member(body, "password");
  if (!username || !password) return json_failure("Требуются username и password", 400);
  LoginResult r = h.auth->authenticate_user(*username, *password, "", ctx.request().remote_addr,
                                            ctx.request().header("User-Agent"));
  if (!r.success) return json_failure(r.error.empty() ? "Неверные учетные данные" : r.error, 401);
  // Read only after the success test above; a successful result is expected to carry its user.
  const auto& user = *r.user;
  return http::json_success(
      h.unified->generate_tokens_for_user(user.id, user.username, user.is_admin, user.get_role_type(), r.permissions));
}

Response refresh_token(AuthApiHost& h, RequestContext& ctx) {
  const Json& body = body_object(ctx);
  if (!h.unified) return unified_missing();
  auto token = text_member(body, "refresh_token");
  if (!token) return json_failure("Требуется refresh_token", 400);
  auto refreshed = h.unified->refresh_tokens(*token);
  if (!refreshed) return json_failure("Невалидный или истекший refresh token", 401);
  return http::json_success(std::move(*refreshed));
}

Response revoke_token(AuthApiHost& h, RequestContext& ctx) {
  const Json& body = body_object(ctx);
  if (!h.unified) return unified_missing();
  // Unlike refresh_token, a missing token is not refused here: logout receives an empty optional,
  // along with the request and the session's user.
  h.unified->logout(ctx, text_member(body, "token"), http::session_user_id(ctx));
  return http::json_success(Json{{"message", "Токен отозван"}});
}

Response stats(AuthApiHost& h, RequestContext&) {
  if (!h.unified) return unified_missing();
  return http::json_success(Json{{"stats", h.unified->get_stats()}});
}

}  // namespace

void register_api_auth_routes(http::Blueprint& bp, AuthApiHost host) {
  // Guards are tested in the order listed, the login before the administrator's rights. The open
  // routes need no session because the credentials or the refresh token come in the body.
  const http::Guards open, signed_in{login_required}, admins{login_required, administrators(refused)};
  http::RouteTable<AuthApiHost> t(bp, std::make_shared<AuthApiHost>(std::move(host)), Logger("web.api.auth"));
  t.get("/login-history", "login_history", admins, login_history, failed("Ошибка при получении истории входов: "));
  t.post("/mfa/setup", "mfa_setup", signed_in, mfa_setup, failed("Ошибка при настройке MFA: "));
  t.post("/mfa/enable", "mfa_enable", signed_in, mfa_enable, failed("Ошибка при включении MFA: "));
  t.post("/mfa/disable", "mfa_disable", signed_in, mfa_disable, failed("Ошибка при отключении MFA: "));
  t.post("/token", "token", open, issue_token, failed("Ошибка при получении токенов: "));
  t.post("/token/refresh", "token_refresh", open, refresh_token, failed("Ошибка при обновлении токена: "));
  t.post("/token/revoke", "token_revoke", signed_in, revoke_token, failed("Ошибка при отзыве токена: "));
  t.get("/stats", "stats", admins, stats);
}

}  // namespace qv::identity
