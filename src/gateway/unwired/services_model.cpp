/*
 * Keeps services and their instances in memory, fills the service list from discovery providers
 * and reports on health and scaling. Service and ServiceInstance are changed by building a new
 * object, whose constructor checks it again; a repository sees the change once that object is
 * saved. ServiceDiscoveryService asks the providers in turn, merges their answers by service name
 * and saves the result, which the use cases then look up by name. Services and instances sit in
 * two separate repositories that lock around their containers and hand out copies.
 */
#include "gateway/unwired/services_model.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "gateway/discovery/discovery_providers.hpp"
#include "kernel/domain_exception.hpp"

namespace qv::gateway::model {

namespace {

// A string is taken as it is, and other values become their JSON text, so the number 2 gives "2"
// and true gives "true". Null gives nullopt, so callers that dereference the result must deal with
// null first.
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// A value that is not an array gives an empty list instead of an error. Items that are not strings
// become their JSON text.
std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const Json& item : v) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// One common tag is enough. An empty wanted list shares nothing, so filtering by [] keeps no
// service.
bool shares_tag(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::any_of(have.begin(), have.end(),
                     [&](const std::string& t) { return std::find(wanted.begin(), wanted.end(), t) != wanted.end(); });
}

// Skips `offset` and keeps `limit` items, each only when not zero.
template <class T>
std::vector<T> page(std::vector<T> items, std::optional<int64_t> limit, std::optional<int64_t> offset) {
  // Capped at the item count: offset 20 on 5 items erases 5 and leaves an empty page instead of
  // running past the end.
  if (offset && *offset > 0)
    items.erase(items.begin(), items.begin() + std::min<int64_t>(*offset, static_cast<int64_t>(items.size())));
  // Applies to what the offset left: of 5 items with offset 1 and limit 2, four remain after the
  // first step and items 1 and 2 are kept, counting from 0.
  if (limit && *limit > 0 && static_cast<std::size_t>(*limit) < items.size())
    items.erase(items.begin() + *limit, items.end());
  return items;
}

}  // namespace

// These are the four words that Service::status can return. The service repository checks its
// status filter against them, so a new status has to be added in both places.
bool is_service_status(const std::string& t) {
  return t == "healthy" || t == "unhealthy" || t == "unknown" || t == "degraded";
}
// The words for a single instance, different from those for a whole service; the ServiceInstance
// constructor refuses others.
bool is_health_status(const std::string& t) { return t == "up" || t == "down" || t == "unknown"; }

// ---- ServiceMetadata ----

ServiceMetadata::ServiceMetadata(std::string version, std::string environment, std::vector<std::string> tags,
                                 std::optional<std::string> description, std::optional<std::string> owner)
    : version_(std::move(version)),
      environment_(std::move(environment)),
      tags_(std::move(tags)),
      description_(std::move(description)),
      owner_(std::move(owner)) {}

// Callers pass different objects: Service::from_dict and discovery pass a metadata member, while
// RegisterServiceUseCase passes its whole input.
ServiceMetadata ServiceMetadata::from_json(const Json& map) {
  auto text = [&](const char* key, const char* def) {
    const Json& v = json_member(map, key);
    // The dereference is valid because null, the one case where opt_text has no value, is handled
    // first.
    return v.is_null() ? std::string(def) : *opt_text(v);
  };
  return ServiceMetadata(text("version", "unknown"), text("environment", "production"), text_list(json_member(map, "tags")),
                         opt_text(json_member(map, "description")), opt_text(json_member(map, "owner")));
}

std::vector<Attribute> ServiceMetadata::attributes() const {
  // An absent description or owner is listed with an empty value rather than left out, so the
  // result has the same five entries in the same order.
  auto opt = [](const std::optional<std::string>& v) { return v ? AttributeValue(*v) : AttributeValue(); };
  return {{"version", version_},
          {"environment", environment_},
          {"tags", Json(tags_)},
          {"description", opt(description_)},
          {"owner", opt(owner_)}};
}

// ---- ServiceInstance ----

