#pragma once
// The gateway-core managers the web host builds at start, with the adapters through which the
// host's routes, guards and loops reach them.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "kernel/json.hpp"

namespace qv {
class ConfigLoader;
class Clock;
class FilesGateway;
class MemoryOptimizer;
}
namespace qv::gateway {
class FaultToleranceManager;
class LoadManager;
class ProtocolManager;
class ResilienceManager;
class Router;
class ScalabilityManager;
class ServiceProxy;
class ServiceRegistry;
}
namespace qv::monitoring {
class MetricsCollector;
class PerformanceMonitor;
class Tracer;
}
namespace qv::security {
class SecurityProtectionManager;
}
namespace qv::containers {
class ContainerLifecycleManager;
}

namespace qv::host {

class CircuitBreakerView;
class MetricsSummaryPort;
class ModuleGateway;
class PrometheusSource;
class ScalabilityPort;
class ServiceCatalogPort;

struct GatewayManagers {
  std::shared_ptr<gateway::ServiceRegistry> service_registry;
  std::shared_ptr<gateway::FaultToleranceManager> fault_tolerance;
  std::shared_ptr<containers::ContainerLifecycleManager> container_lifecycle;
  std::shared_ptr<monitoring::MetricsCollector> metrics_collector;
  std::shared_ptr<monitoring::PerformanceMonitor> performance_monitor;
  std::shared_ptr<gateway::ScalabilityManager> scalability_manager;
  std::shared_ptr<MemoryOptimizer> memory_optimizer;
  std::shared_ptr<gateway::ResilienceManager> resilience_manager;
  std::shared_ptr<gateway::LoadManager> load_manager;
  std::shared_ptr<security::SecurityProtectionManager> security_protection_manager;
  std::shared_ptr<gateway::ProtocolManager> protocol_manager;
  std::shared_ptr<monitoring::Tracer> tracer;
  std::shared_ptr<gateway::ServiceProxy> service_proxy;

  // Builds the managers from their configuration sections, in the web host's order. The
  // scalability manager's own instance is the web host's host and port.
  static std::shared_ptr<GatewayManagers> build(ConfigLoader& config, std::shared_ptr<Clock> clock,
                                                const std::string& web_host, int web_port);
  // The proxy over the application's router (`proxy` section); files come from the extensions'
  // capabilities when the proxy first asks.
  void build_proxy(std::shared_ptr<gateway::Router> router, Json proxy_settings,
                   std::function<std::shared_ptr<FilesGateway>()> files);

  // The host's views of these managers: the proxy as the module routes' gateway, the breakers
  // and the Prometheus text for the base routes, and the scalability loop's three ports.
  std::shared_ptr<ModuleGateway> module_gateway() const;
  std::shared_ptr<CircuitBreakerView> breaker_view() const;
  std::shared_ptr<PrometheusSource> prometheus_text() const;
  std::shared_ptr<MetricsSummaryPort> metrics_summary() const;
  std::shared_ptr<ScalabilityPort> scalability_port() const;
  std::shared_ptr<ServiceCatalogPort> service_catalog() const;

  // Before serving: one registry refresh, then its background loop (on an io thread).
  boost::asio::awaitable<void> start_discovery();
  // Before serving, after the security step: the performance monitor's snapshots every second.
  void start_performance_monitoring(boost::asio::any_io_executor ex);
  // Before serving, after the security and scalability steps: the resilience loops.
  void start_resilience();
  // Next: the load manager's processor.
  void start_load();
  // Last: the protocol manager and its optional gRPC listener (may block: a worker thread).
  void start_protocols();
  // Stops the loops and listeners the steps above started (the process normally never does).
  void stop();
};

}  // namespace qv::host
