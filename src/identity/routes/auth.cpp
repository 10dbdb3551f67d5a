/*
 * Serves the sign-in page and the sign-out route. A POST goes from login to post_login, which lets
 * the auth service judge the name, password and code; success continues in sign_in, which stores a
 * session row and then a session record under the same id. A refusal or an exception is flashed
 * and the page rendered again, so flashing has to come before rendering. The handlers share one
 * AuthPageHost, built at registration.
 */
#include "identity/routes/auth.hpp"

#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "identity/admin_session.hpp"
#include "identity/auth_service.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"

namespace qv::identity {

namespace {

using http::RequestContext;
using http::Response;

const Logger& page_log() {
  static const Logger l("web.auth");
  return l;
}

// The login page with the flashed errors; `vars` adds mfa_required and username.
Response render_login(RequestContext& ctx, Json vars = Json::object()) {
  Json messages = Json::array();
  for (const auto& [category, text] : ctx.flashed_messages()) {
    // Messages of other categories are left out of the page.
    if (category == "error") messages.push_back(text);
  }
  vars["messages"] = std::move(messages);
  return ctx.render("login.html", vars);
}

// A signed-in login: its `sessions` row, then the session record, then back to `next`.
Response sign_in(AuthPageHost& h, RequestContext& ctx, const LoginResult& result, const std::string& username) {
  page_log().info("Успешная авторизация пользователя %s", username);
  const auto& req = ctx.request();
  std::string session_id = h.random->urlsafe_token(32);
  auto lifetime = AuthService::session_lifetime(*result.user, h.config("sessions.default_lifetime", Json()));
  // The row is stored before the record is written: if storing throws, the browser holds no record
  // of a session that has no row.
  h.auth->create_session(result.user->id, session_id, lifetime, req.remote_addr, req.header("User-Agent"));
  write_admin_session(ctx.session(), admin_session_record(*result.user, result.permissions, session_id));
  // Read from the query string even though the form is posted, so the form's target URL has to
  // carry it. "/admin/users" is followed; an empty value or "//host" leads to "/admin/".
  std::string next = req.query.get("next");
  return Response::redirect(is_local_next(next) ? next : "/admin/");
}

Response post_login(AuthPageHost& h, RequestContext& ctx) {
  page_log().info("Получен POST-запрос на /login");
  const auto& form = ctx.request().form();
  const std::string username = form.get("username");
  page_log().info("Попытка авторизации пользователя: %s", username);
  LoginResult r = h.auth->authenticate_user(username, form.get("password"), form.get("mfa_code"),
                                            ctx.request().remote_addr, ctx.request().header("User-Agent"));
  if (r.success) return sign_in(h, ctx, r, username);
  ctx.flash(r.error.empty() ? "Ошибка авторизации" : r.error, "error");
  // Hands the name back so the page can ask for the code; the password is not passed to the
  // template.
  if (r.mfa_required) return render_login(ctx, Json{{"mfa_required", true}, {"username", username}});
  return render_login(ctx);
}

// A failed sign-in shows the login page again with the error.
Response login_failed(RequestContext& ctx, const std::exception& e) {
  ctx.flash(std::string("Ошибка при авторизации: ") + e.what(), "error");
  return render_login(ctx);
}

Response login(AuthPageHost& h, RequestContext& ctx) {
  h.ensure_db();
  page_log().info("Запрос к /login: %s", ctx.request().method);
  // Only a boolean true counts as finished; a missing key gives false and leads to the setup page.
  if (h.config("app.setup_completed", false) != Json(true)) {
    page_log().warning("Попытка входа, но настройка не завершена");
    return Response::redirect("/setup");
  }
  if (ctx.request().method == "POST") return post_login(h, ctx);
  return render_login(ctx);
}

Response logout(AuthPageHost& h, RequestContext& ctx) {
  page_log().info("Запрос к /logout");
  // Both values are read before the session is cleared, since the log entry needs them.
  Json user_id = ctx.session().get("user_id");
  Json username = ctx.session().get("username");
  // Without a usable id and name nothing is logged, but the session is still cleared and the
  // browser redirected.
  if (user_id.is_number_integer() && user_id.get<int64_t>() != 0 && username.is_string() &&
      !username.get<std::string>().empty()) {
    h.auth->log_logout(user_id.get<int64_t>(), username.get<std::string>(), ctx.request().remote_addr,
                       ctx.request().header("User-Agent"));
  }
  clear_admin_session(ctx, *h.auth);
  page_log().info("Сессия очищена, перенаправление на /login");
  return Response::redirect("/login");
}

}  // namespace

bool is_local_next(std::string_view next) {
  if (next.empty() || next[0] != '/') return false;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;
  // Read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and refused
  // as control characters.
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void register_auth_routes(http::Blueprint& bp, AuthPageHost host) {
  // Filled in before the host is moved into the shared pointer, because sign_in uses random
  // without a null check.
  if (!host.random) host.random = RandomSource::secure();
  http::RouteTable<AuthPageHost> t(bp, std::make_shared<AuthPageHost>(std::move(host)), page_log());
  t.route({"GET", "POST"}, "/login", "login", {}, login, http::OnError("Ошибка при авторизации: ", login_failed));
  t.get("/logout", "logout", {}, logout);
}

}  // namespace qv::identity
