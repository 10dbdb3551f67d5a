/*
 * Stores, edits and picks routing rules for a gateway. A request's module, method, host and
 * headers are tested against the module's active rules in falling priority order, and the first
 * match names the target service. Edits start from JSON, which becomes a RouterRule, is checked
 * for a clash by RoutingService::validate_rule and is then saved by a repository. Both
 * repositories answer list queries through page; one sits on the live store and rewrites its list
 * under a write lock, the other keeps a vector and can write it to the configuration.
 */
#include "gateway/unwired/routing_model.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "gateway/routing/router.hpp"
#include "gateway/routing/routing_store.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/domain_exception.hpp"

namespace qv::gateway::model {

namespace {

// An absent list and an empty list both mean that the rule has no such filter.
bool has_items(const std::optional<std::vector<std::string>>& v) { return v && !v->empty(); }
// Absent, non-object and {} all count as no request headers, which switches the header check off
// in matches.
bool given(const std::optional<Json>& h) { return h && h->is_object() && !h->empty(); }

// Both sides are upper-cased, so a rule listing "get" accepts a "GET" request.
bool method_listed(const std::vector<std::string>& methods, const std::string& method) {
  for (const auto& m : methods)
    if (ascii_upper(m) == ascii_upper(method)) return true;
  return false;
}

// Keeps an absent list (null) apart from an empty one ([]), so that list_of reads back the state
// that was written.
Json list_json(const std::optional<std::vector<std::string>>& v) { return v ? Json(*v) : Json(); }
Json headers_json(const Headers& h) {
  Json out = Json::object();
  for (const auto& [k, v] : h) out[k] = v;
  return out;
}

// Null gives an absent list; anything else must be an array of strings, since get throws on
// another type.
std::optional<std::vector<std::string>> list_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}
Headers headers_of(const Json& v) {
  Headers out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), it->get<std::string>());
  return out;
}
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// Filters, then sorts, then slices, so offset and limit count within the filtered list in priority
// order. The rules are taken by value because they are moved about here, while the in-memory
// repository must keep its own vector intact.
std::vector<RouterRule> page(std::vector<RouterRule> rules, const Json& filters, std::optional<int64_t> limit,
                             std::optional<int64_t> offset) {
  if (filters.is_object()) {
    std::vector<RouterRule> kept;
    for (auto& r : rules) {
      bool ok = true;
      // A filter that is missing or null is skipped, and keys other than these three have no
      // effect.
      if (filters.contains("module") && !filters["module"].is_null()) ok = ok && filters["module"] == r.module();
      if (filters.contains("service") && !filters["service"].is_null()) ok = ok && filters["service"] == r.service();
      if (filters.contains("is_active") && !filters["is_active"].is_null()) ok = ok && filters["is_active"] == r.is_active();
      if (ok) kept.push_back(std::move(r));
    }
    rules = std::move(kept);
  }
  // Highest priority first. The stable sort leaves rules of equal priority in repository order,
  // which decides ties when a route is resolved.
  std::stable_sort(rules.begin(), rules.end(), [](const RouterRule& a, const RouterRule& b) { return a.priority() > b.priority(); });
  // Capped at the list size: offset 20 on 10 rules gives from = 10 and an empty page, not an
  // iterator past the end. Absent, zero and negative offsets start at 0.
  std::size_t from = offset && *offset > 0 ? std::min<std::size_t>(static_cast<std::size_t>(*offset), rules.size()) : 0;
  std::size_t to = rules.size();
  // With 10 rules, offset 2 and limit 3, to becomes min(10, 2 + 3) = 5, so the rules at 2, 3 and 4
  // are returned. A limit of zero or less means no limit.
  if (limit && *limit > 0) to = std::min(to, from + static_cast<std::size_t>(*limit));
  return {rules.begin() + static_cast<long>(from), rules.begin() + static_cast<long>(to)};
}

}  // namespace