ServiceInstance::ServiceInstance(EntityId id, std::string service_name, std::string host, int64_t port,
                                 std::string protocol, std::optional<std::string> health_path, std::string health_status,
                                 std::optional<Timestamp> last_health_check, Json metadata,
                                 std::optional<Timestamp> created_at, std::optional<Timestamp> updated_at)
    : id_(std::move(id)),
      service_name_(std::move(service_name)),
      host_(std::move(host)),
      port_(port),
      protocol_(std::move(protocol)),
      health_path_(std::move(health_path)),
      health_status_(std::move(health_status)),
      last_health_check_(std::move(last_health_check)),
      metadata_(metadata.is_object() ? std::move(metadata) : Json::object()),
      created_at_(created_at.value_or(Timestamp::now())),
      updated_at_(updated_at.value_or(Timestamp::now())) {
  // Updates and from_dict also build through this constructor, so they cannot yield an empty host,
  // a port such as 0 or 65536, or an unknown health word. The members are tested because the
  // parameters have been moved from.
  if (host_.empty()) throw std::invalid_argument("Host cannot be empty");
  if (port_ < 1 || port_ > 65535) throw std::invalid_argument("Port must be between 1 and 65535");
  if (!is_health_status(health_status_))
    throw std::invalid_argument("'" + health_status_ + "' is not a valid HealthStatus");
}

// add_instance and validate_service compare this text, so two instances that differ only in health
// path count as the same one.
std::string ServiceInstance::url() const { return protocol_ + "://" + host_ + ":" + std::to_string(port_); }

// Returns a new instance with the same id and creation time and leaves this one alone. An unknown
// status throws in the constructor, and without a given time the check is dated now.
ServiceInstance ServiceInstance::update_health_status(const std::string& status, std::optional<Timestamp> at) const {
  return ServiceInstance(id_, service_name_, host_, port_, protocol_, health_path_, status, at.value_or(Timestamp::now()),
                         metadata_, created_at_, Timestamp::now());
}

// url and is_healthy are extras for the reader of the JSON; from_dict does not take them back.
Json ServiceInstance::to_dict() const {
  Json out = Json::object();
  out["id"] = id_.value();
  out["service_name"] = service_name_;
  out["host"] = host_;
  out["port"] = port_;
  out["protocol"] = protocol_;
  out["health_path"] = opt_json(health_path_);
  out["health_status"] = health_status_;
  out["last_health_check"] = last_health_check_ ? Json(last_health_check_->str()) : Json();
  out["metadata"] = metadata_;
  out["url"] = url();
  out["is_healthy"] = is_healthy();
  out["created_at"] = created_at_.str();
  out["updated_at"] = updated_at_.str();
  return out;
}

// Host and port have no default and must have the right type: a port given as the text "8080" is
// refused. A missing protocol becomes "http" and a missing health status "unknown".
ServiceInstance ServiceInstance::from_dict(const Json& map) {
  const Json& host = json_member(map, "host");
  const Json& port = json_member(map, "port");
  if (!host.is_string()) throw std::invalid_argument("host is required");
  if (!port.is_number_integer()) throw std::invalid_argument("port is required");
  const Json& id = json_member(map, "id");
  const Json& checked = json_member(map, "last_health_check");
  const Json& status = json_member(map, "health_status");
  const Json& protocol = json_member(map, "protocol");
  return ServiceInstance(id.is_null() ? EntityId::generate() : EntityId(*opt_text(id)),
                         opt_text(json_member(map, "service_name")).value_or(""), host.get<std::string>(),
                         port.get<int64_t>(), protocol.is_null() ? "http" : *opt_text(protocol),
                         opt_text(json_member(map, "health_path")), status.is_null() ? "unknown" : *opt_text(status),
                         checked.is_string() ? std::optional(Timestamp::fromisoformat(checked.get<std::string>()))
                                             : std::nullopt,
                         json_member(map, "metadata"));
}

// ---- Service ----

