#pragma once
// Routing rules: which backend service answers a module. The proxy reads the rules on every
// request, so they are published as an immutable snapshot swapped whole on every change;
// readers never take a lock and see either the old rules or the new ones.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/snapshot_cell.hpp"

namespace qv::http {
class Request;
}

namespace qv::gateway {

// The live form of one rule; its identity is its position in the router.
struct RouterRule {
  std::optional<std::string> module;  // absent: the rule never matches
  std::optional<std::string> service;
  int64_t priority = 0;
  std::optional<std::vector<std::string>> methods;
  std::optional<std::vector<std::string>> hosts;
  std::vector<std::pair<std::string, std::string>> headers;  // in the stored order
  std::string path_prefix;

  // A live request: header names compared without regard to case.
  bool matches(const std::string& module_name, const http::Request& request) const;
  // The same test on a simulated request whose header names are compared exactly.
  bool matches_exact(const std::string& module_name, const std::string& method_upper, const Json& headers) const;
};

// What the proxy reads per request.
struct RoutingSnapshot {
  std::vector<RouterRule> rules;        // in the order of routing.rules
  std::vector<std::size_t> by_priority;  // positions by descending priority, ties in stored order
  Json static_services = Json::object();  // routing.static_services as stored
};

// The matching rule's service (null: none matched) and prefix, views of the rules that
// current() gave: valid as long as those are.
struct Resolution {
  const std::string* service = nullptr;
  std::string_view path_prefix;
};

class Router {
 public:
  Router();
  // One rule per entry of the section's `rules`; an absent section gives an empty router.
  static std::shared_ptr<Router> from_config(const Json& routing_section);

  // The rules now; hold this pointer across a suspension.
  std::shared_ptr<const RoutingSnapshot> snapshot() const { return snapshot_.load(); }
  // The same for the current step only: valid until this thread asks for the rules again.
  const RoutingSnapshot& current() const { return snapshot_.read(); }
  std::vector<RouterRule> rules() const { return current().rules; }
  std::size_t size() const { return current().rules.size(); }

  // Replaces all rules (static services stay); gives their number.
  std::size_t set_rules(std::vector<RouterRule> rules);
  std::size_t reload_from_config(const Json& routing_section);
  void add_rule(RouterRule rule);
  void set_static_services(Json static_services);

  bool has_module(const std::string& module) const;
  Resolution resolve_with_prefix(const std::string& module, const http::Request& request) const;
  // The route test report of the admin preview.
  Json test_route(const std::string& module, const std::string& method = "GET",
                  const std::optional<std::string>& host = std::nullopt,
                  const std::optional<Json>& headers = std::nullopt) const;

 private:
  void publish(std::vector<RouterRule> rules, Json static_services);
  SnapshotCell<RoutingSnapshot> snapshot_;
  std::mutex write_mu_;  // copy-on-write of the snapshot; readers never take it
};

// Stored records (maps of routing.rules) and the live form.
// Entries whose `id` is absent or empty get a fresh UUID; the input is not changed.
Json ensure_rule_ids(const Json& rules);
// Throws std::invalid_argument when a field has the wrong type.
RouterRule router_rule_from_dict(const Json& record);
// Never throws: an entry that cannot be read becomes a rule that never matches, so positions
// stay aligned with the stored list.
RouterRule router_rule_from_dict_lenient(const Json& record);
// Exactly the eight keys, in order; a fresh id when none is given.
Json rule_dict_from_router_rule(const RouterRule& rule, const std::optional<std::string>& id = std::nullopt);
std::size_t reload_router_from_rules_list(Router& router, const Json& rules);
// Position of the first entry with that id, or -1.
long find_rule_index_by_id(const Json& rules, const std::string& id);
// Python-style list text: ['GET', 'POST'].
std::string py_list_repr(const std::vector<std::string>& items);

}  // namespace qv::gateway
