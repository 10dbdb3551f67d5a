#pragma once
// The blueprints of every area in registration order, each with the wiring that hands its route
// builder the narrow deps struct it declares, made from the composed services; and the layered
// models over the live stores.
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include "gateway/unwired/routing_model.hpp"
#include "gateway/unwired/services_model.hpp"
#include "http/blueprint.hpp"

namespace qv::host {

struct Services;

// Adds an area's routes to its blueprint.
using BlueprintBuilder = std::function<void(http::Blueprint&, const Services&)>;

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

// The blueprint of that name from the area table, with its routes.
http::Blueprint build_area_blueprint(std::string_view name, const Services& services);

// The layered models (built and tested, not used by the running server) over the live stores.
class AppContainer {
 public:
  explicit AppContainer(const Services& services) : host_(services) {}

  // The layered routing model over the live rule store.
  gateway::model::RoutingUseCases routing_use_cases() const;
  // The layered services model, built on first use: in-memory repositories and the service
  // registry's discovery providers. Later calls give the same bundle.
  const gateway::model::ServicesUseCases& services_use_cases() const;

 private:
  const Services& host_;
  mutable std::once_flag services_once_;
  mutable gateway::model::ServicesUseCases services_;
};

}  // namespace qv::host
