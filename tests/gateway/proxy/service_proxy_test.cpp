// The proxy path end to end over loopback: a gateway application with the module routes and
// the error handlers, fake upstreams served by the same framework, real managers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "containers/container_lifecycle_manager.hpp"
#include "containers/docker_test_support.hpp"
#include "gateway/resilience/fault_tolerance.hpp"
#include "gateway/resilience/resilience.hpp"
#include "gateway/routing/router.hpp"
#include "gateway/proxy/optimized_proxy.hpp"
#include "gateway/proxy/service_proxy.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "host/error_pages.hpp"
#include "host/module_gateway.hpp"
#include "host/routes/module_routes.hpp"
#include "host/security_middleware.hpp"
#include "host/served_app.hpp"
#include "http/async.hpp"
#include "http/async_utils.hpp"
#include "http/blocking_http_client.hpp"
#include "http/client_fakes.hpp"
#include "http/server.hpp"
#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/files_gateway.hpp"
#include "monitoring/metrics_collector.hpp"
#include "monitoring/performance_monitor.hpp"
#include "monitoring/tracer.hpp"
#include "security/security_manager.hpp"
#include "security/security_protection_manager.hpp"
#include "allocation_counter.hpp"
#include "support/raw_client.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;

// What an upstream saw of one request.
struct Seen {
  std::string method, path, query;
  http::Headers headers;
  std::string body;
};

// Zeros one byte past the proxy's reply bound, gzipped (about 64 KiB).
std::string gzip_bomb() {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own, to
  // match the gzip Content-Encoding the reply declares.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  static const std::string zeros(1 << 20, '\0');
  // The output space is set once and not refilled in the loop, so it must hold the whole result.
  // Deflate shrinks zeros by roughly a thousand to one, so a 512th of the input leaves about twice
  // the room needed.
  std::string out(OptimizedProxy::kMaxReplyBytes / 512, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Feeds the same block of 1 MiB of zeros again and again instead of holding the whole input in
  // memory. The count ends one byte past the bound, and the last piece is passed with Z_FINISH,
  // which writes the remaining data and the gzip trailer.
  for (std::uint64_t left = OptimizedProxy::kMaxReplyBytes + 1; left > 0;) {
    const std::size_t n = std::min<std::uint64_t>(left, zeros.size());
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(n);
    deflate(&zs, left ? Z_NO_FLUSH : Z_FINISH);
  }
  // The length is taken from the stream before deflateEnd releases its state; cutting the string
  // drops the unused tail, which would otherwise be sent as part of the reply.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A fake backend: records every request and answers by path.
class Upstream {
 public:
  Upstream() : app_(std::make_shared<http::App>()) {
    // Both routes record the request before they answer, so by the time a client has its reply the
    // request is in the list. The handlers can run on several threads, hence the lock around the
    // list they share.
    auto record = [this](http::RequestContext& ctx) {
      const auto& r = ctx.request();
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.path, r.query_string, r.headers, r.body});
    };
    http::route_async(*app_, "/<path:p>", {"GET", "POST", "PUT", "DELETE", "PATCH"},
                      [this, record](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
                        record(ctx);
                        const std::string& p = ctx.request().path;
                        if (p == "/slow") {
                          const int now = ++slow_in_flight_;
                          // Raises the recorded peak without a lock. When the exchange fails, it
                          // loads the current peak into the local variable and the condition is
                          // tested again: with now at 3 and another thread having just stored 4,
                          // the loop ends and 4 stays.
                          for (int peak = slow_peak_.load(); now > peak && !slow_peak_.compare_exchange_weak(peak, now);) {
                          }
                          // The pause is what lets requests pile up here; with instant answers the
                          // peak would say little about whether the gateway forwards in parallel.
                          co_await http::async_sleep(50ms);
                          --slow_in_flight_;
                          co_return http::Response::json(Json{{"slow", true}});
                        }
                        if (p == "/fail") co_return http::Response::json(Json{{"error", "boom"}}, 500);
                        if (p == "/sleep") {
                          // Longer than the read timeout of one second that the client comparison
                          // sets, and short enough to be answered under the default settings used
                          // by the container test.
                          co_await http::async_sleep(2500ms);
                          co_return http::Response::json(Json{{"late", true}});
                        }
                        // The body goes out in three writes that split the JSON in the middle of
                        // the array, so a proxy that treated one piece as the whole reply would
                        // not deliver valid JSON.
                        if (p == "/chunked")
                          co_return http::Response::stream_body("application/json", [](http::StreamWriter& w) {
                            w.write(R"({"parts":)");
                            w.write(R"([1,2,)");
                            w.write(R"(3]})");
                          });
                        if (p == "/big") co_return http::Response::bytes(std::string(300 * 1024, 'b'), "text/plain");
                        if (p == "/nocontent") co_return http::Response::empty(204);
                        if (p == "/notmodified") co_return http::Response::empty(304);
                        if (p == "/moved") co_return http::Response::redirect("/after-redirect", 302);
                        if (p == "/badjson") co_return http::Response::bytes("{not json", "application/json");
                        if (p == "/deflate") {
                          std::string plain = R"({"packed":true})";
                          // compressBound gives the worst-case size, and compress then stores the
                          // real one in the same variable, to which the string is cut. compress
                          // writes the zlib format, which is what the HTTP coding named deflate
                          // stands for.
                          uLongf size = compressBound(plain.size());
                          std::string packed(size, '\0');
                          compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                                   reinterpret_cast<const Bytef*>(plain.data()), plain.size());
                          packed.resize(size);
                          http::Response r = http::Response::bytes(std::move(packed), "application/json");
                          r.header("Content-Encoding", "deflate");
                          co_return r;
                        }
                        if (p == "/bomb") {
                          // Built on the first request and kept, because compressing the whole
                          // input again for each call would slow the tests down.
                          static const std::string packed = gzip_bomb();
                          http::Response r = http::Response::bytes(packed, "application/json");
                          r.header("Content-Encoding", "gzip");
                          co_return r;
                        }
                        if (p == "/array")
                          co_return http::Response::bytes("[1, 2, 3]", "application/json");
                        if (p == "/text")
                          co_return http::Response::text("plain words", 201, "text/x-custom; charset=utf-8");
                        // Paths without a case of their own are echoed in the body, which is how
                        // tests learn what path arrived. The extra header is there so that a test
                        // can see that it does not reach the client.
                        http::Response r = http::Response::json(Json{{"ok", true}, {"path", p}});
                        r.header("X-Upstream", "1");
                        co_return r;
                      });
    http::route_async(*app_, "/", {"GET"}, [this, record](http::RequestContext& ctx) -> boost::asio::awaitable<http::Response> {
      record(ctx);
      co_return http::Response::json(Json{{"root", true}});
    });
    // The application is served only after its routes are in place, so no request can meet a
    // half-built route table.
    served_ = std::make_unique<hosttest::ServedApp>(app_);
  }
  int port() const { return served_->port(); }
  // The most /slow requests the upstream held at once.
  int slow_peak() const { return slow_peak_.load(); }
  // Returns a copy made under the lock, so a caller may index and iterate it while handlers are
  // still adding requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<http::App> app_;
  std::unique_ptr<hosttest::ServedApp> served_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> slow_in_flight_{0};
  std::atomic<int> slow_peak_{0};
};

// Connects the module routes, which know just the gateway interface, to the proxy under test. It
// forwards the membership question and the handling separately and leaves forward_if_module to the
// base class, which gives the two-step way of reaching the proxy.
class ProxyAdapter : public host::ModuleGateway {
 public:
  explicit ProxyAdapter(std::shared_ptr<ServiceProxy> p) : p_(std::move(p)) {}
  bool has_module(const std::string& m) const override { return p_->is_module(m); }
  boost::asio::awaitable<http::Response> handle_module_request(http::RequestContext& ctx, const std::string& module,
                                                              const std::string& path) override {
    co_return co_await p_->handle_module_request(ctx, module, path);
  }

 private:
  std::shared_ptr<ServiceProxy> p_;
};

// The same, with the proxy's own one-lookup answer to whether the module is known.
class OneLookupAdapter : public ProxyAdapter {
 public:
  // The base is initialised before the member, so it receives its copy of the pointer before the
  // move empties the parameter. The second copy is needed because the base keeps its own one
  // private.
  explicit OneLookupAdapter(std::shared_ptr<ServiceProxy> p) : ProxyAdapter(p), p_(std::move(p)) {}
  boost::asio::awaitable<http::Response> forward_if_module(http::RequestContext& ctx, const std::string& module,
                                                           const std::string& path) override {
    return p_->forward_if_module(ctx, module, path);
  }

 private:
  std::shared_ptr<ServiceProxy> p_;
};

// Discovery that reports what the test says.
class FixedProvider : public ServiceDiscoveryProvider {
 public:
  explicit FixedProvider(Json services) : services_(std::move(services)) {}
  boost::asio::awaitable<Json> discover_services() override { co_return services_; }
  boost::asio::awaitable<bool> is_available() override { co_return true; }
  std::string get_name() const override { return "fixed"; }

 private:
  Json services_;
};

// A files provider that stores nothing. The results follow from the call alone: ids count up from
// f-1 and the hash is the letter h with the byte count, so an upload of five bytes as the first
// file gives f-1 and h5, which a test can compare literally.
class MemoryFiles : public FilesPort {
 public:
  bool is_available() override { return true; }
  FileRef upload_bytes(const std::string& data, const std::string& filename, const std::string& mime_type,
                       const std::optional<std::string>& scope, const Json&) override {
    FileRef r;
    r.id = "f-" + std::to_string(++n_);
    r.filename = filename;
    r.mime_type = mime_type;
    r.size = static_cast<int64_t>(data.size());
    r.scope = scope.value_or("platform");
    r.hash_sha256 = "h" + std::to_string(data.size());
    return r;
  }
  std::optional<FileRef> get_metadata(const std::string&) override { return std::nullopt; }
  std::optional<std::string> resolve_delivery_url(const std::string&, std::optional<int64_t>,
                                                  const std::optional<std::string>&) override {
    return std::nullopt;
  }
  bool delete_file(const std::string&, bool) override { return true; }
  Json get_health() override { return Json{{"status", "ok"}}; }

 private:
  std::atomic<int> n_{0};
};

// What a test may change about the gateway it builds. The defaults describe a gateway without
// rules, services or files provider that uses the lean upstream client, so a test sets just the
// fields it is about.
struct GatewayOptions {
  Json static_services = Json::object();
  Json rules = Json::array();
  Json discovered = Json::object();  // services of the fixed provider
  Json protection = Json::object();
  Json resilience = Json::object();  // the `resilience` section (bulkheads)
  Json fault_tolerance = Json::object();  // the fault tolerance manager's settings (retries, breakers)
  bool with_files = false;
  bool lean_upstream = true;
  Json proxy_settings = Json::object();
  std::size_t max_traces = monitoring::Tracer::kDefaultMaxTraces;  // of the span store
  bool one_lookup = false;  // the module routes reach the proxy through OneLookupAdapter
  Json sessions = Json::object();  // the `sessions` section (sticky cookie settings)
  http::BeforeHook before;  // run on each request ahead of the routes, when set
  // The container manager; none: one over a missing engine.
  std::shared_ptr<containers::ContainerLifecycleManager> containers;
  std::shared_ptr<host::SecurityChecks> security;  // the IP/WAF hook, when set
};