// Times that are not given become the current time. The checks in the body read the members,
// because the parameters have been moved from by then.
RouterRule::RouterRule(EntityId id, std::string module, std::string service, int64_t priority,
                       std::optional<std::vector<std::string>> methods, std::optional<std::vector<std::string>> hosts,
                       Headers headers, std::optional<std::string> path_prefix, std::optional<Timestamp> created_at,
                       std::optional<Timestamp> updated_at, bool is_active)
    : id_(std::move(id)),
      module_(std::move(module)),
      service_(std::move(service)),
      priority_(priority),
      methods_(std::move(methods)),
      hosts_(std::move(hosts)),
      headers_(std::move(headers)),
      path_prefix_(std::move(path_prefix)),
      created_at_(created_at.value_or(Timestamp::now())),
      updated_at_(updated_at.value_or(Timestamp::now())),
      is_active_(is_active) {
  // from_dict and update also build through this constructor, so neither can produce a rule with
  // an empty module or service.
  if (module_.empty()) throw std::invalid_argument("Module cannot be empty");
  if (service_.empty()) throw std::invalid_argument("Service cannot be empty");
}

// The conditions are joined by AND, and the first that fails ends the test. path_prefix takes no
// part in the decision; it is only handed on in Route.
bool RouterRule::matches(const std::string& module, const std::string& method, const std::optional<std::string>& host,
                         const std::optional<Json>& request_headers) const {
  if (!is_active_ || module != module_) return false;
  if (has_items(methods_) && !method_listed(*methods_, method)) return false;
  // Hosts are compared exactly, case included. A rule with a host list refuses a request that has
  // no host.
  if (has_items(hosts_) && (!host || std::find(hosts_->begin(), hosts_->end(), *host) == hosts_->end())) return false;
  if (!headers_.empty() && given(request_headers)) {
    // Each header the rule names must be present with an equal value; extra request headers are
    // ignored. JSON values are compared, so the number 1 in a request does not equal the rule's
    // string "1".
    for (const auto& [k, v] : headers_) {
      auto it = request_headers->find(k);
      if (it == request_headers->end() || *it != Json(v)) return false;
    }
  }
  return true;
}

// Leaves the decision to matches, so the two cannot disagree, and then records the request values
// for the caller.
std::optional<RouteMatch> RouterRule::match_with_details(const std::string& module, const std::string& method,
                                                         const std::optional<std::string>& host,
                                                         const std::optional<Json>& request_headers) const {
  if (!matches(module, method, host, request_headers)) return std::nullopt;
  Json cond{{"module", module}, {"method", method}};
  if (host) cond["host"] = *host;
  if (given(request_headers)) {
    Json h = Json::object();
    // Keeps just the request headers that the rule names: for a rule on X-A and a request with X-A
    // and X-B, only X-A is recorded.
    for (auto it = request_headers->begin(); it != request_headers->end(); ++it)
      for (const auto& [k, v] : headers_)
        if (k == it.key()) h[it.key()] = *it;
    cond["headers"] = h;
  }
  return RouteMatch{id_.value(), service_, priority_, std::move(cond)};
}

// Builds a new rule through the constructor, so its checks cover the new values. The id and
// creation time come from this rule even if f holds such keys. A present key wins even when null:
// null clears methods, hosts, headers or path_prefix, but makes get throw for module, service,
// priority and is_active.
RouterRule RouterRule::update(const Json& f) const {
  auto has = [&](const char* k) { return f.is_object() && f.contains(k); };
  return RouterRule(id_, has("module") ? f["module"].get<std::string>() : module_,
                    has("service") ? f["service"].get<std::string>() : service_,
                    has("priority") ? f["priority"].get<int64_t>() : priority_,
                    has("methods") ? list_of(f["methods"]) : methods_, has("hosts") ? list_of(f["hosts"]) : hosts_,
                    has("headers") ? headers_of(f["headers"]) : headers_,
                    has("path_prefix") ? opt_text(f["path_prefix"]) : path_prefix_, created_at_, Timestamp::now(),
                    has("is_active") ? f["is_active"].get<bool>() : is_active_);
}

// from_dict reads these same keys and both save paths pick from them, so a renamed key has to
// change there too.
Json RouterRule::to_dict() const {
  return Json{{"id", id_.value()},
              {"module", module_},
              {"service", service_},
              {"priority", priority_},
              {"methods", list_json(methods_)},
              {"hosts", list_json(hosts_)},
              {"headers", headers_json(headers_)},
              {"path_prefix", path_prefix_ ? Json(*path_prefix_) : Json()},
              {"created_at", created_at_.str()},
              {"updated_at", updated_at_.str()},
              {"is_active", is_active_}};
}

