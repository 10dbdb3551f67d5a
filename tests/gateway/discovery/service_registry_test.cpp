/*
 * Drives ServiceRegistry through discovery, health probing and endpoint choice with scripted
 * providers, a scripted probe and a manual clock. Providers feed refresh(), which publishes a new
 * service map; probes feed a separate health snapshot; choose_endpoint() reads both. In most tests
 * everything runs on one io_context in the test's own thread, and semaphores hold a provider or a
 * probe at a known point while the test looks at the state in between. The last test instead lets
 * several threads choose endpoints while the snapshots are replaced.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/discovery/service_registry.hpp"
#include "http/async_utils.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// A provider whose answers are set through public fields, which a test may change between
// refreshes.
class FakeProvider : public ServiceDiscoveryProvider {
 public:
  explicit FakeProvider(std::string name, Json services = Json::object())
      : name(std::move(name)), services(std::move(services)) {}
  asio::awaitable<Json> discover_services() override {
    // The call is counted before the gate, so a test can see that discovery has begun while it is
    // still held. The error is thrown only after the gate has let the call through.
    ++discover_calls;
    if (gate) co_await gate->acquire();
    if (!error.empty()) throw std::runtime_error(error);
    // This returns a copy of the member, so later edits to services show up only at the next
    // discovery.
    co_return services;
  }
  asio::awaitable<bool> is_available() override { co_return available; }
  std::string get_name() const override { return name; }

  std::string name;
  Json services;
  bool available = true;
  std::string error;                           // thrown by discover_services when set
  std::shared_ptr<http::AsyncSemaphore> gate;  // discover_services waits for a permit when set
  int discover_calls = 0;
};

Json ep(const std::string& host, int port, Json extra = Json::object()) {
  Json e = {{"host", host}, {"port", port}, {"health_path", "/health"}};
  // Extras are written last and replace a default of the same name, health_path for instance.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}
Json svc(Json endpoints, Json metadata = nullptr) {
  Json r = {{"endpoints", std::move(endpoints)}};
  // A null leaves the metadata key out altogether, which is how a test gives a service without
  // metadata.
  if (!metadata.is_null()) r["metadata"] = std::move(metadata);
  return r;
}
Json meta(const std::string& version, const std::string& env, Json tags = Json::array()) {
  return {{"version", version}, {"environment", env}, {"tags", std::move(tags)}};
}
// Used for results whose order the tests do not rely on; it sorts its own copy.
Names sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Owns a registry with everything around it scripted. Coroutines start through run() or spawn()
// and advance only while run() or poll() drives ctx, so between those calls nothing moves and the
// fields can be read and changed without locks.
class ServiceRegistryTest : public ::testing::Test {
 protected:
  // Providers are given in the registry's order; probes answer from `results` by "host:port"
  // (healthy by default) and are recorded in `probed` as "service/host:port kind".
  ServiceRegistry& make(std::vector<std::shared_ptr<FakeProvider>> ps, double refresh_interval = 30) {
    providers = ps;
    RegistryOptions o;
    o.refresh_interval = refresh_interval;
    o.probe_pause = 0.001;
    o.clock = clock;
    // The fixed seed makes random draws repeat from one test run to the next.
    o.random = std::make_shared<SeededRandomSource>(1);
    // The lambda captures the fixture, so results, gates and errors set after make() still apply.
    // A probe is recorded before it waits at the gate, and its result is looked up after, so
    // probed lists probes that have started, finished or not.
    o.probe = [this](Json endpoint, std::string kind, Json options) -> asio::awaitable<Json> {
      const std::string key = endpoint_key(endpoint);
      probed.push_back(endpoint.value("service_name", std::string("?")) + "/" + key + " " + kind);
      last_probe_input = endpoint;
      last_probe_options = options;
      if (probe_gate) co_await probe_gate->acquire();
      if (!probe_error.empty()) throw std::runtime_error(probe_error);
      auto it = results.find(key);
      co_return it != results.end() ? it->second : Json{{"healthy", true}, {"status", "healthy"}, {"response_time", 0.01}};
    };
    std::vector<std::shared_ptr<ServiceDiscoveryProvider>> base(ps.begin(), ps.end());
    // Assigning here destroys the registry of an earlier make(), so references to that one must no
    // longer be used and its coroutines must have ended.
    reg = std::make_unique<ServiceRegistry>(config, std::move(base), std::move(o));
    return *reg;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    // T is held in an optional because it is filled only on success; after an exception it stays
    // empty, which is why the rethrow below comes before it is read.
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
      err = e;
      if (!e) out = std::move(v);
    });
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this restart. The run also drives anything spawned earlier, not just this coroutine.
    ctx.restart();
    ctx.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
  void run(asio::awaitable<void> aw) {
    std::exception_ptr err;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) { err = e; });
    ctx.restart();
    ctx.run();
    if (err) std::rethrow_exception(err);
  }
  // Only queues the coroutine; its body starts with the next poll() or run. The flag means
  // finished, not succeeded, because the exception is dropped, and it must outlive the coroutine.
  void spawn(asio::awaitable<void> aw, bool* done) {
    asio::co_spawn(ctx, std::move(aw), [done](std::exception_ptr) { *done = true; });
  }
  // Runs whatever is ready and returns without waiting, so a coroutine held at a semaphore stays
  // held while the test checks the state around it.
  void poll() {
    ctx.restart();
    ctx.poll();
  }
  // The flag and the status always agree here: any status other than "healthy" gives healthy ==
  // false.
  static void mark(std::map<std::string, Json>& results, const std::string& key, const std::string& status) {
    results[key] = {{"healthy", status == "healthy"}, {"status", status}, {"response_time", 0.05}};
  }
  // Makes a real choice each time, so it moves the rotation on and can bind the session; two calls
  // in a row may give different endpoints.
  std::string chosen(const std::string& service, const std::optional<std::string>& sid = std::nullopt) {
    auto c = reg->choose_endpoint(service, std::nullopt, std::nullopt, sid);
    return c ? c.endpoint->key : "<none>";
  }

  asio::io_context ctx;
  test::TempDir dir;
  // Declared after dir, whose path it uses, and before reg, so that the registry is destroyed
  // first and the configuration it was given outlives it.
  ConfigLoader config{dir.file("config.yml")};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::shared_ptr<FakeProvider>> providers;
  std::unique_ptr<ServiceRegistry> reg;
  std::map<std::string, Json> results;
  Names probed;
  Json last_probe_input, last_probe_options;
  std::shared_ptr<http::AsyncSemaphore> probe_gate;
  std::string probe_error;
};

// The configured list only selects: its order is ignored and the unknown name is dropped. Null
// means docker and static, while an empty list means no providers at all.
TEST(ServiceRegistryProviders, FixedBuildOrder) {
  struct Case {
    Json configured;
    Names want;
  };
  const std::vector<Case> cases = {
      {nullptr, {"docker", "static"}},
      {Json::array({"static", "docker"}), {"docker", "static"}},
      {Json::array({"etcd", "bogus", "consul", "kubernetes"}), {"kubernetes", "consul", "etcd"}},
      {Json::array(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceRegistry::providers_to_build(c.configured), c.want) << c.configured;
}

TEST_F(ServiceRegistryTest, RefreshMergesProvidersInOrder) {
  qv::test::LogCapture logs;
  auto docker = std::make_shared<FakeProvider>(
      "docker", Json{{"api", svc(Json::array({ep("h1", 80, {{"container_id", "c1"}}), ep("h2", 81)}),
                                 [] {
                                   Json m = meta("1.2", "production", Json::array({"a", "b", "a"}));
                                   m["container_id"] = "c1";
                                   return m;
                                 }())},
                     {"gone-next", svc(Json::array({ep("g", 1)}), meta("unknown", "production"))}});
  auto down = std::make_shared<FakeProvider>("kubernetes", Json{{"api", svc(Json::array({ep("k", 1)}))}});
  // An unavailable provider is passed over without being asked, so its endpoint k:1 must not
  // appear and its call count must stay 0.
  down->available = false;
  auto broken = std::make_shared<FakeProvider>("consul");
  broken->error = "connection refused";
  // Merges "partial" and then fails on the malformed record: what it merged stays.
  auto half = std::make_shared<FakeProvider>(
      "etcd", Json{{"partial", svc(Json::array({ep("p", 1)}))}, {"bad", "not a map"}});
  auto stat = std::make_shared<FakeProvider>(
      "static", Json{{"api", svc(Json::array({ep("h1", 80, {{"protocol", "https"}}), ep("h3", 82)}),
                                 meta("unknown", "staging", Json::array({"c", "a"})))},
                     {"bare", svc(Json::array({ep("b", 1)}))}});
  auto& r = make({docker, down, broken, half, stat});
  run(r.refresh());

  const auto snap = r.services();
  // Services keep the order in which they were first reported. api comes from docker and is not
  // moved when static reports it again; partial comes from etcd and so stands before bare.
  EXPECT_EQ(snap->order, (Names{"api", "gone-next", "partial", "bare"}));
  const ServiceEntry& api = *snap->find("api");
  // Four records were reported for api, but h1:80 came twice and endpoints are matched by host and
  // port, which leaves h1:80, h2:81 and h3:82.
  ASSERT_EQ(api.endpoints.size(), 3u);
  EXPECT_EQ(api.endpoints[0].data, ep("h1", 80, {{"container_id", "c1"}}));  // the first provider's record wins
  EXPECT_EQ(api.endpoints[0].container_id, "c1");
  // The https of the second h1:80 record is discarded with the rest of that record, and a record
  // that names no protocol counts as http.
  EXPECT_EQ(api.endpoints[0].protocol, "http");
  EXPECT_EQ(api.endpoints[2].key, "h3:82");
  EXPECT_EQ(api.metadata["version"], "1.2");         // "unknown" does not replace a known version
  EXPECT_EQ(api.metadata["environment"], "staging");  // a non-default environment replaces "production"
  EXPECT_EQ(api.metadata["container_id"], "c1");      // extras of the first provider stay
  // The lists a, b, a and c, a are joined with duplicates removed, within one provider as well as
  // across providers.
  EXPECT_EQ(sorted(api.metadata["tags"].get<Names>()), (Names{"a", "b", "c"}));
  // A service reported without metadata gets the full set of defaults.
  EXPECT_EQ(snap->find("bare")->metadata, meta("unknown", "production"));
  EXPECT_EQ(down->discover_calls, 0);
  EXPECT_TRUE(logs.contains("Error discovering services from consul provider"));
  EXPECT_TRUE(logs.contains("connection refused"));
  EXPECT_TRUE(logs.contains("Error discovering services from etcd provider"));
  EXPECT_TRUE(logs.contains("Service registry refreshed"));
  EXPECT_EQ(r.provider_names(), (Names{"docker", "kubernetes", "consul", "etcd", "static"}));

  // Services no provider reports any more leave the map.
  docker->services.erase("gone-next");
  // The map is built afresh from what the providers report now, so an erased service needs no
  // removal step.
  run(r.refresh());
  EXPECT_EQ(r.services()->order, (Names{"api", "partial", "bare"}));
  EXPECT_FALSE(r.get_service("gone-next"));
}

TEST_F(ServiceRegistryTest, RefreshIsSingleFlight) {
  auto p = std::make_shared<FakeProvider>("static", Json{{"api", svc(Json::array({ep("h", 1)}))}});
  // With no permits the discovery stops at the gate until the test releases one.
  p->gate = std::make_shared<http::AsyncSemaphore>(0);
  auto& r = make({p});
  bool first = false, second = false;
  spawn(r.refresh(), &first);
  poll();  // the first refresh waits inside the provider
  spawn(r.refresh(), &second);
  poll();
  EXPECT_TRUE(second);  // returned at once
  EXPECT_FALSE(first);
  EXPECT_EQ(p->discover_calls, 1);
  // The new map is published only when the refresh ends, so readers still see the old, empty one.
  EXPECT_TRUE(r.services()->order.empty());
  // One permit is enough because the second refresh returned without asking the provider.
  p->gate->release();
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(first);
  EXPECT_EQ(r.services()->order, Names{"api"});
}

TEST_F(ServiceRegistryTest, ChoiceSkipsUnhealthyEndpoints) {
  auto p = std::make_shared<FakeProvider>(
      "static", Json{{"api", svc(Json::array({ep("h1", 80), ep("h2", 80)}))}, {"empty", svc(Json::array())}});
  auto& r = make({p});
  EXPECT_EQ(chosen("api"), "<none>");  // before the first refresh nothing is known
  run(r.refresh());
  EXPECT_EQ(chosen("nope"), "<none>");
  EXPECT_FALSE(r.has_healthy_endpoints("nope"));
  EXPECT_EQ(chosen("empty"), "<none>");
  EXPECT_FALSE(r.has_healthy_endpoints("empty"));

  // Never probed: usable.
  EXPECT_TRUE(r.has_healthy_endpoints("api"));
  // With no algorithm set the choice rotates in the order of the endpoints: first h1, then h2.
  EXPECT_EQ(chosen("api"), "h1:80");
  EXPECT_EQ(chosen("api"), "h2:80");

  mark(results, "h1:80", "unhealthy");
  run(r.health_check_all());
  // Plain rotation would reach h1 within two choices, so three in a row prove that it is skipped.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chosen("api"), "h2:80");
  EXPECT_TRUE(r.has_healthy_endpoints("api"));

  mark(results, "h2:80", "unhealthy");
  run(r.health_check_all());
  EXPECT_FALSE(r.has_healthy_endpoints("api"));
  // Still one of them: the proxy answers 503 itself.
  Names got = {chosen("api"), chosen("api")};
  EXPECT_EQ(sorted(got), (Names{"h1:80", "h2:80"}));

  // Sticky sessions go through the registry's session manager.
  mark(results, "h1:80", "healthy");
  mark(results, "h2:80", "healthy");
  run(r.health_check_all());
  // The first choice with a session id binds it. Without the binding the next choices would
  // alternate between the two healthy endpoints.
  const std::string first = chosen("api", "sid");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chosen("api", "sid"), first);
  EXPECT_EQ(r.session_manager().get_endpoint_for_session("sid", "api"), first);
}

TEST_F(ServiceRegistryTest, CheckHealthWritesTheRecord) {
  auto& r = make({});
  struct Case {
    Json endpoint;
    std::string kind;
  };
  // An explicit kind wins even on port 6379. Without one, or with an empty one, the port decides:
  // 5432 and 5672 give tcp, 8080 gives http, and so does an endpoint without a port.
  const std::vector<Case> cases = {
      {ep("db", 5432), "tcp"},
      {ep("web", 8080), "http"},
      {ep("mq", 5672, {{"health_check_type", ""}}), "tcp"},
      {ep("x", 6379, {{"health_check_type", "custom"}}), "custom"},
      {Json{{"host", "noport"}}, "http"},
  };
  for (const auto& c : cases) {
    run(r.check_health("svc", EndpointRecord::from_json(c.endpoint)));
    EXPECT_EQ(r.health()->find("svc", endpoint_key(c.endpoint))->check_type, c.kind) << c.endpoint;
  }
  // The endpoint record holds no service name; the registry adds it to what the probe receives.
  // With no health_check_config the options arrive as an empty object, not as null.
  EXPECT_EQ(last_probe_input["service_name"], "svc");
  EXPECT_EQ(last_probe_options, Json::object());

  results["h:1"] = {{"healthy", false}, {"status", "unhealthy"}, {"response_time", 0.25}, {"error", "Timeout"},
                    {"details", {{"url", "http://h:1/health"}}}};
  // Moves the clock to half a second, so that the timestamp below must end in .500000.
  clock->advance(500ms);
  const Json cfg = {{"timeout", 2}};
  // The returned flag is the verdict of the probe, and the record with its details is stored
  // besides.
  EXPECT_FALSE(run(r.check_health("svc", EndpointRecord::from_json(ep("h", 1, {{"health_check_config", cfg}})))));
  EXPECT_EQ(last_probe_options, cfg);
  const Json rec = r.health()->find("svc", "h:1")->to_json();
  EXPECT_EQ(rec["status"], "unhealthy");
  EXPECT_EQ(rec["response_time"], 0.25);
  EXPECT_EQ(rec["error"], "Timeout");
  EXPECT_EQ(rec["details"], Json({{"url", "http://h:1/health"}}));
  EXPECT_EQ(rec["check_type"], "http");
  EXPECT_TRUE(std::regex_match(rec["last_check"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.500000)")))
      << rec["last_check"];

  // A result without a status or flag: "unknown", not healthy.
  results["h:2"] = Json::object();
  // A further 500 ms brings the clock back to a whole second. The timestamp then has no fraction,
  // and the pattern below, which must match the entire text, would reject one.
  clock->advance(500ms);
  EXPECT_FALSE(run(r.check_health("svc", EndpointRecord::from_json(ep("h", 2)))));
  const Json bare = r.health()->find("svc", "h:2")->to_json();
  EXPECT_EQ(bare["status"], "unknown");
  EXPECT_EQ(bare["response_time"], 0.0);
  EXPECT_EQ(bare["error"], nullptr);
  EXPECT_EQ(bare["details"], Json::object());
  EXPECT_TRUE(std::regex_match(bare["last_check"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
      << bare["last_check"];
}

TEST_F(ServiceRegistryTest, HealthPassProbesTheMapItStartedWith) {
  auto p = std::make_shared<FakeProvider>(
      "static", Json{{"a", svc(Json::array({ep("h1", 80), ep("h2", 5432)}))}, {"b", svc(Json::array({ep("h3", 80)}))}});
  auto& r = make({p});
  run(r.refresh());
  // The pass stops inside its first probe, which gives the test time to start a second pass and a
  // refresh.
  probe_gate = std::make_shared<http::AsyncSemaphore>(0);
  bool first = false, second = false;
  spawn(r.health_check_all(), &first);
  poll();
  spawn(r.health_check_all(), &second);
  poll();
  // A pass that finds another one running returns at once and probes nothing; the list of three
  // probes below confirms it.
  EXPECT_TRUE(second);
  // A refresh while the pass runs: the pass keeps the old map.
  p->services["c"] = svc(Json::array({ep("h4", 80)}));
  bool refreshed = false;
  spawn(r.refresh(), &refreshed);
  poll();
  EXPECT_TRUE(refreshed);
  // Three permits, one for each endpoint of the map the pass began with; the new h4 gets none.
  for (int i = 0; i < 3; ++i) probe_gate->release();
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(first);
  EXPECT_EQ(probed, (Names{"a/h1:80 http", "a/h2:5432 tcp", "b/h3:80 http"}));

  // A record outlives its endpoint and applies again when the address comes back.
  probe_gate.reset();
  mark(results, "h3:80", "unhealthy");
  // Stores an unhealthy record for h3:80 while b is still in the map. Records are kept by service
  // and endpoint key, apart from the service map, so the two refreshes below leave it alone.
  run(r.check_health("b", r.services()->find("b")->endpoints[0]));
  p->services.erase("b");
  run(r.refresh());
  p->services["b"] = svc(Json::array({ep("h3", 80)}));
  run(r.refresh());
  EXPECT_EQ(r.get_all_services()["b"]["endpoints"][0]["health"]["status"], "unhealthy");
  // h3 is the only endpoint of b, so its old record alone makes the service unhealthy before any
  // new probe.
  EXPECT_FALSE(r.has_healthy_endpoints("b"));
}

TEST_F(ServiceRegistryTest, ProbeResultSteersAtOnceAndCopiesOnlyItsService) {
  auto p = std::make_shared<FakeProvider>(
      "static", Json{{"a", svc(Json::array({ep("h1", 80), ep("h2", 80)}))}, {"b", svc(Json::array({ep("h3", 80)}))}});
  auto& r = make({p});
  run(r.refresh());
  run(r.check_health("b", r.services()->find("b")->endpoints[0]));
  // The address stands for this particular set of records; the checks below only compare it and do
  // not read through it.
  const ServiceHealth* b_records = r.health()->service("b");
  ASSERT_NE(b_records, nullptr);

  // The probe of h2 is held: h1's verdict already steers the choices of the running pass.
  mark(results, "h1:80", "unhealthy");
  probe_gate = std::make_shared<http::AsyncSemaphore>(0);
  probe_gate->release();  // h1 answers, h2 waits
  bool done = false;
  spawn(r.health_check_all(), &done);
  poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(r.health()->find("a", "h1:80")->status, "unhealthy");
  // h2 has no record yet, and an endpoint without one counts as usable, so all three choices below
  // land on it.
  EXPECT_EQ(r.health()->find("a", "h2:80"), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chosen("a"), "h2:80");
  // The other service's records were shared, not copied.
  EXPECT_EQ(r.health()->service("b"), b_records);
  // Two more permits: one for the waiting h2 and one for h3 of service b.
  for (int i = 0; i < 2; ++i) probe_gate->release();
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(r.health()->find("a", "h1:80")->status, "unhealthy");
  EXPECT_EQ(r.health()->find("a", "h2:80")->status, "healthy");
  EXPECT_NE(r.health()->service("b"), b_records);  // b's own probe replaced its records
}

TEST_F(ServiceRegistryTest, StatusMetricsAndAllServicesViews) {
  auto p = std::make_shared<FakeProvider>(
      "static",
      Json{{"api", svc(Json::array({ep("h1", 80, {{"source", "static"}, {"container_id", "c1"}}), ep("h2", 81),
                                    ep("h3", 82)}),
                       meta("2.0", "production", Json::array({"x"})))},
           {"empty", svc(Json::array(), meta("1", "dev"))}});
  auto& r = make({p});
  run(r.refresh());
  results["h1:80"] = {{"healthy", false}, {"status", "unhealthy"}, {"response_time", 0.2}, {"error", "Connection refused"}};
  results["h2:81"] = {{"healthy", true}, {"status", "healthy"}, {"response_time", 0.4}};
  // Refers into the current service map, which a refresh would replace; from here on the test only
  // probes.
  const auto& eps = r.services()->find("api")->endpoints;
  run(r.check_health("api", eps[0]));

  Json status = *r.get_service_status("api");
  // The service is healthy as soon as one endpoint is, unhealthy once all have been probed and
  // failed, and unknown in between. The later checks show the other two outcomes.
  EXPECT_EQ(status["overall_status"], "unknown");  // one unhealthy, two never probed
  EXPECT_EQ(status["endpoints"], Json::parse(R"({"total":3,"healthy":0,"unhealthy":1,"unknown":2})"));
  Json d0 = status["endpoint_details"][0];
  EXPECT_EQ(d0["endpoint"], "h1:80");
  EXPECT_EQ(d0["health_status"], "unhealthy");
  EXPECT_EQ(d0["error"], "Connection refused");
  EXPECT_EQ(d0["source"], "static");
  EXPECT_EQ(d0["container_id"], "c1");
  // An endpoint that was never probed still gets every field: null for the time and the error, 0.0
  // for the response time and "unknown" for a source its record lacks.
  Json d1 = status["endpoint_details"][1];
  EXPECT_EQ(d1, Json::parse(R"({"endpoint":"h2:81","host":"h2","port":81,"health_status":"unknown","last_check":null,
    "response_time":0.0,"error":null,"source":"unknown","container_id":null,"container_name":null})"));
  EXPECT_EQ(status["metadata"]["version"], "2.0");
  EXPECT_TRUE(status["last_refresh"].is_string());

  run(r.check_health("api", eps[1]));
  EXPECT_EQ((*r.get_service_status("api"))["overall_status"], "healthy");
  Json metrics = *r.get_service_metrics("api");
  EXPECT_EQ(metrics["health_checks"], Json::parse(R"({"successful":1,"failed":1,"total":2})"));
  // The average of 0.2 and 0.4; h3 was never probed and does not pull it down.
  EXPECT_NEAR(metrics["response_times"]["average"].get<double>(), 0.3, 1e-9);
  EXPECT_EQ(metrics["response_times"]["min"], 0.2);
  EXPECT_EQ(metrics["response_times"]["max"], 0.4);
  // One healthy endpoint out of three. The unprobed h3 counts here, although the health check
  // total above is only 2.
  EXPECT_NEAR(metrics["availability"].get<double>(), 100.0 / 3, 1e-9);
  // A service without endpoints gives zeros, so neither the average nor the availability divides
  // by zero.
  EXPECT_EQ(*r.get_service_metrics("empty"), Json::parse(R"({"service_name":"empty","total_endpoints":0,
    "health_checks":{"successful":0,"failed":0,"total":0},"response_times":{"average":0.0,"min":0.0,"max":0.0},
    "availability":0.0})"));
  EXPECT_EQ((*r.get_service_status("empty"))["overall_status"], "unknown");
  EXPECT_FALSE(r.get_service_status("nope"));
  EXPECT_FALSE(r.get_service_metrics("nope"));

  mark(results, "h2:81", "unhealthy");
  mark(results, "h3:82", "unhealthy");
  run(r.health_check_all());
  EXPECT_EQ((*r.get_service_status("api"))["overall_status"], "unhealthy");

  Json all = r.get_all_services();
  EXPECT_EQ(all["api"]["total_endpoints"], 3);
  EXPECT_EQ(all["api"]["endpoints"][0]["health"]["status"], "unhealthy");
  EXPECT_EQ(all["api"]["endpoints"][0]["health"]["check_type"], "http");
  EXPECT_EQ(all["empty"], Json::parse(R"({"endpoints":[],"total_endpoints":0,
    "metadata":{"version":"1","environment":"dev","tags":[]}})"));
  // The health part is added only to the returned view; the records in the shared snapshot must
  // stay as discovery reported them.
  EXPECT_FALSE(r.services()->find("api")->endpoints[0].data.contains("health"));
}

TEST_F(ServiceRegistryTest, SearchIndexes) {
  auto p = std::make_shared<FakeProvider>(
      "static", Json{{"a", svc(Json::array(), meta("1.0", "prod", Json::array({"web", "edge"})))},
                     {"b", svc(Json::array(), meta("1.0", "staging", Json::array({"web"})))},
                     {"c", svc(Json::array(), Json{{"tags", Json::array()}})}});
  auto& r = make({p});
  run(r.refresh());
  EXPECT_EQ(sorted(r.search_services_by_tag("web")), (Names{"a", "b"}));
  EXPECT_EQ(r.search_services_by_tag("edge"), Names{"a"});
  EXPECT_EQ(r.search_services_by_tag("none"), Names{});
  EXPECT_EQ(r.search_services_by_environment("staging"), Names{"b"});
  EXPECT_EQ(r.search_services_by_environment("production"), Names{"c"});  // absent counts as production
  EXPECT_EQ(sorted(r.search_services_by_version("1.0")), (Names{"a", "b"}));
  // c has metadata but no version in it, so it is found under the default "unknown", just as it is
  // found under production above.
  EXPECT_EQ(r.search_services_by_version("unknown"), Names{"c"});
}

TEST_F(ServiceRegistryTest, MetadataOverrideLastsUntilTheNextRefresh) {
  auto p = std::make_shared<FakeProvider>("static", Json{{"api", svc(Json::array({ep("h1", 80), ep("h2", 80)}))}});
  auto& r = make({p});
  run(r.refresh());
  EXPECT_FALSE(r.set_service_metadata("nope", "load_balancing", Json::object()));
  ASSERT_TRUE(r.set_service_metadata("api", "load_balancing", Json{{"algorithm", "least_connections"}}));
  EXPECT_EQ(r.get_service("api")->metadata["load_balancing"]["algorithm"], "least_connections");
  // One open connection on h1 against none on h2 makes least_connections pick h2 each time.
  // Choosing does not itself open a connection, so the counts stay put.
  r.load_balancer().increment_connections("api", "h1:80");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chosen("api"), "h2:80");
  run(r.refresh());
  // The refresh rebuilds the metadata from the providers, which removes the override. The rotation
  // is back and starts with h1 although its connection is still counted.
  EXPECT_FALSE(r.get_service("api")->metadata.contains("load_balancing"));
  EXPECT_EQ(chosen("api"), "h1:80");
  EXPECT_EQ(chosen("api"), "h2:80");
}

TEST_F(ServiceRegistryTest, AutoRefreshLoopsUntilStopped) {
  qv::test::LogCapture logs;
  auto p = std::make_shared<FakeProvider>("static", Json{{"api", svc(Json::array({ep("h1", 80)}))}});
  {  // Short pauses: several passes; a failing probe is logged and the loop goes on.
    auto& r = make({p}, 0.001);
    probe_error = "probe exploded";
    bool done = false, watcher = false;
    spawn(r.auto_refresh(), &done);
    // The coroutine reaches its captures through this lambda object, so the lambda has to live
    // until ctx.run() below returns.
    auto watch = [&]() -> asio::awaitable<void> {
      while (p->discover_calls < 3) co_await http::async_sleep(1ms);
      reg->stop_auto_refresh();
    };
    spawn(watch(), &watcher);
    ctx.restart();
    ctx.run();
    // ctx.run() returns once no work is left, so reaching this line already means that the loop
    // and the watcher have both ended.
    EXPECT_TRUE(done);
    EXPECT_GE(probed.size(), 3u);
    EXPECT_TRUE(logs.contains("Error in auto_refresh: probe exploded"));
  }
  {  // A long pause ends as soon as the loop is stopped.
    probe_error.clear();
    probed.clear();
    p->discover_calls = 0;
    // Replaces the registry of the first block, whose loop has finished by now. The pause is one
    // hour.
    auto& r = make({p}, 3600);
    bool done = false, watcher = false;
    const auto start = std::chrono::steady_clock::now();
    spawn(r.auto_refresh(), &done);
    auto watch = [&]() -> asio::awaitable<void> {
      while (probed.empty()) co_await http::async_sleep(1ms);
      // The first probe has started by now; the extra 20 ms give the loop time to finish its pass
      // and enter the long pause.
      co_await http::async_sleep(20ms);
      reg->stop_auto_refresh();
    };
    spawn(watch(), &watcher);
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(done);
    // Stopping must end the pause without starting another pass, so discovery ran once.
    EXPECT_EQ(p->discover_calls, 1);
    // Measured in real time, because the manual clock does not move here: 20 seconds is generous,
    // yet far below the pause of 3600.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST_F(ServiceRegistryTest, RealCheckerProbesOverTcp) {
  // This registry from the fixture is not used for probing. The last check shows that the separate
  // one below left its health records empty.
  auto& r = make({});
  RegistryOptions o;
  o.clock = clock;
  ServiceRegistry real(config, {}, o);  // no probe given: the registry's HealthChecker
  // Nothing listens on this port, so the connection is refused at once and the 2-second timeout
  // does not come into play.
  const int port = test::free_tcp_port();
  auto endpoint = EndpointRecord::from_json(ep("127.0.0.1", port, {{"health_check_type", "tcp"},
                                                                   {"health_check_config", {{"timeout", 2}}}}));
  EXPECT_FALSE(run(real.check_health("db", endpoint)));
  const HealthRecord* rec = real.health()->find("db", endpoint.key);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "unhealthy");
  EXPECT_EQ(rec->check_type, "tcp");
  EXPECT_EQ(rec->error, "Connection refused");
  EXPECT_TRUE(r.health()->records.empty());
}

// Requests choose endpoints on several threads while refreshes and probes replace the snapshots.
TEST_F(ServiceRegistryTest, ConcurrentChoicesDuringRefreshAndProbes) {
  auto p = std::make_shared<FakeProvider>("static", Json{{"api", svc(Json::array({ep("h1", 80), ep("h2", 80), ep("h3", 80)}))}});
  auto& r = make({p});
  run(r.refresh());
  std::atomic<bool> stop{false};
  // Counted atomically and checked once after the joins. A choice is bad when it is empty or when
  // its key does not begin with h, as all three endpoint keys do.
  std::atomic<long> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference, so the threads must be joined before these locals go away.
    clients.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Even rounds choose without a session. Odd ones use five ids per thread: s0 to s4, s7 to
        // s11 and s14 to s18, so no two threads share a session.
        const std::optional<std::string> sid = i % 2 ? std::optional<std::string>("s" + std::to_string(t * 7 + i % 5))
                                                     : std::nullopt;
        auto c = r.choose_endpoint("api", "10.0.0." + std::to_string(i % 9), std::nullopt, sid);
        if (!c || c.endpoint->key.rfind('h', 0) != 0) ++bad;
        if (c) {
          // Each increment is paired with a decrement, so the choices on other threads meet
          // changing counts but none are left over.
          r.load_balancer().increment_connections("api", c.endpoint->key);
          r.load_balancer().decrement_connections("api", c.endpoint->key);
        }
        r.has_healthy_endpoints("api");
        if (i % 50 == 0) r.get_service_status("api");
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    // Round 0 marks h1 unhealthy, round 1 marks h2 healthy and round 3 marks h1 healthy, so each
    // endpoint keeps changing its verdict. results needs no lock: the probes that read it run
    // inside run() on this same thread.
    mark(results, "h" + std::to_string(round % 3 + 1) + ":80", round % 2 ? "healthy" : "unhealthy");
    // Rounds 0, 10 and 20 set random, and rounds 5, 15 and 25 set ip_hash. The refresh that
    // follows drops the override again, so the clients see the algorithm change in both
    // directions.
    if (round % 5 == 0) r.set_service_metadata("api", "load_balancing", Json{{"algorithm", round % 10 ? "ip_hash" : "random"}});
    run(r.refresh());
    run(r.health_check_all());
  }
  // The threads leave their loops after the current choice. They are joined before bad is read and
  // before the fixture destroys the registry they use.
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qv::gateway
