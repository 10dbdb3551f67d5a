// The gateway's routing rules: stored records (JSON) read into rules, published in a router and
// evaluated against a request (module, method, host, headers) and through the admin preview.
// Input: the records as JSON, a line break, then the request: module, method, target and
// header lines, one per line.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "gateway/routing/router.hpp"
#include "http/request.hpp"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const Json records = read_json_or_discarded(in.until('\n'));
  if (records.is_discarded()) return 0;
  const std::string module(in.until('\n'));
  const std::string method(in.until('\n'));
  http::Request req;
  req.method = method;
  req.set_target(in.until('\n'));
  Json simulated = Json::object();
  while (!in.empty()) {
    const std::string_view line = in.until('\n');
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    simulated[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
  }

  auto router = gateway::Router::from_config(Json{{"rules", records}});
  (void)router->resolve_with_prefix(module, req);
  (void)router->test_route(module, method, req.header("Host"), simulated);
  if (records.is_array()) {
    for (const auto& r : records) {
      try {
        (void)gateway::rule_dict_from_router_rule(gateway::router_rule_from_dict(r));
      } catch (const std::invalid_argument&) {
      }
    }
    (void)gateway::reload_router_from_rules_list(*router, records);
  }
  return 0;
}
