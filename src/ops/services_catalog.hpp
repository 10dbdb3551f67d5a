#pragma once
// The services the gateway serves from its configuration (routing.static_services), as the
// admin panel shows them: the catalog with each service's database binding and the entities
// that API keys may be given for it, and the configured-services list with a live probe and
// the version of each service. Both block: call them on a worker thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "gateway/discovery/static_services.hpp"
#include "kernel/json.hpp"

namespace qv::ops {

// One item per static service in name order. Reads every row of `service_databases` once
// through an ORM session; throws when that read fails.
Json build_services_catalog(const Json& configuration);

// Name -> entry in name order; probes every service (health check, then version) one after
// another. Throws on a `health_checks.timeout` that is not a number.
Json build_configured_services_list(const Json& configuration);

// The entities of a service: the binding's metadata `entities` (distinct, sorted) when it is a
// non-empty list; else, for a bound service, one pattern: `entity_prefix` (or the name with "-"
// as "_") followed by "_*"; else none. binding: the db_binding map or null.
Json service_entities(const std::string& service, const Json& binding);

// The names routing rules may use (every key under routing.static_services); the routing
// routes ask the same function.
using gateway::get_known_service_names;

// The entities an API key may be given: scope "platform": the core tables, sorted; scope
// "service" with a name: the binding's `entities` (distinct, sorted), else for a bound service
// the name with "-" as "_" followed by "_*" (never `entity_prefix`), else none; anything else:
// none. Reads the bindings only for a named service; throws when that read fails.
Json list_entities_for_admin(const std::string& scope, const std::optional<std::string>& service_name = std::nullopt);

// The catalog of the live configuration.
class GetServicesCatalogUseCase {
 public:
  explicit GetServicesCatalogUseCase(std::function<Json()> configuration) : configuration_(std::move(configuration)) {}
  Json execute() const { return build_services_catalog(configuration_()); }

 private:
  std::function<Json()> configuration_;
};

// router_rules (0 without a router), static_services (entries under routing.static_services),
// service_registry (whether the host has one).
class GatewayOpsHealthUseCase {
 public:
  struct Sources {
    std::function<Json()> routing;  // the `routing` section
    std::function<std::size_t()> router_rules;  // null: no router
    bool service_registry = false;
  };
  explicit GatewayOpsHealthUseCase(Sources sources) : sources_(std::move(sources)) {}
  Json execute() const;

 private:
  Sources sources_;
};

}  // namespace qv::ops
