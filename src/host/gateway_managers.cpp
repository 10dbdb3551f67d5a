/*
 * Creates the gateway's managers from their configuration sections, hands most of them to the
 * proxy, and wraps some in small adapters so that the host's code depends on its own interfaces
 * and not on the gateway's classes. The managers are held by shared pointers, and the proxy and
 * the adapters share that ownership. Calls must follow an order: build, then build_proxy, then
 * module_gateway, and the start steps after the managers exist. Failures in the guarded start
 * steps are logged and not passed on, so one manager that cannot start does not keep the host from
 * starting.
 */
#include "host/gateway_managers.hpp"

#include "containers/container_lifecycle_manager.hpp"
#include "gateway/resilience/fault_tolerance.hpp"
#include "gateway/bookkeeping/load_manager.hpp"
#include "gateway/bookkeeping/protocol_manager.hpp"
#include "gateway/resilience/resilience.hpp"
#include "gateway/bookkeeping/scalability_manager.hpp"
#include "gateway/proxy/service_proxy.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "host/module_gateway.hpp"
#include "host/routes/base_v1.hpp"
#include "host/scalability_metrics.hpp"
#include "http/runtime.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"
#include "kernel/memory_optimizer.hpp"
#include "monitoring/metrics_collector.hpp"
#include "monitoring/performance_monitor.hpp"
#include "monitoring/tracer.hpp"
#include "security/security_protection_manager.hpp"

namespace qv::host {

namespace {

// A section that is missing or is not an object, such as a list or a string, becomes an empty
// object. The managers can then count on an object, and build can add keys to it.
Json section_of(const ConfigLoader& config, const char* key) {
  Json s = config.get(key, Json::object());
  return s.is_object() ? s : Json::object();
}

// Presents the proxy as the host's module gateway. The shared pointer keeps the proxy alive as
// long as any route holds the adapter; it is used without a null test, so the proxy must exist
// when the adapter is made.
class ModuleGatewayAdapter : public ModuleGateway {
 public:
  explicit ModuleGatewayAdapter(std::shared_ptr<gateway::ServiceProxy> p) : proxy_(std::move(p)) {}
  bool has_module(const std::string& module) const override { return proxy_->is_module(module); }
  boost::asio::awaitable<http::Response> handle_module_request(http::RequestContext& ctx, const std::string& module,
                                                              const std::string& path) override {
    // Returns the proxy's awaitable as it is, without a coroutine frame in between. It starts only
    // when awaited, so ctx must live until it has finished.
    return proxy_->handle_module_request(ctx, module, path);
  }
  boost::asio::awaitable<http::Response> forward_if_module(http::RequestContext& ctx, const std::string& module,
                                                           const std::string& path) override {
    return proxy_->forward_if_module(ctx, module, path);
  }

 private:
  std::shared_ptr<gateway::ServiceProxy> proxy_;
};

class BreakerView : public CircuitBreakerView {
 public:
  explicit BreakerView(std::shared_ptr<gateway::FaultToleranceManager> ft) : ft_(std::move(ft)) {}
  Json all_snapshots() override { return ft_->get_all_circuit_breakers(); }
  std::optional<Json> snapshot(const std::string& service, const std::optional<std::string>& endpoint) override {
    Json s = ft_->get_circuit_breaker_state(service, endpoint);
    // Turns the manager's "not_initialized" state into an empty optional, so a caller can tell a
    // breaker that does not exist yet from one with a real state. A snapshot with no state field
    // compares as null and is passed on unchanged.
    if (s.value("state", Json()) == Json("not_initialized")) return std::nullopt;
    return s;
  }
  bool reset(const std::string& service, const std::optional<std::string>& endpoint) override {
    return ft_->reset_circuit_breaker(service, endpoint);
  }

 private:
  std::shared_ptr<gateway::FaultToleranceManager> ft_;
};

// One class serves two ports because both read the same collector. Each accessor below makes its
// own wrapper, but the numbers come from one place.
class MetricsText : public PrometheusSource, public MetricsSummaryPort {
 public:
  explicit MetricsText(std::shared_ptr<monitoring::MetricsCollector> m) : m_(std::move(m)) {}
  std::string prometheus_text() override { return m_->get_metrics_prometheus(); }
  Json get_metrics_summary() override { return m_->get_metrics_summary(); }

 private:
  std::shared_ptr<monitoring::MetricsCollector> m_;
};

class RegistryCatalog : public ServiceCatalogPort {
 public:
  explicit RegistryCatalog(std::shared_ptr<gateway::ServiceRegistry> r) : r_(std::move(r)) {}
  Json services() override { return r_->get_all_services(); }