// module and service are required, as at throws when one is missing. Other keys may be absent or
// null, and a missing or empty id leads to a generated one.
RouterRule RouterRule::from_dict(const Json& m) {
  auto get = [&](const char* k) { return m.contains(k) ? m[k] : Json(); };
  Json id = get("id");
  // An empty or non-string time gives nullopt, which the constructor turns into the current time.
  auto ts = [&](const char* k) -> std::optional<Timestamp> {
    Json v = get(k);
    if (v.is_string() && !v.get<std::string>().empty()) return Timestamp::fromisoformat(v.get<std::string>());
    return std::nullopt;
  };
  Json priority = get("priority"), active = get("is_active");
  return RouterRule(id.is_string() && !id.get<std::string>().empty() ? EntityId(id.get<std::string>()) : EntityId::generate(),
                    m.at("module").get<std::string>(), m.at("service").get<std::string>(),
                    priority.is_null() ? 0 : priority.get<int64_t>(), list_of(get("methods")), list_of(get("hosts")),
                    headers_of(get("headers")), opt_text(get("path_prefix")), ts("created_at"), ts("updated_at"),
                    active.is_null() ? true : active.get<bool>());
}

Json Route::to_dict() const {
  return Json{{"rule", rule.to_dict()}, {"target_service", target_service},
              {"path_prefix", path_prefix ? Json(*path_prefix) : Json()}};
}

// Both bounds are inclusive: lo 5 and hi 10 take priorities 5 and 10, and lo above hi takes
// nothing.
std::vector<RouterRule> RoutingRuleRepository::get_by_priority_range(int64_t lo, int64_t hi) {
  std::vector<RouterRule> out;
  for (auto& r : get_all())
    if (r.priority() >= lo && r.priority() <= hi) out.push_back(std::move(r));
  return out;
}

// --- over the live store ---

namespace {
// An absent or empty module or service gives nullopt, because the RouterRule constructor would
// throw on it. No times or active flag are passed, so the result is active and dated at the moment
// of the call.
std::optional<RouterRule> layered_from_live(const gateway::RouterRule& live, const std::string& id) {
  if (!live.module || live.module->empty() || !live.service || live.service->empty()) return std::nullopt;
  Headers headers(live.headers.begin(), live.headers.end());
  return RouterRule(EntityId(id), *live.module, *live.service, live.priority, live.methods, live.hosts, headers,
                    live.path_prefix.empty() ? std::optional<std::string>("") : live.path_prefix);
}
}  // namespace

// Pairs two lists by position: stored[i] gives the id and snap->rules[i] the content, so the
// stored list and the router must keep the same order.
std::vector<RouterRule> WebserverRoutingRuleRepository::all_rules() {
  Json stored = store_.get_rules_list();
  auto snap = store_.router().snapshot();
  std::vector<RouterRule> out;
  for (std::size_t i = 0; i < snap->rules.size(); ++i) {
    // A position without a stored string id gets an id generated for this call, which a later
    // get_by_id will not find.
    std::string id = i < stored.size() && stored[i].is_object() && stored[i].value("id", Json()).is_string()
                         ? stored[i]["id"].get<std::string>()
                         : EntityId::generate().value();
    // A stored rule without module or service cannot be a layered rule; it is left out.
    if (auto r = layered_from_live(snap->rules[i], id)) out.push_back(std::move(*r));
  }
  return out;
}

// Finds the position in the stored list, then takes the rule at that position from the router, the
// same pairing as in all_rules.
std::optional<RouterRule> WebserverRoutingRuleRepository::get_by_id(const EntityId& id) {
  Json stored = store_.get_rules_list();
  long idx = find_rule_index_by_id(stored, id.value());
  auto snap = store_.router().snapshot();
  // A negative index means that the id is not stored; the upper bound covers a router holding
  // fewer rules than the stored list.
  if (idx < 0 || static_cast<std::size_t>(idx) >= snap->rules.size()) return std::nullopt;
  return layered_from_live(snap->rules[static_cast<std::size_t>(idx)], id.value());
}

std::vector<RouterRule> WebserverRoutingRuleRepository::get_all(const Json& filters, std::optional<int64_t> limit,
                                                                std::optional<int64_t> offset) {
  return page(all_rules(), filters, limit, offset);
}

