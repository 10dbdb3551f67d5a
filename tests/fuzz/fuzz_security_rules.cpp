// The IP lists and WAF rules of the request path: list entries (addresses and CIDR ranges) and
// rules (a location and a pattern) made into a snapshot, then the access check and the rule
// check over raw request parts. Input: entry lines "w|b <address> [range]", a blank line, rule
// lines "<location> <pattern>", a blank line, then the client address, the path, the headers
// text and the body, one per line (the body is the rest).
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/ip_address.hpp"
#include "security/security_rules.hpp"

namespace {

class TextHeaders : public qv::security::HeaderSource {
 public:
  explicit TextHeaders(std::string_view text) : text_(text) {}
  void write_json(std::string& out) const override { out.assign(text_); }

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qv::Json;
  static const qv::Logger log("fuzz.security");
  qv::fuzz::Input in(data, size);
  Json entries = Json::array(), rules = Json::array();
  for (int i = 0; i < 16 && !in.empty(); ++i) {
    const std::string_view line = in.until('\n');
    if (line.empty()) break;
    qv::fuzz::Input l(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    const std::string_view type = l.until(' ');
    const std::string_view address = l.until(' ');
    const std::string_view range = l.rest();
    // The range parser on its own: a range it gives holds its own network address.
    if (auto r = qv::security::parse_ip_range(range)) {
      if (!r->contains(r->network)) __builtin_trap();
    }
    entries.push_back(Json{{"ip_address", std::string(address)},
                           {"ip_range", range.empty() ? Json() : Json(std::string(range))},
                           {"list_type", type == "w" ? "whitelist" : "blacklist"}});
  }
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    const std::string_view line = in.until('\n');
    if (line.empty()) break;
    qv::fuzz::Input l(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    const std::string_view location = l.until(' ');
    const std::string_view pattern = l.rest().substr(0, 64);
    rules.push_back(Json{{"id", i},
                         {"name", "r"},
                         {"rule_type", "t"},
                         {"pattern", std::string(pattern)},
                         {"action", i % 2 ? "block" : "log"},
                         {"severity", "high"},
                         {"match_location", std::string(location)},
                         {"priority", 8 - i}});
  }
  auto snapshot = qv::security::build_security_snapshot(entries, rules, log);
  const std::string_view address = in.until('\n');
  const std::string_view path = in.until('\n');
  const TextHeaders headers(in.until('\n'));
  const std::string_view body = in.rest();
  (void)qv::security::check_ip_access(*snapshot, address, log);
  std::string scratch;
  auto match = qv::security::check_waf_rules(*snapshot, path, headers, body, scratch, 0, log);
  if (match && match->name != "r") __builtin_trap();
  return 0;
}