 private:
  std::shared_ptr<gateway::ServiceRegistry> r_;
};

// Passes the scalability loop's calls to the manager. Its start is the way the manager's own loops
// begin, as this struct has no start step for them, though stop does end them.
class ScalabilityAdapter : public ScalabilityPort {
 public:
  explicit ScalabilityAdapter(std::shared_ptr<gateway::ScalabilityManager> m) : m_(std::move(m)) {}
  void start(boost::asio::any_io_executor ex) override { m_->start(std::move(ex)); }
  std::string get_instance_id() override { return m_->get_instance_id(); }
  void update_instance_metrics(const std::string& id, long long active, long long total) override {
    m_->update_instance_metrics(id, active, total);
  }
  void collect_scaling_metrics(long long service_count) override { m_->collect_scaling_metrics(service_count); }
  void index_service(const std::string& name, const Json& metadata) override { m_->index_service(name, metadata); }

 private:
  std::shared_ptr<gateway::ScalabilityManager> m_;
};

// The registry is taken by value so that the coroutine frame owns a reference to it. Spawning the
// member coroutine directly would keep only a bare this pointer, which could dangle if the
// managers were released while the loop ran.
boost::asio::awaitable<void> run_auto_refresh(std::shared_ptr<gateway::ServiceRegistry> registry) {
  co_await registry->auto_refresh();
}

const Logger& setup_log() {
  static const Logger log("web.setup");
  return log;
}

}  // namespace

// The managers that take a clock all get the same one, so a test or a caller that supplies its own
// clock moves them together. A constructor that throws ends the build, and the managers made so
// far are released with m.
std::shared_ptr<GatewayManagers> GatewayManagers::build(ConfigLoader& config, std::shared_ptr<Clock> clock,
                                                       const std::string& web_host, int web_port) {
  auto m = std::make_shared<GatewayManagers>();
  gateway::RegistryOptions ro;
  ro.clock = clock;
  m->service_registry = std::make_shared<gateway::ServiceRegistry>(config, ro);
  m->fault_tolerance = std::make_shared<gateway::FaultToleranceManager>(section_of(config, "fault_tolerance"), clock);
  m->container_lifecycle =
      std::make_shared<containers::ContainerLifecycleManager>(section_of(config, "container_lifecycle"));
  m->metrics_collector = std::make_shared<monitoring::MetricsCollector>(section_of(config, "metrics"), clock);
  m->metrics_collector->ensure_market_metrics();
  m->performance_monitor = std::make_shared<monitoring::PerformanceMonitor>(section_of(config, "performance"), clock);
  Json scalability = section_of(config, "scalability");
  // Set after the section is read, so host and port keys in the configuration are overridden by
  // the address given to build. The change touches only this local copy.
  scalability["host"] = web_host;
  scalability["port"] = web_port;
  m->scalability_manager = std::make_shared<gateway::ScalabilityManager>(scalability, clock);
  m->memory_optimizer = std::make_shared<MemoryOptimizer>(section_of(config, "memory_optimization"));
  m->resilience_manager = std::make_shared<gateway::ResilienceManager>(section_of(config, "resilience"), clock);
  m->load_manager = std::make_shared<gateway::LoadManager>(section_of(config, "load_management"), clock);
  m->security_protection_manager =
      std::make_shared<security::SecurityProtectionManager>(section_of(config, "security_protection"), clock);
  m->protocol_manager = std::make_shared<gateway::ProtocolManager>(section_of(config, "protocols"));
  Json tracing = section_of(config, "tracing");
  // Overrides any service_name in the tracing section, so traces carry this fixed name.
  tracing["service_name"] = "quillvane";
  m->tracer = std::make_shared<monitoring::Tracer>(tracing, clock);
  return m;
}

// Must run after build: the proxy gets the pointers as they stand now, and a manager replaced in
// this struct later would not reach it. The files callback is handed over uncalled, so the
// extensions that provide it need not be loaded yet.
void GatewayManagers::build_proxy(std::shared_ptr<gateway::Router> router, Json proxy_settings,
                                  std::function<std::shared_ptr<FilesGateway>()> files) {
  gateway::ProxyComponents c;
  c.router = std::move(router);
  c.registry = service_registry;
  c.fault_tolerance = fault_tolerance;
  c.resilience = resilience_manager;
  c.tracer = tracer;
  c.metrics = metrics_collector;
  c.performance = performance_monitor;
  c.protection = security_protection_manager;
  c.containers = container_lifecycle;
  c.memory_optimizer = memory_optimizer;
  c.files = std::move(files);
  c.proxy_settings = std::move(proxy_settings);
  service_proxy = std::make_shared<gateway::ServiceProxy>(std::move(c));
}

// Copies the proxy pointer at the time of the call. Before build_proxy it is null, and an adapter
// made then would keep the null even after the proxy is built.
std::shared_ptr<ModuleGateway> GatewayManagers::module_gateway() const {
  return std::make_shared<ModuleGatewayAdapter>(service_proxy);
}

std::shared_ptr<CircuitBreakerView> GatewayManagers::breaker_view() const {
  return std::make_shared<BreakerView>(fault_tolerance);
}

std::shared_ptr<PrometheusSource> GatewayManagers::prometheus_text() const {
  return std::make_shared<MetricsText>(metrics_collector);
}

std::shared_ptr<MetricsSummaryPort> GatewayManagers::metrics_summary() const {
  return std::make_shared<MetricsText>(metrics_collector);
}

std::shared_ptr<ScalabilityPort> GatewayManagers::scalability_port() const {
  return std::make_shared<ScalabilityAdapter>(scalability_manager);
}

std::shared_ptr<ServiceCatalogPort> GatewayManagers::service_catalog() const {
  return std::make_shared<RegistryCatalog>(service_registry);
}

boost::asio::awaitable<void> GatewayManagers::start_discovery() {
  // The first refresh is not guarded: the registry absorbs its providers' errors itself.
  co_await service_registry->refresh();
  // By now the first refresh has finished, so if the loop cannot be started the host still serves
  // with the services found so far; they are just not refreshed by it.
  try {
    http::Runtime* rt = http::Runtime::current();
    rt->spawn(rt->background_executor(), run_auto_refresh(service_registry), "service registry refresh");
  } catch (const std::exception& e) {
    setup_log().error("Не удалось запустить автообновление сервисов: %s", e.what());
  }
}

namespace {

// Starts a manager's loops on the background thread of the calling io thread's runtime (not on
// an io thread serving requests), logging the outcome.
template <class M>
void start_on_io_thread(const std::shared_ptr<M>& manager, const char* started, const char* failed) {
  http::Runtime* rt = http::Runtime::current();
  // Without a manager or a current runtime this returns silently, with neither message logged, so
  // a missing "started" line can also mean that it was called off a runtime thread.
  if (!manager || !rt) return;
  try {
    manager->start(rt->background_executor());
    setup_log().info(started);
  } catch (const std::exception& e) {
    // The prefix becomes part of the format string, so a text passed as failed must not hold a
    // percent sign of its own; the same goes for started above.
    setup_log().error(std::string(failed) + "%s", e.what());
  }
}

}  // namespace

// Takes its executor from the caller, unlike the resilience and load steps, which look up the
// current runtime's background one.
void GatewayManagers::start_performance_monitoring(boost::asio::any_io_executor ex) {
  if (!performance_monitor) return;
  try {
    performance_monitor->start_monitoring(std::move(ex), 1.0);
    setup_log().info("Мониторинг производительности запущен");
  } catch (const std::exception& e) {
    setup_log().error("Не удалось запустить мониторинг производительности: %s", e.what());
  }
}

void GatewayManagers::start_resilience() {
  start_on_io_thread(resilience_manager, "Менеджер отказоустойчивости запущен",
                     "Не удалось запустить менеджер отказоустойчивости: ");
}

void GatewayManagers::start_load() {
  start_on_io_thread(load_manager, "Менеджер нагрузки запущен", "Не удалось запустить менеджер нагрузки: ");
}

void GatewayManagers::start_protocols() {
  if (!protocol_manager) return;
  const Logger& log = setup_log();
  try {
    protocol_manager->start();
    // Runs only if start did not throw. Both calls share one handler, so a failing gRPC listener
    // is logged as a failure of the protocol manager even though its start succeeded, and what did
    // start keeps running until stop.
    protocol_manager->start_grpc_server();
    log.info("Менеджер протоколов запущен");
  } catch (const std::exception& e) {
    log.error("Не удалось запустить менеджер протоколов: %s", e.what());
  }
}

// The null tests let this run on a struct that build has not filled. The calls are made whether or
// not the matching start step ran, and discovery is stopped first.
void GatewayManagers::stop() {
  if (service_registry) service_registry->stop_auto_refresh();
  if (performance_monitor) performance_monitor->stop_monitoring();
  if (scalability_manager) scalability_manager->stop();
  if (resilience_manager) resilience_manager->stop();
  if (load_manager) load_manager->stop();
  if (protocol_manager) protocol_manager->stop();
}

}  // namespace qv::host
