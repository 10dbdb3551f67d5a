// The Kubernetes, Consul, etcd and static discovery providers against fakes on loopback and a
// real etcd started by scripts/test.
#include <gtest/gtest.h>


#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "gateway/discovery/discovery_providers.hpp"
#include "gateway/discovery/discovery_support.hpp"
#include "host/served_app.hpp"
#include "http/app.hpp"
#include "http/blocking_http_client.hpp"
#include "http/runtime.hpp"
#include "kernel/config_loader.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"

using qv::Json;
using namespace qv::gateway;
namespace asio = boost::asio;
namespace http = qv::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The providers run on an io thread like in the gateway.
http::Runtime& provider_runtime() {
  // Built at the first call and then shared by the tests of this binary. Initialisation of a local
  // static is thread-safe in C++.
  static http::Runtime rt(http::RuntimeOptions{.io_threads = 2, .worker_threads = 2});
  return rt;
}

// Lets a plain test body call a coroutine: it is started on the provider runtime and its result
// handed back here. An exception thrown by the coroutine comes out of this call too, which the
// static provider test relies on.
template <class T>
T run(asio::awaitable<T> a) {
  return qv::test::run_on(provider_runtime(), std::move(a));
}

Json discover(ServiceDiscoveryProvider& p) { return run(p.discover_services()); }
bool available(ServiceDiscoveryProvider& p) { return run(p.is_available()); }

// A peer on a loopback port answering every request through one function (run on worker threads).
class FakePeer {
 public:
  using Fn = std::function<http::Response(const http::Request&)>;
  // Passing TLS files makes the peer serve HTTPS, and the limits let a test shorten the keep-alive
  // time. Tests set what is answered through the function alone.
  explicit FakePeer(Fn fn, std::optional<http::TlsFiles> tls = std::nullopt, http::ServerLimits limits = {})
      : served_(answering(std::move(fn)), std::move(tls), limits) {}
  std::uint16_t port() const { return served_.port(); }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port());
  }

 private:
  static std::shared_ptr<http::App> answering(Fn fn) {
    auto app = std::make_shared<http::App>();
    // The hook returns a response for each request, so the app answers before any routing and
    // needs no routes. Unknown paths therefore reach the test's function too, which decides what
    // they get.
    app->before_request([fn = std::move(fn)](http::RequestContext& c) -> std::optional<http::Response> {
      return fn(c.request());
    });
    return app;
  }
  qv::hosttest::ServedApp served_;
};

// Paths (with queries) and headers of the requests a fake saw.
struct Seen {
  // Guards both containers: handlers add to them on worker threads while the test thread reads.
  std::mutex mu;
  std::vector<std::string> targets;
  std::set<std::uint16_t> client_ports;  // source ports: one per connection the client made
  void add(const http::Request& r) {
    std::lock_guard lock(mu);
    targets.push_back(r.full_path());
    // A set, so ten requests over one kept-alive connection still count as one.
    client_ports.insert(r.remote_port);
  }
  std::size_t connections() {
    std::lock_guard lock(mu);
    return client_ports.size();
  }
  bool any_starting(const std::string& p) {
    std::lock_guard lock(mu);
    // rfind with position 0 can match at the start only, which makes it a prefix test that does
    // not scan the rest of the text.
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return t.rfind(p, 0) == 0; });
  }
};

// Gives each run its own key space, so that keys left in a shared etcd by earlier runs do not show
// up. The generator is static and seeded once; the number has at most 12 digits.
std::string unique_prefix() {
  static std::mt19937_64 rng(std::random_device{}());
  return "qvt" + std::to_string(rng() % 1000000000000ULL);
}

}  // namespace

// ---- etcd ----

