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
using Permission = db::PermissionType;

std::string message(http::RequestContext& ctx, std::string_view key) {
  return plugin_ports_message(key, ctx.request().headers.get("Accept-Language"));
}

Json listener_with_runtime(PluginPortManager& m, const db::PluginListener& l) {
  return to_dict(l, m.runtime_view(l.id.value_or(0)));
}

http::Response listener_reply(PluginPortManager& m, int64_t id) {
  auto view = m.get_status(id);
  return http::json_success(Json{{"listener", to_dict(view.listener, view.runtime)}});
}

int64_t listener_id(http::RequestContext& ctx) {
  const std::string& text = ctx.param("listener_id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("invalid listener id");
  return id;
}

// The listener errors every route shares; anything else goes on to the error guard.
template <class F>
http::Response mapped(http::RequestContext& ctx, F&& fn) {
  try {
    return fn();
  } catch (const PluginPortFeatureDisabledError&) {
    return json_failure(message(ctx, "feature_disabled"), 503);
  } catch (const PluginListenerNotFoundError& e) {
    return json_failure(e.what(), 404);
  } catch (const PluginPortConflictError& e) {
    return json_failure(e.what(), 409);
  } catch (const PluginPortStateError& e) {
    return json_failure(e.what(), 409);
  } catch (const PluginPortBindError& e) {
    return json_failure(e.what(), 409);
  } catch (const PluginPortAuthorizationError&) {
    return json_failure(message(ctx, "forbidden"), 403);
  } catch (const PluginPortStartError&) {
    return json_failure(message(ctx, "handler_not_registered"), 501);
  } catch (const std::invalid_argument& e) {
    // Port, host and metadata refusals, and bad request values.
    return json_failure(e.what(), 400);
  }
}

std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return v.get<std::string>();
}

std::string trimmed_text(const Json& body, const char* key) {
  return std::string(strip_ascii_space(optional_text(body, key).value_or("")));
}

// absent, null or empty: {}; another object as it is; anything else is refused.
std::optional<Json> metadata_of(const Json& body, bool absent_is_empty) {
  const Json& v = json_member(body, "metadata_json");
  if (v.is_null()) return absent_is_empty ? std::optional<Json>(Json::object()) : std::nullopt;
  if (v.is_object()) return v;
  if (!json_truthy(v)) return Json::object();
  throw std::invalid_argument("metadata_json must be an object");
}

}  // namespace

bool registration_auto_start(const Json& value) {
  if (value.is_string() && utf8_lower(value.get_ref<const std::string&>()) == "false") return false;
  return json_truthy(value);
}

