#pragma once
// Routes that carry client requests to backend services by module name, on the application itself.
#include <functional>
#include <memory>

namespace qv::http {
class App;
}

namespace qv::host {

class ModuleGateway;

// The gateway is looked up on every request (it may be attached after start); without one no
// module is known. What `gateway` returns must stay valid while the application serves.
void register_module_routes(http::App& app, std::function<ModuleGateway*()> gateway);

}  // namespace qv::host
