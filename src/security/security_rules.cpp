/*
 * Turns rows of address lists and request-matching rules into a snapshot, then judges single
 * requests against it. build_security_snapshot does the parsing and regex compiling once;
 * check_ip_access and check_waf_rules afterwards only read the result through a const reference.
 * The state that still changes during checks is each rule's last warning time, which is atomic,
 * and a match object private to each thread. Rules are tried in the order of their rows, and the
 * first hit ends the check.
 */
#include "security/security_rules.hpp"

#include <atomic>
#include <charconv>
#include <functional>
#include <system_error>

#include <boost/regex.hpp>

#include "kernel/json.hpp"
#include "kernel/py_json.hpp"
#include "kernel/utf8.hpp"

namespace qv::security {

// ---------------------------------------------------------------------------------------------
// Snapshot and checks

struct CompiledRule {
  // Bit flags, so one rule can cover several places: "all" gives 1 | 2 | 4 = 7.
  enum Where : unsigned { url = 1, headers = 2, body = 4 };
  int64_t id = 0;
  std::string name, rule_type, pattern, action, severity, match_location;
  int64_t priority = 0;
  unsigned where = 0;  // 0: a location that never matches
  boost::regex re;
  // Mutable because checks see the rule as const, atomic because threads may share it. The hugely
  // negative start lets the first warning pass the 60-second test at any clock value.
  mutable std::atomic<double> last_warning{-1e300};  // the last complexity warning, seconds
};

std::size_t AddressKeyHash::operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }

const char* to_text(AccessVerdict v) {
  switch (v) {
    case AccessVerdict::blacklisted: return "blacklisted";
    case AccessVerdict::not_whitelisted: return "not_whitelisted";
    case AccessVerdict::allowed: break;
  }
  return "";
}

