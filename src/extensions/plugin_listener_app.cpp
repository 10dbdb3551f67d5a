/*
 * Builds a web application in which one dispatch closure serves both registered routes. A request
 * passes the admin path check and the handler lookup, is reported to on_request, and only then is
 * copied into SDK form and given to the plugin. The variant that comes back becomes a reply in
 * port_result_reply(). A throw on that last stretch is logged, passed to on_error and answered
 * with 500.
 */
#include "extensions/plugin_listener_app.hpp"

#include "extensions/plugin_http_adapter.hpp"
#include "extensions/plugin_port_hook_registry.hpp"
#include "http/app.hpp"
#include "kernel/logger.hpp"

namespace qv::extensions {

namespace {

// A JSON text answers its characters, other values their JSON text.
std::string text_form(const Json& value) {
  // With the replace handler, invalid UTF-8 inside a value becomes the replacement character
  // instead of making dump() throw.
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool is_blocked_admin_path(std::string_view path) {
  for (auto prefix : BLOCKED_PREFIXES)
    if (path.starts_with(prefix)) return true;
  return false;
}

http::Response port_result_reply(sdk::PortResult result) {
  struct Visit {
    http::Response operator()(std::monostate) const { return http::Response::empty(204); }
    http::Response operator()(sdk::Response& r) const { return to_http_response(r); }
    http::Response operator()(std::pair<std::string, int>& p) const {
      // Both ends are allowed: 599 passes and 600 throws, which the dispatch closure below turns
      // into a 500 reply.
      if (p.second < 100 || p.second > 599)
        throw std::invalid_argument("invalid status code " + std::to_string(p.second));
      return http::Response::text(std::move(p.first), p.second);
    }
    http::Response operator()(Json& j) const { return http::Response::text(text_form(j)); }
  };
  return std::visit(Visit{}, result);
}

std::shared_ptr<http::App> create_plugin_listener_app(const db::PluginListener& listener,
                                                      std::shared_ptr<PluginPortHookRegistry> hooks,
                                                      ListenerRequestCallback on_request,
                                                      ListenerErrorCallback on_error) {
  auto app = std::make_shared<http::App>();
  const int64_t id = listener.id.value_or(0);
  const std::string name = "plugin_listener_" + std::to_string(id);
  auto log = std::make_shared<Logger>("PluginPort." + std::to_string(id));
  // Copies the listener's fields, because the listener reference may be gone by the time requests
  // arrive.
  http::Handler dispatch = [id, plugin = listener.plugin_name, ref = listener.external_ref, hooks, log, on_request,
                            on_error](http::RequestContext& ctx) -> http::Response {
    const std::string_view path = ctx.request().path.empty() ? std::string_view("/") : ctx.request().path;
    if (is_blocked_admin_path(path)) return http::Response::text("Not Found", 404);
    auto handler = hooks ? hooks->get_handler(plugin) : nullptr;
    if (!handler) return http::Response::text("Handler not registered", 501);
    // Requests answered with 404 or 501 above are not reported.
    if (on_request) on_request();
    try {
      // The SDK request points at this stack object, so it is valid only until the handler
      // returns.
      sdk::HostRequest host{ctx};
      sdk::Request request = to_sdk_request(ctx, host);
      sdk::PortCall call{id, plugin, ref, request};
      return port_result_reply((*handler)(call));
    } catch (const std::exception& e) {
      log->error("Plugin port handler error: %s", e.what());
      if (on_error) on_error(e.what());
    } catch (...) {
      log->error("Plugin port handler error: %s", "unknown error");
      if (on_error) on_error("unknown error");
    }
    return http::Response::text("Internal Server Error", 500);
  };
  const std::vector<std::string> methods{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"};
  app->route("/", methods, dispatch, name);
  app->route("/<path:path>", methods, dispatch, name);
  return app;
}

}  // namespace qv::extensions