// Replaces the record with the same id or appends a new one, then writes the whole list back. The
// rule is returned as passed in, not as read again from the store.
RouterRule WebserverRoutingRuleRepository::save(const RouterRule& rule) {
  try {
    // Taken before the read and held until the write is done, so another writer using this lock
    // cannot change the list in between and have its edit overwritten.
    auto lock = store_.write_lock();
    Json rules = store_.get_rules_list();
    Json d = rule.to_dict();
    // Times and the active flag are not part of the record; layered_from_live supplies defaults
    // when the rule is read again.
    Json record{{"id", d["id"]},     {"module", d["module"]},   {"service", d["service"]},         {"priority", d["priority"]},
                {"methods", d["methods"]}, {"hosts", d["hosts"]}, {"headers", d["headers"]}, {"path_prefix", d["path_prefix"]}};
    long idx = find_rule_index_by_id(rules, rule.id().value());
    if (idx >= 0)
      rules[static_cast<std::size_t>(idx)] = record;
    else
      rules.push_back(record);
    if (!store_.save_rules_list(rules)) throw std::runtime_error("configuration file not written");
    return rule;
  } catch (const DomainException&) {
    // Lets domain errors out with their own type. This handler has to come before the one for
    // std::exception, because handlers are tried in order.
    throw;
  } catch (const std::exception& e) {
    throw RepositoryError("save", std::string("Failed to save routing rule: ") + e.what(), e);
  }
}

// An unknown id gives false and nothing is written. A failed write throws, so true means that the
// shortened list was saved.
bool WebserverRoutingRuleRepository::remove(const EntityId& id) {
  auto lock = store_.write_lock();
  Json rules = store_.get_rules_list();
  long idx = find_rule_index_by_id(rules, id.value());
  if (idx < 0) return false;
  rules.erase(rules.begin() + idx);
  if (!store_.save_rules_list(rules))
    throw RepositoryError("remove", "Failed to remove routing rule: configuration file not written");
  return true;
}

// --- in memory ---

void InMemoryRoutingRuleRepository::load_from_config(const Json& configuration) {
  // Cleared first, so a configuration without a usable rules array leaves the repository empty
  // rather than holding the old rules.
  rules_.clear();
  Json rules = configuration.is_object() && configuration.contains("routing") && configuration["routing"].is_object()
                   ? configuration["routing"].value("rules", Json::array())
                   : Json::array();
  if (!rules.is_array()) return;
  for (const auto& r : rules) {
    // The try sits inside the loop so that one bad entry, such as one without a module, is printed
    // and skipped while the rest still load.
    try {
      Json copy = r;
      copy.erase("id");  // stored ids are not used here
      // With the id gone, from_dict generates one, so the rules get new ids at each load.
      rules_.push_back(RouterRule::from_dict(copy));
    } catch (const std::exception& e) {
      std::printf("Error loading rule from config: %s\n", e.what());
    }
  }
}

std::optional<RouterRule> InMemoryRoutingRuleRepository::get_by_id(const EntityId& id) {
  for (const auto& r : rules_)
    if (r.id() == id) return r;
  return std::nullopt;
}

std::vector<RouterRule> InMemoryRoutingRuleRepository::get_all(const Json& filters, std::optional<int64_t> limit,
                                                               std::optional<int64_t> offset) {
  return page(rules_, filters, limit, offset);
}

// A known id is replaced in place, so the rule keeps its position and with it its rank among rules
// of equal priority.
RouterRule InMemoryRoutingRuleRepository::save(const RouterRule& rule) {
  try {
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const RouterRule& r) { return r.id() == rule.id(); });
    if (it != rules_.end())
      *it = rule;
    else
      rules_.push_back(rule);
  } catch (const std::exception& e) {
    throw RepositoryError("save", std::string("Failed to save routing rule: ") + e.what(), e);
  }
  // Outside the try above, so a failed write is reported under the operation name save_to_config.
  // The change is already in memory by then.
  save_to_config();
  return rule;
}

bool InMemoryRoutingRuleRepository::remove(const EntityId& id) {
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const RouterRule& r) { return r.id() == id; });
  if (it == rules_.end()) return false;
  rules_.erase(it);
  save_to_config();
  return true;
}