Service::Service(EntityId id, std::string name, ServiceMetadata metadata, std::vector<ServiceInstance> instances,
                 std::optional<Timestamp> created_at, std::optional<Timestamp> updated_at)
    : id_(std::move(id)),
      name_(std::move(name)),
      metadata_(std::move(metadata)),
      instances_(std::move(instances)),
      created_at_(created_at.value_or(Timestamp::now())),
      updated_at_(updated_at.value_or(Timestamp::now())) {
  if (name_.empty()) throw std::invalid_argument("Service name cannot be empty");
}

// Worked out from the instances on each call, so it follows them without being stored. Of three
// instances, three healthy give "healthy", two give "degraded" and none gives "unhealthy".
std::string Service::status() const {
  // Has to come first: with no instances the healthy count is 0, and the next test would answer
  // "unhealthy".
  if (instances_.empty()) return "unknown";
  const std::size_t healthy = healthy_instance_count();
  if (healthy == 0) return "unhealthy";
  return healthy == instances_.size() ? "healthy" : "degraded";
}

std::vector<ServiceInstance> Service::healthy_instances() const {
  std::vector<ServiceInstance> out;
  for (const auto& i : instances_)
    if (i.is_healthy()) out.push_back(i);
  return out;
}

std::size_t Service::healthy_instance_count() const {
  return std::count_if(instances_.begin(), instances_.end(), [](const ServiceInstance& i) { return i.is_healthy(); });
}

// The common last step of the instance edits. Keeps id, name, metadata and creation time and
// renews updated_at; a service held in a repository does not change until the result is saved.
Service Service::with_instances(std::vector<ServiceInstance> instances) const {
  return Service(id_, name_, metadata_, std::move(instances), created_at_, Timestamp::now());
}

// Uniqueness goes by url, not by id, so an instance with a new id but a known protocol, host and
// port is refused.
Service Service::add_instance(const ServiceInstance& instance) const {
  for (const auto& i : instances_)
    if (i.url() == instance.url()) throw std::invalid_argument("Instance with URL " + instance.url() + " already exists");
  auto next = instances_;
  next.push_back(instance);
  return with_instances(std::move(next));
}

// Edits a copy, so this service is unchanged whether the id is found or the call throws.
Service Service::remove_instance(const EntityId& instance_id) const {
  auto next = instances_;
  auto it = std::find_if(next.begin(), next.end(), [&](const ServiceInstance& i) { return i.id() == instance_id; });
  if (it == next.end()) throw std::invalid_argument("Instance with id " + instance_id.value() + " not found");
  next.erase(it);
  return with_instances(std::move(next));
}

// Edits by way of JSON: the instance is written out, the changes are laid over it and from_dict
// reads and checks the result. {"port": 9000} moves the port and {"health_path": null} clears the
// path, while {"host": null} throws. Sending url or is_healthy has no effect, since from_dict
// ignores both.
Service Service::update_instance(const EntityId& instance_id, const Json& changes) const {
  auto next = instances_;
  auto it = std::find_if(next.begin(), next.end(), [&](const ServiceInstance& i) { return i.id() == instance_id; });
  if (it == next.end()) throw std::invalid_argument("Instance with id " + instance_id.value() + " not found");
  Json map = it->to_dict();
  // Replaces whole top-level members, so a metadata object in changes takes the place of the old
  // one instead of being merged into it.
  if (changes.is_object()) map.update(changes);
  *it = ServiceInstance::from_dict(map);
  return with_instances(std::move(next));
}

// The status and the two counts are worked out for the output; from_dict ignores them and counts
// the instances it reads.
Json Service::to_dict() const {
  Json instances = Json::array();
  for (const auto& i : instances_) instances.push_back(i.to_dict());
  Json out = Json::object();
  out["id"] = id_.value();
  out["name"] = name_;
  out["metadata"] = metadata_.to_dict();
  out["instances"] = std::move(instances);
  out["status"] = status();
  out["instance_count"] = instance_count();
  out["healthy_instance_count"] = healthy_instance_count();
  out["created_at"] = created_at_.str();
  out["updated_at"] = updated_at_.str();
  return out;
}

