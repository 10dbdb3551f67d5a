/*
 * Splits rule handling into layers that call downwards: a use case checks its input,
 * RoutingService picks or validates rules, and a RoutingRuleRepository loads and stores them.
 * RouterRule has no setters, so an edit means calling update and saving the rule that comes back.
 * The layers hold each other by shared_ptr, while the store and the configuration loader are held
 * by reference or raw pointer and must outlive the repositories.
 */
#pragma once
// The layered routing model: a rule entity with identity, timestamps and an active flag, its
// repositories (over the live rule store, or in memory), the routing service and the use cases.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/entity_id.hpp"
#include "kernel/json.hpp"
#include "kernel/repository.hpp"
#include "kernel/timestamp.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::gateway {

// A forward declaration is enough, as this header handles the store by reference only.
class RoutingStore;

namespace model {

// The result of a successful match_with_details. It holds copies, so it stays valid after the rule
// is gone.
struct RouteMatch {
  std::string rule_id;
  std::string service;
  int64_t priority = 0;
  // Has module and method, plus host and headers when the request gave them.
  Json matched_conditions = Json::object();
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One routing rule. An absent or empty condition lets a request pass, so a rule with just a module
// and a service accepts each request for that module while it is active.
class RouterRule {
 public:
  // Throws std::invalid_argument "Module cannot be empty" / "Service cannot be empty".
  RouterRule(EntityId id, std::string module, std::string service, int64_t priority = 0,
             std::optional<std::vector<std::string>> methods = std::nullopt,
             std::optional<std::vector<std::string>> hosts = std::nullopt, Headers headers = {},
             std::optional<std::string> path_prefix = std::nullopt, std::optional<Timestamp> created_at = std::nullopt,
             std::optional<Timestamp> updated_at = std::nullopt, bool is_active = true);

  const EntityId& id() const { return id_; }
  const std::string& module() const { return module_; }
  const std::string& service() const { return service_; }
  int64_t priority() const { return priority_; }
  // Absent and empty both mean no filter when matching, but to_dict and validate_rule tell them
  // apart.
  const std::optional<std::vector<std::string>>& methods() const { return methods_; }
  const std::optional<std::vector<std::string>>& hosts() const { return hosts_; }
  const Headers& headers() const { return headers_; }
  const std::optional<std::string>& path_prefix() const { return path_prefix_; }
  const Timestamp& created_at() const { return created_at_; }
  const Timestamp& updated_at() const { return updated_at_; }
  bool is_active() const { return is_active_; }

  // request_headers absent: the header condition is not tested (nor with an empty map).
  bool matches(const std::string& module, const std::string& method, const std::optional<std::string>& host,
               const std::optional<Json>& request_headers) const;
  // Gives nullopt exactly when matches is false.
  std::optional<RouteMatch> match_with_details(const std::string& module, const std::string& method,
                                               const std::optional<std::string>& host,
                                               const std::optional<Json>& request_headers) const;
  // A new rule with the same id and created_at; known keys of `fields` replace values.
  RouterRule update(const Json& fields) const;
  Json to_dict() const;
  // Throws when module or service is missing; a missing id is generated and missing times become
  // now.
  static RouterRule from_dict(const Json& map);

 private:
  // The fields are not const because sorting and the in-memory repository assign one rule over
  // another.
  EntityId id_;
  std::string module_, service_;
  int64_t priority_ = 0;
  std::optional<std::vector<std::string>> methods_, hosts_;
  Headers headers_;
  std::optional<std::string> path_prefix_;
  Timestamp created_at_, updated_at_;
  bool is_active_ = true;
};

// Filled by resolve_route with the winning rule; its service and path prefix are copied out beside
// it.
struct Route {
  RouterRule rule;
  std::string target_service;
  std::optional<std::string> path_prefix;
  Json to_dict() const;
};

// Adds lookups built on get_all. A concrete repository gets them by understanding the filter keys
// module and service; if it ignored a key, the lookup would return too many rules.
class RoutingRuleRepository : public Repository<RouterRule> {
 public:
  std::vector<RouterRule> get_by_module(const std::string& module) { return get_all(Json{{"module", module}}); }
  std::vector<RouterRule> get_by_service(const std::string& service) { return get_all(Json{{"service", service}}); }
  // Both ends belong to the range.
  std::vector<RouterRule> get_by_priority_range(int64_t min_priority, int64_t max_priority);
};

// The rules of routing.rules and the live router.
class WebserverRoutingRuleRepository : public RoutingRuleRepository {
 public:
  explicit WebserverRoutingRuleRepository(RoutingStore& store) : store_(store) {}
  std::optional<RouterRule> get_by_id(const EntityId& id) override;
  std::vector<RouterRule> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                                  std::optional<int64_t> offset = std::nullopt) override;
  RouterRule save(const RouterRule& rule) override;
  bool remove(const EntityId& id) override;
  // Goes through get_by_id, so a stored rule without module or service counts as not existing.
  bool exists(const EntityId& id) override { return get_by_id(id).has_value(); }

 private:
  // Joins ids from the stored list with rules from the router by position.
  std::vector<RouterRule> all_rules();
  // Not owned; must outlive this repository.
  RoutingStore& store_;
};

class InMemoryRoutingRuleRepository : public RoutingRuleRepository {
 public:
  // Without a loader, save and remove change memory only; with one, they also write routing.rules.
  explicit InMemoryRoutingRuleRepository(ConfigLoader* config = nullptr) : config_(config) {}
  void load_from_config(const Json& configuration);
  std::optional<RouterRule> get_by_id(const EntityId& id) override;
  std::vector<RouterRule> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                                  std::optional<int64_t> offset = std::nullopt) override;
  RouterRule save(const RouterRule& rule) override;
  bool remove(const EntityId& id) override;
  bool exists(const EntityId& id) override { return get_by_id(id).has_value(); }

