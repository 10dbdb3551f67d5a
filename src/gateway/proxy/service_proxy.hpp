#pragma once
// Carries one client request addressed to a module to its backend service and back: the
// protection check, the trace span and headers, the sticky id, the endpoint (a static service
// wins, else the registry's balancer), the forwarded request with its header whitelist and
// body, the call through retry, breaker and bulkhead, and the reply or the failure. Runs on io
// threads and never blocks them (file uploads go to the worker pool).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/discovery/endpoint.hpp"
#include "http/response.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/snapshot_cell.hpp"

namespace qv {
class FilesGateway;
class MemoryOptimizer;
}
namespace qv::containers {
class RequestTracker;
}
namespace qv::http {
class Request;
class RequestContext;
}
namespace qv::monitoring {
class MetricsCollector;
class PerformanceMonitor;
class Tracer;
}
namespace qv::security {
class SecurityProtectionManager;
}

namespace qv::gateway {

struct ConnectionCount;
class FaultToleranceManager;
class OptimizedProxy;
struct ProxyResult;
struct Resolution;
class ResilienceManager;
class Router;
struct RoutingSnapshot;
class ServiceRegistry;

// What the proxy works with; every member but the router may be null (that step is skipped).
struct ProxyComponents {
  std::shared_ptr<Router> router;
  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<FaultToleranceManager> fault_tolerance;
  std::shared_ptr<ResilienceManager> resilience;
  std::shared_ptr<monitoring::Tracer> tracer;
  std::shared_ptr<monitoring::MetricsCollector> metrics;
  std::shared_ptr<monitoring::PerformanceMonitor> performance;
  std::shared_ptr<security::SecurityProtectionManager> protection;
  std::shared_ptr<containers::RequestTracker> containers;
  std::shared_ptr<MemoryOptimizer> memory_optimizer;
  // The files gateway of the application manager (looked up per multipart request).
  std::function<std::shared_ptr<FilesGateway>()> files;
  Json proxy_settings = Json::object();  // the `proxy` section
  bool lean_upstream = true;             // false: every upstream call takes the general client
  std::shared_ptr<Clock> clock;
};

enum class EndpointSource { static_service, registry };

struct ResolvedEndpoint {
  const EndpointRecord* endpoint = nullptr;
  EndpointSource source = EndpointSource::static_service;
  std::shared_ptr<const void> keep;  // holds the snapshot the record lives in
  bool has_healthy = true;           // a registry service has an endpoint not known unhealthy
  ConnectionCount* connections = nullptr;  // a registry endpoint's count with the balancer
};

class ServiceProxy {
 public:
  explicit ServiceProxy(ProxyComponents components);
  ~ServiceProxy();

  // True when a routing rule names the module.
  bool is_module(const std::string& module) const;
  // Resolves the module with the router and forwards. Throws http::HttpError 404 (no rule
  // matches) for the error handlers.
  boost::asio::awaitable<http::Response> handle_module_request(http::RequestContext& ctx, const std::string& module,
                                                               const std::string& path);
  // The same when a routing rule names the module, else an awaitable that is not valid(); one
  // lookup when a rule matches.
  boost::asio::awaitable<http::Response> forward_if_module(http::RequestContext& ctx, const std::string& module,
                                                           const std::string& path);
  // Throws http::HttpError 404 (no endpoint) and 503 (a discovered service without a healthy
  // endpoint) for the error handlers, when awaited.
  boost::asio::awaitable<http::Response> proxy_to_service(http::RequestContext& ctx, std::string service,
                                                          std::string forwarded_path);
  // A static service with a host wins, else the registry's choice; nullopt when neither has one.
  // Throws std::invalid_argument for a static entry whose port is not a whole number.
  std::optional<ResolvedEndpoint> resolve_proxy_endpoint(const std::string& service, const std::string& client_ip,
                                                         const std::optional<std::string>& session_id);
  // The upload summary of a multipart request when a files provider stored at least one file.
  boost::asio::awaitable<std::optional<Json>> process_files_in_request(http::RequestContext& ctx);

  // The pooled client (made on first use).
  OptimizedProxy& optimized_proxy();
  const ProxyComponents& components() const { return c_; }

  // The upstream URL path for a forwarded path: '/' trimmed at both ends, cut before '?', dot
  // segments resolved so the path cannot climb above the rule's prefix, re-encoded.
  static std::string upstream_path(const std::string& forwarded_path);
  // The same appended to out.
  static void append_upstream_path(std::string& out, std::string_view forwarded_path);
  // The path with "." and ".." segments resolved (never above its start); slashes kept.
  static std::string resolve_dot_segments(const std::string& path);

  struct StaticCache;

 private:
  // The forwarding to a resolved rule's service (path below its prefix).
  boost::asio::awaitable<http::Response> forward_to(http::RequestContext& ctx, Resolution& rule,
                                                    const std::string& path);
  [[noreturn]] void no_route(const std::string& module, const http::Request& req) const;

  // The steps of one forwarded request, in order, over one state object.
  struct Exchange;
  class ActiveRequest;
  // A forwarded request's names and state, kept by the io thread between requests.
  struct Call;
  using CallPtr = std::unique_ptr<Call>;
  static CallPtr take_call();
  static void keep_call(CallPtr call);
  // The whole forwarded request: one coroutine frame, which holds only the call.
  boost::asio::awaitable<http::Response> run_call(http::RequestContext& ctx, CallPtr call);
  bool open_exchange(http::RequestContext& ctx, Call& call);
  http::Response close_call(CallPtr call, const std::exception_ptr& failure);
  void read_request(Exchange& x);
  // False when the protection refused the request (its answer in refusal).
  bool check_protection(Exchange& x, std::optional<http::Response>& refusal);
  void start_trace(Exchange& x);
  void pick_sticky_id(Exchange& x);
  void choose_endpoint(Exchange& x);
  void build_target(Exchange& x);
  bool takes_files(Exchange& x);
  void attach_body(Exchange& x);
  void forward_headers(Exchange& x);
  void log_forwarding(Exchange& x);
  http::Response reply(Exchange& x, ProxyResult& result);
  http::Response failure_reply(Exchange& x, const std::exception_ptr& failure);
  // The reply of a call with no upstream result: the refusal or the failure's.
  http::Response refusal_or_failure(CallPtr call, const std::exception_ptr& failure);
  [[noreturn]] void endpoint_missing(Exchange& x, int status);

  // resolve_proxy_endpoint with the sticky id as a view ("" for none).
  std::optional<ResolvedEndpoint> resolve_endpoint(const std::string& service, const std::string& client_ip,
                                                   std::string_view session_id);
  // The static services of the router's rules now (rebuilt when the rules change).
  std::shared_ptr<const StaticCache> static_cache();
  std::shared_ptr<const StaticCache> rebuild_static_cache();
  static std::vector<std::string_view> path_segments(std::string_view path);

  ProxyComponents c_;
  Logger log_{"gateway.proxy"};
  std::once_flag proxy_once_;
  std::unique_ptr<OptimizedProxy> proxy_;
  std::atomic<OptimizedProxy*> proxy_ready_{nullptr};  // proxy_ once made
  std::mutex cache_mu_;  // one rebuild at a time
  SnapshotCell<StaticCache> cache_;
};

}  // namespace qv::gateway