// An instance that fails its checks throws and stops the whole read, and a missing name becomes
// "", which the constructor refuses. Repeated urls are not looked for here; validate_service does
// that.
Service Service::from_dict(const Json& map) {
  std::vector<ServiceInstance> instances;
  if (const Json& list = json_member(map, "instances"); list.is_array())
    for (const Json& i : list) instances.push_back(ServiceInstance::from_dict(i));
  const Json& id = json_member(map, "id");
  return Service(id.is_null() ? EntityId::generate() : EntityId(*opt_text(id)),
                 opt_text(json_member(map, "name")).value_or(""), ServiceMetadata::from_json(json_member(map, "metadata")),
                 std::move(instances));
}

// ---- in-memory repositories ----

std::vector<Service> InMemoryServiceRepository::all() const {
  // Copies the services under the lock, in the order they were first saved, so callers can filter
  // without holding it. The at call relies on order_ and by_name_ holding the same names, which
  // save and remove keep true.
  std::lock_guard lock(mu_);
  std::vector<Service> out;
  for (const auto& name : order_) out.push_back(by_name_.at(name));
  return out;
}

// Services are keyed by name, so a lookup by id walks a copy of the whole list.
std::optional<Service> InMemoryServiceRepository::get_by_id(const EntityId& id) {
  for (auto& s : all())
    if (s.id() == id) return s;
  return std::nullopt;
}

std::vector<Service> InMemoryServiceRepository::get_all(const Json& filters, std::optional<int64_t> limit,
                                                        std::optional<int64_t> offset) {
  const Json& env = json_member(filters, "environment");
  const Json& tags = json_member(filters, "tags");
  const Json& status = json_member(filters, "status");
  // Refused before the loop, so a misspelt status gives an error instead of an empty result.
  if (!status.is_null() && !(status.is_string() && is_service_status(status.get<std::string>())))
    throw std::invalid_argument(status.dump() + " is not a valid ServiceStatus");
  std::vector<Service> kept;
  for (auto& s : all()) {
    // The filters are joined by AND, and one that is null is skipped.
    if (!env.is_null() && Json(s.metadata().environment()) != env) continue;
    if (!tags.is_null() && !shares_tag(s.metadata().tags(), text_list(tags))) continue;
    if (!status.is_null() && s.status() != status.get<std::string>()) continue;
    kept.push_back(std::move(s));
  }
  return page(std::move(kept), limit, offset);
}

// The key is the name, not the id: saving under a known name replaces the stored service and keeps
// its place in the order.
Service InMemoryServiceRepository::save(const Service& service) {
  try {
    std::lock_guard lock(mu_);
    auto [it, added] = by_name_.insert_or_assign(service.name(), service);
    // Appended for a new name only; a repeated entry would make all return the service twice.
    if (added) order_.push_back(service.name());
    return it->second;
  } catch (const std::exception& e) {
    throw RepositoryError("save", std::string("Failed to save service: ") + e.what(), e);
  }
}

bool InMemoryServiceRepository::remove(const EntityId& id) {
  try {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (by_name_.at(*it).id() != id) continue;
      // The map entry goes first, because *it supplies its key and is gone once order_.erase has
      // run. Returning right after that avoids using the erased iterator.
      by_name_.erase(*it);
      order_.erase(it);
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    throw RepositoryError("delete", std::string("Failed to delete service: ") + e.what(), e);
  }
}

std::optional<Service> InMemoryServiceRepository::get_by_name(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<Service> InMemoryServiceRepository::get_by_environment(const std::string& environment) {
  return get_all(Json{{"environment", environment}});
}

// A service qualifies with at least one of the tags; it need not have them all.
std::vector<Service> InMemoryServiceRepository::get_by_tags(const std::vector<std::string>& tags) {
  return get_all(Json{{"tags", tags}});
}

// Asks for the status "healthy", so services with some unhealthy instances and services with no
// instances are left out.
std::vector<Service> InMemoryServiceRepository::get_healthy_services() { return get_all(Json{{"status", "healthy"}}); }

std::optional<ServiceInstance> InMemoryServiceInstanceRepository::get_by_id(const EntityId& id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id.value());
  return it == by_id_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<ServiceInstance> InMemoryServiceInstanceRepository::get_all(const Json& filters, std::optional<int64_t> limit,
                                                                        std::optional<int64_t> offset) {
  const Json& service = json_member(filters, "service_name");
  const Json& healthy = json_member(filters, "is_healthy");
  std::vector<ServiceInstance> kept;
  {
    // Held while the matches are copied and released at the end of the block, so paging runs
    // without the lock.
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      const ServiceInstance& i = by_id_.at(id);
      if (!service.is_null() && Json(i.service_name()) != service) continue;
      if (!healthy.is_null() && Json(i.is_healthy()) != healthy) continue;
      kept.push_back(i);
    }
  }
  return page(std::move(kept), limit, offset);
}

