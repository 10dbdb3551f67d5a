#pragma once
// The layered services model beside the live registry: services with metadata and endpoint
// instances, their repositories (in memory), a discovery service over the discovery providers,
// and the use cases. It keeps services in memory of its own; AppContainer::services_use_cases
// builds it when asked, and nothing in the running server asks.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/entity_id.hpp"
#include "kernel/json.hpp"
#include "kernel/repository.hpp"
#include "kernel/timestamp.hpp"
#include "kernel/value_object.hpp"

namespace qv::gateway {
class ServiceDiscoveryProvider;
}

namespace qv::gateway::model {

// "healthy", "unhealthy", "unknown", "degraded"
bool is_service_status(const std::string& text);
// Health of an instance: "up", "down", "unknown".
bool is_health_status(const std::string& text);

class ServiceMetadata final : public ValueObject {
 public:
  explicit ServiceMetadata(std::string version = "unknown", std::string environment = "production",
                           std::vector<std::string> tags = {}, std::optional<std::string> description = std::nullopt,
                           std::optional<std::string> owner = std::nullopt);
  // From a map (any list of tags); absent keys take the defaults.
  static ServiceMetadata from_json(const Json& map);

  const std::string& version() const { return version_; }
  const std::string& environment() const { return environment_; }
  const std::vector<std::string>& tags() const { return tags_; }

  std::vector<Attribute> attributes() const override;
  std::string type_name() const override { return "ServiceMetadata"; }

 private:
  std::string version_, environment_;
  std::vector<std::string> tags_;
  std::optional<std::string> description_, owner_;
};

class ServiceInstance {
 public:
  // Throws std::invalid_argument "Host cannot be empty", "Port must be between 1 and 65535",
  // or for a health status other than up, down, unknown.
  ServiceInstance(EntityId id, std::string service_name, std::string host, int64_t port, std::string protocol = "http",
                  std::optional<std::string> health_path = std::nullopt, std::string health_status = "unknown",
                  std::optional<Timestamp> last_health_check = std::nullopt, Json metadata = Json::object(),
                  std::optional<Timestamp> created_at = std::nullopt, std::optional<Timestamp> updated_at = std::nullopt);

  const EntityId& id() const { return id_; }
  const std::string& service_name() const { return service_name_; }
  const std::string& health_status() const { return health_status_; }
  const std::optional<Timestamp>& last_health_check() const { return last_health_check_; }
  std::string url() const;
  bool is_healthy() const { return health_status_ == "up"; }
  // A new instance with that status, checked at `at` (now when none).
  ServiceInstance update_health_status(const std::string& status, std::optional<Timestamp> at = std::nullopt) const;

  Json to_dict() const;
  // host and port required (std::invalid_argument otherwise); a new id when none; times now.
  static ServiceInstance from_dict(const Json& map);

 private:
  EntityId id_;
  std::string service_name_, host_;
  int64_t port_;
  std::string protocol_;
  std::optional<std::string> health_path_;
  std::string health_status_;
  std::optional<Timestamp> last_health_check_;
  Json metadata_;
  Timestamp created_at_, updated_at_;
};

class Service {
 public:
  // Throws std::invalid_argument "Service name cannot be empty".
  Service(EntityId id, std::string name, ServiceMetadata metadata = ServiceMetadata(),
          std::vector<ServiceInstance> instances = {}, std::optional<Timestamp> created_at = std::nullopt,
          std::optional<Timestamp> updated_at = std::nullopt);

  const EntityId& id() const { return id_; }
  const std::string& name() const { return name_; }
  const ServiceMetadata& metadata() const { return metadata_; }
  const std::vector<ServiceInstance>& instances() const { return instances_; }
  // "unknown" without instances, "unhealthy" when none is up, "healthy" when all are, else "degraded".
  std::string status() const;
  std::vector<ServiceInstance> healthy_instances() const;
  std::size_t instance_count() const { return instances_.size(); }
  std::size_t healthy_instance_count() const;

  // Each gives a new service; std::invalid_argument for a URL already present or an unknown id.
  Service add_instance(const ServiceInstance& instance) const;
  Service remove_instance(const EntityId& instance_id) const;
  Service update_instance(const EntityId& instance_id, const Json& changes) const;

  Json to_dict() const;
  static Service from_dict(const Json& map);

 private:
  Service with_instances(std::vector<ServiceInstance> instances) const;
  EntityId id_;
  std::string name_;
  ServiceMetadata metadata_;
  std::vector<ServiceInstance> instances_;
  Timestamp created_at_, updated_at_;
};

class ServiceRepository : public Repository<Service> {
 public:
  virtual std::optional<Service> get_by_name(const std::string& name) = 0;
  virtual std::vector<Service> get_by_environment(const std::string& environment) = 0;
  virtual std::vector<Service> get_by_tags(const std::vector<std::string>& tags) = 0;
  virtual std::vector<Service> get_healthy_services() = 0;
};

class ServiceInstanceRepository : public Repository<ServiceInstance> {
 public:
  virtual std::vector<ServiceInstance> get_by_service_name(const std::string& service_name) = 0;
  virtual std::vector<ServiceInstance> get_healthy_instances(const std::string& service_name) = 0;
};

// Services by name in insertion order. Filters of get_all: environment, tags (one in common),
// status (must name a service status: std::invalid_argument otherwise); then offset and limit,
// each only when not zero.
class InMemoryServiceRepository : public ServiceRepository {
 public:
  std::optional<Service> get_by_id(const EntityId& id) override;
  std::vector<Service> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                               std::optional<int64_t> offset = std::nullopt) override;
  Service save(const Service& service) override;
  bool remove(const EntityId& id) override;
  bool exists(const EntityId& id) override { return get_by_id(id).has_value(); }
  std::optional<Service> get_by_name(const std::string& name) override;
  std::vector<Service> get_by_environment(const std::string& environment) override;
  std::vector<Service> get_by_tags(const std::vector<std::string>& tags) override;
  std::vector<Service> get_healthy_services() override;

