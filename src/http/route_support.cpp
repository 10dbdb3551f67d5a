/*
 * Wraps administrator handlers in their guards and reads the body, query and session values they
 * take; the readers throw or return nothing on bad input, leaving the reply to the caller.
 */
#include "http/route_support.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "http/context.hpp"
#include "kernel/number_text.hpp"

namespace qv::http {

Handler RouteGuards::admin(Handler handler, bool versioned, bool csrf) const {
  Handler inner = [not_admin = not_admin, h = std::move(handler)](RequestContext& ctx) {
    if (not_admin(ctx)) return error_reply("Недостаточно прав", 403);
    return h(ctx);
  };
  // Each guard wraps what is built so far, so the last applied runs first: with csrf off the
  // result is login_required(version_v1(handle_api_errors(inner))).
  if (csrf) inner = csrf_protect(std::move(inner));
  inner = handle_api_errors(std::move(inner));
  if (versioned) inner = version_v1(std::move(inner));
  return login_required(std::move(inner));
}

Response error_reply(const std::string& error, int status) {
  return Response::json(Json{{"success", false}, {"error", error}}, status);
}

Json body_object(RequestContext& ctx, bool missing_is_empty) {
  const auto& body = ctx.request().json();
  if (missing_is_empty && (!body || body->is_null())) return Json::object();
  // With missing_is_empty false, a JSON null throws here too.
  if (!body || !body->is_object()) throw std::invalid_argument("Тело запроса должно быть JSON-объектом");
  // A copy, so the caller may change it without touching the request's body.
  return *body;
}

std::optional<std::int64_t> query_int(const RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  return v ? parse_whole_number(*v) : std::nullopt;
}

std::optional<std::int64_t> session_user_id(RequestContext& ctx) {
  Json id = ctx.session().get("user_id");
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    // The limit of 18 digits keeps stoll within 64 bits; "-5" fails the digit test.
    if (!s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::stoll(s);
  }
  return std::nullopt;
}

}  // namespace qv::http
