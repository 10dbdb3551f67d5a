#pragma once
// The composition root of the versioned admin API: blueprint factories that hand the web
// server to the route builders of each area.
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include "gateway/unwired/routing_model.hpp"
#include "gateway/unwired/services_model.hpp"
#include "http/blueprint.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::host {

class WebServer;

// Adds an area's routes to its blueprint.
using BlueprintBuilder = std::function<void(http::Blueprint&, WebServer&)>;

// One registered blueprint of the fixed registration order.
struct AreaBlueprint {
  std::string_view area;
  std::string_view name;
  std::string_view prefix;  // empty: absolute paths
  BlueprintBuilder builder;  // empty while the area has no routes yet
  bool via_container = false;
};

// The blueprints of every area, in registration order.
const std::vector<AreaBlueprint>& area_blueprints();

class AppContainer {
 public:
  explicit AppContainer(WebServer& webserver) : webserver_(webserver) {}

  WebServer& webserver() const { return webserver_; }
  ConfigLoader& config() const;

  // Each call builds a new blueprint with the routes of its area.
  http::Blueprint create_routing_blueprint() const { return build("api_routing_v1"); }
  http::Blueprint create_services_blueprint() const { return build("api_services_v1"); }
  http::Blueprint create_containers_blueprint() const { return build("api_containers_v1"); }
  http::Blueprint create_load_balancing_blueprint() const { return build("api_load_balancing_v1"); }
  http::Blueprint create_plugins_blueprint() const { return build("api_plugins_v1"); }
  http::Blueprint create_modules_blueprint() const { return build("api_modules_v1"); }
  http::Blueprint create_monitoring_blueprint() const { return build("api_monitoring_v1"); }
  http::Blueprint create_market_blueprint() const { return build("api_market_v1"); }
  http::Blueprint create_gateway_ops_blueprint() const { return build("api_gateway_ops_v1"); }

  // The layered routing model over the live rule store.
  gateway::model::RoutingUseCases routing_use_cases() const;
  // The layered services model, built on first use: in-memory repositories and the service
  // registry's discovery providers. Later calls give the same bundle.
  const gateway::model::ServicesUseCases& services_use_cases() const;

  // The blueprint of that name from the area table, with its routes.
  http::Blueprint build(std::string_view name) const;

 private:
  WebServer& webserver_;
  mutable std::once_flag services_once_;
  mutable gateway::model::ServicesUseCases services_;
};

}  // namespace qv::host