 private:
  void save_to_config();
  // Not owned, and may be null.
  ConfigLoader* config_;
  std::vector<RouterRule> rules_;  // insertion order
};

// Holds no rules of its own. Each call asks the repository again, so a saved change takes effect
// at the next lookup.
class RoutingService {
 public:
  explicit RoutingService(std::shared_ptr<RoutingRuleRepository> repository) : repo_(std::move(repository)) {}
  std::optional<Route> resolve_route(const std::string& module, const std::string& method,
                                     const std::optional<std::string>& host, const std::optional<Json>& headers);
  // A dry run that returns a JSON report on the module's active rules and changes nothing.
  Json test_route(const std::string& module, const std::string& method = "GET",
                  const std::optional<std::string>& host = std::nullopt,
                  const std::optional<Json>& headers = std::nullopt);
  // Throws BusinessRuleViolationError.
  void validate_rule(const RouterRule& rule);

 private:
  // Highest priority first; resolve_route and test_route take the first match and so depend on
  // this order.
  std::vector<RouterRule> active_by_priority(const std::string& module);
  std::shared_ptr<RoutingRuleRepository> repo_;
};

// Returns the saved rule with its generated id. Throws ValidationError when module or service is
// missing and BusinessRuleViolationError on a clash.
class CreateRouteUseCase {
 public:
  CreateRouteUseCase(std::shared_ptr<RoutingRuleRepository> r, std::shared_ptr<RoutingService> s)
      : repo_(std::move(r)), service_(std::move(s)) {}
  RouterRule execute(const Json& route_data);

 private:
  std::shared_ptr<RoutingRuleRepository> repo_;
  // Must work on the same repository as repo_, or the clash check would look at other rules than
  // the ones being changed.
  std::shared_ptr<RoutingService> service_;
};

// Merges the given fields into the stored rule, so data may be partial. Throws EntityNotFoundError
// for an unknown id.
class UpdateRouteUseCase {
 public:
  UpdateRouteUseCase(std::shared_ptr<RoutingRuleRepository> r, std::shared_ptr<RoutingService> s)
      : repo_(std::move(r)), service_(std::move(s)) {}
  RouterRule execute(const std::string& rule_id, const Json& data);

 private:
  std::shared_ptr<RoutingRuleRepository> repo_;
  std::shared_ptr<RoutingService> service_;
};

// Throws EntityNotFoundError when the id is unknown, before anything is removed.
class DeleteRouteUseCase {
 public:
  explicit DeleteRouteUseCase(std::shared_ptr<RoutingRuleRepository> r) : repo_(std::move(r)) {}
  bool execute(const std::string& rule_id);

 private:
  std::shared_ptr<RoutingRuleRepository> repo_;
};

// Reads straight from the repository, so inactive rules are listed too unless the filters hold
// is_active.
class ListRoutesUseCase {
 public:
  explicit ListRoutesUseCase(std::shared_ptr<RoutingRuleRepository> r) : repo_(std::move(r)) {}
  std::vector<RouterRule> execute(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                                  std::optional<int64_t> offset = std::nullopt) {
    return repo_->get_all(filters, limit, offset);
  }
  std::vector<RouterRule> get_by_module(const std::string& m) { return repo_->get_by_module(m); }
  std::vector<RouterRule> get_by_service(const std::string& s) { return repo_->get_by_service(s); }
  std::vector<RouterRule> get_by_priority_range(int64_t lo, int64_t hi) { return repo_->get_by_priority_range(lo, hi); }

 private:
  std::shared_ptr<RoutingRuleRepository> repo_;
};

// Passes the request to RoutingService; nullopt means that no active rule matched.
class ResolveRouteUseCase {
 public:
  explicit ResolveRouteUseCase(std::shared_ptr<RoutingService> s) : service_(std::move(s)) {}
  std::optional<Route> execute(const std::string& module, const std::string& method,
                               const std::optional<std::string>& host, const std::optional<Json>& headers) {
    return service_->resolve_route(module, method, host, headers);
  }

 private:
  std::shared_ptr<RoutingService> service_;
};

// Called with just a module, it tests a GET without host or headers, so a rule with a host list
// comes out as not matched.
class TestRouteUseCase {
 public:
  explicit TestRouteUseCase(std::shared_ptr<RoutingService> s) : service_(std::move(s)) {}
  Json execute(const std::string& module, const std::string& method = "GET",
               const std::optional<std::string>& host = std::nullopt, const std::optional<Json>& headers = std::nullopt) {
    return service_->test_route(module, method, host, headers);
  }

 private:
  std::shared_ptr<RoutingService> service_;
};

// The members made by routing_use_cases share one repository, so a rule created through one is
// seen by the others. The pointers keep that repository alive, but not the RoutingStore behind it.
struct RoutingUseCases {
  std::shared_ptr<CreateRouteUseCase> create_route;
  std::shared_ptr<UpdateRouteUseCase> update_route;
  std::shared_ptr<DeleteRouteUseCase> delete_route;
  std::shared_ptr<ListRoutesUseCase> list_routes;
  std::shared_ptr<TestRouteUseCase> test_route;
};

// The composition container's factory: the live-store repository, its routing service and the use cases.
RoutingUseCases routing_use_cases(RoutingStore& store);

}  // namespace model
}  // namespace qv::gateway