ServiceInstance InMemoryServiceInstanceRepository::save(const ServiceInstance& instance) {
  try {
    std::lock_guard lock(mu_);
    // Three containers have to stay in step: by_id_ holds the instance, order_ the order of first
    // saving and by_service_ the ids listed under a service name.
    const std::string& id = instance.id().value();
    if (by_id_.insert_or_assign(id, instance).second) order_.push_back(id);
    auto& ids = by_service_[instance.service_name()];
    // Saving an instance again must not list its id a second time, or get_by_service_name would
    // return it twice.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    return instance;
  } catch (const std::exception& e) {
    throw RepositoryError("save", std::string("Failed to save service instance: ") + e.what(), e);
  }
}

bool InMemoryServiceInstanceRepository::remove(const EntityId& id) {
  try {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id.value());
    if (it == by_id_.end()) return false;
    // The stored instance supplies the service name, so its map entry is erased last. The id has
    // to leave the two id lists as well, because their readers call at and would throw on a
    // leftover id.
    auto& ids = by_service_[it->second.service_name()];
    std::erase(ids, id.value());
    std::erase(order_, id.value());
    by_id_.erase(it);
    return true;
  } catch (const std::exception& e) {
    throw RepositoryError("delete", std::string("Failed to delete service instance: ") + e.what(), e);
  }
}

std::vector<ServiceInstance> InMemoryServiceInstanceRepository::get_by_service_name(const std::string& service_name) {
  std::lock_guard lock(mu_);
  std::vector<ServiceInstance> out;
  // Uses find instead of [], so asking for an unknown service gives an empty list without adding
  // an entry for it.
  if (auto it = by_service_.find(service_name); it != by_service_.end())
    for (const auto& id : it->second) out.push_back(by_id_.at(id));
  return out;
}

std::vector<ServiceInstance> InMemoryServiceInstanceRepository::get_healthy_instances(const std::string& service_name) {
  // These are copies and the lock is already released, so dropping the unhealthy ones does not
  // touch the repository.
  auto out = get_by_service_name(service_name);
  std::erase_if(out, [](const ServiceInstance& i) { return !i.is_healthy(); });
  return out;
}

// ---- discovery service ----

