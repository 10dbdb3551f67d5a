/*
 * Turns JSON routing rules into RouterRule values and answers which service handles a request for
 * a module. Conversion checks field types, and the lenient form swaps a malformed rule for an
 * inert one so the rest still load. Writers take write_mu_, build a complete new snapshot from the
 * current one and publish it, while lookups walk a snapshot's priority order and stop at the first
 * match. A dry-run lookup explains the decision rule by rule, and further helpers convert between
 * rules and their JSON records and find records by id.
 */
#include "gateway/routing/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"

namespace qv::gateway {

namespace {

const Logger& router_log() {
  static const Logger l("gateway.router");
  return l;
}

// An absent list and an empty one mean the same to the matchers: no filter. Callers may
// dereference the list only after this returns true.
bool has_items(const std::optional<std::vector<std::string>>& v) { return v && !v->empty(); }

// A rule's verbs match the request's in any case (ASCII), compared in place.
bool method_accepted(const RouterRule& r, std::string_view method) {
  if (!has_items(r.methods)) return true;
  for (const auto& m : *r.methods)
    if (http::iequals(m, method)) return true;
  return false;
}

// Unlike verbs, hosts are compared byte for byte: a rule for "example.com" does not accept
// "Example.com" or "example.com:8080".
bool host_accepted(const RouterRule& r, const std::string& host) {
  if (!has_items(r.hosts)) return true;
  return std::find(r.hosts->begin(), r.hosts->end(), host) != r.hosts->end();
}

// Null gives nullopt and [] gives an empty list. Matching treats both as no filter, but list_json
// writes them back as null and [], so the difference survives a round trip. One non-string element
// rejects the whole list by throwing.
std::optional<std::vector<std::string>> text_list(const Json& v, const char* field) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw std::invalid_argument(std::string("Поле ") + field + " должно быть списком строк");
  std::vector<std::string> out;
  for (const auto& x : v) {
    if (!x.is_string()) throw std::invalid_argument(std::string("Поле ") + field + " должно быть списком строк");
    out.push_back(x.get<std::string>());
  }
  return out;
}

Json list_json(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

Json headers_json(const RouterRule& r) {
  Json h = Json::object();
  for (const auto& [k, v] : r.headers) h[k] = v;
  return h;
}

// Picks quotes as Python's repr does: single, unless the text holds a single quote and no double
// one. So it's becomes "it's", while text holding both kinds stays in single quotes with each
// inner single quote escaped. Backslashes are doubled; control characters pass through unchanged.
std::string py_str_repr(const std::string& s) {
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

// Returns indices into rules, highest priority first. The stable sort lets equal priorities keep
// their list order: priorities 5, 10, 5 give 1, 0, 2. An unstable sort could change which of two
// equal rules wins.
std::vector<std::size_t> priority_order(const std::vector<RouterRule>& rules) {
  std::vector<std::size_t> order(rules.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rules[a].priority > rules[b].priority; });
  return order;
}

// A section that is not an object, or whose "rules" is not an array, yields no rules instead of an
// error, so reloading from it empties the router. Otherwise the result has one entry per array
// element, in the same order.
std::vector<RouterRule> rules_of_section(const Json& routing_section) {
  std::vector<RouterRule> out;
  if (!routing_section.is_object()) return out;
  Json rules = routing_section.value("rules", Json::array());
  if (!rules.is_array()) return out;
  for (const auto& r : rules) out.push_back(router_rule_from_dict_lenient(r));
  return out;
}

}  // namespace

std::string py_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_str_repr(items[i]);
  }
  return out + "]";
}

// Every filter the rule sets must pass, and a rule without a module matches nothing. The Host
// header is read only when the rule lists hosts.
bool RouterRule::matches(const std::string& module_name, const http::Request& request) const {
  if (!module || *module != module_name) return false;
  if (!method_accepted(*this, request.method)) return false;
  if (has_items(hosts) && !host_accepted(*this, request.headers.get("Host"))) return false;
  // Each listed header must be present with exactly this value; additional request headers don't
  // matter.
  for (const auto& [k, v] : headers) {
    const std::string* got = request.headers.find(k);
    if (!got || *got != v) return false;
  }
  return true;
}

// The same decision as matches(), taken over a JSON map of headers for test_route. Keys are looked
// up exactly as spelled, so the host must be stored under "Host", and a header whose value is not
// a string counts as absent.
bool RouterRule::matches_exact(const std::string& module_name, const std::string& method_upper,
                               const Json& hdrs) const {
  if (!module || *module != module_name) return false;
  if (!method_accepted(*this, method_upper)) return false;
  if (has_items(hosts)) {
    auto it = hdrs.find("Host");
    std::string host = (it != hdrs.end() && it->is_string()) ? it->get<std::string>() : "";
    if (!host_accepted(*this, host)) return false;
  }
  for (const auto& [k, v] : headers) {
    auto it = hdrs.find(k);
    if (it == hdrs.end() || !it->is_string() || it->get<std::string>() != v) return false;
  }
  return true;
}

