/*
 * Presents the gateway's service registry and the metrics collector through the ServiceDirectory
 * interface, turning registry entries into plain views and metrics into JSON. Lookups, health
 * checks, refreshes and metadata writes go to the registry, while performance figures come from
 * the collector. The factory turns down a null registry, and the methods rely on that by using
 * registry_ unchecked; a null collector is allowed.
 */
#include "host/service_directory_adapter.hpp"

#include "gateway/discovery/service_registry.hpp"
#include "monitoring/metrics_collector.hpp"

namespace qv::host {

namespace {

class RegistryDirectory : public containers::ServiceDirectory {
 public:
  RegistryDirectory(std::shared_ptr<gateway::ServiceRegistry> r, std::shared_ptr<monitoring::MetricsCollector> m)
      : registry_(std::move(r)), metrics_(std::move(m)) {}

  std::optional<containers::ServiceView> get_service(const std::string& service) const override {
    auto entry = registry_->get_service(service);
    if (!entry) return std::nullopt;
    containers::ServiceView v;
    v.metadata = entry->metadata;
    // The values are positional, so their order must follow the member order of the view's
    // endpoint type.
    for (const auto& e : entry->endpoints) v.endpoints.push_back({e.host, e.port, e.key, e.container_id});
    return v;
  }

  std::string health_status(const std::string& service, const std::string& key) const override {
    auto table = registry_->health();
    // A missing health table and an endpoint without a record both end as an empty status.
    const gateway::HealthRecord* r = table ? table->find(service, key) : nullptr;
    return r ? r->status : "";
  }

  boost::asio::awaitable<bool> check_health(const std::string& service, const std::string& key) override {
    // The key has to be resolved to its endpoint, which is what the registry's check takes. An
    // unknown service or key gives false without a check, so false alone doesn't prove an endpoint
    // unhealthy.
    auto entry = registry_->get_service(service);
    if (entry)
      for (const auto& e : entry->endpoints)
        if (e.key == key) co_return co_await registry_->check_health(service, e);
    co_return false;
  }

  boost::asio::awaitable<void> refresh() override { co_await registry_->refresh(); }

  void set_metadata(const std::string& service, const std::string& key, Json value) override {
    registry_->set_service_metadata(service, key, std::move(value));
  }

  Json performance_metrics(const std::string& service) const override {
    if (!metrics_) return Json::object();
    Json m = metrics_->get_service_metrics(service);
    // p may refer into m, so m stays a named local until the result has been copied out.
    const Json& p = json_member(m, "performance");
    return p.is_object() ? p : Json::object();
  }

 private:
  std::shared_ptr<gateway::ServiceRegistry> registry_;
  std::shared_ptr<monitoring::MetricsCollector> metrics_;
};

}  // namespace

std::shared_ptr<containers::ServiceDirectory> make_service_directory(
    std::shared_ptr<gateway::ServiceRegistry> registry, std::shared_ptr<monitoring::MetricsCollector> metrics) {
  if (!registry) return nullptr;
  return std::make_shared<RegistryDirectory>(std::move(registry), std::move(metrics));
}

}  // namespace qv::host
