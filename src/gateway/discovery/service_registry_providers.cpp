// The registry's own discovery providers, built from the configuration. Kept apart from the rest
// of the registry so that code using injected providers does not link every provider.
#include "gateway/discovery/discovery_providers.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "kernel/config_loader.hpp"

namespace qv::gateway {

// The providers are built in the body because build_providers logs through log_, which is
// constructed by then. init_components runs once providers_ is filled.
ServiceRegistry::ServiceRegistry(ConfigLoader& config, Options options) : config_(config), options_(std::move(options)) {
  providers_ = build_providers(config_, log_);
  init_components();
}

// Returns the wanted providers in the order of kKinds, whatever order the configuration names them
// in. A wanted name that matches no row has no effect here.
std::vector<std::shared_ptr<ServiceDiscoveryProvider>> ServiceRegistry::build_providers(ConfigLoader& config,
                                                                                        const Logger& log) {
  const Json sd = config.get("service_discovery", Json::object());
  // Copies one kind's settings, or gives an empty object when there are none, so the constructor
  // still gets an object.
  auto settings = [&](const char* key) {
    const Json* s = json_object_at(&sd, key);
    return s ? *s : Json::object();
  };
  struct Kind {
    const char* name;
    const char* label;
  };
  static constexpr Kind kKinds[] = {
      {"docker", "Docker"}, {"kubernetes", "Kubernetes"}, {"consul", "Consul"}, {"etcd", "etcd"}, {"static", "Static"}};

  std::vector<std::shared_ptr<ServiceDiscoveryProvider>> out;
  const auto wanted = providers_to_build(json_member(sd, "providers"));
  for (const Kind& kind : kKinds) {
    if (std::find(wanted.begin(), wanted.end(), kind.name) == wanted.end()) continue;
    const std::string n = kind.name;
    // Each kind has its own try, so a constructor that throws costs that one provider and the loop
    // goes on.
    try {
      std::shared_ptr<ServiceDiscoveryProvider> p;
      // The last branch takes every name not tested above it, so a new row in kKinds needs its own
      // branch or it is built as a StaticProvider.
      if (n == "docker")
        p = std::make_shared<DockerProvider>();
      else if (n == "kubernetes")
        p = std::make_shared<KubernetesProvider>(settings("kubernetes"));
      else if (n == "consul")
        p = std::make_shared<ConsulProvider>(settings("consul"));
      else if (n == "etcd")
        p = std::make_shared<EtcdProvider>(settings("etcd"));
      else
        p = std::make_shared<StaticProvider>(config);
      out.push_back(std::move(p));
      log.info(std::string(kind.label) + " provider initialized");
    } catch (const std::exception& e) {
      log.warning("Failed to initialize %s provider: %s", kind.label, e.what());
    }
  }
  if (out.empty()) log.warning("No Service Discovery providers available");
  return out;
}

}  // namespace qv::gateway
