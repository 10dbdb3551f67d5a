#pragma once
// Where a load test may send its traffic, and the caps on how much it may send: the gateway
// must not be turned against internal hosts nor run out of descriptors.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/json.hpp"

namespace qv::monitoring {

// Where the requests go. A name checked ahead is pinned to the address it resolved to: the
// requests connect there and carry the name in Host and for TLS.
struct BenchmarkTarget {
  std::string url;
  std::string connect_url;  // empty: url
  std::string host_header;  // with connect_url
  std::string server_name;  // with connect_url, for https
};

struct LoadTestPolicy {
  // Hosts named in `performance.load_test.allowed_hosts` (names or addresses, any port).
  std::vector<std::string> allowed_hosts;
  // host and port of every endpoint the static services and the registry know.
  std::vector<std::pair<std::string, int>> endpoints;
  // The addresses of a name (empty when it does not resolve); null: the system resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
};

// The target to use, or the host that is not allowed. Allowed: http and https to loopback
// (127.0.0.0/8, ::1, a name resolving only there), to a known endpoint's host and port, or to
// an allowed host. A name is resolved once; every address must pass and the first is used.
std::variant<BenchmarkTarget, std::string> check_load_test_target(const std::string& url, const LoadTestPolicy& policy);

// "Цель нагрузочного теста не разрешена: <host>"
std::string refused_target_message(const std::string& host);

// The caps under `performance.load_test`.
struct LoadTestCaps {
  std::int64_t max_rps = 1000;
  std::int64_t max_duration_seconds = 60;
  std::int64_t max_connections = 500;
  std::int64_t max_requests = 10000;

  static LoadTestCaps from_config(const Json& load_test_section);
};

// The run request body as a checked request: throws std::invalid_argument with the failure text
// for a body that is not an object, a missing or non-text `url` or `test_type`, or a number field
// that is not a whole number. An omitted (or null) number takes the default cut to its cap.
// A number above its cap or below 0 gives `out_of_range` its message instead.
struct ParsedLoadTest {
  std::string url;
  std::string test_type;
  std::int64_t target_rps = 0;
  std::int64_t duration_seconds = 0;
  std::int64_t max_connections = 0;
  std::int64_t num_requests = 0;
  std::optional<std::string> out_of_range;  // "Параметр <name> вне допустимого диапазона (0–<cap>)"
};
ParsedLoadTest parse_load_test_body(const Json& body, const LoadTestCaps& caps);

}  // namespace qv::monitoring