 private:
  std::vector<Service> all() const;
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Service> by_name_;
};

// Instances by id, and per service the ids in the order first saved. Filters of get_all:
// service_name, is_healthy.
class InMemoryServiceInstanceRepository : public ServiceInstanceRepository {
 public:
  std::optional<ServiceInstance> get_by_id(const EntityId& id) override;
  std::vector<ServiceInstance> get_all(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                                       std::optional<int64_t> offset = std::nullopt) override;
  ServiceInstance save(const ServiceInstance& instance) override;
  bool remove(const EntityId& id) override;
  bool exists(const EntityId& id) override { return get_by_id(id).has_value(); }
  std::vector<ServiceInstance> get_by_service_name(const std::string& service_name) override;
  std::vector<ServiceInstance> get_healthy_instances(const std::string& service_name) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> order_;  // ids, first saved first
  std::unordered_map<std::string, ServiceInstance> by_id_;
  std::unordered_map<std::string, std::vector<std::string>> by_service_;
};

using Providers = std::vector<std::shared_ptr<ServiceDiscoveryProvider>>;

class ServiceDiscoveryService {
 public:
  ServiceDiscoveryService(std::shared_ptr<ServiceRepository> services, std::shared_ptr<ServiceInstanceRepository> instances,
                          Providers providers)
      : services_(std::move(services)), instances_(std::move(instances)), providers_(std::move(providers)) {}

  // Asks every available provider in order and saves the services it found (replacing by name).
  boost::asio::awaitable<std::vector<Service>> discover_services();
  // service_name, status, instance_count, healthy_instance_count, instances, metadata; none when unknown.
  std::optional<Json> get_service_status(const std::string& name);
  // BusinessRuleViolationError "service_name_required" or "duplicate_instances".
  void validate_service(const Service& service) const;

 private:
  std::shared_ptr<ServiceRepository> services_;
  std::shared_ptr<ServiceInstanceRepository> instances_;
  Providers providers_;
};

class DiscoverServicesUseCase {
 public:
  explicit DiscoverServicesUseCase(std::shared_ptr<ServiceDiscoveryService> d) : discovery_(std::move(d)) {}
  boost::asio::awaitable<std::vector<Service>> execute() { return discovery_->discover_services(); }

 private:
  std::shared_ptr<ServiceDiscoveryService> discovery_;
};

class RegisterServiceUseCase {
 public:
  RegisterServiceUseCase(std::shared_ptr<ServiceRepository> r, std::shared_ptr<ServiceDiscoveryService> d)
      : repo_(std::move(r)), discovery_(std::move(d)) {}
  // ValidationError on "name"; BusinessRuleViolationError "service_already_exists" and those of
  // validate_service.
  Service execute(const Json& data);

 private:
  std::shared_ptr<ServiceRepository> repo_;
  std::shared_ptr<ServiceDiscoveryService> discovery_;
};

class HealthCheckUseCase {
 public:
  HealthCheckUseCase(std::shared_ptr<ServiceRepository> r, std::shared_ptr<ServiceInstanceRepository> i)
      : repo_(std::move(r)), instances_(std::move(i)) {}
  // The stored health states (nothing is probed); EntityNotFoundError "Service" / "ServiceInstance".
  Json execute(const std::string& service_name, const std::optional<std::string>& instance_id = std::nullopt);

 private:
  std::shared_ptr<ServiceRepository> repo_;
  std::shared_ptr<ServiceInstanceRepository> instances_;
};

class ScaleServiceUseCase {
 public:
  explicit ScaleServiceUseCase(std::shared_ptr<ServiceRepository> r) : repo_(std::move(r)) {}
  // A plan; changes nothing.
  Json execute(const std::string& service_name, std::optional<int64_t> target_count = std::nullopt,
               std::optional<int64_t> min_count = std::nullopt, std::optional<int64_t> max_count = std::nullopt);

 private:
  std::shared_ptr<ServiceRepository> repo_;
};

class ListServicesUseCase {
 public:
  explicit ListServicesUseCase(std::shared_ptr<ServiceRepository> r) : repo_(std::move(r)) {}
  std::vector<Service> execute(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                               std::optional<int64_t> offset = std::nullopt) {
    return repo_->get_all(filters, limit, offset);
  }
  std::vector<Service> get_by_environment(const std::string& e) { return repo_->get_by_environment(e); }
  std::vector<Service> get_by_tags(const std::vector<std::string>& t) { return repo_->get_by_tags(t); }
  std::vector<Service> get_healthy_services() { return repo_->get_healthy_services(); }

 private:
  std::shared_ptr<ServiceRepository> repo_;
};

struct ServicesUseCases {
  std::shared_ptr<DiscoverServicesUseCase> discover;
  std::shared_ptr<RegisterServiceUseCase> register_service;
  std::shared_ptr<HealthCheckUseCase> health_check;
  std::shared_ptr<ScaleServiceUseCase> scale;
  std::shared_ptr<ListServicesUseCase> list;
};

// The composition container's factory: new in-memory repositories, a discovery service over
// `providers` and the five use cases.
ServicesUseCases services_use_cases(Providers providers);

}  // namespace qv::gateway::model