boost::asio::awaitable<std::vector<Service>> ServiceDiscoveryService::discover_services() {
  // Starts empty on each run, so a saved service holds just the instances reported this time.
  // Stored services that no provider mentions are left as they are.
  std::vector<Service> found;
  // Merges providers by service name. The pointer leads into found and may dangle after the next
  // emplace_back, so it is fetched again for each service entry.
  auto find = [&](const std::string& name) -> Service* {
    for (auto& s : found)
      if (s.name() == name) return &s;
    return nullptr;
  };
  for (const auto& provider : providers_) {
    std::optional<std::string> failure;
    try {
      // An unavailable provider is skipped without a message.
      if (!co_await provider->is_available()) continue;
      const Json services = co_await provider->discover_services();
      for (auto it = services.begin(); it != services.end(); ++it) {
        Service* service = find(it.key());
        // The first provider to name a service settles its metadata; later ones only add
        // endpoints.
        if (!service) {
          // Reusing the stored id lets a service keep its identity from run to run, while its
          // instances get new ids each time.
          auto stored = services_->get_by_name(it.key());
          found.emplace_back(stored ? stored->id() : EntityId::generate(), it.key(),
                             ServiceMetadata::from_json(json_member(*it, "metadata")));
          service = &found.back();
        }
        const Json& endpoints = json_member(*it, "endpoints");
        // The service stays in found even without endpoints, so it is still saved.
        if (!endpoints.is_array()) continue;
        for (const Json& ep : endpoints) {
          const Json& port = json_member(ep, "port");
          const Json& protocol = json_member(ep, "protocol");
          // A missing host or port becomes "" or 0, which the constructor refuses, so an
          // incomplete endpoint throws instead of being stored.
          ServiceInstance instance(EntityId::generate(), it.key(), opt_text(json_member(ep, "host")).value_or(""),
                                   port.is_number_integer() ? port.get<int64_t>() : 0,
                                   protocol.is_null() ? "http" : *opt_text(protocol),
                                   opt_text(json_member(ep, "health_path")), "unknown", std::nullopt,
                                   json_member(ep, "metadata"));
          *service = service->add_instance(instance);
        }
      }
    } catch (const std::exception& e) {
      // An exception, including one for a refused endpoint or a repeated url, ends this provider's
      // turn. What it had already added to found stays, and the next provider still runs.
      failure = e.what();
    }
    if (failure) std::cout << "Error discovering services from " << provider->get_name() << ": " << *failure << std::endl;
  }
  std::vector<Service> saved;
  // Done after the providers have been asked, so a service reported by several of them is saved
  // once, with its endpoints merged.
  for (const auto& s : found) saved.push_back(services_->save(s));
  co_return saved;
}

// Reads the instances held inside the stored Service, and gives nullopt for an unknown name where
// the use cases below throw.
std::optional<Json> ServiceDiscoveryService::get_service_status(const std::string& name) {
  auto service = services_->get_by_name(name);
  if (!service) return std::nullopt;
  Json instances = Json::array();
  for (const auto& i : service->instances()) instances.push_back(i.to_dict());
  const auto& md = service->metadata();
  return Json{{"service_name", name},
              {"status", service->status()},
              {"instance_count", service->instance_count()},
              {"healthy_instance_count", service->healthy_instance_count()},
              {"instances", std::move(instances)},
              {"metadata", {{"version", md.version()}, {"environment", md.environment()}, {"tags", md.tags()}}}};
}

// add_instance already refuses a repeated url, but the constructor and from_dict do not, so this
// check covers instance lists that were passed in whole.
void ServiceDiscoveryService::validate_service(const Service& service) const {
  if (service.name().empty()) throw BusinessRuleViolationError("service_name_required", "Service name cannot be empty");
  std::vector<std::string> urls;
  for (const auto& i : service.instances()) {
    if (std::find(urls.begin(), urls.end(), i.url()) != urls.end())
      throw BusinessRuleViolationError("duplicate_instances", "Service cannot have duplicate instances");
    urls.push_back(i.url());
  }
}

// ---- use cases ----

Service RegisterServiceUseCase::execute(const Json& data) {
  const Json& name = json_member(data, "name");
  if (!name.is_string() || name.get_ref<const std::string&>().empty())
    throw ValidationError("name", "Service name is required");
  const std::string n = name.get<std::string>();
  // Needed because save replaces a service of the same name without an error.
  if (repo_->get_by_name(n))
    throw BusinessRuleViolationError("service_already_exists", "Service '" + n + "' already exists", {{"name", n}});
  // Metadata such as version and tags is read from the top level of data. No instances are taken
  // from it, so a new service starts with the status "unknown".
  Service service(EntityId::generate(), n, ServiceMetadata::from_json(data));
  discovery_->validate_service(service);
  return repo_->save(service);
}