// The gateway under test with its managers.
class Gateway {
 public:
  // Builds the managers by hand, keeps shared pointers to those the tests inspect, hands the set
  // to the proxy and serves an application around it. The order matters: the routing section is
  // set before the router and the registry are made from it, and the serving starts after routes
  // and hooks are registered.
  explicit Gateway(const GatewayOptions& o) {
    config_file_ = dir_.file("config.yml");
    // An empty configuration file gives the loader something valid to read; the actual sections
    // are then set in memory.
    test::write_file(config_file_, "{}");
    config_ = std::make_unique<ConfigLoader>(config_file_);
    config_->load();
    config_->set("routing", Json{{"rules", o.rules}, {"static_services", o.static_services}});
    if (!o.sessions.empty()) config_->set("sessions", o.sessions);

    ProxyComponents c;
    c.router = Router::from_config(config_->get("routing"));
    c.router->set_static_services(o.static_services);
    RegistryOptions ro;
    // Takes the place of a real health check: the verdict comes from the flag and the set of keys
    // that the test controls, so no upstream has to fail for an endpoint to be reported down. An
    // endpoint is healthy when the general flag is set and its own key is not in the set.
    ro.probe = [this](Json endpoint, std::string, Json) -> boost::asio::awaitable<Json> {
      bool h = healthy_.load();
      {
        std::lock_guard lock(mu_);
        h = h && !down_.contains(endpoint_key(endpoint));
      }
      co_return Json{{"healthy", h}, {"status", h ? "healthy" : "unhealthy"}, {"response_time", 0.0}};
    };
    std::vector<std::shared_ptr<ServiceDiscoveryProvider>> providers{std::make_shared<FixedProvider>(o.discovered)};
    c.registry = registry = std::make_shared<ServiceRegistry>(*config_, providers, ro);
    // The last argument stands in for the wait between attempts: it notes the pause in seconds and
    // returns at once. Retry tests can so check the length of the pauses without spending that
    // time.
    c.fault_tolerance = fault_tolerance = std::make_shared<FaultToleranceManager>(
        o.fault_tolerance, nullptr, nullptr, [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
          std::lock_guard lock(mu_);
          pauses_.push_back(std::chrono::duration<double>(d).count());
          co_return;
        });
    c.resilience = resilience = std::make_shared<ResilienceManager>(o.resilience);
    c.tracer = tracer =
        std::make_shared<monitoring::Tracer>(Json{{"service_name", "quillvane"}}, nullptr, nullptr, o.max_traces);
    c.metrics = metrics = std::make_shared<monitoring::MetricsCollector>();
    c.performance = performance = std::make_shared<monitoring::PerformanceMonitor>();
    c.protection = c_protection_ = std::make_shared<security::SecurityProtectionManager>(o.protection);
    // The socket path lies in the temporary directory and nothing creates it, so the default
    // container manager has no engine to reach.
    c.containers = containers =
        o.containers ? o.containers
                     : std::make_shared<containers::ContainerLifecycleManager>(
                           Json::object(), containers::test::engine_at("unix://" + dir_.file("no-engine.sock")));
    c.lean_upstream = o.lean_upstream;
    c.proxy_settings = o.proxy_settings;
    if (o.with_files) {
      auto caps = std::make_shared<CapabilityRegistry>();
      caps->register_capability("files", std::make_shared<MemoryFiles>(), "files-plugin");
      auto files = std::make_shared<FilesGateway>(caps);
      // The lambda holds the files gateway, and through it the capability registry, so both live
      // as long as the proxy can ask for them.
      c.files = [files] { return files; };
    }
    // The component set is moved away here; whatever the tests look at later was copied into
    // members while it was being filled.
    proxy = std::make_shared<ServiceProxy>(std::move(c));

    auto app = std::make_shared<http::App>();
    host::register_error_handlers(*app, [] { return Json::object(); });
    if (o.before) app->before_request(o.before);
    if (o.security) host::register_security_middleware(*app, o.security);
    app->set_connection_observer(c_protection_->connection_observer());
    auto adapter = o.one_lookup ? std::make_shared<OneLookupAdapter>(proxy) : std::make_shared<ProxyAdapter>(proxy);
    // The routes get a raw pointer on each call, but the lambda owns the adapter, which therefore
    // stays alive as long as the routes do.
    host::register_module_routes(*app, [adapter] { return adapter.get(); });
    // The first refresh runs before serving starts, so discovered services are known to the
    // registry when the first request arrives.
    http::before_serving_async(*app, [this]() -> boost::asio::awaitable<void> { co_await registry->refresh(); });
    served_ = std::make_unique<hosttest::ServedApp>(app);
    http::ClientOptions co;
    // The client is kept from helping: no agent of its own, no decompression and no redirects, so
    // tests see what the gateway sent. Up to 128 connections per host let the 64 parallel callers
    // of one test run at the same time instead of queueing in the client.
    co.user_agent.clear();
    co.decompress = false;
    co.follow_redirects = false;
    co.max_connections_per_host = 128;
    co.timeouts.total = co.timeouts.read = 30s;
    client_ = std::make_unique<http::BlockingHttpClient>(co);
  }

  // Sends one request over the shared client and blocks until the whole reply is there. Several
  // tests call it from many threads at once.
  http::ClientResponse call(const std::string& method, const std::string& path, http::HeaderList headers = {},
                            std::string body = {}) {
    http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(served_->port()) + path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return client_->request(std::move(r));
  }
  void set_healthy(bool h) { healthy_ = h; }
  // The probes' verdict for one endpoint "host:port" (the others follow set_healthy).
  void set_down(const std::string& key, bool down) {
    std::lock_guard lock(mu_);
    if (down) down_.insert(key);
    else down_.erase(key);
  }
  // Probes the service's endpoint (as the health pass does) on an io thread of rt; its verdict.
  bool probe(http::Runtime& rt, const std::string& service, const std::string& key) {
    // The snapshot is held for the whole loop, because the endpoints are read by reference from
    // inside it. The service has to exist in the snapshot, since the result of find is used
    // without a test; an unknown endpoint key marks the test as failed instead.
    auto snap = registry->services();
    for (const auto& e : snap->find(service)->endpoints)
      if (e.key == key) return test::run_on(rt, registry->check_health(service, e));
    ADD_FAILURE() << "no endpoint " << key;
    return false;
  }
  std::uint16_t port() const { return served_->port(); }
  std::vector<double> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<FaultToleranceManager> fault_tolerance;
  std::shared_ptr<ResilienceManager> resilience;
  std::shared_ptr<monitoring::Tracer> tracer;
  std::shared_ptr<monitoring::MetricsCollector> metrics;
  std::shared_ptr<monitoring::PerformanceMonitor> performance;
  std::shared_ptr<containers::ContainerLifecycleManager> containers;
  std::shared_ptr<ServiceProxy> proxy;

 private:
  std::shared_ptr<security::SecurityProtectionManager> c_protection_;
  test::TempDir dir_;
  std::string config_file_;
  std::unique_ptr<ConfigLoader> config_;
  std::atomic<bool> healthy_{true};
  std::mutex mu_;
  std::set<std::string> down_;
  std::vector<double> pauses_;
  // Members are destroyed in reverse order, so the client goes first and the served application
  // second, while the mutex, the set of down endpoints and the managers that requests use still
  // exist.
  std::unique_ptr<hosttest::ServedApp> served_;
  std::unique_ptr<http::BlockingHttpClient> client_;
};

// The prefix key is left out entirely when empty, so such a rule looks like one written without a
// prefix and not like one with an empty value.
Json rule(const std::string& module, const std::string& service, const std::string& prefix = "") {
  Json r{{"module", module}, {"service", service}, {"priority", 0}};
  if (!prefix.empty()) r["path_prefix"] = prefix;
  return r;
}

Json static_at(int port, const std::string& host = "127.0.0.1") {
  return Json{{"host", host}, {"port", port}, {"protocol", "http"}};
}

// One rule sending the module to the static service "svc" on a loopback port.
GatewayOptions one_static_service(int port, const std::string& module = "m", const std::string& prefix = "") {
  GatewayOptions o;
  o.rules = Json::array({rule(module, "svc", prefix)});
  o.static_services = Json{{"svc", static_at(port)}};
  return o;
}

// The discovered service "disc" (module "m") with one endpoint on each loopback port, in order.
GatewayOptions one_discovered_service(const std::vector<int>& ports) {
  GatewayOptions o;
  o.rules = Json::array({rule("m", "disc")});
  Json endpoints = Json::array();
  for (int port : ports) endpoints.push_back(Json{{"host", "127.0.0.1"}, {"port", port}, {"health_path", "/health"}});
  o.discovered = Json{{"disc", Json{{"endpoints", endpoints},
                                    {"metadata", {{"version", "1"}, {"environment", "production"}, {"tags", Json::array()}}}}}};
  return o;
}

std::string loopback_key(int port) { return "127.0.0.1:" + std::to_string(port); }

// Collects every Set-Cookie field, in order and regardless of letter case, so that a test can also
// notice a cookie that was set twice or not at all.
std::vector<std::string> set_cookies(const http::ClientResponse& r) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.headers)
    if (http::iequals(k, "Set-Cookie")) out.push_back(v);
  return out;
}

TEST(ServiceProxy, ForwardsWhitelistedHeadersUnderThePrefixAndSetsTheStickyCookie) {
  Upstream up;
  Gateway gw(one_static_service(up.port(), "users", "/internal/"));

  // The request mixes fields that should pass with some that should not: a cookie, a forwarding
  // header and an unknown header. The query repeats a name, and the traceparent carries the trace
  // abc with the span def.
  auto r = gw.call("GET", "/api/module/users/list?page=2&page=3",
                   {{"Cookie", "a=1; QUILLVANE_SESSION_X=2"},
                    {"X-Extra", "no"},
                    {"Authorization", "Bearer t"},
                    {"X-API-Key", "k"},
                    {"X-Requested-With", "XMLHttpRequest"},
                    {"X-Forwarded-For", "10.0.0.1"},
                    {"traceparent", "00-abc-def-01"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"path", "/internal/list"}}));
  EXPECT_FALSE(r.header("X-Upstream"));
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");

  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/internal/list");
  // Of a repeated query name the first value goes upstream, so page=2&page=3 arrives as page=2.
  EXPECT_EQ(s.query, "page=2");
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.headers.get("User-Agent"), "HarborDesk-Proxy/1.0");
  EXPECT_EQ(s.headers.get("Accept"), "application/json");
  EXPECT_EQ(s.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(s.headers.get("Authorization"), "Bearer t");
  EXPECT_EQ(s.headers.get("X-API-Key"), "k");
  EXPECT_EQ(s.headers.get("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(s.headers.get("Connection"), "keep-alive");
  // The caller's trace goes on with the caller's span as parent.
  EXPECT_EQ(s.headers.get("X-Trace-ID"), "abc");
  // The span id is made by the gateway and cannot be predicted, so its length is checked and the
  // same value is then expected in the other trace fields.
  std::string span = s.headers.get("X-Span-ID");
  EXPECT_EQ(span.size(), 16u);
  EXPECT_EQ(s.headers.get("X-Parent-Span-ID"), span);
  EXPECT_EQ(s.headers.get("traceparent"), "00-abc-" + span + "-01");
  // The stored span closes the chain: its parent is def, the span of the caller, while the
  // upstream was told the gateway's own span.
  auto trace = gw.tracer->get_trace("abc");
  ASSERT_TRUE(trace && trace->size() == 1);
  EXPECT_EQ((*trace)[0].parent_span_id, "def");
  EXPECT_EQ((*trace)[0].name, "proxy.svc");
  // Nothing else of the client's: no cookie, no forwarding header, no other header.
  const std::set<std::string> allowed = {"host", "user-agent", "accept", "content-type", "authorization",
                                         "x-api-key", "x-requested-with", "traceparent", "x-trace-id", "x-span-id",
                                         "x-parent-span-id", "connection", "accept-encoding", "content-length"};
  for (auto& [k, v] : s.headers) {
    std::string l;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char ch : k) l += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(allowed.count(l)) << "unexpected upstream header " << k;
  }

  auto cookies = set_cookies(r);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].rfind("QUILLVANE_SESSION=", 0), 0u) << cookies[0];
  // The cookie name and the equals sign take 18 characters, and the 32 after them are the id. A
  // made id consists of lower-case hex digits only.
  std::string id = cookies[0].substr(18, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const char* attr : {"Max-Age=3600", "Path=/", "HttpOnly", "SameSite=Lax"})
    EXPECT_NE(cookies[0].find(attr), std::string::npos) << attr << " in " << cookies[0];
}

