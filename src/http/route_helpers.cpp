#include "http/route_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "http/context.hpp"
#include "kernel/number_text.hpp"

namespace qv::http {

Response json_failure(const std::string& error, int status) {
  return Response::json(Json{{"success", false}, {"error", error}}, status);
}

Response json_success(const Json& fields) {
  Json out = {{"success", true}};
  out.update(fields);
  return Response::json(out);
}

const Json& json_object_body(RequestContext& ctx, bool missing_is_empty) {
  static const Json empty = Json::object();
  const auto& body = ctx.request().json();
  if (body && body->is_object()) return *body;
  if (missing_is_empty && (!body || body->is_null())) return empty;
  throw std::invalid_argument("Тело запроса должно быть JSON-объектом");
}

int64_t query_int(const RequestContext& ctx, const char* key, int64_t def) {
  auto v = ctx.request().query.get_opt(key);
  if (!v) return def;
  auto n = parse_whole_number(*v);
  if (!n) throw std::invalid_argument("invalid literal for int() with base 10: '" + *v + "'");
  return *n;
}

std::optional<int64_t> query_int_opt(const RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  return v ? parse_whole_number(*v) : std::nullopt;
}

std::optional<double> query_number_opt(const RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  return v ? parse_decimal_number(*v) : std::nullopt;
}

std::optional<int64_t> session_user_id(RequestContext& ctx) {
  Json id = ctx.session().get("user_id");
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    if (!s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::stoll(s);
  }
  return std::nullopt;
}

Handler guarded(const RouteGuards& g, GuardStack stack, Handler h) {
  Handler inner = [not_admin = g.not_admin, key = stack.refusal_key, h = std::move(h)](RequestContext& ctx) {
    if (not_admin(ctx)) return Response::json(Json{{"success", false}, {key, "Недостаточно прав"}}, 403);
    return h(ctx);
  };
  if (stack.csrf) inner = g.csrf_protect(std::move(inner));
  inner = g.handle_api_errors(std::move(inner));
  if (stack.versioned) inner = g.version_v1(std::move(inner));
  return g.login_required(std::move(inner));
}

}  // namespace qv::http