// Reports what the repositories hold and contacts no instance. With an instance id the answer
// covers that instance alone, otherwise the whole service.
Json HealthCheckUseCase::execute(const std::string& service_name, const std::optional<std::string>& instance_id) {
  auto service = repo_->get_by_name(service_name);
  if (!service) throw EntityNotFoundError("Service", service_name);
  if (instance_id) {
    auto instance = instances_->get_by_id(EntityId(*instance_id));
    // An instance that belongs to another service counts as not found, so the two arguments must
    // fit together.
    if (!instance || instance->service_name() != service_name) throw EntityNotFoundError("ServiceInstance", *instance_id);
    return Json{{"service_name", service_name},
                {"instance_id", *instance_id},
                {"health_status", instance->health_status()},
                {"is_healthy", instance->is_healthy()},
                {"last_health_check",
                 instance->last_health_check() ? Json(instance->last_health_check()->str()) : Json()}};
  }
  // The list and the counts come from the instance repository, while status is worked out from the
  // instances inside the Service.
  const auto instances = instances_->get_by_service_name(service_name);
  Json list = Json::array();
  long long healthy = 0;
  for (const auto& i : instances) {
    healthy += i.is_healthy() ? 1 : 0;
    list.push_back(
        {{"id", i.id().value()}, {"url", i.url()}, {"health_status", i.health_status()}, {"is_healthy", i.is_healthy()}});
  }
  const auto total = static_cast<long long>(instances.size());
  return Json{{"service_name", service_name},  {"status", service->status()},
              {"total_instances", total},      {"healthy_instances", healthy},
              {"unhealthy_instances", total - healthy}, {"instances", std::move(list)}};
}

// Draws up a plan as JSON and neither starts, stops nor saves anything. With 3 instances, target 5
// gives scale_up with difference 2, and target 1 gives scale_down with difference 2.
Json ScaleServiceUseCase::execute(const std::string& service_name, std::optional<int64_t> target_count,
                                  std::optional<int64_t> min_count, std::optional<int64_t> max_count) {
  auto service = repo_->get_by_name(service_name);
  if (!service) throw EntityNotFoundError("Service", service_name);
  const auto current = static_cast<int64_t>(service->instance_count());
  // Without a target count the current count serves as target, so the plan is no_change and the
  // limits are not looked at.
  int64_t target = current;
  if (target_count) {
    target = *target_count;
    if (target < 0) throw ValidationError("target_count", "Target count cannot be negative");
    // Both limits are inclusive: with minimum 2 and maximum 5, the targets 2 and 5 are accepted.
    if (min_count && target < *min_count)
      throw BusinessRuleViolationError(
          "min_count_violation",
          "Target count " + std::to_string(target) + " is less than minimum " + std::to_string(*min_count),
          {{"target_count", target}, {"min_count", *min_count}});
    if (max_count && target > *max_count)
      throw BusinessRuleViolationError(
          "max_count_violation", "Target count " + std::to_string(target) + " exceeds maximum " + std::to_string(*max_count),
          {{"target_count", target}, {"max_count", *max_count}});
  }
  Json plan = {{"service_name", service_name}, {"current_count", current}, {"target_count", target}};
  // This plan has no difference member, so a reader should look at action first.
  if (target == current) {
    plan["action"] = "no_change";
    plan["message"] = "Service already has target number of instances";
    return plan;
  }
  // Kept positive in both directions; action tells which way to go.
  const int64_t difference = target > current ? target - current : current - target;
  const std::string action = target > current ? "scale_up" : "scale_down";
  plan["difference"] = difference;
  plan["action"] = action;
  plan["message"] = "Service should be " + action + " by " + std::to_string(difference) + " instances";
  return plan;
}

// The repositories are created here and shared by the use cases, so a service saved by discovery
// is visible to the others. They start empty, and their content lasts as long as a use case still
// holds them.
ServicesUseCases services_use_cases(Providers providers) {
  auto services = std::make_shared<InMemoryServiceRepository>();
  auto instances = std::make_shared<InMemoryServiceInstanceRepository>();
  auto discovery = std::make_shared<ServiceDiscoveryService>(services, instances, std::move(providers));
  return ServicesUseCases{std::make_shared<DiscoverServicesUseCase>(discovery),
                          std::make_shared<RegisterServiceUseCase>(services, discovery),
                          std::make_shared<HealthCheckUseCase>(services, instances),
                          std::make_shared<ScaleServiceUseCase>(services), std::make_shared<ListServicesUseCase>(services)};
}

}  // namespace qv::gateway::model