TEST(EtcdServicesFromPairs, KeysAndValuesMapToServices) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Pairs pairs;
    Json expected;
  };
  // What a service gets when the value of its first key names no version, environment or tags.
  const Json no_meta = {{"version", "unknown"}, {"environment", "default"}, {"tags", Json::array()}};
  // After the prefix, the first part of a key is the service and the second the instance id:
  // "/services/api/i1/extra" gives service "api" with instance "i1". An instance without host and
  // address adds no endpoint, but its service is still listed.
  std::vector<Case> cases = {
      {"a one-part key is ignored", {{"/services/api", R"({"host":"h"})"}}, Json::object()},
      {"parts past the instance are ignored",
       {{"/services/api/i1/extra", R"({"host":"h"})"}},
       {{"api",
         {{"endpoints", {{{"host", "h"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "i1"}}}},
          {"metadata", no_meta}}}}},
      {"a value that is not JSON gives a service without endpoints",
       {{"/services/api/i1", "not json"}},
       {{"api", {{"endpoints", Json::array()}, {"metadata", no_meta}}}}},
      {"a JSON value that is not a map counts as empty",
       {{"/services/api/i1", "[1,2]"}},
       {{"api", {{"endpoints", Json::array()}, {"metadata", no_meta}}}}},
      {"host wins over address; address alone serves; the first key gives the metadata",
       {{"/services/api/i1",
         R"({"host":"h1","address":"a1","port":8080,"health_path":"/hz","version":"1.2","environment":"staging","tags":["x"]})"},
        {"/services/api/i2", R"({"address":"a2","version":"9"})"},
        {"/services/web/w1", R"({"port":81})"}},
       {{"api",
         {{"endpoints",
           {{{"host", "h1"}, {"port", 8080}, {"health_path", "/hz"}, {"instance_id", "i1"}},
            {{"host", "a2"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "i2"}}}},
          {"metadata", {{"version", "1.2"}, {"environment", "staging"}, {"tags", {"x"}}}}}},
        {"web", {{"endpoints", Json::array()}, {"metadata", no_meta}}}}},
      {"a service keeps the place and metadata of its first key when its keys come apart",
       {{"/services/api/i1", R"({"host":"h1","version":"1"})"},
        {"/services/web/w1", R"({"host":"w"})"},
        {"/services/api/i2", R"({"host":"h2","version":"2"})"}},
       {{"api",
         {{"endpoints",
           {{{"host", "h1"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "i1"}},
            {{"host", "h2"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "i2"}}}},
          {"metadata", {{"version", "1"}, {"environment", "default"}, {"tags", Json::array()}}}}},
        {"web",
         {{"endpoints", {{{"host", "w"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "w1"}}}},
          {"metadata", no_meta}}}}},
      {"slashes around the rest are trimmed; keys without the prefix still split",
       {{"/services//api/i1//", R"({"host":"h"})"}, {"other/x", "{}"}},
       {{"api",
         {{"endpoints", {{{"host", "h"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "i1"}}}},
          {"metadata", no_meta}}},
        {"other", {{"endpoints", Json::array()}, {"metadata", no_meta}}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EtcdProvider::services_from_pairs(c.pairs, "/services/"), c.expected) << c.what;
}

namespace {

// One set of instances, written under a random prefix through both etcd APIs, together with the
// services that must be read back from it.
struct EtcdData {
  std::string prefix = "/" + unique_prefix() + "/";
  // key (below the prefix) -> value; the same in the v3 and the v2 keyspace.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"api/i1", R"({"host":"127.0.0.1","port":8081,"version":"1.2","environment":"staging","tags":["a"],"health_path":"/hz"})"},
      {"api/i2", R"({"address":"127.0.0.2","version":"1.2","environment":"staging","tags":["a"]})"},
      {"noaddr/n1", "not json"},
      {"solo", R"({"host":"127.0.0.4"})"},
      {"web/w1/extra", R"({"host":"127.0.0.3"})"},
  };
  Json expected() const {
    return {{"api",
             {{"endpoints",
               {{{"host", "127.0.0.1"}, {"port", 8081}, {"health_path", "/hz"}, {"instance_id", "i1"}},
                {{"host", "127.0.0.2"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "i2"}}}},
              {"metadata", {{"version", "1.2"}, {"environment", "staging"}, {"tags", {"a"}}}}}},
            {"noaddr",
             {{"endpoints", Json::array()},
              {"metadata", {{"version", "unknown"}, {"environment", "default"}, {"tags", Json::array()}}}}},
            {"web",
             {{"endpoints", {{{"host", "127.0.0.3"}, {"port", 80}, {"health_path", "/health"}, {"instance_id", "w1"}}}},
              {"metadata", {{"version", "unknown"}, {"environment", "default"}, {"tags", Json::array()}}}}}};
  }
};

// The JSON form of the v3 API carries keys and values as base64. A failed ASSERT leaves this
// helper only; the calling test is marked failed but runs on.
void etcd_put_v3(const std::string& url, const std::string& key, const std::string& value) {
  http::BlockingHttpClient c;
  http::ClientRequest r("POST", url + "/v3/kv/put");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = Json{{"key", discovery::base64_encode(key)}, {"value", discovery::base64_encode(value)}}.dump();
  ASSERT_EQ(c.request(std::move(r)).status, 200);
}

// The v2 API takes the key as a URL path and the value as a form field. The slash is in the list
// handed to percent_encode because the key's parts must stay separate path segments, which etcd
// stores as nested directories.
void etcd_put_v2(const std::string& url, const std::string& key, const std::string& value) {
  http::BlockingHttpClient c;
  http::ClientRequest r("PUT", url + "/v2/keys" + http::percent_encode(key, "-._~/"));
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = "value=" + http::url_encode(value);
  auto res = c.request(std::move(r));
  // etcd answers 201 when the key is created and 200 when it replaces an existing one; both are
  // fine here.
  ASSERT_TRUE(res.status == 200 || res.status == 201) << res.status << " " << res.body;
}

// Service order and instance order of a v2 listing are not defined: compare sorted.
Json canonical(Json services) {
  // nlohmann::json keeps object keys sorted, so the round trip through text puts the service names
  // into one fixed order. The instances are in an array, which keeps its order and has to be
  // sorted by hand.
  nlohmann::json sorted = nlohmann::json::parse(services.dump());
  for (auto& [name, svc] : sorted.items()) {
    auto& eps = svc["endpoints"];
    std::sort(eps.begin(), eps.end(), [](const auto& a, const auto& b) { return a["instance_id"] < b["instance_id"]; });
  }
  return Json::parse(sorted.dump());
}

}  // namespace

TEST(EtcdProvider, ReadsServicesFromRealEtcdThroughV3AndV2) {
  QV_REQUIRE_SERVER("QV_TEST_ETCD_URL");
  const std::string url = *qv::test::env("QV_TEST_ETCD_URL");
  EtcdData data;
  for (const auto& [k, v] : data.entries) {
    etcd_put_v3(url, data.prefix + k, v);
    etcd_put_v2(url, data.prefix + k, v);
  }
  // Neighbours just outside both ends of the range.
  std::string stem = data.prefix.substr(0, data.prefix.size() - 1);
  // In ASCII "-" comes just before "/" and "0" just after it. With the prefix "/qvt1/", the keys
  // "/qvt1-/x/y" and "/qvt10/x/y" therefore lie on either side of the wanted range, and a range
  // that is too wide would bring in 127.0.0.9.
  etcd_put_v3(url, stem + "-/x/y", R"({"host":"127.0.0.9"})");
  etcd_put_v3(url, stem + "0/x/y", R"({"host":"127.0.0.9"})");

  // hosts as a single text without a scheme.
  EtcdProvider v3(Json{{"hosts", url.substr(std::string("http://").size())}, {"prefix", data.prefix}});
  EXPECT_TRUE(available(v3));
  // Compared without sorting, since a v3 range comes back in key order.
  EXPECT_EQ(discover(v3), data.expected());

  // A gateway without the v3 API: the same services from the v2 keys, nested directories included.
  Seen seen;
  // Declared before the peer because the peer's handler uses it and the log by reference. Locals
  // are destroyed in reverse order, so the peer goes first.
  http::BlockingHttpClient forward;
  FakePeer v2_only([&](const http::Request& r) {
    seen.add(r);
    // This 404 is what sends the provider on to the v2 keys.
    if (r.path == "/v3/kv/range") return http::Response::text("404 page not found", 404);
    if (r.path.rfind("/v2/keys", 0) == 0 && r.method == "GET") {
      // Relays the listing to the real etcd. substr(8) cuts off "/v2/keys", which is 8 characters
      // long, and the rest is encoded again for the outgoing URL.
      auto res = forward.request(http::ClientRequest("GET", url + "/v2/keys" + http::percent_encode(r.path.substr(8), "-._~/") +
                                                              "?" + r.query_string));
      return http::Response::bytes(res.body, "application/json", res.status);
    }
    return http::Response::text("unexpected", 500);
  });
  // The second host has no part in the expected result: the first one answers, so its services
  // must come back whatever stands behind it in the list.
  EtcdProvider v2(Json{{"hosts", Json::array({v2_only.url(), "127.0.0.1:1"})}, {"prefix", data.prefix}});
  EXPECT_EQ(canonical(discover(v2)), canonical(data.expected()));
  EXPECT_TRUE(seen.any_starting("/v2/keys" + data.prefix + "?recursive=true"));
}

TEST(EtcdProvider, RangeRequestShapeAndFallbacks) {
  // Protects the recorded body and header, which are written on worker threads. The mode and the
  // call counter are atomics and need no lock.
  std::mutex mu;
  Json range_body;
  std::string auth;
  std::atomic<int> mode{0};  // 0: kvs answer, 1: unreadable answer, 2: v3 and v2 fail
  std::atomic<int> v2_calls{0};
  FakePeer fake([&](const http::Request& r) {
    if (r.path == "/v3/kv/range") {
      {
        std::lock_guard lock(mu);
        // A body that is not JSON is stored as null, so the checks on its fields fail instead of
        // the handler.
        range_body = r.json().value_or(Json());
        auth = r.header("Authorization", "<none>");
      }
      if (mode == 2) return http::Response::text("no", 500);
      // The status is 200 but "***" is not base64, so the failure appears while decoding and not
      // in the HTTP exchange.
      if (mode == 1) return http::Response::json({{"kvs", {{{"key", "***"}, {"value", "e30="}}}}});
      // An empty value is left out by the gateway.
      return http::Response::json({{"header", Json::object()},
                                   {"kvs",
                                    {{{"key", discovery::base64_encode("/svc/api/i1")},
                                      {"value", discovery::base64_encode(R"({"host":"127.0.0.1","port":9000})")}},
                                     {{"key", discovery::base64_encode("/svc/empty/e1")}}}},
                                   {"count", "2"}});
    }
    // The prefix is set without a trailing slash, so the v2 path is exactly "/v2/keys/svc".
    if (r.path == "/v2/keys/svc") {
      ++v2_calls;
      if (mode == 2) return http::Response::text("no", 500);
      return http::Response::json(
          {{"action", "get"},
           {"node",
            {{"key", "/svc"},
             {"dir", true},
             {"nodes",
              {{{"key", "/svc/api"},
                {"dir", true},
                {"nodes", {{{"key", "/svc/api/i1"}, {"value", R"({"host":"127.0.0.5"})"}}}}}}}}}});
    }
    return http::Response::text("unexpected", 500);
  });

  // The password holds a colon on purpose. Basic authentication ends the user name at the first
  // colon, so "user:p:w" still means user "user" with password "p:w".
  EtcdProvider with_auth(Json{{"hosts", fake.url()}, {"prefix", "/svc"}, {"username", "user"}, {"password", "p:w"}});
  Json got = discover(with_auth);
  EXPECT_EQ(got, Json({{"api",
                        {{"endpoints", {{{"host", "127.0.0.1"}, {"port", 9000}, {"health_path", "/health"}, {"instance_id", "i1"}}}},
                         {"metadata", {{"version", "unknown"}, {"environment", "default"}, {"tags", Json::array()}}}}},
                       {"empty",
                        {{"endpoints", Json::array()},
                         {"metadata", {{"version", "unknown"}, {"environment", "default"}, {"tags", Json::array()}}}}}}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(range_body["key"], discovery::base64_encode("/svc"));
    // The range runs from the prefix up to, but not including, "/svc/" followed by U+00FF, whose
    // UTF-8 bytes are C3 BF. A key such as "/svc/api/i1" sorts below that end, as "a" is smaller
    // than C3.
    EXPECT_EQ(range_body["range_end"], discovery::base64_encode("/svc/\xC3\xBF"));
    EXPECT_EQ(auth, "Basic " + discovery::base64_encode("user:p:w"));
  }
  // A readable v3 answer is enough; the older API must not be asked in addition.
  EXPECT_EQ(v2_calls, 0);

  EtcdProvider user_only(Json{{"hosts", fake.url()}, {"prefix", "/svc"}, {"username", "user"}});
  mode = 1;  // an answer whose keys do not decode: the v2 listing is read instead
  Json from_v2 = discover(user_only);
  EXPECT_EQ(from_v2["api"]["endpoints"][0]["host"], "127.0.0.5");
  EXPECT_EQ(v2_calls, 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(auth, "<none>") << "credentials only when both are set";
  }
  mode = 2;
  // When both APIs fail, the result is an empty map and no exception reaches the caller.
  EXPECT_EQ(discover(user_only), Json::object());
}

TEST(EtcdProvider, RangeRequestsReuseTheConnectionOrReplaceADroppedOne) {
  // With 60 s the connection outlives the three passes, so one must serve them all. With 50 ms the
  // peer drops it during each pause, and the provider has to connect again without failing the
  // call.
  for (auto keep_alive : {std::chrono::milliseconds(60000), std::chrono::milliseconds(50)}) {
    Seen seen;
    FakePeer fake(
        [&](const http::Request& r) {
          seen.add(r);
          if (r.path == "/health") return http::Response::json({{"health", "true"}});
          return http::Response::json({{"kvs",
                                        {{{"key", discovery::base64_encode("/svc/api/i1")},
                                          {"value", discovery::base64_encode(R"({"host":"127.0.0.1","port":9000})")}}}}});
        },
        std::nullopt, http::ServerLimits{.keep_alive_timeout = keep_alive});
    EtcdProvider p(Json{{"hosts", fake.url()}, {"prefix", "/svc"}});
    // Idle connections are closed by a sweep every 200 ms: gone at the latest 250 ms after idling.
    for (int pass = 0; pass < 3; ++pass) {
      // 350 ms is longer than the 250 ms a dropped connection can take to go, which leaves some
      // margin. The long keep-alive needs no pause.
      if (keep_alive.count() < 1000) std::this_thread::sleep_for(350ms);
      EXPECT_TRUE(available(p));
      if (keep_alive.count() < 1000) std::this_thread::sleep_for(350ms);
      EXPECT_EQ(discover(p)["api"]["endpoints"].size(), 1u) << pass;
    }
    // A dropped connection is replaced; how many drops a loaded machine's timers let happen varies.
    if (keep_alive.count() < 1000) {
      EXPECT_GE(seen.connections(), 2u);
      // Three passes with two calls each make six requests, so at most six connections even if
      // each one finds its predecessor gone.
      EXPECT_LE(seen.connections(), 6u);
    } else {
      EXPECT_EQ(seen.connections(), 1u);
    }
  }
}

TEST(EtcdProvider, AvailabilityFollowsHealthAndUnreachableHostsGiveNothing) {
  std::atomic<int> health_status{200};
  FakePeer fake([&](const http::Request& r) {
    if (r.path == "/health") return http::Response::json({{"health", "true"}}, health_status);
    return http::Response::json(Json::object());  // /v2/keys/ would say yes
  });
  EtcdProvider p(Json{{"hosts", fake.url()}});
  EXPECT_TRUE(available(p));
  health_status = 503;
  // The v2 path of this fake would still answer 200, so a provider that went on to it after the
  // 503 would wrongly report true.
  EXPECT_FALSE(available(p)) << "a non-200 health answer is final";

  // With no host to ask, both calls return at once with "no" and an empty map.
  EtcdProvider none(Json{{"hosts", Json::array()}});
  EXPECT_FALSE(available(none));
  EXPECT_EQ(discover(none), Json::object());

  EtcdProvider refused(Json{{"hosts", "127.0.0.1:" + std::to_string(qv::test::free_tcp_port())}});
  // Measured with the steady clock, which adjustments of the system time do not move. The bound of
  // 4 s covers both calls together: a refused connection must be reported promptly, not after a
  // long wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(available(refused));
  EXPECT_EQ(discover(refused), Json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// ---- Consul ----

namespace {

// Plays a Consul agent with one datacenter and one token. The catalog names services that each
// show a different case, and expected() holds what must remain of them.
struct FakeConsul {
  std::string token = "s3cret";
  // Atomic because the test switches it while handlers may read it on worker threads.
  std::atomic<bool> garbage_health{false};
  Seen seen;
  // Declared last so that it is destroyed first: its handler reaches the token, the flag and the
  // log through this. For the same reason an object of this type must stay where it was built.
  std::unique_ptr<FakePeer> peer;

  explicit FakeConsul(http::ServerLimits limits = {}) {
    peer = std::make_unique<FakePeer>([this](const http::Request& r) { return answer(r); }, std::nullopt, limits);
  }
  Json settings() const {
    return {{"host", "127.0.0.1"}, {"port", peer->port()}, {"datacenter", "dc1"}, {"token", "s3cret"}};
  }
  // Three catalog entries are missing here by design: "consul-agent" is left out, "empty" has no
  // passing instance, and the health query of "broken" fails. Where an instance gives no
  // environment, the datacenter "dc1" takes its place.
  static Json expected() {
    return {{"consul",
             {{"endpoints", {{{"host", "127.0.0.9"}, {"port", 8300}, {"health_path", "/health"}, {"node", "n0"}}}},
              {"metadata", {{"version", "unknown"}, {"environment", "dc1"}, {"tags", Json::array()}}}}},
            {"web",
             {{"endpoints",
               {{{"host", "127.0.0.1"}, {"port", 8080}, {"health_path", "/ready"}, {"node", "n1"}},
                {{"host", "127.0.0.2"}, {"port", 80}, {"health_path", "/health"}, {"node", "n2"}}}},
              {"metadata", {{"version", "2.1=rc"}, {"environment", "staging"}, {"tags", {"http", "v1"}}}}}},
            {"my svc",
             {{"endpoints", {{{"host", "127.0.0.3"}, {"port", 7}, {"health_path", "/health"}, {"node", "n3"}}}},
              {"metadata", {{"version", "unknown"}, {"environment", "dc1"}, {"tags", Json::array()}}}}}};
  }

  http::Response answer(const http::Request& r) {
    // Recorded before the checks below, so refused requests are seen as well.
    seen.add(r);
    // Answered ahead of the token and datacenter checks, so availability here depends on neither.
    if (r.path == "/v1/status/leader") return http::Response::json("127.0.0.1:8300");
    if (r.header("X-Consul-Token") != token) return http::Response::text("ACL not found", 403);
    if (r.query.get("dc") != "dc1") return http::Response::text("No path to datacenter", 500);
    if (r.path == "/v1/catalog/services")
      return http::Response::json({{"consul", Json::array()},
                                   {"consul-agent", {"x"}},
                                   {"web", {"http", "v1"}},
                                   {"my svc", nullptr},
                                   {"empty", Json::array()},
                                   {"broken", Json::array()}});
    const std::string health = "/v1/health/service/";
    // Asking without passing=true is refused, so a provider that forgot the filter would lose its
    // services and fail the comparison.
    if (r.path.rfind(health, 0) != 0 || r.query.get("passing") != "true") return http::Response::text("bad", 400);
    std::string name = r.path.substr(health.size());
    // The status says success while the body is not JSON, so a check of the status alone would not
    // notice it.
    if (garbage_health && name == "web") return http::Response::text("<html>", 200);
    if (name == "consul")
      return http::Response::json(
          {{{"Node", {{"Node", "n0"}, {"Address", "127.0.0.9"}}},
            {"Service", {{"Service", "consul"}, {"Address", ""}, {"Port", 8300}, {"Tags", Json::array()}}}}});
    // The later instance wins where tags disagree: "version=2.1=rc" replaces "version=2.0" and
    // "env=staging" replaces "env=qa". A tag is split at its first "=", which leaves the version
    // "2.1=rc". The second instance has no port and a null Meta, and gets 80 and "/health".
    if (name == "web")
      return http::Response::json(
          {{{"Node", {{"Node", "n1"}, {"Address", "127.0.0.100"}}},
            {"Service",
             {{"Address", "127.0.0.1"},
              {"Port", 8080},
              {"Tags", {"version=2.0", "env=qa"}},
              {"Meta", {{"health_path", "/ready"}}}}}},
           {{"Node", {{"Node", "n2"}, {"Address", "127.0.0.2"}}},
            {"Service", {{"Address", ""}, {"Tags", {"env=staging", "version=2.1=rc"}}, {"Meta", nullptr}}}}});
    // The space in the name has to survive being put into the request path. The instance has no
    // address, tags or Meta at all, where the others give them empty or null.
    if (name == "my svc")
      return http::Response::json({{{"Node", {{"Node", "n3"}, {"Address", "127.0.0.3"}}}, {"Service", {{"Port", 7}}}}});
    if (name == "empty") return http::Response::json(Json::array());
    // Reached for "broken". A failed health query costs just that service, while the unreadable
    // 200 answer above discards the whole pass.
    return http::Response::text("boom", 500);
  }
};

}  // namespace

TEST(ConsulProvider, CatalogAndPassingInstancesBecomeServices) {
  FakeConsul consul;
  Json settings = consul.settings();
  ConsulProvider p(settings);
  EXPECT_TRUE(available(p));
  const Json expected = FakeConsul::expected();
  EXPECT_EQ(discover(p), expected);
  // The dash matters: this prefix matches "consul-agent", which must not be queried, but not the
  // plain "consul" that is expected.
  EXPECT_FALSE(consul.seen.any_starting("/v1/health/service/consul-"));

  settings["token"] = "wrong";
  // With a wrong token the catalog request gets 403, and the pass ends with an empty map instead
  // of an exception.
  ConsulProvider bad_token(settings);
  EXPECT_EQ(discover(bad_token), Json::object());

  consul.garbage_health = true;  // one unreadable answer discards the whole pass
  EXPECT_EQ(discover(p), Json::object());
}

TEST(ConsulProvider, PassesShareOneConnectionAndSurviveDroppedOnes) {
  FakeConsul consul;
  ConsulProvider p(consul.settings());
  EXPECT_TRUE(available(p));
  // One pass makes a catalog request and several health requests; all of them have to share the
  // connection opened by the availability check.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(discover(p), FakeConsul::expected()) << pass;
  EXPECT_EQ(consul.seen.connections(), 1u) << "one kept-alive connection for every pass";

  // An agent that closes idle connections: each pass finds its kept connection gone and makes
  // a new one, without losing a request. The server closes idle connections in a sweep every
  // 200 ms, so a connection idle for 50 ms is gone at the latest 250 ms later.
  FakeConsul dropping(http::ServerLimits{.keep_alive_timeout = 50ms});
  ConsulProvider q(dropping.settings());
  for (int pass = 0; pass < 3; ++pass) {
    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(available(q)) << pass;
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(discover(q), FakeConsul::expected()) << pass;
  }
  // Every pass succeeded over replaced connections; how many drops a loaded machine's timers let
  // happen varies.
  EXPECT_GE(dropping.seen.connections(), 2u);
  // There are six pauses, so at most six connections: the requests within one pass follow each
  // other on the same one.
  EXPECT_LE(dropping.seen.connections(), 6u);
}

TEST(ConsulProvider, UnreachableAgentIsUnavailableAndEmpty) {
  ConsulProvider p(Json{{"host", "127.0.0.1"}, {"port", std::to_string(qv::test::free_tcp_port())}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(available(p));
  EXPECT_EQ(discover(p), Json::object());
  // Both calls share this bound, so a refused connection may not run into a long timeout or a slow
  // series of retries.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// ---- Kubernetes ----

namespace {

// Plays the API server for the namespace "shop", over plain HTTP or TLS. Its services differ in
// selector, metadata, cluster IP and endpoints, and expected() tells which of them are reported
// and with what fallbacks.
struct FakeKubernetes {
  std::string token = "tok-123";
  Seen seen;
  // Last member, hence destroyed first, while the token and the log its handler uses are still
  // alive.
  std::unique_ptr<FakePeer> peer;

  explicit FakeKubernetes(std::optional<http::TlsFiles> tls = std::nullopt) {
    peer = std::make_unique<FakePeer>([this](const http::Request& r) { return answer(r); }, std::move(tls));
  }

  // A null selector, annotations or labels argument leaves the member out entirely, as the API
  // does for unset fields, so the provider is tested with a missing key and not with a null value.
  static Json service(const std::string& name, Json selector, Json annotations, Json labels, const std::string& ip,
                      Json ports) {
    Json meta = {{"name", name}, {"namespace", "shop"}};
    if (!annotations.is_null()) meta["annotations"] = annotations;
    if (!labels.is_null()) meta["labels"] = labels;
    Json spec = {{"type", "ClusterIP"}, {"clusterIP", ip}, {"ports", ports}};
    if (!selector.is_null()) spec["selector"] = selector;
    return {{"metadata", meta}, {"spec", spec}};
  }

  http::Response answer(const http::Request& r) {
    seen.add(r);
    // Checked against the current token at each request, so a test can change the token to play a
    // refused client.
    if (r.header("Authorization") != "Bearer " + token)
      return http::Response::json({{"kind", "Status"}, {"status", "Failure"}, {"reason", "Unauthorized"}, {"code", 401}},
                                  401);
    if (r.path == "/api/v1/namespaces/shop/services") {
      // "nosel" has no selector and is not reported. "api" gets its instances from the endpoints
      // query. For "legacy" that query fails, so its cluster IP with the first port, 7000, stands
      // in. "headless" and "idle" end up with nothing to report.
      return http::Response::json(
          {{"kind", "ServiceList"},
           {"items",
            {service("nosel", nullptr, nullptr, nullptr, "127.0.0.30", {{{"port", 1}}}),
             service("api", {{"app", "api"}}, {{"gateway.version", "3.1"}, {"gateway.health_path", "/hz"}},
                     {{"version", "ignored"}, {"environment", "qa"}, {"gateway.tags", "a,b"}}, "127.0.0.10",
                     {{{"port", 80}}}),
             service("legacy", {{"app", "legacy"}}, nullptr, {{"version", "0.9"}}, "127.0.0.20",
                     {{{"port", 7000}}, {{"port", 7001}}}),
             service("headless", {{"app", "h"}}, nullptr, nullptr, "None", Json::array()),
             service("idle", {{"app", "idle"}}, nullptr, nullptr, "127.0.0.40", Json::array())}}});
    }
    if (r.path == "/api/v1/namespaces/shop/endpoints") {
      std::string sel = r.query.get("fieldSelector");
      if (sel == "metadata.name=api")
        return http::Response::json(
            {{"items",
              {{{"metadata", {{"name", "api"}}},
                {"subsets",
                 {{{"addresses",
                    {{{"ip", "127.0.0.11"}, {"targetRef", {{"kind", "Pod"}, {"name", "api-1"}}}}, {{"ip", "127.0.0.12"}}}},
                   {"ports", {{{"port", 8080}}, {{"port", 9090}}}}},
                  {{"addresses", {{{"ip", "127.0.0.13"}, {"targetRef", {{"name", "api-3"}}}}}}}}}}}}});
      if (sel == "metadata.name=idle") return http::Response::json({{"items", {{{"subsets", Json::array()}}}}});
      // Answers the names not handled above, "legacy" among them, with an error, which is what
      // leads to the fallback on the cluster IP.
      return http::Response::json({{"kind", "Status"}, {"code", 500}}, 500);
    }
    return http::Response::json({{"kind", "Status"}, {"code", 404}}, 404);
  }

  // The "gateway." annotation beats the plain label: version is "3.1", not "ignored". The
  // environment comes from a label, and the tags label "a,b" is split at the comma. Without an
  // environment label, "legacy" takes the namespace "shop".
  static Json expected() {
    return {{"api",
             {{"endpoints",
               {{{"host", "127.0.0.11"}, {"port", 8080}, {"health_path", "/hz"}, {"pod_name", "api-1"}},
                {{"host", "127.0.0.12"}, {"port", 8080}, {"health_path", "/hz"}, {"pod_name", nullptr}},
                {{"host", "127.0.0.13"}, {"port", 80}, {"health_path", "/hz"}, {"pod_name", "api-3"}}}},
              {"metadata",
               {{"version", "3.1"},
                {"environment", "qa"},
                {"tags", {"a", "b"}},
                {"namespace", "shop"},
                {"service_type", "ClusterIP"}}}}},
            {"legacy",
             {{"endpoints", {{{"host", "127.0.0.20"}, {"port", 7000}, {"health_path", "/health"}}}},
              {"metadata",
               {{"version", "0.9"},
                {"environment", "shop"},
                {"tags", Json::array()},
                {"namespace", "shop"},
                {"service_type", "ClusterIP"}}}}}};
  }
};

// Writes a kubeconfig with two contexts. The first leads to a cluster that is not defined, so the
// provider has to follow current-context. The namespace "ignored" must lose to the provider's own
// setting. Both extra texts are pasted in as they are and must bring their four spaces of indent
// and a final newline.
std::string kubeconfig(const std::string& server, const std::string& cluster_extra, const std::string& user_extra) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
         "contexts:\n"
         "- name: other\n  context: {cluster: nowhere, user: nobody}\n"
         "- name: test\n  context: {cluster: c1, user: u1, namespace: ignored}\n"
         "clusters:\n"
         "- name: c1\n  cluster:\n    server: " + server + "\n" + cluster_extra +
         "users:\n"
         "- name: u1\n  user:\n" + user_extra;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, because the pointer from getenv may stop being valid once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is to be absent, which is not the same as set to an empty
    // text.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Restores the earlier value, or removes the variable if there was none.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(KubernetesProvider, ListsServicesAndEndpointsOfTheNamespace) {
  FakeKubernetes kube;
  qv::test::TempDir dir;
  std::string path = dir.file("kubeconfig");
  KubernetesProvider p(Json{{"kubeconfig", path}, {"namespace", "shop"}});
  EXPECT_FALSE(available(p)) << "no file yet";
  EXPECT_EQ(discover(p), Json::object());

  qv::test::write_file(path, kubeconfig(kube.peer->url(), "", "    token: tok-123\n"));
  EXPECT_TRUE(available(p)) << "set-up is tried again";
  EXPECT_EQ(discover(p), FakeKubernetes::expected());
  // The "=" inside the selector value is sent as %3D. No endpoints query may be made for the
  // service without a selector.
  EXPECT_FALSE(kube.seen.any_starting("/api/v1/namespaces/shop/endpoints?fieldSelector=metadata.name%3Dnosel"));
  EXPECT_TRUE(kube.seen.any_starting("/api/v1/namespaces/shop/endpoints?fieldSelector=metadata.name%3Dapi"));

  // Without a kubeconfig setting and outside a cluster: the default kubeconfig.
  ScopedEnv no_cluster("KUBERNETES_SERVICE_HOST", nullptr);
  // KUBECONFIG may list several files separated by colons; the first one here does not exist and
  // has to be passed over. The temporary text may die after this line, since setenv makes its own
  // copy.
  ScopedEnv env("KUBECONFIG", (dir.file("missing") + ":" + path).c_str());
  KubernetesProvider by_default(Json{{"namespace", "shop"}});
  EXPECT_TRUE(available(by_default));
  EXPECT_EQ(discover(by_default), FakeKubernetes::expected());

  // The provider was set up with "tok-123" and goes on sending it, so its next request gets 401.
  kube.token = "rotated";  // the API refuses: nothing is reported
  EXPECT_EQ(discover(p), Json::object());
}

TEST(KubernetesProvider, UnreachableServerGivesNothing) {
  qv::test::TempDir dir;
  std::string path = dir.file("kubeconfig");
  qv::test::write_file(path, kubeconfig("http://127.0.0.1:" + std::to_string(qv::test::free_tcp_port()), "",
                                        "    token: t\n"));
  KubernetesProvider p(Json{{"kubeconfig", path}});
  // Available means here that a client could be set up from the kubeconfig. The server is not
  // contacted, so the missing listener shows up only in the empty discovery result.
  EXPECT_TRUE(available(p));
  EXPECT_EQ(discover(p), Json::object());

  // The current context is not defined in this file, so the set-up itself fails and the provider
  // is not available.
  qv::test::write_file(dir.file("broken"), "current-context: nope\n");
  KubernetesProvider broken(Json{{"kubeconfig", dir.file("broken")}});
  EXPECT_FALSE(available(broken));
}

TEST(KubernetesProvider, InlineCertificatesOverTls) {
  qv::test::TempDir certs;
  const auto& d = certs.path();
  qv::test::make_test_certificates(d);
  // A failed ASSERT inside the helper ends the helper alone. Without this check the test would go
  // on to read certificate files that may not exist.
  if (HasFatalFailure()) return;
  // The "-data" fields of a kubeconfig hold the PEM file as base64.
  auto data = [&](const std::string& f) { return discovery::base64_encode(qv::test::read_file(d + "/" + f)); };

  FakeKubernetes kube(http::TlsFiles{d + "/server.pem", d + "/server.key"});
  // The client certificate and key are inline in each case, so two private files are written
  // whatever the cluster part says.
  const std::string user = "    token: tok-123\n    client-certificate-data: " + data("client.pem") +
                           "\n    client-key-data: " + data("client.key") + "\n";
  struct Case {
    const char* what;
    std::string cluster_extra;
    // Whether discovery gets through. Where it is false, the provider is still available, but the
    // TLS handshake fails and the result is empty.
    bool served;
  };
  std::vector<Case> cases = {
      {"the inline CA verifies the server", "    certificate-authority-data: " + data("ca.pem") + "\n", true},
      {"the CA file path, relative to the kubeconfig", "    certificate-authority: ca.pem\n", true},
      {"the system store does not know the test CA", "", false},
      {"verification switched off", "    insecure-skip-tls-verify: true\n", true},
  };
  for (const auto& c : cases) {
    qv::test::TempDir tmp;  // the provider's private files go here
    // Declared after the directory, so the variable is restored before the directory it names is
    // removed.
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    std::string path = tmp.file("kubeconfig");
    qv::test::write_file(path, kubeconfig(kube.peer->url("https"), c.cluster_extra, user));
    // Placed next to the kubeconfig because the relative path in the second case is resolved from
    // there; the other cases do not refer to it.
    qv::test::write_file(tmp.file("ca.pem"), qv::test::read_file(d + "/ca.pem"));
    {
      KubernetesProvider p(Json{{"kubeconfig", path}, {"namespace", "shop"}});
      ASSERT_TRUE(available(p)) << c.what;
      // Three passes over one kept-alive TLS connection (with the client certificate).
      const std::size_t connections = kube.seen.connections();
      for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(discover(p), c.served ? FakeKubernetes::expected() : Json::object()) << c.what;
      // A handshake that fails never reaches the handler that records ports, so the case that is
      // not served adds none.
      EXPECT_EQ(kube.seen.connections() - connections, c.served ? 1u : 0u) << c.what;

      // Inline keys and certificates sit in an owner-only directory, as owner-only files.
      std::vector<fs::path> dirs;
      for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().filename().string().rfind("qv-kube-", 0) == 0) dirs.push_back(e.path());
      ASSERT_EQ(dirs.size(), 1u) << c.what;
      struct stat st{};
      ASSERT_EQ(::stat(dirs[0].c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also carries and leaves the permissions.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      int files = 0;
      for (const auto& e : fs::directory_iterator(dirs[0])) {
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
        ++files;
      }
      // Three files when the CA is inline as well, otherwise the client certificate and key alone.
      // Of the cluster texts, only the first contains "-data".
      EXPECT_EQ(files, c.cluster_extra.find("-data") != std::string::npos ? 3 : 2) << c.what;
    }
    // The block above has ended and destroyed the provider, so its directory must be gone. The
    // kubeconfig and ca.pem written by the test remain.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      EXPECT_NE(e.path().filename().string().rfind("qv-kube-", 0), 0u) << "removed with the provider";
  }
}

// ---- static ----

TEST(StaticProvider, EntriesOfTheConfigurationBecomeServices) {
  // The first five entries lack a usable host or port and are dropped one by one without harming
  // the rest. "full" shows the clean-up: the host is trimmed, protocol and environment become
  // lower case, and "status" gets its leading slash. A port given as the text "8080" becomes a
  // number.
  Json entries = {
      {"not-a-map", "127.0.0.1:80"},
      {"no-host", {{"port", 80}}},
      {"blank-host", {{"host", "  "}, {"port", 80}}},
      {"no-port", {{"host", "127.0.0.1"}}},
      {"zero-port", {{"host", "127.0.0.1"}, {"port", 0}}},
      {"defaults", {{"host", "127.0.0.1"}, {"port", "8080"}}},
      {"full",
       {{"host", " 127.0.0.2 "},
        {"port", 9000},
        {"protocol", "HTTPS"},
        {"health_path", "status"},
        {"version", "1.4"},
        {"environment", "Staging"},
        {"database_config_path", "/x"}}},
  };
  // A missing environment reads "production" here, unlike the "default" of the etcd services. The
  // database_config_path of "full" is not carried over.
  Json expected = {
      {"defaults",
       {{"endpoints", {{{"host", "127.0.0.1"}, {"port", 8080}, {"protocol", "http"}, {"health_path", "/health"}}}},
        {"metadata", {{"version", "unknown"}, {"environment", "production"}, {"tags", Json::array()}}}}},
      {"full",
       {{"endpoints", {{{"host", "127.0.0.2"}, {"port", 9000}, {"protocol", "https"}, {"health_path", "/status"}}}},
        {"metadata", {{"version", "1.4"}, {"environment", "staging"}, {"tags", Json::array()}}}}}};
  EXPECT_EQ(StaticProvider::services_from_static(entries), expected);
  EXPECT_EQ(StaticProvider::services_from_static(Json::array()), Json::object());
  // A port that is not a number throws and stops the whole conversion, whereas a missing or zero
  // port costs just its own entry.
  EXPECT_THROW(StaticProvider::services_from_static({{"bad", {{"host", "h"}, {"port", "abc"}}}}), std::exception);
}

TEST(StaticProvider, ReadsTheConfigurationAtEveryPass) {
  qv::test::TempDir dir;
  qv::ConfigLoader config(dir.file("config.yml"));
  // Created once, before any service is configured; the later changes to the configuration must
  // show through this same object.
  StaticProvider p(config);
  EXPECT_TRUE(available(p));
  EXPECT_EQ(discover(p), Json::object());
  config.set("routing.static_services", {{"api", {{"host", "127.0.0.1"}, {"port", 8000}}}});
  EXPECT_EQ(discover(p)["api"]["endpoints"][0]["port"], 8000);
  // The dotted path replaces the port alone and leaves the host in place, so the entry is still
  // taken up and its bad port is what throws. The exception passes out of the coroutine to the
  // caller.
  config.set("routing.static_services.api.port", "x1");
  EXPECT_THROW(discover(p), std::exception);
}
