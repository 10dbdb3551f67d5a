#pragma once
// A plugin's handler for its own listener ports and its port hooks.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quillvane/http.hpp"
#include "quillvane/json.hpp"

namespace qv::sdk {

struct PortCall {
  int64_t listener_id = 0;
  std::string plugin_name;
  std::string external_ref;
  Request& request;
};

// What a port handler answers: nothing (204, empty body), a reply sent as it is, a text with
// its status, or any other value (its JSON text, 200).
using PortResult = std::variant<std::monostate, Response, std::pair<std::string, int>, Json>;
using PortHandler = std::function<PortResult(PortCall& call)>;

// A port hook gets its named arguments as a JSON object: on_listener_start / on_listener_stop
// {listener_id, external_ref, port}; validate_listener_metadata {metadata_json};
// authorize_port_operation {operation, user_id}. Throwing refuses a validation or an
// authorization; for the other two it is logged.
using PortHook = std::function<void(const Json& args)>;

namespace PortHookName {
inline constexpr std::string_view ON_LISTENER_START = "on_listener_start";
inline constexpr std::string_view ON_LISTENER_STOP = "on_listener_stop";
inline constexpr std::string_view VALIDATE_LISTENER_METADATA = "validate_listener_metadata";
inline constexpr std::string_view AUTHORIZE_PORT_OPERATION = "authorize_port_operation";
}  // namespace PortHookName

}  // namespace qv::sdk
