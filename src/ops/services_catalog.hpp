#pragma once
// The services the gateway serves from its configuration (routing.static_services), as the
// admin panel shows them: the catalog with each service's database binding and the entities
// that API keys may be given for it, and the configured-services list with a live probe and
// the version of each service. Both block: call them on a worker thread.
#include <string>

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

}  // namespace qv::ops
