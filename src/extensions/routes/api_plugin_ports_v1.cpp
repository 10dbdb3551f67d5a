/*
 * Serves the plugin listener routes by turning each request into a call on PluginPortManager and
 * the result into a JSON reply. Handlers receive the manager as an argument, and the two route
 * tables differ only in what they answer when there is none. Body fields are checked one by one
 * before the manager is called; refusals that arrive as exceptions become statuses in
 * listener_error. Patch, start and stop read the listener back afterwards, so their reply holds
 * its state after the operation.
 */
#include "extensions/routes/api_plugin_ports_v1.hpp"

#include <charconv>
#include <cmath>

#include "db/permission_type.hpp"
#include "extensions/plugin_port_manager.hpp"
#include "extensions/plugin_port_messages.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "identity/request_guards.hpp"
#include "kernel/utf8.hpp"

namespace qv::extensions {

namespace {

using http::json_failure;
using PortPermission = db::PermissionType;

// Takes the language from the Accept-Language header, so it suits the fixed texts only; messages
// passed on through e.what() keep the wording they were thrown with.
std::string message(http::RequestContext& ctx, std::string_view key) {
  return plugin_ports_message(key, ctx.request().headers.get("Accept-Language"));
}

// A record without an id asks for the runtime view of listener 0.
Json listener_with_runtime(PluginPortManager& m, const db::PluginListener& l) {
  return to_dict(l, m.runtime_view(l.id.value_or(0)));
}

// Reads the listener again by id instead of reusing what the caller sent, so the reply shows the
// stored row together with its present runtime state.
http::Response listener_reply(PluginPortManager& m, int64_t id) {
  auto view = m.get_status(id);
  return http::json_success(Json{{"listener", to_dict(view.listener, view.runtime)}});
}

// The whole text must be one number that fits int64_t: "12" gives 12, while "12a" stops at the "a"
// and is refused, as are an empty text and an overflow. The exception becomes a 400 in
// listener_error.
int64_t listener_id(http::RequestContext& ctx) {
  const std::string& text = ctx.param("listener_id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("invalid listener id");
  return id;
}

// The listener errors every route but the list shares; anything else goes on to the error guard.
std::optional<http::Response> listener_error(http::RequestContext& ctx, const std::exception& e) {
  // The first match wins. The std::invalid_argument test has to stay last, or an error type
  // derived from it would lose its own status and come out as 400.
  if (dynamic_cast<const PluginPortFeatureDisabledError*>(&e)) return json_failure(message(ctx, "feature_disabled"), 503);
  if (dynamic_cast<const PluginListenerNotFoundError*>(&e)) return json_failure(e.what(), 404);
  if (dynamic_cast<const PluginPortConflictError*>(&e) || dynamic_cast<const PluginPortStateError*>(&e) ||
      dynamic_cast<const PluginPortBindError*>(&e))
    return json_failure(e.what(), 409);
  if (dynamic_cast<const PluginPortAuthorizationError*>(&e)) return json_failure(message(ctx, "forbidden"), 403);
  if (dynamic_cast<const PluginPortStartError*>(&e)) return json_failure(message(ctx, "handler_not_registered"), 501);
  // Port, host and metadata refusals, and bad request values.
  if (dynamic_cast<const std::invalid_argument*>(&e)) return json_failure(e.what(), 400);
  return std::nullopt;
}

// Null and absent give the same result, so a caller cannot tell them apart. A value of another
// type is refused, not converted.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return v.get<std::string>();
}

// A missing text becomes empty here without an error; only a value of the wrong type throws.
std::string trimmed_text(const Json& body, const char* key) {
  return std::string(strip_ascii_space(optional_text(body, key).value_or("")));
}

// absent, null or empty: {}; another object as it is; anything else is refused.
std::optional<Json> metadata_of(const Json& body, bool absent_is_empty) {
  const Json& v = json_member(body, "metadata_json");
  // Registration turns null into {}, whereas a patch gets no value at all, which keeps "not sent"
  // distinct from an explicit empty object.
  if (v.is_null()) return absent_is_empty ? std::optional<Json>(Json::object()) : std::nullopt;
  if (v.is_object()) return v;
  // Only values that count as true reach the throw below, so false is taken as {} too.
  if (!json_truthy(v)) return Json::object();
  throw std::invalid_argument("metadata_json must be an object");
}

}  // namespace

bool registration_auto_start(const Json& value) {
  // This test must precede the truth test, because a non-empty text such as "False" would
  // otherwise count as true.
  if (value.is_string() && utf8_lower(value.get_ref<const std::string&>()) == "false") return false;
  return json_truthy(value);
}

namespace {

using http::RequestContext;
using http::Response;
using M = PluginPortManager;

Response health(M& m, RequestContext&) { return http::json_success(Json{{"health", m.health_summary()}}); }

Response list_listeners(M& m, RequestContext& ctx) {
  auto plugin = ctx.request().query.get_opt("plugin_name");
  auto status = ctx.request().query.get_opt("status");
  // A state outside the four reaches the error guard (value_error envelope).
  std::vector<db::PluginListener> listeners = m.list_listeners(plugin, status);
  Json out = Json::array();
  for (const auto& l : listeners) out.push_back(listener_with_runtime(m, l));
  // The count is taken before the array is moved into the reply, as a moved-from array no longer
  // has a dependable size.
  std::size_t count = out.size();
  return http::json_success(Json{{"listeners", std::move(out)}, {"count", count}});
}

// The port is the one field whose absence is refused here. Missing names go to the manager as
// empty texts, and the reply carries the stored row without a runtime view.
Response register_listener(M& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  ListenerRegistration r;
  r.plugin_name = trimmed_text(body, "plugin_name");
  r.external_ref = trimmed_text(body, "external_ref");
  auto port = json_whole_number(json_member(body, "port"));
  if (!port) return json_failure("port must be a whole number", 400);
  r.port = *port;
  r.host = optional_text(body, "host");
  r.label = optional_text(body, "label");
  r.auto_start = registration_auto_start(json_member(body, "auto_start"));
  r.metadata = metadata_of(body, true);
  r.user_id = http::session_user_id(ctx);
  db::PluginListener stored = m.register_listener(r);
  Response created = http::json_success(Json{{"listener", to_dict(stored)}});
  created.status = 201;
  return created;
}

Response get_listener(M& m, RequestContext& ctx) { return listener_reply(m, listener_id(ctx)); }

Response patch_listener(M& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  ListenerUpdate u;
  if (const Json& port = json_member(body, "port"); !port.is_null()) {
    // Accepts an integer or a float without a fraction: 8080.0 passes, 8080.5 does not. The type
    // test also turns away the text "8080" before json_whole_number sees it, while registration
    // leaves that choice to the helper.
    auto whole = port.is_number_integer() || (port.is_number_float() && std::trunc(port.get<double>()) == port.get<double>())
                     ? json_whole_number(port)
                     : std::nullopt;
    if (!whole) return json_failure("port must be a whole number", 400);
    u.port = whole;
  }
  u.label = optional_text(body, "label");
  if (const Json& a = json_member(body, "auto_start"); !a.is_null()) {
    // Stricter than registration: the text "false" is an error here, not a way to switch the
    // option off.
    if (!a.is_boolean()) return json_failure("auto_start must be a boolean", 400);
    u.auto_start = a.get<bool>();
  }
  u.metadata = metadata_of(body, false);
  u.user_id = http::session_user_id(ctx);
  // The id is parsed after the body, so a request with both wrong is answered for its body.
  int64_t id = listener_id(ctx);
  m.update_listener(id, u);
  return listener_reply(m, id);
}

Response delete_listener(M& m, RequestContext& ctx) {
  m.delete_listener(listener_id(ctx), http::session_user_id(ctx));
  return http::json_success();
}

Response start_listener(M& m, RequestContext& ctx) {
  int64_t id = listener_id(ctx);
  // Failure leaves by exception, so the reply below is built only after the start call has
  // returned.
  m.start_listener(id, http::session_user_id(ctx));
  return listener_reply(m, id);
}

Response stop_listener(M& m, RequestContext& ctx) {
  int64_t id = listener_id(ctx);
  m.stop_listener(id, http::session_user_id(ctx));
  return listener_reply(m, id);
}

}  // namespace

void register_api_plugin_ports_routes(http::Blueprint& bp, PluginPortManagerSource source, http::RouteGuards g) {
  // Login, version, error mapping, CSRF on writes, then the route's permission.
  auto guards = [&g](bool write, std::string_view permission) {
    http::Guards out{g.login_required, g.version_v1, g.handle_api_errors};
    if (write) out.push_back(g.csrf_protect);
    out.push_back(identity::permission(std::string(permission)));
    return out;
  };
  const http::Guards view = guards(false, PortPermission::PLUGIN_PORTS_VIEW),
                     manage = guards(true, PortPermission::PLUGIN_PORTS_MANAGE),
                     operate = guards(true, PortPermission::PLUGIN_PORTS_OPERATE);
  const http::OnError listener_errors = http::expecting(listener_error);
  // Without a manager the list is empty and every other route answers the switched-off text.
  http::RouteTable<M> t(bp, source, [](RequestContext& ctx) { return json_failure(message(ctx, "feature_disabled"), 503); });
  // A second table on the same blueprint, needed because the fallback belongs to the table and not
  // to the route. The source is copied into both.
  http::RouteTable<M> listing(bp, source, [](RequestContext&) {
    return http::json_success(Json{{"listeners", Json::array()}, {"count", 0}});
  });

  t.get("/health", "plugin_ports_health", view, health, listener_errors);
  listing.get("", "plugin_ports_list", view, list_listeners);
  t.post("", "plugin_ports_register", manage, register_listener, listener_errors);
  t.get("/<int:listener_id>", "plugin_ports_get", view, get_listener, listener_errors);
  t.patch("/<int:listener_id>", "plugin_ports_patch", manage, patch_listener, listener_errors);
  t.del("/<int:listener_id>", "plugin_ports_delete", manage, delete_listener, listener_errors);
  t.post("/<int:listener_id>/start", "plugin_ports_start", operate, start_listener, listener_errors);
  t.post("/<int:listener_id>/stop", "plugin_ports_stop", operate, stop_listener, listener_errors);
  // Shares get_listener with the plain id route, whose reply already includes the runtime state,
  // so both paths give the same answer.
  t.get("/<int:listener_id>/status", "plugin_ports_status", view, get_listener, listener_errors);
}

}  // namespace qv::extensions