TEST(ServiceProxy, RepliesCarryTheUpstreamBodyAndOnlyTheContentTypeRule) {
  Upstream up;
  Gateway gw(one_static_service(up.port()));

  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // The array leaves the upstream with blanks after its commas and reaches the client without
  // them, since parsed JSON is written anew. The text reply keeps its own status and its full
  // content type.
  for (const auto& c : std::vector<Case>{{"/api/module/m/array", 200, "[1,2,3]", "application/json"},
                                         {"/api/module/m/text", 201, "plain words", "text/x-custom; charset=utf-8"},
                                         {"/api/module/m/fail", 500, R"({"error":"boom"})", "application/json"}}) {
    auto r = gw.call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Content-Type").value_or(""), c.type) << c.path;
  }
  // An upstream 500 is an answer, not a failure: one hit, the breaker stays closed.
  EXPECT_EQ(up.seen().size(), 3u);
  EXPECT_EQ(gw.fault_tolerance->get_circuit_breaker_state("svc", "127.0.0.1:" + std::to_string(up.port()))["state"],
            "closed");
  EXPECT_TRUE(gw.pauses().empty());
}

TEST(ServiceProxy, DotSegmentsOfTheClientPathStayBelowThePrefix) {
  struct Case {
    std::string prefix, path, sent;
  };
  // The encoded dots are decoded before the path is resolved: a/%2e%2e/%2E%2E/secret becomes
  // a/../../secret, where the second step up has nothing left to remove, so secret stays directly
  // under the prefix. When nothing remains, the prefix is sent without its trailing slash.
  for (const auto& c : std::vector<Case>{{"/internal/", "a/%2e%2e/%2E%2E/secret", "/internal/secret"},
                                         {"/internal/", "a/%2e%2e", "/internal"},
                                         {"/internal/", "a/./b", "/internal/a/b"},
                                         {"/internal/", "a/b", "/internal/a/b"},
                                         {"", "a/%2e%2e/b", "/b"}}) {
    // A fresh upstream for each case means the first recorded request is the one just sent.
    Upstream up;
    Gateway gw(one_static_service(up.port(), "users", c.prefix));
    auto r = gw.call("GET", "/api/module/users/" + c.path);
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(up.seen().at(0).path, c.sent) << c.prefix << " " << c.path;
  }
}

// A module no rule names gets the module routes' own answer; one whose rules all refuse the
// request gets the error handlers' 404; the proxy's one-lookup answer gives the same replies.
TEST(ServiceProxy, ModulesNamedByNoRuleOrMatchedByNoneAnswerAlikeThroughEitherLookup) {
  Upstream up;
  GatewayOptions o = one_static_service(up.port());
  // Module p is known but its rule takes POST only. That gives the case between a match and an
  // unknown module: a GET to it is refused by the rules although the name exists.
  Json posts_only = rule("p", "svc");
  posts_only["methods"] = Json::array({"POST"});
  o.rules.push_back(posts_only);
  struct Case {
    std::string method, path;
    int status;
  };
  const std::vector<Case> cases = {{"GET", "/api/module/m/a", 200},
                                   {"GET", "/api/module/p/a", 404},
                                   {"POST", "/api/module/p/a", 200},
                                   {"GET", "/api/module/ghost/a", 404},
                                   {"GET", "/api/ghost/a", 404},
                                   {"GET", "/api/m/a", 200}};
  // Indexed by the bool of the loop: 0 holds the replies of the two-step adapter and 1 those of
  // the single lookup. Status and body are kept together so that the comparison covers both.
  std::vector<std::pair<int, std::string>> replies[2];
  for (bool one_lookup : {false, true}) {
    o.one_lookup = one_lookup;
    Gateway gw(o);
    for (const auto& c : cases) {
      auto r = gw.call(c.method, c.path, {}, c.method == "POST" ? "{}" : "");
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " one lookup: " << one_lookup;
      replies[one_lookup].emplace_back(r.status, r.body);
    }
  }
  EXPECT_EQ(replies[0], replies[1]);
  // Entry 1 is the GET to module p and entry 3 the one to ghost. Both are 404, so the bodies are
  // what tells the two situations apart.
  EXPECT_NE(replies[0][1].second, replies[0][3].second) << "no rule matching is not an unknown module";
}

// Calls alternating between two upstreams (the gateway's io threads see both) each reach their own.
TEST(ServiceProxy, AlternatingUpstreamsEachGetTheirOwnRequests) {
  Upstream a, b;
  GatewayOptions o;
  o.rules = Json::array({rule("a", "sa"), rule("b", "sb")});
  o.static_services = Json{{"sa", static_at(a.port())}, {"sb", static_at(b.port())}};
  Gateway gw(o);
  // Even numbers go to the first upstream and odd ones to the second, so a connection or address
  // kept over from the previous call would show up at the wrong server.
  for (int i = 0; i < 8; ++i) {
    const std::string path = "/n" + std::to_string(i);
    auto r = gw.call("GET", std::string("/api/module/") + (i % 2 ? "b" : "a") + path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["path"], path);
  }
  for (auto* up : {&a, &b}) {
    const auto seen = up->seen();
    // Each upstream has half of the eight calls, in order. For the second one, entry 2 must be
    // /n5, from 2 * 2 + 1.
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].path, "/n" + std::to_string(2 * i + (up == &b)));
  }
}

TEST(ServiceProxy, StickyIdComesFromTheCookieElseTheHeader) {
  Upstream up;
  Gateway gw(one_static_service(up.port()));
  auto by_header = gw.call("GET", "/api/module/m/x", {{"X-Session-ID", "from-header"}});
  auto both = gw.call("GET", "/api/module/m/x",
                      {{"X-Session-ID", "from-header"}, {"Cookie", "QUILLVANE_SESSION=from-cookie"}});
  ASSERT_EQ(set_cookies(by_header).size(), 1u);
  EXPECT_EQ(set_cookies(by_header)[0].rfind("QUILLVANE_SESSION=from-header;", 0), 0u);
  // With both sources present the cookie wins, and the header value is not mixed in. The semicolon
  // in the compared text makes sure that the id ends there.
  EXPECT_EQ(set_cookies(both)[0].rfind("QUILLVANE_SESSION=from-cookie;", 0), 0u);
}

// The whole Set-Cookie text of the sticky id, attributes in their order, for the cookie
// settings; "<made>" stands for an id the gateway made.
TEST(ServiceProxy, StickyCookieTextFollowsTheSessionSettings) {
  struct Case {
    Json sessions;
    http::HeaderList headers;
    std::string want;
  };
  // The second group of settings replaces each default: the lifetime 90.7 is cut to 90, and
  // HttpOnly vanishes when switched off. In the third, a lifetime for the service svc is used and
  // the empty path and SameSite leave their attributes out. The last one is capped at 100 years of
  // 365.25 days, which is 3155760000 seconds.
  const std::vector<Case> cases = {
      {Json::object(), {{"X-Session-ID", "abc"}}, "QUILLVANE_SESSION=abc; Max-Age=3600; HttpOnly; Path=/; SameSite=Lax"},
      {Json::object(), {}, "QUILLVANE_SESSION=<made>; Max-Age=3600; HttpOnly; Path=/; SameSite=Lax"},
      {Json{{"cookie_name", "SID"},
            {"cookie_path", "/app"},
            {"cookie_domain", "ex.example"},
            {"cookie_secure", true},
            {"cookie_httponly", false},
            {"cookie_samesite", "Strict"},
            {"default_lifetime", 90.7}},
       {{"Cookie", "SID=kept"}},
       "SID=kept; Domain=ex.example; Max-Age=90; Secure; Path=/app; SameSite=Strict"},
      {Json{{"services", {{"svc", {{"lifetime", 600}}}}}, {"cookie_samesite", ""}, {"cookie_path", ""}},
       {},
       "QUILLVANE_SESSION=<made>; Max-Age=600; HttpOnly"},
      // A lifetime past a century is held there: still a whole Max-Age, not a negative one.
      {Json{{"default_lifetime", 1e300}}, {{"X-Session-ID", "abc"}},
       "QUILLVANE_SESSION=abc; Max-Age=3155760000; HttpOnly; Path=/; SameSite=Lax"},
  };
  Upstream up;
  for (const auto& c : cases) {
    GatewayOptions o = one_static_service(up.port());
    o.sessions = c.sessions;
    Gateway gw(o);
    // Twice through the same gateway: the second reply is built on the first one's leftovers.
    for (int round = 0; round < 2; ++round) {
      auto cookies = set_cookies(gw.call("GET", "/api/module/m/x", c.headers));
      ASSERT_EQ(cookies.size(), 1u) << c.want;
      std::string text = cookies[0];
      // The value starts after the first equals sign. It is masked only when the case expects a
      // made id and the 32 characters are hex digits, so an id of the wrong form stays in the text
      // and fails the comparison.
      const std::size_t eq = text.find('=') + 1;
      if (c.want.find("<made>") != std::string::npos && text.size() > eq + 32 &&
          text.substr(eq, 32).find_first_not_of("0123456789abcdef") == std::string::npos)
        text.replace(eq, 32, "<made>");
      EXPECT_EQ(text, c.want);
    }
  }
}

TEST(ServiceProxy, RefusedConnectionsAreRetriedThenOpenTheBreaker) {
  // The port was free a moment ago and nothing in the test listens on it, so connections to it are
  // refused.
  int dead = test::free_tcp_port();
  Gateway gw(one_static_service(dead));
  const std::string where = "127.0.0.1:" + std::to_string(dead);

  auto first = gw.call("GET", "/api/module/m/x");
  EXPECT_EQ(first.status, 502);
  Json b = Json::parse(first.body);
  EXPECT_EQ(b["success"], false);
  EXPECT_EQ(b["message"], "Не удалось подключиться к сервису svc на " + where + ". Сервис может быть не запущен.");
  EXPECT_EQ(b["service"], "svc");
  EXPECT_EQ(b["endpoint"], where);
  // A request that never got a reply from the service sets no sticky cookie either.
  EXPECT_TRUE(set_cookies(first).empty());
  // Three attempts, two jittered pauses: 0.5-1.0 s and 1.0-2.0 s.
  auto p = gw.pauses();
  // The upper limit doubles from one pause to the next, and the jitter takes away at most half of
  // it. The pauses are read from the record of the fake wait, so the test does not spend these
  // seconds.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_GE(p[0], 0.5);
  EXPECT_LE(p[0], 1.0);
  EXPECT_GE(p[1], 1.0);
  EXPECT_LE(p[1], 2.0);

  // The fifth failed attempt opens the breaker; the third attempt of the second request is refused.
  auto second = gw.call("GET", "/api/module/m/x");
  std::string msg = Json::parse(second.body)["message"];
  EXPECT_EQ(msg.rfind("Ошибка при обработке запроса: Circuit breaker svc:" + where + " is OPEN (retry in ", 0), 0u) << msg;
  auto state = gw.fault_tolerance->get_circuit_breaker_state("svc", where);
  EXPECT_EQ(state["state"], "open");
  EXPECT_EQ(state["failure_count"], 5);

  // While the breaker is open, a new request fails at once with the same 502 and without a
  // connection attempt; the failures have also put the service on the recovery list once, not once
  // per request.
  auto later = gw.call("POST", "/api/module/m/x", {{"Content-Type", "application/json"}}, R"({"a": 1})");
  EXPECT_EQ(later.status, 502);
  EXPECT_NE(Json::parse(later.body)["message"].get<std::string>().find("is OPEN"), std::string::npos);
  auto failed = gw.resilience->auto_recovery().get_failed_services();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["service_name"], "svc");

  // Resetting by hand closes the breaker right away, without waiting for the retry time named in
  // the message.
  EXPECT_TRUE(gw.fault_tolerance->reset_circuit_breaker("svc", where));
  EXPECT_EQ(gw.fault_tolerance->get_circuit_breaker_state("svc", where)["state"], "closed");
}