namespace {

// Shared by pattern_error and the snapshot builder, so a pattern accepted by the first also
// compiles in the second.
constexpr auto kRegexFlags = boost::regex::perl | boost::regex::icase;

// The comparison is exact and case-sensitive. A rule with an unknown location gets 0: it stays in
// the snapshot but is never searched.
unsigned where_of(std::string_view location) {
  if (location == "all") return CompiledRule::url | CompiledRule::headers | CompiledRule::body;
  if (location == "url") return CompiledRule::url;
  if (location == "headers") return CompiledRule::headers;
  if (location == "body") return CompiledRule::body;
  return 0;
}

// Drivers hand numbers as numbers or as text.
int64_t int_field(const Json& row, const char* key) {
  const Json& v = json_member(row, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return whole_part(v.get<double>()).value_or(0);
  if (v.is_string()) {
    // The leading digits; 0 when they overflow.
    int64_t n = 0;
    const std::string& t = v.get_ref<const std::string&>();
    // from_chars skips no leading spaces and ignores what follows the digits: "42abc" gives 42,
    // while " 42" and "abc" give 0.
    return std::from_chars(t.data(), t.data() + t.size(), n).ec == std::errc() ? n : 0;
  }
  return 0;
}

std::string text_of(const Json& row, const char* key) {
  const Json& v = json_member(row, key);
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? std::string() : py_str(v);
}

// The match object of one search; reused by a thread so a search allocates nothing.
boost::match_results<const char*>& scratch_match() {
  thread_local boost::match_results<const char*> m;
  return m;
}

// A pattern that hits the matcher's complexity limit counts as no match (one warning per rule a
// minute).
bool search(const CompiledRule& rule, std::string_view text, double now, const Logger& log) {
  try {
    // match_any accepts whichever match is found first, which is enough because only yes or no is
    // used.
    return boost::regex_search(text.data(), text.data() + text.size(), scratch_match(), rule.re,
                               boost::match_default | boost::match_any);
  } catch (const std::exception& e) {
    double last = rule.last_warning.load(std::memory_order_relaxed);
    // Threads that fail together may read the same old time, but the exchange succeeds for one of
    // them, so one warning is logged. After a warning at 100, a failure at 159 is silent and one
    // at 160 logs again.
    if (now - last >= 60 && rule.last_warning.compare_exchange_strong(last, now, std::memory_order_relaxed))
      log.warning("WAF правило %s: поиск прерван (%s), считается без совпадения", rule.id, e.what());
    return false;
  }
}

}  // namespace

// Text that did not parse as an address is never a member, even if the same text is among the
// keys. The exact lookup comes first, and the ranges are scanned linearly only when it misses.
bool SecuritySnapshot::List::member(std::string_view text, const std::optional<IpAddress>& address) const {
  if (!address) return false;
  if (keys.find(text) != keys.end()) return true;
  for (const auto& r : ranges)
    if (r.contains(*address)) return true;
  return false;
}

// Compiles the pattern as a trial and discards it; nullopt means it is usable. The length is
// tested first so an oversized pattern never reaches the regex compiler.
std::optional<std::string> pattern_error(const std::string& pattern) {
  if (pattern.size() > kMaxPatternBytes)
    return "pattern longer than " + std::to_string(kMaxPatternBytes) + " bytes";
  try {
    boost::regex re(pattern, kRegexFlags);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::shared_ptr<const SecuritySnapshot> build_security_snapshot(const Json& entries, const Json& rules,
                                                                const Logger& log) {
  auto s = std::make_shared<SecuritySnapshot>();
  for (const auto& row : entries) {
    const std::string type = text_of(row, "list_type");
    SecuritySnapshot::List* list = type == "whitelist" ? &s->allow : type == "blacklist" ? &s->deny : nullptr;
    if (!list) continue;
    const Json& range = json_member(row, "ip_range");
    const bool has_range = range.is_string() && !range.get<std::string>().empty();
    // Range rows add their text as a key too, because check_ip_access judges whether a list is in
    // use by its keys alone. Without this, a whitelist made only of ranges would count as absent.
    list->keys.insert(has_range ? range.get<std::string>() : text_of(row, "ip_address"));
    if (has_range) {
      // A range that does not parse is skipped.
      if (auto r = parse_ip_range(range.get<std::string>())) list->ranges.push_back(*r);
    }
  }
  for (const auto& row : rules) {
    auto r = std::make_shared<CompiledRule>();
    r->id = int_field(row, "id");
    r->name = text_of(row, "name");
    r->rule_type = text_of(row, "rule_type");
    r->pattern = text_of(row, "pattern");
    r->action = text_of(row, "action");
    r->severity = text_of(row, "severity");
    r->match_location = text_of(row, "match_location");
    r->priority = int_field(row, "priority");
    r->where = where_of(r->match_location);
    if (r->pattern.size() > kMaxPatternBytes) {
      log.warning("Неверный regex паттерн в WAF правиле %s: %s", r->id, utf8_prefix(r->pattern, 200));
      continue;
    }
    try {
      r->re.assign(r->pattern, kRegexFlags);
    } catch (const std::exception&) {
      log.warning("Неверный regex паттерн в WAF правиле %s: %s", r->id, r->pattern);
      continue;
    }
    // Set only after the pattern has compiled, so a skipped rule does not mark headers or body as
    // needed.
    if (r->where & CompiledRule::headers) s->rules_read_headers = true;
    if (r->where & CompiledRule::body) s->rules_read_body = true;
    s->rules.push_back(std::move(r));
  }
  return s;
}

AccessVerdict check_ip_access(const SecuritySnapshot& s, std::string_view address, const Logger& log) {
  // With both lists empty the address is not even parsed, so a malformed one logs no warning here.
  if (s.deny.keys.empty() && s.allow.keys.empty()) return AccessVerdict::allowed;
  const std::optional<IpAddress> parsed = parse_ip(address);
  if (!parsed) log.warning("Неверный IP адрес: %s", address);
  // The blacklist is asked first, so an address on both lists is refused.
  if (s.deny.member(address, parsed)) return AccessVerdict::blacklisted;
  if (!s.allow.keys.empty() && !s.allow.member(address, parsed)) return AccessVerdict::not_whitelisted;
  return AccessVerdict::allowed;
}

std::optional<WafMatch> check_waf_rules(const SecuritySnapshot& s, std::string_view path, const HeaderSource& headers,
                                        std::optional<std::string_view> body, std::string& scratch,
                                        double now_seconds, const Logger& log) {
  const bool has_body = body && !body->empty();
  bool header_text = false;
  for (const auto& rp : s.rules) {
    const CompiledRule& r = *rp;
    bool hit = false;
    if (r.where & CompiledRule::url) hit = search(r, path, now_seconds, log);
    if (!hit && (r.where & CompiledRule::headers)) {
      // The header text is produced at most once per call, and only when a rule reaches this step.
      // Later rules reuse it from scratch, so nothing else may write to that buffer during the
      // loop.
      if (!header_text) {
        scratch.clear();
        headers.write_json(scratch);
        header_text = true;
      }
      hit = search(r, scratch, now_seconds, log);
    }
    if (!hit && has_body && (r.where & CompiledRule::body)) hit = search(r, *body, now_seconds, log);
    if (hit) return WafMatch{r.id, r.name, r.rule_type, r.action, r.severity};
  }
  return std::nullopt;
}

}  // namespace qv::security
