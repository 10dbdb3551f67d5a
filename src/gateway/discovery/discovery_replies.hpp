#pragma once
// Reading the replies of the discovery back ends (Consul, etcd, Kubernetes, the Docker container
// list) into the providers' service maps: service name -> {endpoints, metadata}. Pure: no I/O and
// nothing but the kernel's JSON, so that they can be fed any bytes outside the providers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv::gateway::discovery {

// Python's str.split(sep): empty pieces kept, an empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);

// ---- Consul ----

// The catalog answer (service name -> its tags); throws when it is not a JSON object.
Json consul_catalog(std::string_view body);
// Whether a catalog name is asked for: the agent's own "consul-..." services are not.
bool consul_service_wanted(const std::string& name);
// The record of one service from its passing-health answer, or nullopt when the list is empty;
// throws when the answer is not a list of entries with Service and Node maps.
std::optional<Json> consul_service(std::string_view health_body, const Json& catalog_tags,
                                   const std::optional<std::string>& datacenter);

// ---- etcd ----

// Service map from (key, value) pairs under the prefix, in order.
Json etcd_services_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                              const std::string& prefix);
// The services of a v3 range answer, or nullopt when it cannot be read (the v2 fallback is due).
std::optional<Json> etcd_v3_services(std::string_view body, const std::string& prefix);
// The services of a recursive v2 listing; throws when the answer is not JSON.
Json etcd_v2_services(std::string_view body, const std::string& prefix);

// ---- Kubernetes ----

// The items of a service listing (an empty list when it has none); throws when it is not JSON.
Json kubernetes_service_items(std::string_view body);
// The name of a listed service whose endpoints are asked for: one with a selector and a name.
std::optional<std::string> kubernetes_service_name(const Json& service);
// The record of a listed service, from its Endpoints listing (nullptr: that listing failed with an
// API error, so the cluster IP stands in), or nullopt when it has no endpoint; throws when the
// listing is not JSON.
std::optional<Json> kubernetes_service(const Json& service, const std::string* endpoints_body, const std::string& ns);

// ---- Docker ----

// The service map of a container list (ContainerSummary maps, running ones).
Json docker_services(const Json& containers);

}  // namespace qv::gateway::discovery
