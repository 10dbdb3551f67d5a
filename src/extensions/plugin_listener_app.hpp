#pragma once
// The small web application of one served plugin listener: every path and the seven usual
// methods go to the plugin's port handler, except the admin paths, which are refused.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/plugin_listener_repository.hpp"
#include "quillvane/port.hpp"

namespace qv::http {
class App;
class Response;
}

namespace qv::extensions {

class PluginPortHookRegistry;

// Refused on listener ports as plain text prefixes (so /administrator and /api/baseline too).
inline constexpr std::array<std::string_view, 4> BLOCKED_PREFIXES{"/admin", "/api/v1/admin", "/api/admin",
                                                                  "/api/base"};
bool is_blocked_admin_path(std::string_view path);

// A handler's result as the reply: a reply as it is, (text, status), nothing 204, any other
// value its text with 200 (a JSON text as its characters). Throws std::invalid_argument for a
// status outside 100-599.
http::Response port_result_reply(sdk::PortResult result);

// Called for each request passed to the handler, and with the text of each handler error.
using ListenerRequestCallback = std::function<void()>;
using ListenerErrorCallback = std::function<void(const std::string&)>;

// The handler is looked up at each request, so one registered or replaced while the listener
// is served is used from the next request. No sessions, CORS, guards or tracing.
std::shared_ptr<http::App> create_plugin_listener_app(const db::PluginListener& listener,
                                                      std::shared_ptr<PluginPortHookRegistry> hooks,
                                                      ListenerRequestCallback on_request = nullptr,
                                                      ListenerErrorCallback on_error = nullptr);

}  // namespace qv::extensions
