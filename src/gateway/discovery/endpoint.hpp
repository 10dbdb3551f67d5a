#pragma once
// Endpoints and services as discovery reports them, and the health record of one endpoint.
// Records keep the provider's own map (its keys and their order show in the admin views);
// the few fields the request path reads are pulled out once when the record is made.
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"

namespace qv::gateway {

// Ports 22, 3306, 5432, 5672, 6379, 9092 and 27017 are probed over TCP, the rest over HTTP.
bool is_tcp_probe_port(long long port);

// "host:port" of an endpoint map: an absent host is empty, an absent (or non-integer) port 80.
std::string endpoint_key(const Json& endpoint);

// The host as a URL carries it: an IPv6 address (Kubernetes and Consul report them bare) goes in
// brackets, or its colons would be read as the port's.
std::string url_host(const std::string& host);

struct EndpointRecord {
  Json data = Json::object();  // as reported; never carries "health"
  std::string host;            // "" when absent
  int port = 80;               // 80 when absent or not a whole number
  std::string key;             // host ":" port
  std::string authority;       // the key as a URL carries it (url_host)
  std::string protocol = "http";  // "https" only when the record says so
  std::string container_id;       // "" when absent

  static EndpointRecord from_json(Json data);
};

struct ServiceEntry {
  std::vector<EndpointRecord> endpoints;  // discovery order, unique keys
  Json metadata = Json::object();         // version, environment, tags, provider extras, load_balancing
};

// Outcome of the last probe of one endpoint of one service.
struct HealthRecord {
  std::string status = "unknown";  // "healthy", "unhealthy" or "unknown"
  std::string last_check;          // local ISO-8601 time without zone
  double response_time = 0.0;      // seconds
  std::optional<std::string> error;
  Json details = Json::object();
  std::string check_type;  // "http", "tcp" or "custom"

  // {status, last_check, response_time, error, details, check_type}
  Json to_json() const;
};

}  // namespace qv::gateway