void register_api_plugin_ports_routes(http::Blueprint& bp, PluginPortManagerSource source,
                                      http::RouteGuards g) {
  using Fn = std::function<http::Response(http::RequestContext&, PluginPortManager&)>;
  // Login, version, error mapping, CSRF on writes, then the permission; without a manager
  // every route but the list answers the switched-off text.
  auto route = [&](const std::string& rule, const char* method, std::string_view permission, const char* name,
                   Fn fn, bool map_errors = true) {
    const bool write = std::string_view(method) != "GET";
    http::Handler inner = [source, fn, name, map_errors](http::RequestContext& ctx) {
      auto manager = source ? source() : nullptr;
      if (!manager) {
        if (std::string_view(name) == "plugin_ports_list")
          return http::json_success(Json{{"listeners", Json::array()}, {"count", 0}});
        return json_failure(message(ctx, "feature_disabled"), 503);
      }
      if (!map_errors) return fn(ctx, *manager);
      return mapped(ctx, [&] { return fn(ctx, *manager); });
    };
    http::Handler h = identity::permission_required(std::string(permission), std::move(inner));
    if (write) h = g.csrf_protect(std::move(h));
    h = g.handle_api_errors(std::move(h));
    h = g.version_v1(std::move(h));
    h = g.login_required(std::move(h));
    bp.route(rule, {method}, std::move(h), name);
  };

  route("/health", "GET", Permission::PLUGIN_PORTS_VIEW, "plugin_ports_health",
        [](http::RequestContext&, PluginPortManager& m) {
          return http::json_success(Json{{"health", m.health_summary()}});
        });

  route("", "GET", Permission::PLUGIN_PORTS_VIEW, "plugin_ports_list", [](http::RequestContext& ctx,
                                                                          PluginPortManager& m) {
    auto plugin = ctx.request().query.get_opt("plugin_name");
    auto status = ctx.request().query.get_opt("status");
    // A state outside the four reaches the error guard (value_error envelope).
    std::vector<db::PluginListener> listeners = m.list_listeners(plugin, status);
    Json out = Json::array();
    for (const auto& l : listeners) out.push_back(listener_with_runtime(m, l));
    std::size_t count = out.size();
    return http::json_success(Json{{"listeners", std::move(out)}, {"count", count}});
  }, false);

  route("", "POST", Permission::PLUGIN_PORTS_MANAGE, "plugin_ports_register", [](http::RequestContext& ctx,
                                                                                 PluginPortManager& m) {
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
    http::Response created = http::json_success(Json{{"listener", to_dict(stored)}});
    created.status = 201;
    return created;
  });

  route("/<int:listener_id>", "GET", Permission::PLUGIN_PORTS_VIEW, "plugin_ports_get",
        [](http::RequestContext& ctx, PluginPortManager& m) { return listener_reply(m, listener_id(ctx)); });

  route("/<int:listener_id>", "PATCH", Permission::PLUGIN_PORTS_MANAGE, "plugin_ports_patch",
        [](http::RequestContext& ctx, PluginPortManager& m) {
          const Json& body = http::json_object_body(ctx);
          ListenerUpdate u;
          if (const Json& port = json_member(body, "port"); !port.is_null()) {
            auto whole = port.is_number_integer() || (port.is_number_float() && std::trunc(port.get<double>()) == port.get<double>())
                             ? json_whole_number(port)
                             : std::nullopt;
            if (!whole) return json_failure("port must be a whole number", 400);
            u.port = whole;
          }
          u.label = optional_text(body, "label");
          if (const Json& a = json_member(body, "auto_start"); !a.is_null()) {
            if (!a.is_boolean()) return json_failure("auto_start must be a boolean", 400);
            u.auto_start = a.get<bool>();
          }
          u.metadata = metadata_of(body, false);
          u.user_id = http::session_user_id(ctx);
          int64_t id = listener_id(ctx);
          m.update_listener(id, u);
          return listener_reply(m, id);
        });

  route("/<int:listener_id>", "DELETE", Permission::PLUGIN_PORTS_MANAGE, "plugin_ports_delete",
        [](http::RequestContext& ctx, PluginPortManager& m) {
          m.delete_listener(listener_id(ctx), http::session_user_id(ctx));
          return http::json_success();
        });

  route("/<int:listener_id>/start", "POST", Permission::PLUGIN_PORTS_OPERATE, "plugin_ports_start",
        [](http::RequestContext& ctx, PluginPortManager& m) {
          int64_t id = listener_id(ctx);
          m.start_listener(id, http::session_user_id(ctx));
          return listener_reply(m, id);
        });

  route("/<int:listener_id>/stop", "POST", Permission::PLUGIN_PORTS_OPERATE, "plugin_ports_stop",
        [](http::RequestContext& ctx, PluginPortManager& m) {
          int64_t id = listener_id(ctx);
          m.stop_listener(id, http::session_user_id(ctx));
          return listener_reply(m, id);
        });

  route("/<int:listener_id>/status", "GET", Permission::PLUGIN_PORTS_VIEW, "plugin_ports_status",
        [](http::RequestContext& ctx, PluginPortManager& m) { return listener_reply(m, listener_id(ctx)); });
}

}  // namespace qv::extensions
