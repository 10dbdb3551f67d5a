// Replies of the discovery back ends read into service maps: Consul's catalog and health answers,
// etcd's v3 range and v2 listing, Kubernetes' service and Endpoints listings, the Docker container
// list. Input: a first line "<kind> <setting>" (kind c, 3, 2, k or d; anything else feeds every
// reader), then the reply; Consul and Kubernetes take a second reply after a form feed. Every
// service must be a record with endpoints and metadata, every endpoint a map with a host and a
// port that the registry reads as a port, and the output no larger than the input allows.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "fuzz_input.hpp"
#include "gateway/discovery/discovery_replies.hpp"
#include "gateway/discovery/endpoint.hpp"
#include "kernel/json_reader.hpp"

using namespace qv;
namespace discovery = qv::gateway::discovery;

namespace {

std::size_t g_endpoints = 0;

// `host_required`: the provider itself skips instances without a host (etcd, Docker).
void check_record(const Json& record, bool host_required) {
  if (!record.is_object()) std::abort();
  const Json& endpoints = json_member(record, "endpoints");
  const Json& metadata = json_member(record, "metadata");
  if (!endpoints.is_array() || !metadata.is_object()) std::abort();
  for (const char* key : {"version", "environment", "tags"})
    if (!metadata.contains(key)) std::abort();
  if (!json_member(metadata, "tags").is_array()) std::abort();
  for (const Json& ep : endpoints) {
    if (!ep.is_object() || !ep.contains("host") || !ep.contains("port")) std::abort();
    const auto r = gateway::EndpointRecord::from_json(ep);
    if (r.port < 0 || r.port > 65535) std::abort();
    if (host_required && r.host.empty()) std::abort();
    ++g_endpoints;
  }
}

void check_services(const Json& services, bool host_required) {
  if (!services.is_object()) std::abort();
  for (const auto& [name, record] : services.items()) check_record(record, host_required);
}

void consul(std::string_view catalog_body, std::string_view health_body, const std::string& dc) {
  std::optional<std::string> datacenter;
  if (!dc.empty()) datacenter = dc;
  Json tags = nullptr;
  try {
    Json catalog = discovery::consul_catalog(catalog_body);
    for (const auto& [name, t] : catalog.items())
      if (discovery::consul_service_wanted(name) && tags.is_null()) tags = t;
  } catch (const std::exception&) {
  }
  try {
    if (auto record = discovery::consul_service(health_body, tags, datacenter)) {
      check_record(*record, false);
      if (json_member(*record, "endpoints").empty()) std::abort();  // an empty list gives no record
    }
  } catch (const std::exception&) {
  }
}

void etcd_v3(std::string_view body, const std::string& prefix) {
  if (auto services = discovery::etcd_v3_services(body, prefix)) check_services(*services, true);
}

void etcd_v2(std::string_view body, const std::string& prefix) {
  try {
    check_services(discovery::etcd_v2_services(body, prefix), true);
  } catch (const std::exception&) {
  }
}

void kubernetes(std::string_view list_body, std::string_view endpoints_body, const std::string& ns) {
  const std::string listing(endpoints_body);
  Json items;
  try {
    items = discovery::kubernetes_service_items(list_body);
  } catch (const std::exception&) {
    return;
  }
  if (!items.is_array()) std::abort();
  // The Endpoints listing goes to the first few services only: the cost stays linear.
  int with_listing = 4;
  for (const Json& svc : items) {
    if (!discovery::kubernetes_service_name(svc)) continue;
    try {
      const bool listed = with_listing-- > 0;
      if (auto record = discovery::kubernetes_service(svc, listed ? &listing : nullptr, ns)) {
        check_record(*record, !listed);  // the cluster IP stands in only when it is a text
        if (json_member(*record, "endpoints").empty()) std::abort();
      }
    } catch (const std::exception&) {
    }
  }
}

void docker(std::string_view body) {
  const Json containers = read_json_or_discarded(body);
  try {
    check_services(discovery::docker_services(containers), true);
  } catch (const std::exception&) {
    // a summary field of the wrong type: the provider's listing job answers with nothing
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view head = in.until('\n');
  const char kind = head.empty() ? ' ' : head.front();
  const std::string setting(head.size() > 2 ? head.substr(2) : std::string_view());
  const std::string_view first = in.until('\f');
  const std::string_view second = in.rest();
  g_endpoints = 0;
  switch (kind) {
    case 'c': consul(first, second, setting); break;
    case '3': etcd_v3(first, setting); break;
    case '2': etcd_v2(first, setting); break;
    case 'k': kubernetes(first, second, setting); break;
    case 'd': docker(first); break;
    default:
      consul(first, second, setting);
      etcd_v3(first, setting);
      etcd_v2(first, setting);
      kubernetes(first, second, setting);
      docker(first);
  }
  // Each endpoint stands for at least one item of its reply ("{}" and a comma); the Endpoints
  // listing is read for at most four services.
  if (g_endpoints > 4 * size + 4) std::abort();
  return 0;
}
