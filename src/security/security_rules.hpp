#pragma once
// The IP lists and WAF rules as the request path reads them: one immutable snapshot built from
// the table rows (ranges parsed, patterns compiled once) and the checks over it, which allocate
// nothing and touch no database.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "security/ip_address.hpp"

namespace qv::security {

// Writes the request headers as one JSON object text (names as received, ", " and ": ",
// non-ASCII as \u escapes); asked for only when a rule reads headers.
class HeaderSource {
 public:
  virtual ~HeaderSource() = default;
  virtual void write_json(std::string& out) const = 0;
};

struct CompiledRule;  // a rule with its compiled pattern

// The first matching rule of a WAF check: views into the snapshot it came from.
struct WafMatch {
  int64_t id = 0;
  std::string_view name, rule_type, action, severity;
};

enum class AccessVerdict { allowed, blacklisted, not_whitelisted };
const char* to_text(AccessVerdict v);  // "blacklisted", "not_whitelisted" or ""

struct AddressKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

// One refresh's copy of the enabled, unexpired entries and the enabled rules.
struct SecuritySnapshot {
  struct List {
    std::unordered_set<std::string, AddressKeyHash, std::equal_to<>> keys;  // ip_range, else ip_address
    std::vector<IpRange> ranges;                                        // the ranges that parse
    bool member(std::string_view text, const std::optional<IpAddress>& address) const;
  };
  List allow, deny;
  std::vector<std::shared_ptr<const CompiledRule>> rules;  // descending priority
  bool rules_read_headers = false;
  bool rules_read_body = false;
};

// Builds a snapshot from rows of ip_access_list (ip_address, ip_range, list_type) and of
// waf_rules (id, name, rule_type, pattern, action, severity, match_location, priority), the
// rules already in order. A pattern that fails to compile is left out with a warning.
std::shared_ptr<const SecuritySnapshot> build_security_snapshot(const Json& entries, const Json& rules,
                                                                const Logger& log);

AccessVerdict check_ip_access(const SecuritySnapshot& s, std::string_view address, const Logger& log);
// The first rule that hits, by priority; `scratch` takes the header text when a rule reads headers.
// A pattern that hits the matcher's complexity limit counts as no match (one warning per rule
// a minute, by now_seconds).
std::optional<WafMatch> check_waf_rules(const SecuritySnapshot& s, std::string_view path, const HeaderSource& headers,
                                        std::optional<std::string_view> body, std::string& scratch,
                                        double now_seconds, const Logger& log);
inline constexpr std::size_t kWorkerBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxPatternBytes = 8 * 1024;

// Compiles an administrator's pattern; the compiler's message when it does not compile.
std::optional<std::string> pattern_error(const std::string& pattern);

}  // namespace qv::security
