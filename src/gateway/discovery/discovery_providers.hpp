#pragma once
// The discovery providers that tell the service registry which services exist and where:
// Docker container labels, Kubernetes services and endpoints, the Consul catalog, etcd keys and
// the static services of the configuration. Each answers whether it can be asked now and what it
// sees now, as an ordered map service name -> {endpoints: [EndpointRecord maps], metadata}.
// Providers run on an io thread of an http::Runtime; blocking work goes to its worker pool.
// Apart from the static provider (on a malformed port) none throws out of discover_services.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/discovery/provider_client.hpp"
#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
}

namespace qv::containers {
class ContainerService;
}

namespace qv::gateway {

class ServiceDiscoveryProvider {
 public:
  virtual ~ServiceDiscoveryProvider() = default;
  virtual boost::asio::awaitable<Json> discover_services() = 0;
  virtual boost::asio::awaitable<bool> is_available() = 0;
  // "docker", "kubernetes", "consul", "etcd", "static"
  virtual std::string get_name() const = 0;
};

class DockerProvider : public ServiceDiscoveryProvider {
 public:
  // Owns its engine client, set up here (from the environment when none is given).
  explicit DockerProvider(std::shared_ptr<containers::ContainerService> engine = nullptr);
  boost::asio::awaitable<Json> discover_services() override;
  // While the engine is unavailable, every call pings it again (on the worker pool, with the
  // same settings) and keeps a new client once it answers.
  boost::asio::awaitable<bool> is_available() override;
  std::string get_name() const override { return "docker"; }
  // The service map of a container list (ContainerSummary maps, running ones); pure.
  static Json services_from_containers(const Json& containers);

 private:
  std::shared_ptr<containers::ContainerService> engine() const;

  mutable std::mutex mu_;
  std::shared_ptr<containers::ContainerService> engine_;
};

class KubernetesProvider : public ServiceDiscoveryProvider {
 public:
  // settings: kubeconfig (path), namespace (default "default").
  explicit KubernetesProvider(const Json& settings);
  ~KubernetesProvider() override;
  boost::asio::awaitable<Json> discover_services() override;
  boost::asio::awaitable<bool> is_available() override;
  std::string get_name() const override { return "kubernetes"; }

  struct Client;

 private:
  Json settings_;
  std::string namespace_ = "default";
  std::mutex mu_;
  std::shared_ptr<Client> client_;  // set up once an availability check succeeded
  discovery::ProviderClient http_;
};

class ConsulProvider : public ServiceDiscoveryProvider {
 public:
  // settings: host ("localhost"), port (8500), datacenter, token.
  explicit ConsulProvider(const Json& settings);
  boost::asio::awaitable<Json> discover_services() override;
  boost::asio::awaitable<bool> is_available() override;
  std::string get_name() const override { return "consul"; }

 private:
  std::string base_;
  std::optional<std::string> datacenter_;
  std::optional<std::string> token_;
  discovery::ProviderClient http_;
};

class EtcdProvider : public ServiceDiscoveryProvider {
 public:
  // settings: hosts (["localhost:2379"], a text counts as one), prefix ("/services/"),
  // username, password.
  explicit EtcdProvider(const Json& settings);
  boost::asio::awaitable<Json> discover_services() override;
  boost::asio::awaitable<bool> is_available() override;
  std::string get_name() const override { return "etcd"; }

  // Service map from (key, value) pairs under the prefix, in order; pure.
  static Json services_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  const std::string& prefix);

 private:
  std::string base_;  // empty: no host configured
  std::string prefix_ = "/services/";
  std::optional<std::string> username_, password_;
  discovery::ProviderClient http_;
};

class StaticProvider : public ServiceDiscoveryProvider {
 public:
  // Reads routing.static_services from the configuration at every pass.
  explicit StaticProvider(ConfigLoader& config);
  boost::asio::awaitable<Json> discover_services() override;
  boost::asio::awaitable<bool> is_available() override;
  std::string get_name() const override { return "static"; }
  // The service map of a static_services map; throws on a malformed port.
  static Json services_from_static(const Json& static_services);

 private:
  ConfigLoader& config_;
};

}  // namespace qv::gateway
