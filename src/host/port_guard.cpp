/*
 * Answers 404 to requests that arrive on the wrong port when the public API has its own. The
 * settings are read once, at registration, and the hook captures the two port numbers, so a later
 * configuration change does not reach an installed hook. Per request the hook finds the port, then
 * leaves the verdict to a function that depends only on its arguments.
 */
#include "host/port_guard.hpp"

#include "http/app.hpp"
#include "http/context.hpp"
#include "kernel/json.hpp"

namespace qv::host {

bool web_flag(const Json& v, bool def) {
  // Numbers count as true unless zero, and strings by being non-empty, not by what they say.
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return def;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return def;
}

WebPortConfig get_web_port_config(const Json& config) {
  WebPortConfig c;
  if (!config.is_object() || !config.contains("web") || !config["web"].is_object()) return c;
  const Json& w = config["web"];
  if (w.contains("host") && w["host"].is_string()) c.host = w["host"].get<std::string>();
  c.port = json_whole_int(w.value("port", Json())).value_or(5000);
  c.public_port = json_whole_int(w.value("public_port", Json())).value_or(5001);
  c.public_api_separate = web_flag(w.value("public_api_separate", Json()), false);
  c.public_api_enabled = web_flag(w.value("public_api_enabled", Json()), true);
  return c;
}

// A local_port of 0 means the port is not known; the request is then judged as if it came in on
// the admin port.
int resolve_request_port(const http::Request& request, int admin_port) {
  return request.local_port != 0 ? int(request.local_port) : admin_port;
}

std::optional<int> evaluate_platform_port_guard(int port, std::string_view path, int admin_port, int public_port,
                                                bool separate) {
  if (!separate) return std::nullopt;
  // Paths on neither list pass on both ports. With ports 5000 and 5001, /api/v1/db/x gets 404 on
  // 5000 and /admin/x gets 404 on 5001, while /administrator passes since a prefix must end at a
  // slash.
  if (port == admin_port && path_matches(path, PUBLIC_PREFIXES)) return 404;
  if (port == public_port && path_matches(path, PUBLIC_PORT_REFUSED)) return 404;
  return std::nullopt;
}

void register_platform_port_guard(http::App& app, const Json& config) {
  WebPortConfig c = get_web_port_config(config);
  if (!c.public_api_separate) return;
  int admin_port = c.port;
  int public_port = c.public_port;
  app.before_request(
      [admin_port, public_port](http::RequestContext& ctx) -> std::optional<http::Response> {
        const auto& req = ctx.request();
        std::string path = req.path.empty() ? "/" : req.path;
        int port = resolve_request_port(req, admin_port);
        if (evaluate_platform_port_guard(port, path, admin_port, public_port, true))
          return http::Response::text("Not Found", 404);
        return std::nullopt;
      },
      http::HookMode::nonblocking);
}

}  // namespace qv::host
