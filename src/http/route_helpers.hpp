#pragma once
// What the route handlers of every area need: the request body as an object, whole numbers from
// the query, the signed-in user's id, the {success: false, error} reply, and the one way to
// register a route (RouteTable): its guards, its error wrapping and a named handler.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/blueprint.hpp"
#include "http/response.hpp"
#include "kernel/api_envelope.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {

class App;
class RequestContext;

// {"success": false, "error": error} with the status.
Response json_failure(const std::string& error, int status);
// {"success": true} followed by the members of `fields` (an object), status 200.
Response json_success(const Json& fields = Json::object());

// The reply envelope as a JSON reply.
Response envelope_response(const ApiEnvelope& envelope);
// The error envelope: message, code, status and the optional details.
Response envelope_error(const std::string& message, std::string code, int status,
                        std::optional<Json> details = std::nullopt);
// The success envelope carrying `data`, status 200.
Response envelope_data(Json data);

// The JSON body as an object, held by the request (bind it by reference: a copy of a body is
// work an outside client chose). A missing body (or a JSON null) is {} when missing_is_empty;
// anything else that is not an object throws std::invalid_argument.
const Json& json_object_body(RequestContext& ctx, bool missing_is_empty = true);
// The JSON body when it is an object; anything else (none, not JSON, another value) is {}. Held
// by the request (or the one empty object) like json_object_body's.
const Json& json_object_or_empty(RequestContext& ctx);

// A whole number from the query (blanks after the digits allowed), or def when absent. Throws
// std::invalid_argument "invalid literal for int() with base 10: '<text>'" otherwise.
int64_t query_int(const RequestContext& ctx, const char* key, int64_t def);
// The same for routes where a value that is no whole number counts as absent: nullopt then.
std::optional<int64_t> query_int_opt(const RequestContext& ctx, const char* key);
// A decimal number from the query; nullopt when absent or no number.
std::optional<double> query_number_opt(const RequestContext& ctx, const char* key);
// A query value; nothing when absent or empty.
std::optional<std::string> query_text_opt(const RequestContext& ctx, const char* key);

// The session's `user_id` as a number (a text of digits counts), or none.
std::optional<int64_t> session_user_id(RequestContext& ctx);

// ---- guards ----

// A guard wraps a handler: it answers the request itself (a refusal) or calls the handler.
// Areas above http hand theirs (sessions, permissions, CSRF) to route tables as values.
using Guard = std::function<Handler(Handler)>;
// Outermost first.
using Guards = std::vector<Guard>;

// A guard over a test: the reply it gives ends the request; nothing lets the request through.
Guard refuse_when(std::function<std::optional<Response>(RequestContext&)> refusal);

struct GuardStack {
  bool versioned = true;  // version_required("v1")
  bool csrf = false;
  const char* refusal_key = "error";  // the member that carries the 403 text
};

// The web host's guards handed to areas that cannot depend on it.
struct RouteGuards {
  Guard login_required;
  Guard version_v1;
  Guard handle_api_errors;
  Guard csrf_protect;
  // True when the session is not an administrator's.
  std::function<bool(RequestContext&)> not_admin;

  // The administrator stack, outermost first: login, API version, error mapping, CSRF, then the
  // administrator test answered 403 {"success": false, <refusal_key>: "Недостаточно прав"}.
  Guards admin(GuardStack stack = {}) const;
};

// ---- error wrapping ----

// How a route answers an error its handler lets escape (HttpError included). Errors the route
// expects get their own reply, not logged; the others are logged at error level as `log_prefix`
// followed by their text (with the active exception when with_trace; not at all without a
// prefix) and answered by `reply`. Without a reply they go on outward, to the guards (the
// host's error mapping) and the error handlers.
struct OnError {
  using Reply = std::function<Response(RequestContext&, const std::exception&)>;
  using Expected = std::function<std::optional<Response>(RequestContext&, const std::exception&)>;

  OnError() = default;
  // The common case: logged after the prefix, answered 500 {"success": false, "error": text}.
  OnError(const char* prefix);  // NOLINT(google-explicit-constructor): table lines read better
  OnError(const char* prefix, Reply reply) : log_prefix(prefix), reply(std::move(reply)) {}

  // The same with the active exception in the log line.
  OnError traced() const {
    OnError o = *this;
    o.with_trace = true;
    return o;
  }

  // The same with errors the route expects mapped first.
  OnError expecting(Expected mapping) const {
    OnError o = *this;
    o.expected = std::move(mapping);
    return o;
  }

  const char* log_prefix = nullptr;
  Reply reply;
  Expected expected;
  bool with_trace = false;
};

// Not logged, answered 400 {"success": false, "error": text}.
OnError answer_400();
// Nothing unexpected caught; `expected` maps the errors the route expects.
OnError expecting(OnError::Expected expected);
// Errors of the types E answered {"success": false, "error": text} with the status.
template <class... E>
OnError::Expected failure_for(int status) {
  return [status](RequestContext&, const std::exception& e) -> std::optional<Response> {
    if ((... || (dynamic_cast<const E*>(&e) != nullptr))) return json_failure(e.what(), status);
    return std::nullopt;
  };
}

