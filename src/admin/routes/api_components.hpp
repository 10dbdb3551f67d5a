#pragma once
// The components API (blueprint api_components under /api/v1/admin): the UI components of one
// module or plugin and the page data endpoints of the manifests. Signed-in users holding
// "plugin_view"; envelope replies.
#include <memory>

#include "http/blueprint.hpp"

namespace qv::admin {

class ComponentManager;

struct ComponentsRouteDeps {
  std::shared_ptr<ComponentManager> components;  // none: every route answers 500
};

void register_components_routes(http::Blueprint& bp, ComponentsRouteDeps deps);

}  // namespace qv::admin