// Rewrites routing.rules as a whole. The entries leave out id, times and active flag, which
// load_from_config fills with a new id and defaults.
void InMemoryRoutingRuleRepository::save_to_config() {
  // Without a ConfigLoader the rules live in memory only.
  if (!config_) return;
  try {
    Json list = Json::array();
    for (const auto& r : rules_) {
      Json d = r.to_dict();
      list.push_back(Json{{"module", d["module"]},   {"service", d["service"]}, {"priority", d["priority"]},
                          {"methods", d["methods"]}, {"hosts", d["hosts"]},     {"headers", d["headers"]},
                          {"path_prefix", d["path_prefix"]}});
    }
    config_->set("routing.rules", list);
    if (!config_->save()) throw std::runtime_error("configuration file not written");
  } catch (const std::exception& e) {
    throw RepositoryError("save_to_config", std::string("Failed to save rules to config: ") + e.what(), e);
  }
}

// --- service and use cases ---

std::vector<RouterRule> RoutingService::active_by_priority(const std::string& module) {
  std::vector<RouterRule> out;
  for (auto& r : repo_->get_by_module(module))
    if (r.is_active()) out.push_back(std::move(r));
  // Sorted here as well, so that the order does not depend on how a repository answers get_all.
  std::stable_sort(out.begin(), out.end(), [](const RouterRule& a, const RouterRule& b) { return a.priority() > b.priority(); });
  return out;
}

std::optional<Route> RoutingService::resolve_route(const std::string& module, const std::string& method,
                                                   const std::optional<std::string>& host,
                                                   const std::optional<Json>& headers) {
  // The first match wins: if rules at priorities 10 and 5 both fit, the one at 10 is returned and
  // the other is not tested.
  for (const auto& r : active_by_priority(module))
    if (auto m = r.match_with_details(module, method, host, headers)) return Route{r, m->service, r.path_prefix()};
  return std::nullopt;
}

// Unlike resolve_route, does not stop at a match but reports on each active rule of the module.
// best_match and resolved_service come from the first match and stay null if there is none.
Json RoutingService::test_route(const std::string& module, const std::string& method,
                                const std::optional<std::string>& host, const std::optional<Json>& headers) {
  const std::string host_text = host ? *host : "None";
  Json matches = Json::array();
  Json best = nullptr, resolved = nullptr;
  for (const auto& r : active_by_priority(module)) {
    Json reasons = Json::array({"Module matches: " + module});
    // These reasons repeat the checks of matches as text and do not decide the result. A change to
    // matches needs the same change here, or the text will contradict the matched flag.
    if (has_items(r.methods()))
      reasons.push_back(method_listed(*r.methods(), method) ? "Method " + method + " matches"
                                                           : "Method " + method + " not in " + py_list_repr(*r.methods()));
    else
      reasons.push_back("No method filter");
    if (has_items(r.hosts())) {
      bool listed = host && std::find(r.hosts()->begin(), r.hosts()->end(), *host) != r.hosts()->end();
      reasons.push_back(listed ? "Host " + host_text + " matches" : "Host " + host_text + " not in " + py_list_repr(*r.hosts()));
    } else {
      reasons.push_back("No host filter");
    }
    if (!r.headers().empty()) {
      if (given(headers)) {
        std::string reason = "All headers match";
        // Stops at the first header that fails, so the reason names one header even if several
        // differ.
        for (const auto& [k, v] : r.headers()) {
          auto it = headers->find(k);
          if (it == headers->end() || *it != Json(v)) {
            reason = "Header " + k + " doesn't match";
            break;
          }
        }
        reasons.push_back(reason);
      } else {
        // matches skips the header check in this case, so the rule can still come out as matched.
        reasons.push_back("No request headers provided");
      }
    } else {
      reasons.push_back("No header filter");
    }
    // The verdict comes from the same test that resolve_route uses. best is set once, so a later
    // match cannot replace it.
    bool matched = r.matches(module, method, host, headers);
    if (matched && best.is_null()) {
      best = r.to_dict();
      resolved = r.service();
    }
    matches.push_back(Json{{"rule", r.to_dict()}, {"matched", matched}, {"reasons", std::move(reasons)}});
  }
  return Json{{"module", module},
              {"method", method},
              {"host", host ? Json(*host) : Json()},
              {"headers", headers ? *headers : Json()},
              {"matches", std::move(matches)},
              {"best_match", best},
              {"resolved_service", resolved}};
}