TEST(ServiceProxy, PostAndPatchAreNotRetriedOnceTheRequestMayHaveReachedTheUpstream) {
  // A server that accepts, reads and closes: the request may have arrived.
  int port = test::free_tcp_port();
  // The gateway only needs the port number, so it can be built before anything listens there. No
  // request is sent until the listener below is up.
  Gateway gw(one_static_service(port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      pollfd pf{fd, POLLIN, 0};
      // The poll returns after at most 50 ms without a connection, so the thread notices the stop
      // flag soon; a plain blocking accept would keep the join below waiting.
      if (::poll(&pf, 1, 50) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      // Counted right after the accept and before the connection is closed. The gateway cannot see
      // the failure earlier than that, so the count is complete when the call returns.
      ++accepted;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  });
  // POST and PATCH that reached the upstream are not sent again; the other verbs are retried.
  const struct {
    // The number is how many connections one request should cause: three attempts for the verbs
    // that may be repeated, and one for POST and PATCH, which could otherwise take effect twice.
    const char* verb;
    int sent;
  } verbs[] = {{"POST", 1}, {"PATCH", 1}, {"PUT", 3}, {"GET", 3}, {"DELETE", 3}};
  const std::string where = "127.0.0.1:" + std::to_string(port);
  for (const auto& v : verbs) {
    const int before = accepted.load();
    auto r = gw.call(v.verb, "/api/module/m/x", {{"Content-Type", "application/json"}}, R"({"n": 1})");
    EXPECT_EQ(r.status, 502) << v.verb;
    EXPECT_EQ(accepted.load() - before, v.sent) << v.verb;
    // Without the reset, POST and PATCH would add one failure each and PUT three; that makes five,
    // and the breaker would already be open when GET begins.
    gw.fault_tolerance->reset_circuit_breaker("svc", where);  // each verb meets a closed breaker
  }
  stop = true;
  closer.join();
  ::close(fd);
}

// Open connections are counted per address where the server accepts and closes them: with 100
// open, a request passes; the 101st connection's request is refused and the address blocked.
TEST(ServiceProxy, TheHundredAndFirstOpenConnectionOfAnAddressIsRefused) {
  Upstream up;
  GatewayOptions o = one_static_service(up.port());
  // Rates well above this test's requests, yet below the queue bound (limits beyond it switch the
  // rate tests, and with them the connection limit, off).
  o.protection = Json{{"ddos_protection", {{"max_requests_per_second", 5000}, {"max_requests_per_minute", 5000}}},
                      {"rate_limiting", {{"ip_requests_per_minute", 5000}, {"ip_requests_per_hour", 5000}}}};
  Gateway gw(o);
  // Another loopback address than the one the shared client uses, so the connections opened here
  // are counted apart from its own.
  const std::string source = "127.0.0.3";
  const auto proxied = [](test::RawConn& c) {
    EXPECT_TRUE(c.send("GET /api/module/m/x HTTP/1.1\r\nHost: x\r\n\r\n"));
    return c.read_response();
  };
  // 99 connections, each answered once (so the server has surely taken it), kept open.
  std::vector<std::unique_ptr<test::RawConn>> open;
  for (int i = 0; i < 99; ++i) {
    open.push_back(std::make_unique<test::RawConn>(gw.port(), 10000, false, source));
    ASSERT_TRUE(open.back()->ok()) << i;
    // The path has no route, so these connections get a 404 from the gateway itself and cause no
    // upstream traffic. They still occupy a connection each, which is what the limit counts.
    ASSERT_TRUE(open.back()->send("GET /not-routed HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    auto r = open.back()->read_response();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 404) << i;
  }
  open.push_back(std::make_unique<test::RawConn>(gw.port(), 10000, false, source));
  auto hundredth = proxied(*open.back());
  ASSERT_TRUE(hundredth);
  // The hundredth connection may still send a proxied request, so the limit itself is allowed and
  // the first one beyond it is not.
  EXPECT_EQ(hundredth->status, 200) << hundredth->body;
  // Another address is not concerned.
  EXPECT_EQ(gw.call("GET", "/api/module/m/x").status, 200);

  test::RawConn extra(gw.port(), 10000, false, source);
  auto refused = proxied(extra);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(Json::parse(refused->body),
            (Json{{"success", false}, {"error", "Превышен лимит соединений"}, {"attack_type", "ddos"}}));
  // The address is now blocked, whatever it keeps open.
  open.clear();
  test::RawConn later(gw.port(), 10000, false, source);
  auto blocked = proxied(later);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429);
  EXPECT_EQ(Json::parse(blocked->body)["error"].get<std::string>().rfind("IP заблокирован до ", 0), 0u) << blocked->body;
}

TEST(ServiceProxy, ProtectionRefusalStopsBeforeSpanCountersAndUpstream) {
  Upstream up;
  Gateway gw(one_static_service(up.port()));
  // The suspicious text sits in the JSON field q, and the refusal names that field, so the check
  // looks into the parsed body. It also works on a request that is valid in every other way.
  auto r = gw.call("POST", "/api/module/m/x", {{"Content-Type", "application/json"}}, R"({"q": "x' OR 1=1"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"success", false}, {"error", "q: Обнаружена попытка SQL injection"}, {"attack_type", "sql_injection"}}));
  EXPECT_TRUE(set_cookies(r).empty());
  EXPECT_TRUE(up.seen().empty());
  // These zeros fix the order of work in the proxy: protection comes first, so a refused request
  // opens no span, raises no counter that would have to come down again and creates no session.
  EXPECT_EQ(gw.tracer->span_count(), 0u);
  EXPECT_EQ(gw.metrics->requests_total("svc"), 0);
  EXPECT_EQ(gw.performance->active_requests(), 0);
}

TEST(ServiceProxy, DiscoveredServicesAnswer503WhenEveryEndpointIsUnhealthy) {
  Upstream up;
  GatewayOptions o;
  o.rules = Json::array({rule("m", "disc")});
  Json ep{{"host", "127.0.0.1"}, {"port", up.port()}, {"health_path", "/health"}, {"container_id", "c1"}};
  o.discovered = Json{{"disc", Json{{"endpoints", Json::array({ep})},
                                   {"metadata", {{"version", "1"}, {"environment", "production"}, {"tags", Json::array()}}}}}};
  Gateway gw(o);
  // The container is tracked by hand, since its id exists in the endpoint data only and no engine
  // is present.
  gw.containers->track_container("c1");

  // Never probed: forwarded, counted on the balancer and tracked on the container meanwhile.
  auto ok = gw.call("GET", "/api/module/m/a");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(up.seen().size(), 1u);
  // Zero after the reply means the count raised for the request was lowered again. A count that
  // stayed up would look like a request still running on the container.
  EXPECT_EQ(gw.containers->get_active_requests_count("c1"), 0);

  // This changes what the next probe will say; the registry keeps treating the endpoint as usable
  // until a probe has actually run.
  gw.set_healthy(false);
  auto snap = gw.registry->services();
  auto run = [&]() -> bool {
    std::promise<bool> done;
    auto fut = done.get_future();
    http::Runtime rt(http::RuntimeOptions{.io_threads = 2, .worker_threads = 2});
    // The lambda has no captures and takes what it needs as parameters. The lambda object is gone
    // after this statement while the coroutine may still be running, so captured variables would
    // be lost with it; parameters live in the coroutine frame. The references stay valid because
    // the caller waits for the future.
    rt.spawn([](ServiceRegistry& reg, EndpointRecord e, std::promise<bool>& p) -> boost::asio::awaitable<void> {
      p.set_value(co_await reg.check_health("disc", e));
    }(*gw.registry, snap->find("disc")->endpoints[0], done));
    return fut.get();
  };
  EXPECT_FALSE(run());
  auto down = gw.call("GET", "/api/module/m/a");
  EXPECT_EQ(down.status, 503);
  Json b = Json::parse(down.body);
  EXPECT_EQ(b["error"], "Service Unavailable");
  EXPECT_EQ(b["message"], "Все экземпляры сервиса недоступны");
  // Still one request at the upstream: the 503 is decided from the stored verdicts, without trying
  // the endpoint first.
  EXPECT_EQ(up.seen().size(), 1u);

  auto none = gw.call("GET", "/api/module/nosuch/a");
  EXPECT_EQ(none.status, 404);
}

TEST(ServiceProxy, AnIPv6EndpointIsReachedThroughEitherUpstreamClient) {
  auto app = std::make_shared<http::App>();
  app->get("/<path:p>",
           [](http::RequestContext& ctx) { return http::Response::json(Json{{"path", ctx.request().path}}); });
  http::Runtime rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  http::Server v6(rt, app, {http::Bind{"::1", 0}});
  try {
    // Port 0 lets the system choose. A machine without an IPv6 loopback address fails here, and
    // the test is then skipped instead of reported as broken.
    v6.start();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  const int port = v6.ports().at(0);
  // Kubernetes and Consul report the address bare.
  for (bool lean : {true, false}) {
    GatewayOptions o = one_discovered_service({});
    // In a URL an IPv6 address has to stand in brackets, otherwise its colons are taken for the
    // port separator. The endpoint gives it without them, so the proxy has to add them itself, on
    // the discovered and on the static path alike.
    o.discovered["disc"]["endpoints"] = Json::array({Json{{"host", "::1"}, {"port", port}}});
    o.rules.push_back(rule("s", "svc"));
    o.static_services = Json{{"svc", static_at(port, "::1")}};
    o.lean_upstream = lean;
    Gateway gw(o);
    for (const char* module : {"m", "s"}) {
      auto r = gw.call("GET", std::string("/api/module/") + module + "/a/b");
      EXPECT_EQ(r.status, 200) << module << " lean " << lean << " " << r.body;
      EXPECT_EQ(r.body, R"({"path":"/a/b"})") << module << " lean " << lean;
    }
  }
}

TEST(ServiceProxy, MultipartUploadsBecomeASummaryOnlyWithAFilesProvider) {
  const std::string boundary = "XyZ";
  // Three parts: two plain fields and one file. The field metadata contains JSON as text, which is
  // expected to come back as an object attached to the file.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\ndocs\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"k\": 1}\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nhello\r\n--XyZ--\r\n";
  const std::string type = "multipart/form-data; boundary=" + boundary;
  for (bool with_files : {true, false}) {
    Upstream up;
    GatewayOptions o = one_static_service(up.port());
    o.with_files = with_files;
    Gateway gw(o);
    auto r = gw.call("POST", "/api/module/m/upload", {{"Content-Type", type}}, body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = up.seen();
    ASSERT_EQ(seen.size(), 1u);
    // With a provider, the file is stored and the upstream receives JSON with a reference instead
    // of the content: the size is 5 for hello, and id and hash follow from the in-memory provider.
    // Without one, the body and its content type, boundary included, must arrive byte for byte.
    if (with_files) {
      EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
      Json sent = Json::parse(seen[0].body);
      EXPECT_EQ(sent["category"], "docs");
      ASSERT_EQ(sent["files"].size(), 1u);
      EXPECT_EQ(sent["files"][0], (Json{{"id", "f-1"}, {"filename", "a.txt"}, {"mime_type", "text/plain"}, {"size", 5},
                                        {"hash_sha256", "h5"}, {"metadata", {{"k", 1}}}}));
    } else {
      EXPECT_EQ(seen[0].headers.get("Content-Type"), type);
      EXPECT_EQ(seen[0].body, body);
    }
  }
}

TEST(ServiceProxy, ConcurrentRequestsToOneSlowEndpointOverlap) {
  Upstream up;
  Gateway gw(one_static_service(up.port()));
  // One request ahead of the crowd, so that the parallel ones do not also measure the first-time
  // setup of the path.
  gw.call("GET", "/api/module/m/warm");
  constexpr int kClients = 64;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      if (gw.call("GET", "/api/module/m/slow").status == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  // Serialised forwarding would never hold two of them at the upstream at once.
  EXPECT_GE(up.slow_peak(), 2);
  // The count of requests in progress must return to zero after 64 overlapping ones; a raise
  // without its matching lowering would leave a remainder here.
  EXPECT_EQ(gw.metrics->active_requests("svc"), 0);
}

TEST(ServiceProxy, BulkheadSlotsBoundTheExchangesInFlightAndComeBackAfterEach) {
  Upstream up;
  GatewayOptions o = one_static_service(up.port());
  // Two slots against eight clients, each holding a slot for at least the 50 ms of the slow path,
  // so refusals are likely. How many there are depends on timing, which is why the checks below
  // give limits rather than exact numbers.
  o.resilience = Json{{"bulkhead", {{"default_limit", 2}}}};
  Gateway gw(o);
  constexpr int kClients = 8;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      auto r = gw.call("GET", "/api/module/m/slow");
      if (r.status == 200) ++ok;
      else if (r.status == 502) ++refused;
    });
  for (auto& t : clients) t.join();
  // Each attempt holds its slot for its whole exchange: never more than two at the upstream;
  // a refused slot fails the attempt (retried, then a 502), and every slot is given back.
  EXPECT_LE(up.slow_peak(), 2);
  EXPECT_GE(ok.load(), 1);
  // Every client got either a 200 or a 502; some other status or a hanging call would break this
  // sum.
  EXPECT_EQ(ok.load() + refused.load(), kClients);
  EXPECT_EQ(gw.resilience->bulkheads()["svc"]["current_requests"], 0);
  EXPECT_EQ(gw.metrics->active_requests("svc"), 0);
  // A refusal is no failure of the endpoint: its breaker stays closed and the next call goes through.
  const Json breaker = gw.fault_tolerance->get_circuit_breaker_state("svc", "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(breaker["state"], "closed");
  // Had refused slots been counted as failures, a busy moment could open the breaker and turn away
  // requests that a free slot would have served.
  EXPECT_EQ(breaker["failure_count"], 0);
  EXPECT_EQ(gw.call("GET", "/api/module/m/slow").status, 200);
}

TEST(ServiceProxy, UpstreamPathIsTrimmedCutAndCannotClimbAboveThePrefix) {
  struct Case {
    std::string in, out;
  };
  // Each row gives the text as it stands after decoding and the form to send. A query is cut off,
  // dot segments are resolved without rising above the start, and slashes at either end go. Empty
  // segments inside the path stay, so a//b is unchanged. A percent sign is encoded again, so
  // a/%2e%2e/b becomes a/%252e%252e/b and cannot turn into dots at the upstream.
  for (const auto& c : std::vector<Case>{{"orders/", "orders"},
                                         {"", ""},
                                         {"/a/b/", "a/b"},
                                         {"a/b?x=1", "a/b"},
                                         {"internal/../../admin", "admin"},
                                         {"internal/./x", "internal/x"},
                                         {"a b/%c", "a%20b/%25c"},
                                         {"a#b", "a%23b"},
                                         {"a//b", "a//b"},
                                         {"a/?x", "a"},
                                         {"a//?x", "a"},
                                         {"a/./", "a"},
                                         {"a/b/..", "a"},
                                         {"..", ""},
                                         {"./a", "a"},
                                         {"x/../y/./z//w", "y/z//w"},
                                         {"a../.b/...", "a../.b/..."},
                                         {"\xc3\xa9/k", "%C3%A9/k"},
                                         {"a.b/c..d/.e/f.", "a.b/c..d/.e/f."},
                                         {"v2/items/7", "v2/items/7"},
                                         {"a/./b/", "a/b"},
                                         {"a/%2e%2e/b", "a/%252e%252e/b"},
                                         {"x/..", ""},
                                         {"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"}}) {
    EXPECT_EQ(ServiceProxy::upstream_path(c.in), c.out) << c.in;
    // The appending form must leave the text in front alone. With input .. the path is empty and
    // the address stays as it was; the double dot must not eat into the host part.
    std::string appended = "http://h:1/";
    ServiceProxy::append_upstream_path(appended, c.in);
    EXPECT_EQ(appended, "http://h:1/" + c.out) << c.in;
  }
  // This function resolves dots only: unlike upstream_path it keeps a trailing slash, as a//b/
  // shows.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "a/b"}, {"a//b/", "a//b/"}, {"a/./b", "a/b"}, {"a/../../b", "b"}, {".", ""}, {"a/..", ""}, {"", ""}})
    EXPECT_EQ(ServiceProxy::resolve_dot_segments(in), out) << in;
}

// Requests one after another with different header sets and queries: each reaches the upstream
// with its own fields only (nothing of an earlier request's), on every io thread.
TEST(ServiceProxy, EachUpstreamRequestCarriesOnlyItsOwnFields) {
  Upstream up;
  Gateway gw(one_static_service(up.port()));
  struct Case {
    std::string target;
    http::HeaderList headers;
    std::string query;
    std::set<std::string> forwarded;  // of the optional fields
  };
  // The first case sets every optional field and the later ones set few or none, so anything left
  // in a reused buffer would show up in the request after it. The last case sends an empty
  // Authorization, which is expected to be dropped and not forwarded as an empty field.
  const std::vector<Case> cases = {
      {"/api/module/m/p?a=1&b=2&a=3", {{"Authorization", "Bearer x"}, {"X-API-Key", "k"}, {"X-Requested-With", "X"},
                                      {"Content-Type", "text/plain"}, {"traceparent", "00-t1-s1-01"}},
       "a=1&b=2", {"Authorization", "X-API-Key", "X-Requested-With"}},
      {"/api/module/m/p", {}, "", {}},
      {"/api/module/m/p?c=3", {{"X-API-Key", "k2"}}, "c=3", {"X-API-Key"}},
      {"/api/module/m/p", {{"Authorization", ""}}, "", {}},
  };
  // Six rounds of four cases give 24 requests, so each sparse case also follows a full one in
  // later rounds.
  for (int round = 0; round < 6; ++round) {
    for (const auto& c : cases) {
      // The requests run one after another, so the number seen before the call is also the index
      // of the request that the call causes.
      const std::size_t before = up.seen().size();
      auto r = gw.call("GET", c.target, c.headers);
      ASSERT_EQ(r.status, 200) << r.body;
      const Seen s = up.seen().at(before);
      EXPECT_EQ(s.path, "/p");
      EXPECT_EQ(s.query, c.query) << c.target;
      for (const char* name : {"Authorization", "X-API-Key", "X-Requested-With"}) {
        const std::string* v = s.headers.find(name);
        EXPECT_EQ(v != nullptr, c.forwarded.count(name) > 0) << c.target << " " << name;
        if (v) {
          EXPECT_EQ(*v, *http::find_header(c.headers, name)) << name;
        }
      }
      const auto type = http::find_header(c.headers, "Content-Type");
      EXPECT_EQ(s.headers.get("Content-Type"), type ? std::string(*type) : "application/json") << c.target;
      const std::string span = s.headers.get("X-Span-ID");
      EXPECT_EQ(span.size(), 16u);
      const auto incoming = http::find_header(c.headers, "traceparent");
      // A trace id from the client is kept, here t1 with two characters; without one the gateway
      // makes an id of 32.
      EXPECT_EQ(s.headers.get("X-Trace-ID").size(), incoming ? 2u : 32u) << c.target;
      EXPECT_EQ(s.headers.get("traceparent"), "00-" + s.headers.get("X-Trace-ID") + "-" + span + "-01");
      EXPECT_EQ(s.headers.get("X-Parent-Span-ID"), span);
      // A lookup by name returns one value even when the field is there twice, so the occurrences
      // are counted to catch a span id appended beside an old one.
      std::size_t fields = 0;
      for (const auto& item : s.headers) fields += http::iequals(item.first, "X-Span-ID") ? 1 : 0;
      EXPECT_EQ(fields, 1u);
    }
  }
}

// A field put into the request after its head was read (here by a hook) was never checked by
// the head parser: one that would split the upstream head is refused before anything is sent,
// through either upstream client, while fine ones (and the parsed fields beside them) go on.
TEST(ServiceProxy, FieldsAddedAfterTheHeadWasReadAreCheckedBeforeTheyGoUpstream) {
  Upstream up;
  for (const bool lean : {true, false}) {
    GatewayOptions o = one_static_service(up.port());
    o.lean_upstream = lean;
    o.before = [](http::RequestContext& ctx) -> std::optional<http::Response> {
      http::Request& req = ctx.request();
      // The client names the wanted variant in X-Hook, and the hook adds the field inside the
      // gateway. The split variant contains a line break followed by another field; sent as it is,
      // it would reach the upstream as two headers.
      if (const std::string* v = req.headers.find("X-Hook"))
        req.headers.add("Authorization", *v == "split" ? std::string("Bearer a\r\nX-Injected: 1") : "Bearer " + *v);
      return std::nullopt;
    };
    Gateway gw(o);
    struct Case {
      std::string hook;  // "" for no added field
      int status;
      std::string authorization;  // as the upstream saw it
    };
    // The case after the refused one checks that the refusal leaves nothing behind: neither the
    // bad value nor a half-written request on a connection that is used again.
    const std::vector<Case> cases = {
        {"", 200, ""}, {"fine", 200, "Bearer fine"}, {"split", 502, ""}, {"again", 200, "Bearer again"}};
    for (const Case& c : cases) {
      http::HeaderList headers = {{"X-API-Key", "k"}};
      if (!c.hook.empty()) headers.emplace_back("X-Hook", c.hook);
      const std::size_t before = up.seen().size();
      auto r = gw.call("GET", "/api/module/m/p", headers);
      ASSERT_EQ(r.status, c.status) << lean << " " << c.hook << " " << r.body;
      const auto seen = up.seen();
      for (std::size_t i = before; i < seen.size(); ++i) EXPECT_FALSE(seen[i].headers.contains("X-Injected"));
      if (c.status != 200) {
        // An unchanged count shows that the refusal comes before the sending, not from an upstream
        // that answered with an error.
        EXPECT_EQ(seen.size(), before) << lean;
        continue;
      }
      ASSERT_EQ(seen.size(), before + 1) << lean << " " << c.hook;
      EXPECT_EQ(seen.back().headers.get("Authorization"), c.authorization) << lean << " " << c.hook;
      EXPECT_EQ(seen.back().headers.get("X-API-Key"), "k");
    }
  }
}

// ---- the lean upstream client against the general one ----

// Protection limits that many requests from one loopback client stay under.
Json busy_protection() {
  return Json{{"ddos_protection", {{"max_requests_per_second", 1000000}, {"max_requests_per_minute", 1000000}}},
              {"rate_limiting", {{"ip_requests_per_minute", 1000000}, {"ip_requests_per_hour", 1000000}}}};
}

GatewayOptions busy_static_service(int port) {
  GatewayOptions o = one_static_service(port);
  o.protection = busy_protection();
  return o;
}

// One request written out byte by byte. The head flag is for HEAD, whose reply may declare a
// length but carries no body; a reader not told so would wait for bytes that do not come.
struct RawCase {
  std::string name;
  std::string request;  // the whole request as the client sends it
  bool head = false;
};

// The requests are plain text rather than calls of the client, so repeated headers and chunked
// bodies arrive in this exact form. The comparison test refers to some cases by position, for
// example 19 for the deflated reply, so a new case belongs at the end or those numbers have to
// move with it.
std::vector<RawCase> equivalence_cases() {
  const std::string h = " HTTP/1.1\r\nHost: gw\r\n";
  std::string large(200 * 1024, 'x');
  return {
      {"plain get", "GET /api/module/m/items" + h + "\r\n"},
      {"query with a repeated name", "GET /api/module/m/q?a=1&a=2&b=x%20y&c=%2B&d" + h + "\r\n"},
      {"repeated headers",
       "GET /api/module/m/h" + h +
           "Accept: text/plain\r\nAccept: application/json\r\nX-API-Key: k1\r\nX-API-Key: k2\r\n"
           "Authorization: Bearer a\r\nX-Other: o\r\n\r\n"},
      {"json post", "POST /api/module/m/items" + h + "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n"
                    R"({"name": "thing"})"},
      {"large raw post", "POST /api/module/m/upload" + h + "Content-Type: text/plain\r\nContent-Length: " +
                             std::to_string(large.size()) + "\r\n\r\n" + large},
      {"chunked post", "POST /api/module/m/upload" + h +
                           "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"json put", "PUT /api/module/m/items/1" + h + "Content-Type: application/json\r\nContent-Length: 9\r\n\r\n[1, 2, 3]"},
      {"json patch", "PATCH /api/module/m/items/1" + h + "Content-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\": 1}"},
      {"delete", "DELETE /api/module/m/items/1" + h + "\r\n"},
      {"head", "HEAD /api/module/m/items" + h + "\r\n", true},
      {"upstream 500", "GET /api/module/m/fail" + h + "\r\n"},
      {"json array", "GET /api/module/m/array" + h + "\r\n"},
      {"text reply", "GET /api/module/m/text" + h + "\r\n"},
      {"broken json reply", "GET /api/module/m/badjson" + h + "\r\n"},
      {"chunked reply", "GET /api/module/m/chunked" + h + "\r\n"},
      {"large reply", "GET /api/module/m/big" + h + "\r\n"},
      {"204 reply", "GET /api/module/m/nocontent" + h + "\r\n"},
      {"304 reply", "GET /api/module/m/notmodified" + h + "\r\n"},
      {"redirect followed", "GET /api/module/m/moved" + h + "\r\n"},
      {"deflated reply", "GET /api/module/m/deflate" + h + "\r\n"},
      {"sticky cookie in", "GET /api/module/m/s" + h + "Cookie: QUILLVANE_SESSION=0123456789abcdef0123456789abcdef\r\n\r\n"},
      {"sticky header in", "GET /api/module/m/s" + h + "X-Session-ID: from-header\r\n\r\n"},
      {"protection refusal", "POST /api/module/m/x" + h + "Content-Type: application/json\r\nContent-Length: 18\r\n\r\n"
                             R"({"q": "x' OR 1=1"})"},
      {"unknown module", "GET /api/module/nothing/x" + h + "\r\n"},
      {"dot segments", "GET /api/module/m/a/%2e%2e/b" + h + "\r\n"},
      {"refused upstream", "GET /api/module/down/x" + h + "\r\n"},
      {"slow upstream", "GET /api/module/m/sleep" + h + "\r\n"},
      {"reply above the bound", "GET /api/module/big/x" + h + "\r\n"},
      {"next reply of that upstream", "GET /api/module/big/ok" + h + "\r\n"},
      {"gzip reply inflating past the bound", "GET /api/module/gz/bomb" + h + "\r\n"},
  };
}

// Status, headers in order (Date left out, a sticky id the gateway made masked) and body.
std::string normalised(const std::optional<test::RawResponse>& r) {
  if (!r) return "no reply";
  std::string out = std::to_string(r->status) + "\n";
  for (const auto& [k, v] : r->headers) {
    if (http::iequals(k, "Date")) continue;
    // The name with its equals sign takes 18 characters and the id 32, so the first semicolon
    // stands at 50 for an id of that length. An id that the client sent contains the known digits
    // and is left as it is, because there the value itself must agree.
    std::string value = v;
    // An id the gateway made is random: 32 hex digits that the client did not send.
    if (http::iequals(k, "Set-Cookie") && value.rfind("QUILLVANE_SESSION=", 0) == 0 && value.find(';') == 50 &&
        value.find("0123456789abcdef") == std::string::npos)
      value.replace(18, 32, "<made>");
    out += k + ": " + value + "\n";
  }
  return out + "\n" + r->body;
}

// What the upstream saw, headers sorted and the trace values left out.
std::string normalised(const Seen& s) {
  std::vector<std::string> headers;
  for (const auto& [k, v] : s.headers) {
    bool trace = http::iequals(k, "traceparent") || http::iequals(k, "X-Trace-ID") || http::iequals(k, "X-Span-ID") ||
                 http::iequals(k, "X-Parent-Span-ID");
    headers.push_back(k + ": " + (trace ? std::string("<trace>") : v));
  }
  std::sort(headers.begin(), headers.end());
  std::string out = s.method + " " + s.path + "?" + s.query + "\n";
  for (const auto& h : headers) out += h + "\n";
  return out + "\n" + s.body;
}

TEST(ServiceProxy, LeanAndGeneralUpstreamClientsGiveTheSameReplies) {
  Upstream up;
  const int closed_port = test::free_tcp_port();
  // Declares a body past the proxy's bound and sends some of it, the connection kept open.
  test::FakeServer big(test::serve_each<test::FakeConn>([](const test::FakeRequest& r) {
    if (r.target() != "/x") return test::fake_reply(200, R"({"next":true})", {{"Content-Type", "application/json"}});
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(OptimizedProxy::kMaxReplyBytes + 1) + "\r\n\r\n" +
           std::string(4096, 'x');
  }));
  // The first index is the client: 0 for the general one and 1 for the lean one, matching the loop
  // variable.
  std::vector<std::vector<std::string>> replies(2), seen(2);
  for (int lean = 0; lean < 2; ++lean) {
    GatewayOptions o = one_static_service(up.port());
    o.rules.push_back(rule("down", "down"));
    o.static_services["down"] = static_at(closed_port);
    o.rules.push_back(rule("big", "big"));
    o.static_services["big"] = static_at(big.port());
    o.rules.push_back(rule("gz", "gz"));  // a breaker of its own: svc's has seen failures
    o.static_services["gz"] = static_at(up.port());
    // One inflation of 64 MiB per way is enough (a sanitizer makes each one slow).
    o.fault_tolerance = Json{{"services", {{"gz", {{"retry", {{"max_attempts", 1}}}}}}}};
    // Long enough for a 200 KiB body under a sanitizer on a busy machine; /sleep outlasts it.
    o.proxy_settings = Json{{"timeout_sock_read", 1.0}};
    o.lean_upstream = lean == 1;
    Gateway gw(o);
    // Both ways use the same upstream, so its list grows across them. The mark separates the
    // requests of this pass from those of the one before.
    const std::size_t before = up.seen().size();
    for (const auto& c : equivalence_cases()) {
      // A new connection for each case, so a reply that ends the connection does not affect the
      // next one.
      test::RawConn conn(gw.port(), 15000);
      ASSERT_TRUE(conn.send(c.request)) << c.name;
      replies[lean].push_back(normalised(conn.read_response(c.head)));
    }
    auto all = up.seen();
    for (std::size_t i = before; i < all.size(); ++i) seen[lean].push_back(normalised(all[i]));
  }
  const auto cases = equivalence_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[1][i], replies[0][i]) << cases[i].name;
    EXPECT_NE(replies[1][i], "no reply") << cases[i].name;
  }
  // This also requires the same number of upstream requests in the same order, so a difference in
  // retries or in following the redirect fails even when the client gets equal replies.
  EXPECT_EQ(seen[1], seen[0]);
  // The replies that must carry what they carry, whichever client took them.
  EXPECT_EQ(replies[1][19].substr(0, 4), "200\n");
  EXPECT_NE(replies[1][19].find(R"({"packed":true})"), std::string::npos);
  // The upstream answered with a redirect, and the client gets the body of the target: the proxy
  // follows it itself.
  EXPECT_NE(replies[1][18].find(R"("path":"/after-redirect")"), std::string::npos);
  EXPECT_NE(replies[1][14].find(R"({"parts":[1,2,3]})"), std::string::npos);
  EXPECT_EQ(replies[1][25].substr(0, 4), "502\n");
  EXPECT_NE(replies[1][26].find("Превышено время ожидания ответа от сервиса svc"), std::string::npos);
  // A reply past the bound, as received or as inflated, fails as a broken reply does; its
  // connection is not taken again.
  EXPECT_EQ(replies[1][27].substr(0, 4), "502\n");
  EXPECT_NE(replies[1][27].find("Ошибка при обработке запроса: reading the reply: reply body too large"), std::string::npos);
  // The next request to the same upstream gets a proper reply. If the connection with the
  // unfinished body were used again, the rest of that body would be read in its place.
  EXPECT_NE(replies[1][28].find(R"({"next":true})"), std::string::npos);
  EXPECT_EQ(replies[1][29].substr(0, 4), "502\n");
  EXPECT_NE(replies[1][29].find("Ошибка при обработке запроса: decoded body above the limit: reply body too large"),
            std::string::npos);
}

TEST(ServiceProxy, AwkwardClientsLeaveTheGatewayServing) {
  Upstream up;
  Gateway gw(busy_static_service(up.port()));
  const std::string get = "GET /api/module/m/ok HTTP/1.1\r\nHost: gw\r\n\r\n";
  {
    test::RawConn c(gw.port());
    // The head arrives one byte at a time, so the parser has to resume in the middle of names,
    // values and line ends.
    for (char ch : get) ASSERT_TRUE(c.send(std::string_view(&ch, 1)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    test::RawConn c(gw.port());
    // The header field of 64 KiB goes over what the server accepts for a head; it has to answer
    // with 431 and not just drop the connection.
    c.send("GET /api/module/m/ok HTTP/1.1\r\nHost: gw\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  {
    test::RawConn c(gw.port());
    std::string all;
    for (int i = 0; i < 100; ++i) all += "GET /api/module/m/p" + std::to_string(i) + " HTTP/1.1\r\nHost: gw\r\n\r\n";
    // All hundred requests are sent before a reply is read. The replies have to come back in the
    // order of the requests, which the number in the echoed path proves.
    ASSERT_TRUE(c.send(all));
    for (int i = 0; i < 100; ++i) {
      auto r = c.read_response();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200) << i;
      EXPECT_NE(r->body.find("\"/p" + std::to_string(i) + "\""), std::string::npos) << r->body;
    }
  }
  for (int i = 0; i < 5; ++i) {
    test::RawConn c(gw.port());
    // Announces 1000 bytes, sends 10 and closes, because the connection object goes away at the
    // end of the loop body. The server must give up on these requests without leaving anything
    // counted.
    c.send("POST /api/module/m/x HTTP/1.1\r\nHost: gw\r\nContent-Length: 1000\r\n\r\n0123456789");
  }
  auto r = test::http_request(gw.port(), "GET", "/api/module/m/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(gw.metrics->active_requests("svc"), 0);
  EXPECT_EQ(gw.performance->active_requests(), 0);
  // One request sent by single bytes, a hundred in a row and one at the end make 102. The
  // oversized head and the five broken uploads never became forwards, so they are not counted.
  EXPECT_EQ(gw.metrics->requests_total("svc"), 102);
}

TEST(ServiceProxy, SixteenKeptAliveClientsAreEachCountedOnce) {
  Upstream up;
  Gateway gw(busy_static_service(up.port()));
  constexpr int kClients = 16, kEach = 40;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      test::RawConn c(gw.port(), 15000);
      for (int k = 0; k < kEach; ++k) {
        // The path names the client and the request, so a reply that went to the wrong connection
        // does not contain it.
        const std::string path = "/api/module/m/c" + std::to_string(i) + "-" + std::to_string(k);
        if (!c.send("GET " + path + " HTTP/1.1\r\nHost: gw\r\n\r\n")) return;
        auto r = c.read_response();
        // The first 13 characters are the module part, which the upstream does not see; the rest,
        // such as /c3-7, is what it echoes.
        if (r && r->status == 200 && r->body.find(path.substr(13)) != std::string::npos) ++ok;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kEach);
  // Sixteen clients with 40 requests each make 640. The upstream, the metrics, the tracer and the
  // monitor count on their own, and all four have to arrive at the same number in spite of the
  // threads.
  EXPECT_EQ(up.seen().size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(gw.metrics->requests_total("svc"), kClients * kEach);
  EXPECT_EQ(gw.metrics->active_requests("svc"), 0);
  EXPECT_EQ(gw.tracer->span_count(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_DOUBLE_EQ(gw.performance->get_current_metrics()["total_requests"].get<double>(), kClients * kEach);
}

// ---- allocations per proxied request ----

// An upstream that answers every request head with the same reply from fixed buffers: it
// allocates nothing while it serves, so a count of the process's allocations is the gateway's.
class CannedUpstream {
 public:
  // Sixteen connection slots with a buffer of 16 KiB each, allocated in one block here, so that
  // accepting a connection later needs no memory.
  CannedUpstream() : conns_(std::make_unique<std::array<Conn, 16>>()) {
    // The loop ends each of its 20 items with a comma, and the closing item without one makes the
    // list valid JSON with 21 entries. It has no superfluous blanks, so it is also a compact
    // object.
    std::string body = R"({"items":[)";
    for (int i = 1; i <= 20; ++i) body += R"({"id":)" + std::to_string(i) + R"(,"name":"item","ok":true},)";
    body += R"({"id":0}],"count":21})";
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0) std::abort();
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the number the system chose is read back through
    // getsockname.
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the reply, the listening socket and the slots from its
    // first step on.
    thread_ = std::thread([this] { run(); });
  }
  ~CannedUpstream() {
    // The flag is seen after at most one poll of 50 ms. The sockets are closed after the join,
    // since closing them earlier would pull them from under the running thread.
    stop_ = true;
    thread_.join();
    for (auto& c : *conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  struct Conn {
    int fd = -1;
    std::size_t n = 0;
    char buf[16384];
  };
  void run() {
    // One entry for the listener and one for each of the 16 slots, with slot i at entry i + 1.
    std::array<pollfd, 17> pfds{};
    while (!stop_) {
      pfds[0] = {listen_, POLLIN, 0};
      // A free slot holds -1, and poll skips negative descriptors and reports no events for them.
      // A connection accepted in this round therefore waits for the next poll before it is read.
      for (std::size_t i = 0; i < conns_->size(); ++i) pfds[i + 1] = {(*conns_)[i].fd, POLLIN, 0};
      if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
      if (pfds[0].revents & POLLIN) {
        int fd = ::accept(listen_, nullptr, nullptr);
        // Setting the local descriptor to -1 after storing it keeps the following free slots from
        // taking the same connection. If all slots are in use, it is still open after the loop and
        // gets closed.
        for (auto& c : *conns_)
          if (fd >= 0 && c.fd < 0) {
            c.fd = fd;
            c.n = 0;
            fd = -1;
          }
        if (fd >= 0) ::close(fd);
      }
      for (std::size_t i = 0; i < conns_->size(); ++i) {
        Conn& c = (*conns_)[i];
        if (c.fd < 0 || !(pfds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::recv(c.fd, c.buf + c.n, sizeof c.buf - c.n, 0);
        // Covers a closed connection and an error alike. It also covers a full buffer: with no
        // room left, the read asks for zero bytes and gets 0, so a head longer than the buffer
        // ends the connection.
        if (got <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.n += static_cast<std::size_t>(got);
        // One read may bring several request heads, or part of one. Each complete head is
        // answered, and an unfinished rest stays in the buffer for the next read. Bodies are not
        // looked for, so this server suits requests without one.
        for (;;) {
          std::string_view have(c.buf, c.n);
          std::size_t end = have.find("\r\n\r\n");
          if (end == std::string_view::npos) break;
          ::send(c.fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
          // memmove, because source and target overlap: with 100 bytes in the buffer and a head of
          // 60, the last 40 move to the front.
          std::memmove(c.buf, c.buf + end + 4, c.n - end - 4);
          c.n -= end + 4;
        }
      }
    }
  }
  std::unique_ptr<std::array<Conn, 16>> conns_;
  std::string reply_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends kept-alive GETs from a fixed buffer, a new connection every 500 (below the server's
// cap per connection), and reads each whole reply; false on any failure.
bool get_many(int port, int count, std::string_view request) {
  // A static buffer keeps the client side free of allocations, which would otherwise be counted as
  // the gateway's. It is shared between calls, so this function must not run on two threads at
  // once.
  static char buf[65536];
  int fd = -1;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    if (i % 500 == 0) {
      if (fd >= 0) ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ok = false;
    }
    // A failed connect has already cleared ok, so nothing is sent then. A partial send counts as a
    // failure, since the rest would never follow.
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::size_t n = 0;
    while (ok) {
      ssize_t got = ::recv(fd, buf + n, sizeof buf - n, 0);
      if (got <= 0) {
        ok = false;
        break;
      }
      n += static_cast<std::size_t>(got);
      std::string_view have(buf, n);
      std::size_t end = have.find("\r\n\r\n");
      std::size_t cl = have.find("Content-Length: ");
      // Until the head is complete there is no length to rely on, so the loop reads on. The length
      // has to stand before the blank line, otherwise a similar text in the body could be taken
      // for it.
      if (end == std::string_view::npos || cl == std::string_view::npos || cl > end) continue;
      // The name with its colon and blank takes 16 characters. The buffer has no terminating zero,
      // but the head is complete at this point, so the number is followed by a line end that stops
      // the conversion.
      std::size_t len = std::strtoul(buf + cl + 16, nullptr, 10);
      if (n >= end + 4 + len) {
        // The byte count must match exactly: more bytes than the declared length would belong to
        // no request, as the next one has not been sent yet.
        ok = have.substr(0, 12) == "HTTP/1.1 200" && n == end + 4 + len;
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// The most allocations one proxied GET (kept alive, no body) may make on the whole path: hooks,
// routing, protection, span, sticky id, metrics, the upstream exchange and the reply; while the
// span store still fills and once it is full. None on the path itself: what is counted comes from
// the four connections get_many opens (about 35 each, 0.07 per GET), and the bound leaves room
// for a few more, not for one per GET.
constexpr double kMaxAllocationsPerGet = 0.25;

// 200 deny entries (50 of them ranges) and 20 url and header rules, none of which the test
// requests meet.
std::shared_ptr<security::SecurityManager> lists_and_rules() {
  Json entries = Json::array(), rules = Json::array();
  for (int i = 0; i < 200; ++i) {
    const std::string net = "10." + std::to_string(i) + ".0.";
    entries.push_back(Json{{"ip_address", net + "1"},
                           {"ip_range", i < 50 ? Json(net + "0/24") : Json()},
                           {"list_type", "blacklist"}});
  }
  for (int i = 0; i < 20; ++i)
    rules.push_back(Json{{"id", i},
                         {"name", "r" + std::to_string(i)},
                         {"rule_type", "t"},
                         {"pattern", "never-" + std::to_string(i) + "[0-9]+"},
                         {"action", "block"},
                         {"severity", "high"},
                         {"match_location", i % 2 ? "url" : "headers"},
                         {"priority", i}});
  auto m = std::make_shared<security::SecurityManager>();
  // The entries and rules are turned into one snapshot, which is published before the gateway
  // exists, so no rule is compiled while allocations are being counted.
  m->publish(security::build_security_snapshot(entries, rules, Logger("test")));
  return m;
}

TEST(ProxyAllocations, OneKeptAliveGetStaysWithinItsCount) {
  if (!test::allocations_counted()) GTEST_SKIP() << "the sanitizer's allocator is not counted";
  // As served: info lines off (each would allocate for its text).
  set_logging_section(Json{{"level", "WARNING"}});
  reset_logging_for_tests();
  struct Restore {
    // A destructor does this because a failing ASSERT or a skip leaves the function early, and the
    // quieter log level would otherwise stay for the tests that follow.
    ~Restore() {
      set_logging_section(Json::object());
      reset_logging_for_tests();
    }
  } restore;
  struct Case {
    const char* label;  // of the printed count
    std::size_t max_traces;
    bool discovered = false;   // the service is discovered, with two endpoints behind the balancer
    std::string session = "";  // a field the client sends with every GET
    bool container = false;    // its endpoints are on containers the manager tracks
    bool security = false;     // the IP/WAF hook with 200 list entries and 20 rules, none matching
  };
  const std::size_t all_traces = monitoring::Tracer::kDefaultMaxTraces;
  // 2300 GETs leave the default store filling; a store of 64 traces is full after the warm-up.
  // Discovered: a client without a cookie gets a new sticky session (a record) on every GET; one
  // that sends its cookie back is bound, and its binding found and extended, every time.
  for (const Case& c : {Case{"", all_traces}, Case{" (span store full)", 64},
                        Case{" (discovered, a new session each)", all_traces, true},
                        Case{" (discovered, the sticky cookie sent back)", all_traces, true,
                             "Cookie: QUILLVANE_SESSION=0123456789abcdef0123456789abcdef\r\n"},
                        Case{" (discovered, tracked containers)", all_traces, true, "", true},
                        Case{" (IP lists and WAF rules)", all_traces, false, "", false, true}}) {
    CannedUpstream up, second;
    GatewayOptions o = busy_static_service(up.port());
    if (c.discovered) {
      o = one_discovered_service({up.port(), second.port()});
      // The options were replaced as a whole on the line before, so the generous protection limits
      // have to be set again.
      o.protection = busy_protection();
    }
    o.max_traces = c.max_traces;
    if (c.container) {
      Json& endpoints = o.discovered["disc"]["endpoints"];
      for (std::size_t i = 0; i < endpoints.size(); ++i) endpoints[i]["container_id"] = "c" + std::to_string(i);
    }
    if (c.security) o.security = host::security_checks_of(lists_and_rules());
    Gateway gw(o);
    if (c.container) gw.containers->track_container("c0");
    if (c.container) gw.containers->track_container("c1");
    // The session field brings its own line end, so the one added here is the blank line that ends
    // the head, with or without that field.
    const std::string request = "GET /api/module/m/items HTTP/1.1\r\nHost: gw\r\n" + c.session + "\r\n";
    // Pools, caches and per-label entries are created on first use. These 300 requests get that
    // out of the way, and they fill the store of 64 traces before counting begins.
    ASSERT_TRUE(get_many(gw.port(), 300, request));  // warm: pools, lookups, label sets
    constexpr int kCount = 2000;
    test::start_counting_allocations();
    const bool ok = get_many(gw.port(), kCount, request);
    // Counting stops before the result is checked, so the text of a failed assertion is not part
    // of the number. With 2000 requests, the bound of 0.25 allows 500 allocations in total, while
    // the four connections account for about 140.
    const double per_get = static_cast<double>(test::stop_counting_allocations()) / kCount;
    ASSERT_TRUE(ok) << c.label;
    // Each case gets a property name of its own; recording the same name again within one test
    // would replace the earlier value.
    std::string property = "allocations_per_get";
    if (c.max_traces == 64) property += "_full_span_store";
    if (c.discovered) property += c.container ? "_tracked_containers" : c.session.empty() ? "_discovered" : "_discovered_sticky";
    if (c.security) property += "_security";
    RecordProperty(property, std::to_string(per_get));
    std::printf("allocations per proxied GET%s: %.2f\n", c.label, per_get);
    EXPECT_LE(per_get, kMaxAllocationsPerGet) << c.label;
    if (c.discovered) {
      // Both endpoints served: the balancer ran, not a single fixed address.
      const Json counts = gw.registry->load_balancer().get_statistics("disc");
      EXPECT_EQ(counts["algorithm"], "round_robin");
      // Without a cookie, each of the 300 warm-up and 2000 counted requests made a session of its
      // own, which gives 2300. With the cookie sent back there is a single one.
      EXPECT_EQ(gw.registry->session_manager().session_count(), c.session.empty() ? 2300u : 1u) << c.label;
    }
  }
}

// A probe's verdict steers the very next request: once an endpoint of a discovered service is
// found down, no request reaches it, neither a new client's nor one whose session is bound to it
// (that session moves); once it is found up again, round robin takes it back.
TEST(ServiceProxy, HealthVerdictReachesTheVeryNextRequest) {
  Upstream a, b;
  Gateway gw(one_discovered_service({a.port(), b.port()}));
  http::Runtime rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  SessionManager& sessions = gw.registry->session_manager();
  // Never probed: round robin over both; "pinned" is bound to a by the first choice.
  ASSERT_EQ(gw.call("GET", "/api/module/m/p0", {{"X-Session-ID", "pinned"}}).status, 200);
  ASSERT_EQ(gw.call("GET", "/api/module/m/n0").status, 200);
  ASSERT_EQ(a.seen().size(), 1u);
  ASSERT_EQ(b.seen().size(), 1u);
  ASSERT_EQ(sessions.get_endpoint_for_session("pinned", "disc"), loopback_key(a.port()));

  // Changing the answer of the probe has no effect by itself; the verdict reaches the registry
  // through the probe on the next line.
  gw.set_down(loopback_key(a.port()), true);
  EXPECT_FALSE(gw.probe(rt, "disc", loopback_key(a.port())));
  // The pinned session comes once through the header and once through the cookie, mixed with a new
  // named session and with clients that have none, so each way of choosing an endpoint is tried
  // against the verdict.
  const std::vector<http::HeaderList> clients = {
      {{"X-Session-ID", "pinned"}}, {}, {{"Cookie", "QUILLVANE_SESSION=pinned"}}, {{"X-Session-ID", "other"}}, {}, {}};
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto r = gw.call("GET", "/api/module/m/d" + std::to_string(i), clients[i]);
    EXPECT_EQ(r.status, 200) << i << " " << r.body;
  }
  EXPECT_EQ(a.seen().size(), 1u);
  // The one request from before plus the six just sent. Together with the unchanged count at the
  // first upstream, this shows that none was sent there and then repeated elsewhere.
  EXPECT_EQ(b.seen().size(), 1u + clients.size());
  EXPECT_EQ(sessions.get_endpoint_for_session("pinned", "disc"), loopback_key(b.port()));

  gw.set_down(loopback_key(a.port()), false);
  EXPECT_TRUE(gw.probe(rt, "disc", loopback_key(a.port())));
  // Two requests without a session, because round robin over two endpoints gives one to each; a
  // single one could have gone to the endpoint that was up the whole time.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(gw.call("GET", "/api/module/m/u" + std::to_string(i)).status, 200);
  EXPECT_EQ(a.seen().size(), 2u);
  // The moved session stays where it went.
  EXPECT_EQ(gw.call("GET", "/api/module/m/p1", {{"X-Session-ID", "pinned"}}).status, 200);
  EXPECT_EQ(b.seen().back().path, "/p1");
}

// Kept-alive clients of a discovered service while refreshes, probe verdicts, balancing changes
// and metadata overrides replace its route on another thread: every request is answered by a
// live endpoint and every count a request raised comes back down. (Under ThreadSanitizer: the
// routes, the counts and the session records meet without a race.)
TEST(ServiceProxy, DiscoveredRequestsDuringRefreshesVerdictsAndSettingChanges) {
  Upstream a, b;
  GatewayOptions o = one_discovered_service({a.port(), b.port()});
  o.protection = busy_protection();
  Gateway gw(o);
  ASSERT_EQ(gw.call("GET", "/api/module/m/warm").status, 200);
  http::Runtime rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  constexpr int kClients = 4, kEach = 150;
  std::atomic<int> answered{0}, done{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      test::RawConn conn(gw.port(), 15000);
      for (int i = 0; i < kEach; ++i) {
        std::string head = "GET /api/module/m/c" + std::to_string(i) + " HTTP/1.1\r\nHost: gw\r\n";
        // A third of the requests has no session, a third uses one fixed id per client, and a
        // third goes through up to seven ids per client by cookie. Session records are so created,
        // found and moved while the routes change.
        if (i % 3 == 1) head += "X-Session-ID: c" + std::to_string(t) + "\r\n";
        if (i % 3 == 2) head += "Cookie: QUILLVANE_SESSION=k" + std::to_string(t) + "-" + std::to_string(i % 7) + "\r\n";
        if (!conn.send(head + "\r\n")) break;
        auto r = conn.read_response();
        if (r && r->status == 200) ++answered;
      }
      // Reached after a broken connection too, since the loop is left by break and not by return.
      // Otherwise the loop below, which runs until all clients are done, would not end.
      ++done;
    });
  LoadBalancer& lb = gw.registry->load_balancer();
  for (int round = 0; done.load() < kClients; ++round) {
    // The first upstream is reported down in even rounds and up in odd ones. The second is never
    // reported down, so there is a live endpoint at all times and each request can be required to
    // succeed.
    gw.set_down(loopback_key(a.port()), round % 2 == 0);
    gw.probe(rt, "disc", loopback_key(a.port()));
    if (round % 3 == 0) test::run_on(rt, gw.registry->refresh());
    // The different divisors make the changes meet in varying combinations. Round 8, for instance,
    // sets the algorithm at index 2, because 8 / 4 is 2.
    if (round % 4 == 0) lb.set_algorithm("disc", kAlgorithms[round / 4 % 3]);  // round robin, least, weighted
    if (round % 7 == 0) lb.set_weights("disc", Json{{loopback_key(a.port()), round % 2 + 1}});
    // Rounds divisible by ten store ip_hash and the other multiples of five store random, so the
    // override by metadata competes with the algorithm set directly above.
    if (round % 5 == 0)
      gw.registry->set_service_metadata("disc", "load_balancing", Json{{"algorithm", round % 10 ? "random" : "ip_hash"}});
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  // Four clients with 150 requests each and the single warm-up request make 601. A higher sum
  // would mean that a request had been sent twice.
  EXPECT_EQ(a.seen().size() + b.seen().size(), static_cast<std::size_t>(kClients * kEach + 1));
  const Json counts = lb.get_statistics("disc")["connection_counts"];
  EXPECT_FALSE(counts.empty());
  // A request raises the count on one route and may end after that route has been replaced. If it
  // lowered the count somewhere else, a remainder would be left here.
  for (const auto& [key, n] : counts.items()) EXPECT_EQ(n, 0) << key;
  EXPECT_EQ(gw.metrics->active_requests("disc"), 0);
}

// A request the upstream holds, sent to an endpoint on a container the manager started, keeps
// that container's stop waiting until the request has ended.
TEST(ServiceProxyContainers, AHeldRequestDelaysTheStopOfItsContainer) {
  QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
  auto mgr = std::make_shared<containers::ContainerLifecycleManager>(
      Json::object(), containers::test::engine_at(*test::env("QV_TEST_DOCKER_HOST")));
  http::Runtime rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 2});
  containers::StartOptions so;
  const char* image = std::getenv("QV_TEST_DOCKER_IMAGE");
  so.image = image ? image : "qv-busybox:test";
  so.name = containers::test::unique_name("held");
  // The container idles and has no network; it does not serve the request. Only its id matters,
  // which is attached to the endpoint of the fake upstream further down.
  so.command = containers::test::idle_command();
  so.network_config = containers::NetworkConfig{.network_mode = "none"};
  Json started = test::run_on(rt, mgr->start_container(so));
  ASSERT_EQ(started["success"], true) << started.dump();
  const std::string id = started["container_id"];
  // Removes the container however the test ends. Errors are swallowed because a destructor must
  // not throw, and the container may be gone already. It is declared after the manager, whose
  // service it refers to, and is therefore destroyed before it.
  struct Remove {
    const containers::ContainerService& svc;
    std::string id;
    ~Remove() {
      try {
        svc.call("DELETE", "/containers/" + id, {{"force", "1"}});
      } catch (const std::exception&) {
      }
    }
  } remove{mgr->container_service(), id};

  Upstream up;
  GatewayOptions o;
  o.rules = Json::array({rule("m", "disc")});
  Json ep{{"host", "127.0.0.1"}, {"port", up.port()}, {"health_path", "/health"}, {"container_id", id}};
  o.discovered = Json{{"disc", Json{{"endpoints", Json::array({ep})}, {"metadata", Json::object()}}}};
  // The gateway uses the manager that started the container, so the count raised by the proxy is
  // the one the stop looks at.
  o.containers = mgr;
  Gateway gw(o);
  // Runs on a thread of its own, because the call blocks for the 2.5 seconds the upstream holds
  // it. The loop after it waits until the request is counted on the container; a stop issued
  // earlier could find nothing to wait for.
  auto held = std::async(std::launch::async, [&] { return gw.call("GET", "/api/module/m/sleep").status; });
  while (mgr->get_active_requests_count(id) == 0) std::this_thread::sleep_for(10ms);
  Json stopped = test::run_on(rt, mgr->stop_container(id, 10));
  EXPECT_EQ(stopped["success"], true) << stopped.dump();
  // The stop came back only once the request had ended.
  ASSERT_EQ(held.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(held.get(), 200);
  EXPECT_FALSE(mgr->is_tracked(id));
}

TEST(ServiceProxy, MonitorCountsEveryForwardAndOnlyFailedForwardsAsErrors) {
  Upstream up;
  const int dead = test::free_tcp_port();
  GatewayOptions o;
  o.rules = Json::array({rule("m", "svc"), rule("d", "down")});
  o.static_services = Json{{"svc", static_at(up.port())}, {"down", static_at(dead)}};
  Gateway gw(o);
  // Eight answered forwards (two of them 500 from the backend), two to a refused port.
  for (const char* path : {"/a", "/b", "/c", "/fail", "/d", "/e", "/fail", "/f"})
    gw.call("GET", std::string("/api/module/m") + path);
  // Each of these makes several attempts against the refused port, and the second even runs into
  // the opened breaker; the counters below still have to see one forward per request.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(gw.call("GET", "/api/module/d/x").status, 502);

  const Json current = gw.performance->get_current_metrics();
  EXPECT_EQ(current["total_requests"], 10);
  // The two counters differ on purpose: the performance monitor counts the two forwards that got
  // no reply, while the metrics also count the two replies with status 500, which makes four.
  EXPECT_EQ(current["error_count"], 2);
  EXPECT_EQ(current["active_requests"], 0);
  const Json summary = gw.metrics->get_metrics_summary()["performance"];
  EXPECT_EQ(summary["total_requests"].get<double>(), 10.0);
  EXPECT_EQ(summary["total_errors"].get<double>(), 4.0);  // the backend's two 500s and the two failed forwards
  EXPECT_EQ(gw.metrics->active_requests("svc") + gw.metrics->active_requests("down"), 0);
}

}  // namespace
}  // namespace qv::gateway