// ---- route tables ----

namespace detail {
// Registers a handler behind its error wrapping and guards on a blueprint or the application.
class RouteSink {
 public:
  RouteSink(Blueprint& bp, std::optional<Logger> log) : bp_(&bp), log_(std::move(log)) {}
  RouteSink(App& app, std::optional<Logger> log) : app_(&app), log_(std::move(log)) {}
  // Throws std::logic_error for a logged error wrapping on a sink without a logger.
  void add(std::vector<std::string> methods, std::string rule, std::string endpoint, const Guards& guards,
           Handler handler, const OnError& on_error);

 private:
  Blueprint* bp_ = nullptr;
  App* app_ = nullptr;
  std::optional<Logger> log_;
};
}  // namespace detail

// The routes of one file over the dependencies D its handlers take:
//   Response handler(D&, RequestContext&)   (or Response handler(RequestContext&))
// Each line names the rule, the endpoint, the guards (outermost first), the handler and its
// error wrapping. Per request: the guards, then the dependencies (fixed, or fetched from the
// source, `missing` answering while there are none), then the error wrapping around the handler.
// `log` takes the error lines (needed once a route logs).
template <class D>
class RouteTable {
 public:
  using Source = std::function<std::shared_ptr<D>()>;
  using Missing = std::function<Response(RequestContext&)>;

  RouteTable(Blueprint& bp, std::shared_ptr<D> deps, std::optional<Logger> log = std::nullopt)
      : sink_(bp, std::move(log)), source_(fixed(std::move(deps))) {}
  RouteTable(App& app, std::shared_ptr<D> deps, std::optional<Logger> log = std::nullopt)
      : sink_(app, std::move(log)), source_(fixed(std::move(deps))) {}
  // Fixed dependencies that may be missing.
  RouteTable(Blueprint& bp, std::shared_ptr<D> deps, Missing missing, std::optional<Logger> log = std::nullopt)
      : sink_(bp, std::move(log)), source_(fixed(std::move(deps))), missing_(std::move(missing)) {}
  RouteTable(Blueprint& bp, Source source, Missing missing, std::optional<Logger> log = std::nullopt)
      : sink_(bp, std::move(log)), source_(std::move(source)), missing_(std::move(missing)) {}

  template <class F>
  void route(std::vector<std::string> methods, std::string rule, std::string endpoint, const Guards& guards, F fn,
             const OnError& on_error = {}) {
    sink_.add(std::move(methods), std::move(rule), std::move(endpoint), guards, bind(std::move(fn)), on_error);
  }
  template <class F>
  void get(std::string rule, std::string endpoint, const Guards& guards, F fn, const OnError& on_error = {}) {
    route({"GET"}, std::move(rule), std::move(endpoint), guards, std::move(fn), on_error);
  }
  template <class F>
  void post(std::string rule, std::string endpoint, const Guards& guards, F fn, const OnError& on_error = {}) {
    route({"POST"}, std::move(rule), std::move(endpoint), guards, std::move(fn), on_error);
  }
  template <class F>
  void put(std::string rule, std::string endpoint, const Guards& guards, F fn, const OnError& on_error = {}) {
    route({"PUT"}, std::move(rule), std::move(endpoint), guards, std::move(fn), on_error);
  }
  template <class F>
  void patch(std::string rule, std::string endpoint, const Guards& guards, F fn, const OnError& on_error = {}) {
    route({"PATCH"}, std::move(rule), std::move(endpoint), guards, std::move(fn), on_error);
  }
  template <class F>
  void del(std::string rule, std::string endpoint, const Guards& guards, F fn, const OnError& on_error = {}) {
    route({"DELETE"}, std::move(rule), std::move(endpoint), guards, std::move(fn), on_error);
  }

 private:
  static Source fixed(std::shared_ptr<D> deps) {
    return [deps = std::move(deps)] { return deps; };
  }

  template <class F>
  Handler bind(F fn) const {
    if constexpr (std::is_invocable_r_v<Response, F&, D&, RequestContext&>) {
      return [source = source_, missing = missing_, fn = std::move(fn)](RequestContext& ctx) -> Response {
        std::shared_ptr<D> d = source();
        if (!d) return missing(ctx);
        return fn(*d, ctx);
      };
    } else {
      static_assert(std::is_invocable_r_v<Response, F&, RequestContext&>,
                    "a handler takes (D&, RequestContext&) or (RequestContext&)");
      return [fn = std::move(fn)](RequestContext& ctx) -> Response { return fn(ctx); };
    }
  }

  detail::RouteSink sink_;
  Source source_;
  Missing missing_;
};

}  // namespace qv::http