Router::Router() = default;

std::shared_ptr<Router> Router::from_config(const Json& routing_section) {
  auto r = std::make_shared<Router>();
  r->reload_from_config(routing_section);
  return r;
}

// Callers hold write_mu_, since each derives its arguments from the current snapshot. Rules and
// their order go out together because by_priority holds positions in that very rules vector;
// pairing it with another list would select wrong rules or run past the end.
void Router::publish(std::vector<RouterRule> rules, Json static_services) {
  auto snap = std::make_shared<RoutingSnapshot>();
  // Must come before the move on the next line, which leaves rules without its contents.
  snap->by_priority = priority_order(rules);
  snap->rules = std::move(rules);
  // Anything but an object is stored as an empty object, so readers of the snapshot always find a
  // map here.
  snap->static_services = static_services.is_object() ? std::move(static_services) : Json::object();
  snapshot_.store(std::move(snap));
}

std::size_t Router::set_rules(std::vector<RouterRule> rules) {
  // The lock covers reading the current snapshot as well as publishing. Without it, a
  // set_static_services running in between would have its change overwritten by the older copy
  // taken here.
  std::lock_guard lock(write_mu_);
  std::size_t n = rules.size();
  publish(std::move(rules), current().static_services);
  return n;
}

// Takes no lock itself because set_rules does. Static services carry over unchanged.
std::size_t Router::reload_from_config(const Json& routing_section) { return set_rules(rules_of_section(routing_section)); }

void Router::add_rule(RouterRule rule) {
  std::lock_guard lock(write_mu_);
  const RoutingSnapshot& cur = current();
  // Works on a copy, as lookups may be walking the published rules at this moment. The new rule
  // goes last, so among equal priorities it is tried last.
  auto rules = cur.rules;
  rules.push_back(std::move(rule));
  publish(std::move(rules), cur.static_services);
}

void Router::set_static_services(Json static_services) {
  std::lock_guard lock(write_mu_);
  publish(current().rules, std::move(static_services));
}

// Tells whether some rule names the module, whatever its other filters; resolving a particular
// request for it can still find nothing.
bool Router::has_module(const std::string& module) const {
  for (const auto& r : current().rules)
    if (r.module && *r.module == module) return true;
  return false;
}

// The first match in priority order wins, even when that rule has no service: the result then
// carries a null service and lower priorities are not tried. The service pointer refers into the
// snapshot, so it must not outlive it.
Resolution Router::resolve_with_prefix(const std::string& module, const http::Request& request) const {
  const RoutingSnapshot& snap = current();
  for (std::size_t i : snap.by_priority) {
    const auto& r = snap.rules[i];
    if (r.matches(module, request)) return {r.service ? &*r.service : nullptr, r.path_prefix};
  }
  return {};
}

// Runs the lookup without a request and reports every rule of the module in priority order, with a
// reason per filter. Rules of other modules are left out entirely, and total_rules_checked counts
// only the reported ones.
Json Router::test_route(const std::string& module, const std::string& method, const std::optional<std::string>& host,
                        const std::optional<Json>& headers) const {
  auto snap = snapshot();
  const std::string method_upper = ascii_upper(method);
  Json simulated = Json::object();
  if (host) simulated["Host"] = *host;
  Json supplied = (headers && headers->is_object()) ? *headers : Json::object();
  for (auto it = supplied.begin(); it != supplied.end(); ++it) simulated[it.key()] = it.value();

  Json all = Json::array();
  Json matched_service = nullptr;
  Json matched_rule = nullptr;
  const std::string host_text = host ? *host : "None";
  for (std::size_t i : snap->by_priority) {
    const auto& r = snap->rules[i];
    if (!r.module || *r.module != module) continue;
    Json reasons = Json::array();
    if (has_items(r.methods) && !method_accepted(r, method_upper))
      reasons.push_back("Method " + method + " not in " + py_list_repr(*r.methods));
    else
      reasons.push_back("Method " + method + " matches");
    if (has_items(r.hosts)) {
      if (host && host_accepted(r, *host))
        reasons.push_back("Host " + host_text + " matches");
      else
        reasons.push_back("Host " + host_text + " not in " + py_list_repr(*r.hosts));
    } else {
      reasons.push_back("No host filter");
    }
    if (!r.headers.empty()) {
      std::string reason = "Headers match";
      for (const auto& [k, v] : r.headers) {
        auto it = simulated.find(k);
        std::string got = (it != simulated.end() && it->is_string()) ? it->get<std::string>() : "";
        if (got != v) {
          reason = "Header " + k + " doesn't match";
          break;
        }
      }
      reasons.push_back(reason);
    } else {
      reasons.push_back("No header filter");
    }
    // The verdict comes from matches_exact, not from the reason texts, which are for display only.
    bool matched = r.matches_exact(module, method_upper, simulated);
    Json rule_map{{"module", r.module ? Json(*r.module) : Json()},
                  {"service", r.service ? Json(*r.service) : Json()},
                  {"priority", r.priority},
                  {"methods", list_json(r.methods)},
                  {"hosts", list_json(r.hosts)},
                  {"headers", headers_json(r)}};
    // Only the first match is recorded, as in a real lookup. Testing matched_rule too matters when
    // that match has no service: matched_service stays null, and the service alone would let a
    // later rule take its place.
    if (matched && matched_service.is_null() && matched_rule.is_null()) {
      matched_service = r.service ? Json(*r.service) : Json();
      matched_rule = Json{{"module", rule_map["module"]}, {"service", rule_map["service"]}, {"priority", r.priority}};
    }
    all.push_back(Json{{"rule", std::move(rule_map)}, {"reasons", std::move(reasons)}, {"matched", matched}});
  }
  // Read before all is moved into the result below.
  const std::size_t n = all.size();
  return Json{{"module", module},
              {"method", method},
              {"host", host ? Json(*host) : Json()},
              {"headers", supplied},
              {"matched_service", matched_service},
              {"matched_rule", matched_rule},
              {"all_matches", std::move(all)},
              {"total_rules_checked", n}};
}