// Refuses a rule whose module, priority, methods, hosts and headers equal those of another rule.
// The service is not compared: two rules at priority 10 for GET in one module clash even if they
// point to different services. Inactive rules count too, since get_by_module does not filter on
// the flag.
void RoutingService::validate_rule(const RouterRule& rule) {
  if (rule.module().empty()) throw BusinessRuleViolationError("module_required", "Module cannot be empty");
  if (rule.service().empty()) throw BusinessRuleViolationError("service_required", "Service cannot be empty");
  for (const auto& other : repo_->get_by_module(rule.module())) {
    // Skips the rule's own stored copy; otherwise an edit that leaves the conditions alone would
    // be refused.
    if (other.id() == rule.id()) continue;
    // Lists are compared element by element, so ["GET", "POST"] and ["POST", "GET"] differ, as do
    // an absent and an empty list.
    if (other.priority() == rule.priority() && other.methods() == rule.methods() && other.hosts() == rule.hosts() &&
        headers_json(other.headers()) == headers_json(rule.headers()))
      throw BusinessRuleViolationError("duplicate_rule", "Duplicate rule with same priority and conditions",
                                       Json{{"existing_rule_id", other.id().value()}, {"new_rule_id", rule.id().value()}});
  }
}

RouterRule CreateRouteUseCase::execute(const Json& data) {
  // A value that is not a string reads as empty, so it is refused with a ValidationError before
  // from_dict could throw a type error.
  auto text = [&](const char* k) { return data.contains(k) && data[k].is_string() ? data[k].get<std::string>() : ""; };
  if (text("module").empty()) throw ValidationError("module", "Module is required");
  if (text("service").empty()) throw ValidationError("service", "Service is required");
  Json d = data;
  // Overwrites an id sent by the caller, so that save appends a new rule instead of replacing an
  // existing one.
  d["id"] = EntityId::generate().value();
  if (!d.contains("priority") || d["priority"].is_null()) d["priority"] = 0;
  if (!d.contains("headers") || d["headers"].is_null()) d["headers"] = Json::object();
  // Dropped so that the constructor dates the rule now, whatever the caller sent.
  d.erase("created_at");
  d.erase("updated_at");
  RouterRule rule = RouterRule::from_dict(d);
  service_->validate_rule(rule);
  return repo_->save(rule);
}

RouterRule UpdateRouteUseCase::execute(const std::string& rule_id, const Json& data) {
  auto found = repo_->get_by_id(EntityId(rule_id));
  if (!found) throw EntityNotFoundError("RouterRule", rule_id);
  // An absent key is accepted, as the old value stays, but null or "" is refused with an error
  // that names the field.
  for (const char* k : {"module", "service"}) {
    if (data.contains(k) && (data[k].is_null() || (data[k].is_string() && data[k].get<std::string>().empty())))
      throw ValidationError(k, std::string(k) == "module" ? "Module cannot be empty" : "Service cannot be empty");
  }
  RouterRule updated = found->update(data);
  // Checks the merged rule rather than the raw data, since a clash can depend on fields that the
  // caller did not send.
  service_->validate_rule(updated);
  return repo_->save(updated);
}

// An unknown id is an error here, whereas the repository's remove answers false.
bool DeleteRouteUseCase::execute(const std::string& rule_id) {
  if (!repo_->exists(EntityId(rule_id))) throw EntityNotFoundError("RouterRule", rule_id);
  return repo_->remove(EntityId(rule_id));
}

// The repository keeps a reference to store, so store must outlive the returned use cases. They
// share one repository, so validation looks at the same rules that the saves change.
RoutingUseCases routing_use_cases(RoutingStore& store) {
  auto repo = std::make_shared<WebserverRoutingRuleRepository>(store);
  auto service = std::make_shared<RoutingService>(repo);
  return RoutingUseCases{std::make_shared<CreateRouteUseCase>(repo, service),
                         std::make_shared<UpdateRouteUseCase>(repo, service), std::make_shared<DeleteRouteUseCase>(repo),
                         std::make_shared<ListRoutesUseCase>(repo), std::make_shared<TestRouteUseCase>(service)};
}

}  // namespace qv::gateway::model
