/*
 * Reads typed values from the request, builds JSON replies, and assembles the handler chain behind
 * each registered route. RouteSink::add puts the error wrapping directly around the handler and
 * the guards outside it, then registers the result. A request therefore meets the guards first,
 * while an exception from the handler meets the route's OnError before it can reach them.
 */
#include "http/route_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/number_text.hpp"

namespace qv::http {

Response json_failure(const std::string& error, int status) {
  return Response::json(Json{{"success", false}, {"error", error}}, status);
}

Response json_success(const Json& fields) {
  Json out = {{"success", true}};
  // update overwrites, so a "success" member in fields replaces the true set above.
  out.update(fields);
  return Response::json(out);
}

Response envelope_response(const ApiEnvelope& envelope) {
  return Response::json(envelope.body, envelope.status_code);
}

Response envelope_error(const std::string& message, std::string code, int status, std::optional<Json> details) {
  ApiErrorOptions o;
  o.code = std::move(code);
  o.status_code = status;
  o.details = std::move(details);
  return envelope_response(api_error(message, o));
}

Response envelope_data(Json data) { return envelope_response(api_success(ApiSuccessOptions{.data = std::move(data)})); }

const Json& json_object_or_empty(RequestContext& ctx) {
  static const Json empty = Json::object();
  const auto& body = ctx.request().json();
  // A body of [1] gives {} here, while json_object_body throws for it.
  return body && body->is_object() ? *body : empty;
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
  // A key present with an empty value is parsed too; def stands in only for an absent key.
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
    // At most 18 digits get through, and 999999999999999999 fits a 64-bit integer, so stoll cannot
    // overflow. Signs and blanks fail the digit test, so "-5" gives none.
    if (!s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::stoll(s);
  }
  return std::nullopt;
}

std::optional<std::string> query_text_opt(const RequestContext& ctx, const char* key) {
  auto v = ctx.request().query.get_opt(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Guard refuse_when(std::function<std::optional<Response>(RequestContext&)> refusal) {
  return [refusal = std::move(refusal)](Handler h) -> Handler {
    return [refusal, h = std::move(h)](RequestContext& ctx) -> Response {
      if (auto refused = refusal(ctx)) return std::move(*refused);
      return h(ctx);
    };
  };
}

Guards RouteGuards::admin(GuardStack stack) const {
  Guards out{login_required};
  if (stack.versioned) out.push_back(version_v1);
  out.push_back(handle_api_errors);
  if (stack.csrf) out.push_back(csrf_protect);
  // Goes last, so it runs innermost: an exception from not_admin still passes through
  // handle_api_errors. The lambda copies not_admin but keeps only the pointer in refusal_key,
  // whose text must outlive the routes.
  out.push_back(refuse_when([not_admin = not_admin, key = stack.refusal_key](RequestContext& ctx) -> std::optional<Response> {
    if (!not_admin(ctx)) return std::nullopt;
    return Response::json(Json{{"success", false}, {key, "Недостаточно прав"}}, 403);
  }));
  return out;
}

// The status is 500 whatever the exception's type: an HttpError of 404 keeps its status only if an
// expected mapping answers it first.
OnError::OnError(const char* prefix)
    : log_prefix(prefix), reply([](RequestContext&, const std::exception& e) { return json_failure(e.what(), 500); }) {}

OnError answer_400() {
  return OnError(nullptr, [](RequestContext&, const std::exception& e) { return json_failure(e.what(), 400); });
}

OnError expecting(OnError::Expected expected) {
  OnError o;
  o.expected = std::move(expected);
  return o;
}

namespace {

Handler with_error_wrapping(Handler h, const OnError& on_error, const std::optional<Logger>& log) {
  if (!on_error.reply && !on_error.expected) return h;
  return [h = std::move(h), on_error, log](RequestContext& ctx) -> Response {
    try {
      return h(ctx);
    } catch (const std::exception& e) {
      if (on_error.expected)
        if (auto answer = on_error.expected(ctx, e)) return std::move(*answer);
      // Rethrows the same exception, type intact, when only expected was set and it gave no
      // answer.
      if (!on_error.reply) throw;
      if (on_error.log_prefix) {
        const std::string line = std::string(on_error.log_prefix) + "%s";
        on_error.with_trace ? log->exception(line, e.what()) : log->error(line, e.what());
      }
      return on_error.reply(ctx, e);
    }
  };
}

}  // namespace

namespace detail {

void RouteSink::add(std::vector<std::string> methods, std::string rule, std::string endpoint, const Guards& guards,
                    Handler handler, const OnError& on_error) {
  // Checked at registration because the wrapping dereferences the logger without a test. A prefix
  // without a reply passes, since such a route rethrows before it would log.
  if (on_error.reply && on_error.log_prefix && !log_)
    throw std::logic_error("route " + rule + ": its errors are logged, but the table has no logger");
  // The handler RouteTable binds also fetches the dependencies, so an exception from that fetch is
  // answered by on_error as well.
  Handler h = with_error_wrapping(std::move(handler), on_error, log_);
  // Wrapped from the back so that the first guard ends up outermost: {a, b} becomes a(b(h)).
  // Exceptions from a guard itself do not reach on_error.
  for (auto it = guards.rbegin(); it != guards.rend(); ++it) h = (*it)(std::move(h));
  if (bp_)
    bp_->route(std::move(rule), std::move(methods), std::move(h), std::move(endpoint));
  else
    app_->route(std::move(rule), std::move(methods), std::move(h), std::move(endpoint));
}

}  // namespace detail

}  // namespace qv::http