// Works on a copy and keeps length and order. An id that is missing, null or an empty string gets
// a fresh UUID; any other id is kept, even a number, and elements that are not objects pass
// through untouched.
Json ensure_rule_ids(const Json& rules) {
  Json out = Json::array();
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    Json copy = r;
    if (copy.is_object()) {
      auto it = copy.find("id");
      bool missing = it == copy.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
      if (missing) copy["id"] = RandomSource::secure()->uuid4();
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Strict conversion: a field of the wrong type throws std::invalid_argument naming the problem.
// Absent or null fields keep the rule's defaults, and keys not read here, such as "id", are
// ignored.
RouterRule router_rule_from_dict(const Json& record) {
  if (!record.is_object()) throw std::invalid_argument("Правило должно быть объектом");
  RouterRule r;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("Поле ") + key + " должно быть строкой");
    return it->get<std::string>();
  };
  r.module = text("module");
  r.service = text("service");
  if (auto it = record.find("priority"); it != record.end() && !it->is_null()) {
    // Only integers pass: 10 is accepted, while 10.5 and "10" throw.
    if (!it->is_number_integer()) throw std::invalid_argument("Поле priority должно быть целым числом");
    r.priority = it->get<int64_t>();
  }
  if (auto it = record.find("methods"); it != record.end()) r.methods = text_list(*it, "methods");
  if (auto it = record.find("hosts"); it != record.end()) r.hosts = text_list(*it, "hosts");
  if (auto it = record.find("headers"); it != record.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("Поле headers должно быть объектом");
    for (auto h = it->begin(); h != it->end(); ++h) {
      if (!h->is_string()) throw std::invalid_argument("Значения headers должны быть строками");
      r.headers.emplace_back(h.key(), h->get<std::string>());
    }
  }
  r.path_prefix = text("path_prefix").value_or("");
  return r;
}

// Turns a conversion error into a warning, so one bad record cannot stop the whole list from
// loading.
RouterRule router_rule_from_dict_lenient(const Json& record) {
  try {
    return router_rule_from_dict(record);
  } catch (const std::exception& e) {
    router_log().warning("Правило маршрутизации пропущено: %s", e.what());
    return RouterRule{};  // no module: never matches, keeps its position
  }
}

// Without an id, or with an empty one, each call makes up a new UUID; pass the existing id to keep
// a rule's identity across conversions.
Json rule_dict_from_router_rule(const RouterRule& rule, const std::optional<std::string>& id) {
  return Json{{"id", id && !id->empty() ? *id : RandomSource::secure()->uuid4()},
              {"module", rule.module ? Json(*rule.module) : Json()},
              {"service", rule.service ? Json(*rule.service) : Json()},
              {"priority", rule.priority},
              {"methods", list_json(rule.methods)},
              {"hosts", list_json(rule.hosts)},
              {"headers", headers_json(rule)},
              {"path_prefix", rule.path_prefix}};
}

std::size_t reload_router_from_rules_list(Router& router, const Json& rules) {
  std::vector<RouterRule> live;
  for (const auto& r : ensure_rule_ids(rules)) live.push_back(router_rule_from_dict_lenient(r));
  return router.set_rules(std::move(live));
}

// Returns the position in the list as given, or -1. Only string ids are compared, entries without
// one are skipped but still count towards the position, and with duplicate ids the first wins.
long find_rule_index_by_id(const Json& rules, const std::string& id) {
  if (!rules.is_array()) return -1;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    if (r.is_object() && r.contains("id") && r["id"].is_string() && r["id"].get<std::string>() == id)
      return static_cast<long>(i);
  }
  return -1;
}

}  // namespace qv::gateway
