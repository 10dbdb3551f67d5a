/*
 * Normalises loosely typed endpoint maps into records with a checked host and port, and writes
 * health records back to JSON. Reading never rejects an endpoint: an unusable port becomes 80 and
 * a missing host an empty text.
 */
#include "gateway/discovery/endpoint.hpp"

#include <charconv>
#include <cmath>

namespace qv::gateway {

namespace {

// The port of an endpoint map: a whole number (or a text holding one), else 80.
int port_of(const Json& endpoint) {
  auto it = endpoint.find("port");
  if (it == endpoint.end()) return 80;
  const Json& p = *it;
  if (p.is_number_integer() || p.is_number_unsigned()) {
    // An unsigned value too large for long long turns negative here and so ends as 80.
    const long long v = p.get<long long>();
    return v >= 0 && v <= 65535 ? static_cast<int>(v) : 80;
  }
  if (p.is_number_float()) {
    const double d = p.get<double>();
    return std::floor(d) == d && d >= 0 && d <= 65535 ? static_cast<int>(d) : 80;
  }
  if (p.is_string()) {
    const auto& s = p.get_ref<const std::string&>();
    int v = 0;
    // The whole text must be digits: "8080" is accepted, while "8080/tcp", " 8080" and "+8080"
    // give 80.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size() && v >= 0 && v <= 65535) return v;
  }
  return 80;
}

std::string host_of(const Json& endpoint) {
  auto it = endpoint.find("host");
  if (it == endpoint.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

bool is_tcp_probe_port(long long port) {
  switch (port) {
    case 22:
    case 3306:
    case 5432:
    case 5672:
    case 6379:
    case 9092:
    case 27017:
      return true;
    default:
      return false;
  }
}

// Builds the same text as EndpointRecord::key, so a raw map and its record can be matched.
std::string endpoint_key(const Json& endpoint) {
  if (!endpoint.is_object()) return ":80";
  return host_of(endpoint) + ":" + std::to_string(port_of(endpoint));
}

// An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]".
std::string url_host(const std::string& host) {
  if (host.find(':') == std::string::npos || host.starts_with('[')) return host;
  return "[" + host + "]";
}

// Host "::1" with port 8080 gives key "::1:8080" but authority "[::1]:8080". A "health" member is
// dropped from the data kept, and every field is read before the data is moved away.
EndpointRecord EndpointRecord::from_json(Json data) {
  EndpointRecord r;
  if (!data.is_object()) data = Json::object();
  data.erase("health");
  r.host = host_of(data);
  r.port = port_of(data);
  r.key = r.host + ":" + std::to_string(r.port);
  r.authority = url_host(r.host) + ":" + std::to_string(r.port);
  auto proto = data.find("protocol");
  if (proto != data.end() && proto->is_string() && proto->get_ref<const std::string&>() == "https") r.protocol = "https";
  auto cid = data.find("container_id");
  if (cid != data.end() && cid->is_string()) r.container_id = cid->get<std::string>();
  r.data = std::move(data);
  return r;
}

Json HealthRecord::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["last_check"] = last_check;
  j["response_time"] = response_time;
  // The member is written even without an error, as null.
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["details"] = details;
  j["check_type"] = check_type;
  return j;
}

}  // namespace qv::gateway
