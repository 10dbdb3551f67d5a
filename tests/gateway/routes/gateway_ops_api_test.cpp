// The services catalog, load-balancing, load, resilience, scalability and protocol admin APIs
// served by the real web host over loopback, with the admin session in MariaDB, static services
// and services discovered from a real etcd.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "host/admin_sessions.hpp"
#include "gateway/discovery/discovery_support.hpp"
#include "host/served_app.hpp"
#include "host/web_server.hpp"
#include "http/blocking_http_client.hpp"
#include "http/session.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands both in the config written by start() and in the cookies made by call(), so the host
// accepts the test sessions.
constexpr const char* kSecret = "gateway-ops-secret";

// A backend on a loopback port: /health and /version answered, every other path counted.
class Upstream {
 public:
  // Without a version, /version answers 404, which gives the tests a backend that runs but does
  // not tell its version.
  explicit Upstream(std::string version = "") : served_(make_app(version)) {}
  int port() const { return served_.port(); }
  // The host:port form is how the load-balancing API names an endpoint in its weights, so the
  // tests use it as the key there.
  std::string key() const { return "127.0.0.1:" + std::to_string(port()); }
  // The count is read under the lock because requests are handled while the test thread runs.
  int hits() {
    std::lock_guard lock(state_->mu);
    return state_->hits;
  }

 private:
  // Held through a shared_ptr that the request hook copies, so the counter lives as long as the
  // app that uses it.
  struct State {
    std::mutex mu;
    int hits = 0;
  };
  std::shared_ptr<http::App> make_app(const std::string& version) {
    auto app = std::make_shared<http::App>();
    // The hook returns a response for every path, so the app needs no routes of its own.
    app->before_request([st = state_, version](http::RequestContext& c) -> std::optional<http::Response> {
      // Returning before the counter keeps health probes out of hits(). Otherwise the traffic
      // split checked below would depend on how often the host probes.
      if (c.request().path == "/health") return http::Response::json({{"status", "ok"}});
      if (c.request().path == "/version") {
        if (version.empty()) return http::Response::text("no", 404);
        // The line ending is deliberate input: the services list must show "1.4.2" without it.
        return http::Response::text(version + "\n");
      }
      std::lock_guard lock(st->mu);
      ++st->hits;
      return http::Response::json({{"ok", true}});
    });
    return app;
  }
  // state_ has to stay above served_. Members are initialised in this order, and the constructor
  // of served_ runs make_app(), which copies state_; the other way round it would read a pointer
  // not yet built.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  hosttest::ServedApp served_;
};

// The host is built in start(), not in SetUp(), because a test must first open its backends and
// put their ports into the config. Each test calls start() once, before its first request.
class GatewayOpsApiTest : public ::testing::Test {
 protected:
  // Here, not in start(): a skip there would end only start() and the test would run on.
  void SetUp() override { QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT"); }
  void start(Json extra_config) {
    db_ = std::make_unique<test::ScratchDatabase>("gwops");
    hosttest::seed_admin_sessions(*db_);
    // The catalog joins the static services with the rows of this table, so it has to exist before
    // the host is asked.
    db_->sql(std::string(db::core_table_ddl("service_databases")));
    // Process-wide state: the catalog test swaps it for an engine that can't connect, and
    // TearDown() clears it for the next test.
    db::set_orm_engine(db::OrmEngine::from_section(db_->section()));

    // One attempt per request keeps the counts exact: a retry would add hits and requests that the
    // tests did not send.
    Json cfg{{"web", {{"secret_key", kSecret}}},
             {"database", db_->section()},
             {"fault_tolerance", {{"retry", {{"max_attempts", 1}}}}},
             {"health_checks", {{"timeout", 2}}},
             {"service_discovery", {{"providers", Json::array({"static"})}}},
             {"routing", {{"rules", Json::array()}, {"static_services", Json::object()}}}};
    // With true, nested objects are merged key by key, while arrays and plain values are replaced.
    // A test that gives just routing.static_services keeps the empty rules, and providers ["etcd"]
    // replaces ["static"] instead of joining it.
    cfg.update(extra_config, true);
    // The config has a directory of its own below dir_, so that a test can move the whole
    // directory away and make saving fail.
    fs::create_directories(dir_.file("conf"));
    test::write_file(config_path(), to_yaml_text(cfg));
    config_ = std::make_unique<ConfigLoader>(config_path());
    ASSERT_TRUE(config_->load());
    web_ = std::make_unique<host::WebServer>(*config_);
    web_->services().slots->attach_database(std::make_shared<db::DatabaseManager>(db_->section()));
    // Serving starts last, when the config is loaded and the database attached.
    served_ = std::make_unique<hosttest::ServedApp>(web_->app_ptr());
  }
  void TearDown() override {
    // Serving stops before the host is destroyed, and the shared engine goes last. After a skip in
    // SetUp() the pointers are null and the resets do nothing.
    served_.reset();
    web_.reset();
    db::set_orm_engine(nullptr);
  }

  std::string config_path() const { return dir_.file("conf/config.yml"); }
  // Reads from disk on each call, so it shows what was saved, not what the host holds in memory.
  Json file() const { return parse_yaml_text(test::read_file(config_path())); }

  using Reply = hosttest::JsonReply;
  // A text body is sent as it is.
  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
             const Json& session = hosttest::admin_session()) {
    http::HeaderList h;
    // A null session sends no cookie, which makes the caller anonymous.
    if (!session.is_null()) h.push_back(hosttest::session_cookie(session, kSecret));
    std::string text;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      // dump() would put quotes around a text body. Sent as it is, "[1]" reaches the host as a
      // JSON array, which lets a test send a body that is not an object.
      text = body.is_string() ? body.get<std::string>() : body.dump();
    }
    return hosttest::json_reply(served_->call(method, path, h, text));
  }
  // Uses the default administrator session. Tests that need another caller go through call() with
  // the full path.
  Reply admin_api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return call(method, "/api/v1/admin" + path, body);
  }

  // Members are destroyed in reverse order, so the directory outlives the objects that use the
  // file in it, and config_ outlives the host built from it.
  test::TempDir dir_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<host::WebServer> web_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

// Checks the guard in front of the handlers: 401 without a session, 403 for a signed-in operator.
TEST_F(GatewayOpsApiTest, EveryRouteRefusesAnonymousCallersAndNonAdministrators) {
  // No services are configured, so "api" does not exist. A route that looked it up before checking
  // the caller would not give the expected 401 or 403.
  start(Json::object());
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/services/catalog"},
      {"GET", "/services/list"},
      {"GET", "/services/api/status"},
      {"GET", "/services/api/metrics"},
      {"GET", "/load-balancing/services"},
      {"GET", "/load-balancing/services/api/distribution"},
      {"PUT", "/load-balancing/services/api/algorithm"},
      {"PUT", "/load-balancing/services/api/weights"},
      {"GET", "/load-balancing/statistics"},
      {"GET", "/load-balancing/algorithms"},
      {"GET", "/load/stats"},
      {"GET", "/load/queue/stats"},
      {"GET", "/load/backpressure"},
      {"GET", "/load/rate-limit/stats"},
      {"POST", "/load/queue/clear"},
      {"GET", "/resilience/availability"},
      {"GET", "/resilience/failed-services"},
      {"GET", "/resilience/degraded-services"},
      {"GET", "/resilience/bulkheads"},
      {"POST", "/resilience/recover/api"},
      {"POST", "/resilience/clear-degradation/api"},
      {"GET", "/scalability/report"},
      {"GET", "/scalability/instances"},
      {"GET", "/scalability/metrics"},
      {"GET", "/scalability/services/search?tag=x"},
      {"GET", "/protocols/stats"},
      {"GET", "/protocols/info"},
  };
  for (const auto& [method, path] : routes) {
    const std::string full = "/api/v1/admin" + path;
    EXPECT_EQ(call(method, full, nullptr, nullptr).status, 401) << method << " " << path;
    // The body names a real algorithm, so a refusal of the algorithm route can't be put down to a
    // missing field.
    auto r = call(method, full, Json{{"algorithm", "random"}}, hosttest::operator_session());
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Недостаточно прав"}})) << method << " " << path;
  }
}

// Each static service covers one way of joining: several rows with a list of entities, metadata
// that can't be parsed, and an entity prefix. The last part takes the database away.
TEST_F(GatewayOpsApiTest, CatalogJoinsStaticServicesWithTheirDatabaseBindings) {
  // The names are out of order and the port of a-svc is text, while the catalog must be sorted and
  // show the number 9001. The entry that is a plain string must be left out.
  start({{"routing",
          {{"static_services",
            {{"b-svc", {{"host", "127.0.0.1"}, {"port", 9002}, {"database_config_path", "/db.json"}}},
             {"a-svc", {{"host", "127.0.0.1"}, {"port", "9001"}, {"environment", "staging"}}},
             {"c-svc", {{"host", "127.0.0.1"}, {"port", 9003}}},
             {"not-a-map", "127.0.0.1:1"}}}}}});
  // a-svc has two rows, and the one for a_db must win over the one for old. ghost has a row but no
  // service, so it must not appear in the catalog.
  db_->sql("INSERT INTO service_databases (service_name, datasource_id, database_name, database_type, metadata_json) "
           "VALUES ('a-svc', 'core', 'old', 'mysql', NULL), ('a-svc', 'core', 'a_db', 'mysql', '{\"entities\": [\"b\", \"a\", \"a\"]}'), "
           "('b-svc', 'pg', 'b_db', 'postgresql', 'not json'), ('c-svc', 'core', 'c_db', 'mysql', '{\"entity_prefix\": \"orders\"}'), "
           "('ghost', 'core', 'g', 'mysql', NULL)");
  auto r = admin_api("GET", "/services/catalog");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& catalog = r.body["catalog"];
  ASSERT_EQ(catalog.size(), 3u) << catalog;
  // The entities ["b", "a", "a"] come out as ["a", "b"], sorted and without the repeat, while
  // db_binding keeps the metadata as stored.
  EXPECT_EQ(catalog[0], Json::parse(R"({"name": "a-svc", "source": "static", "in_config": true, "in_discovery": false,
      "endpoint": {"host": "127.0.0.1", "port": 9001, "protocol": "http", "health_path": "/health"},
      "static_config": {"host": "127.0.0.1", "port": 9001, "protocol": "http", "environment": "staging", "health_path": "/health"},
      "discovery": null,
      "db_binding": {"datasource_id": "core", "database_name": "a_db", "database_type": "mysql", "status": "active",
                     "metadata": {"entities": ["b", "a", "a"]}},
      "entities": ["a", "b"], "environment": "staging", "health_path": "/health"})"));
  EXPECT_EQ(catalog[1]["name"], "b-svc");
  EXPECT_EQ(catalog[1]["endpoint"]["database_config_path"], "/db.json");
  // Metadata that is not JSON becomes an empty object and does not make the request fail.
  EXPECT_EQ(catalog[1]["db_binding"]["metadata"], Json::object());
  // With neither entities nor a prefix in the metadata, the pattern comes from the service name:
  // the hyphen in b-svc turns into an underscore, then "_*" is added. The prefix "orders" of c-svc
  // is used in place of the name and gives "orders_*".
  EXPECT_EQ(catalog[1]["entities"], Json::array({"b_svc_*"}));
  EXPECT_EQ(catalog[2]["entities"], Json::array({"orders_*"}));

  // The database cannot be reached: the error is answered, never a partial catalog.
  Json dead = db_->section();
  // Nothing listens on this port, so connecting to the database fails. The other settings stay
  // correct, so the port alone causes the error.
  dead["port"] = test::free_tcp_port();
  db::set_orm_engine(db::OrmEngine::from_section(dead));
  // Assigning r replaces the body that catalog refers to, so the checks on catalog have to come
  // before this line.
  r = admin_api("GET", "/services/catalog");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["success"], false);
  EXPECT_FALSE(r.body["error"].get<std::string>().empty());
}

// One service answers its probes and the other refuses connections, so each filter below can be
// seen to pick one, both or neither.
TEST_F(GatewayOpsApiTest, ListProbesEveryStaticServiceAndFilters) {
  // The backend is opened before start(), since its port goes into the config.
  Upstream live("1.4.2");
  const int dead = test::free_tcp_port();
  start({{"routing",
          {{"static_services",
            {{"live", {{"host", "127.0.0.1"}, {"port", live.port()}, {"environment", "staging"}}},
             {"dead", {{"host", "127.0.0.1"}, {"port", dead}}}}}}}});
  auto all = admin_api("GET", "/services/list");
  ASSERT_EQ(all.status, 200) << all.body;
  const Json& services = all.body["services"];
  ASSERT_EQ(services.size(), 2u);
  // The config names live first, so this order comes from sorting, not from the file.
  EXPECT_EQ(services.begin().key(), "dead") << "name order";
  // The version is read from the backend's /version without its line ending, the environment comes
  // from the config, and missing tags become an empty array.
  EXPECT_EQ(services["live"]["metadata"], (Json{{"version", "1.4.2"}, {"environment", "staging"}, {"tags", Json::array()}}));
  EXPECT_EQ(services["live"]["endpoints"][0]["health"]["status"], "healthy");
  EXPECT_EQ(services["live"]["endpoints"][0]["health"]["error"], nullptr);
  // A service that can't be reached has no version to show, so the list carries a fixed
  // placeholder instead of leaving the field out.
  EXPECT_EQ(services["dead"]["metadata"]["version"], "\xE2\x80\x94");
  EXPECT_EQ(services["dead"]["endpoints"][0]["health"]["status"], "unhealthy");
  EXPECT_TRUE(services["dead"]["endpoints"][0]["health"]["error"].is_string());
  const std::string checked = services["live"]["endpoints"][0]["health"]["last_check"];
  // The last six characters are the offset from UTC, so the time is given in UTC.
  EXPECT_EQ(checked.substr(checked.size() - 6), "+00:00");
  EXPECT_EQ(services["dead"]["endpoints"][0]["health"]["last_check"], checked) << "one time for the whole list";
  EXPECT_EQ(services["live"]["total_endpoints"], 1);

  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  // "LI" finds live, so the search ignores case. dead sets no environment and is found under
  // production, the default. Filters with an empty value, and tags made of nothing but a comma,
  // count as not given, so both services stay.
  const std::vector<Case> cases = {
      {"?status=healthy", {"live"}},
      {"?tags=,", {"dead", "live"}},
      {"?tags=x", {}},
      {"?search=LI", {"live"}},
      {"?environment=production", {"dead"}},
      {"?status=unhealthy&search=d", {"dead"}},
      {"?search=&status=", {"dead", "live"}},
  };
  for (const auto& c : cases) {
    auto r = admin_api("GET", std::string("/services/list") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    std::vector<std::string> names;
    for (auto it = r.body["services"].begin(); it != r.body["services"].end(); ++it) names.push_back(it.key());
    // The vectors are compared element by element, so the order of the names is checked as well.
    EXPECT_EQ(names, c.names) << c.query;
  }
}

// Two backends are registered in etcd as instances of one service. The test sets an algorithm and
// weights through the API, then counts where real requests go.
TEST_F(GatewayOpsApiTest, WeightsAndAlgorithmsSteerEtcdDiscoveredTraffic) {
  // This check is in the test body because just this test needs etcd. It comes before start(), so
  // a skip leaves nothing half built.
  QV_REQUIRE_SERVER("QV_TEST_ETCD_URL");
  const std::string etcd = *test::env("QV_TEST_ETCD_URL");
  Upstream a, b;
  // The random prefix keeps the keys apart from those of other runs on the same etcd server, which
  // would otherwise show up as extra instances.
  const std::string prefix = "/qv-gwops-" + RandomSource::secure()->hex(4) + "/";
  http::BlockingHttpClient client;
  // The JSON interface of etcd takes keys and values in base64. A failed ASSERT leaves just this
  // lambda; the check for two endpoints below would then stop the test.
  auto put = [&](const std::string& key, const Json& value) {
    http::ClientRequest req("POST", etcd + "/v3/kv/put");
    req.body = Json{{"key", discovery::base64_encode(prefix + key)}, {"value", discovery::base64_encode(value.dump())}}.dump();
    ASSERT_EQ(client.request(std::move(req)).status, 200);
  };
  // Both instances are stored before the host starts, so its first registry refresh already finds
  // them. They share the part "api" and differ in the last one.
  put("api/i1", {{"host", "127.0.0.1"}, {"port", a.port()}});
  put("api/i2", {{"host", "127.0.0.1"}, {"port", b.port()}});
  start({{"service_discovery", {{"providers", Json::array({"etcd"})}, {"etcd", {{"hosts", etcd}, {"prefix", prefix}}}}},
         {"routing", {{"rules", Json::array({{{"module", "api"}, {"service", "api"}, {"priority", 0}}})}}}});
  // The first request lets the before-serving steps (the first registry refresh among them) finish.
  ASSERT_EQ(admin_api("GET", "/load-balancing/algorithms").status, 200);
  auto listed = admin_api("GET", "/load-balancing/services");
  ASSERT_EQ(listed.body["services"]["api"]["total_endpoints"], 2) << listed.body;

  // The service is unknown too, but the missing algorithm is reported first. With an algorithm in
  // the body, the same path gives 404.
  EXPECT_EQ(admin_api("PUT", "/load-balancing/services/ghost/algorithm", Json::object()).body,
            (Json{{"success", false}, {"error", "Алгоритм не указан"}}));
  EXPECT_EQ(admin_api("PUT", "/load-balancing/services/ghost/algorithm", Json{{"algorithm", "random"}}).status, 404);
  // The text is kept so that the refused algorithm below can be shown to leave the file exactly as
  // it was.
  const std::string before = test::read_file(config_path());
  auto fastest = admin_api("PUT", "/load-balancing/services/api/algorithm", Json{{"algorithm", "fastest"}});
  EXPECT_EQ(fastest.status, 500);
  EXPECT_EQ(fastest.body["error"], "Не удалось установить алгоритм");
  EXPECT_EQ(test::read_file(config_path()), before);
  // An empty object of weights is treated like none at all.
  EXPECT_EQ(admin_api("PUT", "/load-balancing/services/api/weights", Json{{"weights", Json::object()}}).body["error"],
            "Веса не указаны");
  EXPECT_EQ(admin_api("PUT", "/load-balancing/services/api/algorithm", "[1]").status, 500);

  auto set = admin_api("PUT", "/load-balancing/services/api/algorithm", Json{{"algorithm", "weighted_round_robin"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body["message"], "Алгоритм weighted_round_robin установлен для сервиса api");
  auto weights = admin_api("PUT", "/load-balancing/services/api/weights", Json{{"weights", {{a.key(), 3}, {b.key(), 1}}}});
  ASSERT_EQ(weights.status, 200) << weights.body;
  EXPECT_EQ(weights.body["message"], "Веса установлены для сервиса api");
  // The algorithm and the weights came in separate requests, so saving the weights must keep the
  // algorithm already stored.
  EXPECT_EQ(file()["load_balancing"]["services"]["api"],
            (Json{{"algorithm", "weighted_round_robin"}, {"weights", {{a.key(), 3}, {b.key(), 1}}}}));

  // The weights 3 and 1 make a round of four requests, so eight requests are two rounds: 2 * 3 = 6
  // for a and 2 * 1 = 2 for b. The requests carry no session, since the module route is open here.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(call("GET", "/api/module/api/items", nullptr, nullptr).status, 200);
  EXPECT_EQ(a.hits(), 6);
  EXPECT_EQ(b.hits(), 2);
  auto dist = admin_api("GET", "/load-balancing/services/api/distribution");
  EXPECT_EQ(dist.body["distribution"]["algorithm"], "weighted_round_robin");
  auto stats = admin_api("GET", "/load-balancing/statistics?service_name=api");
  EXPECT_EQ(stats.body["statistics"]["algorithm"], "weighted_round_robin");
  // An empty service_name counts as not given, so the reply holds the overall statistics instead
  // of those of one service.
  EXPECT_TRUE(admin_api("GET", "/load-balancing/statistics?service_name=").body["statistics"].contains("algorithms"));

  // The configuration directory replaced by a plain file: the change stays in memory, the
  // failed save is reported.
  fs::rename(dir_.file("conf"), dir_.file("conf-moved"));
  // With a plain file named conf, the path conf/config.yml can neither be opened nor created.
  test::write_file(dir_.file("conf"), "a plain file");
  auto unsaved = admin_api("PUT", "/load-balancing/services/api/algorithm", Json{{"algorithm", "least_connections"}});
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.body, (Json{{"success", false}, {"error", "Не удалось сохранить конфигурацию"}}));
  // The 500 reports the save, not the change: least_connections is already in force. The routing
  // rules API behaves differently and takes its change back when saving fails.
  EXPECT_EQ(admin_api("GET", "/load-balancing/services/api/distribution").body["distribution"]["algorithm"],
            "least_connections");
}

// A single failed request to a dead backend feeds most of the views checked here. The rest are
// read with no traffic and show their starting values.
TEST_F(GatewayOpsApiTest, ResilienceLoadScalabilityAndProtocolViews) {
  const int refused = test::free_tcp_port();
  start({{"routing",
          {{"rules", Json::array({{{"module", "down"}, {"service", "down"}, {"priority", 0}}})},
           {"static_services", {{"down", {{"host", "127.0.0.1"}, {"port", refused}}}}}}}});
  // Nothing listens on the port, so the gateway answers 502 and records the service as failed. The
  // failure, bulkhead and metrics checks below depend on this one request.
  EXPECT_EQ(call("GET", "/api/module/down/x", nullptr, nullptr).status, 502);
  auto failed = admin_api("GET", "/resilience/failed-services");
  ASSERT_EQ(failed.status, 200);
  ASSERT_EQ(failed.body["failed_services"].size(), 1u) << failed.body;
  EXPECT_EQ(failed.body["failed_services"][0]["service_name"], "down");
  EXPECT_EQ(admin_api("GET", "/resilience/availability").body["report"]["failed_services"][0]["service_name"], "down");
  // Recovery clears the record in both views, the list and the availability report. The backend is
  // still dead, so this marks the service and does not test it.
  EXPECT_EQ(admin_api("POST", "/resilience/recover/down").body,
            (Json{{"success", true}, {"message", "Сервис down помечен как восстановленный"}}));
  EXPECT_EQ(admin_api("GET", "/resilience/failed-services").body["failed_services"], Json::array());
  EXPECT_EQ(admin_api("GET", "/resilience/availability").body["report"]["failed_services"], Json::array());
  // A name that was never recorded is accepted as well, so the call can be repeated without an
  // error.
  EXPECT_EQ(admin_api("POST", "/resilience/recover/never").status, 200);
  EXPECT_EQ(admin_api("POST", "/resilience/clear-degradation/down").body["message"], "Режим деградации сброшен для down");
  EXPECT_TRUE(admin_api("GET", "/resilience/bulkheads").body["bulkheads"].contains("down"));
  EXPECT_EQ(admin_api("GET", "/resilience/degraded-services").body["degraded_services"], Json::array());

  const Json load = admin_api("GET", "/load/stats").body["stats"];
  EXPECT_EQ(load["running"], true);
  // The config sets nothing for the load features, so this size and the threshold below are the
  // defaults.
  EXPECT_EQ(load["queue"]["max_size"], 10000);
  EXPECT_EQ(admin_api("GET", "/load/rate-limit/stats").body["rate_limit_stats"]["tracked_ips"], 0);
  EXPECT_EQ(admin_api("GET", "/load/backpressure").body["backpressure"]["queue_size_threshold"], 5000);
  EXPECT_EQ(admin_api("GET", "/load/queue/stats").body["queue_stats"]["size"], 0);
  EXPECT_EQ(admin_api("POST", "/load/queue/clear").body, (Json{{"success", true}, {"message", "Очередь очищена"}}));

  // A search without a parameter is an error, not a request for the whole list.
  EXPECT_EQ(admin_api("GET", "/scalability/services/search").body,
            (Json{{"success", false}, {"error", "Необходимо указать хотя бы один параметр поиска (tag, environment, version)"}}));
  EXPECT_EQ(admin_api("GET", "/scalability/services/search?environment=production").body,
            (Json{{"success", true}, {"services", {"down"}}, {"count", 1}}));
  // Production alone finds one service and adding tag=x finds none, so a service has to match both
  // filters.
  EXPECT_EQ(admin_api("GET", "/scalability/services/search?environment=production&tag=x").body["count"], 0);
  // A service whose version is not known is found under the word "unknown".
  EXPECT_EQ(admin_api("GET", "/scalability/services/search?version=unknown").body["services"], Json::array({"down"}));
  EXPECT_EQ(admin_api("GET", "/scalability/report").body["report"]["status"], "no_data");
  // A limit that is not a number is answered with 500; without the parameter, the list is empty
  // but valid.
  EXPECT_EQ(admin_api("GET", "/scalability/metrics?limit=abc").status, 500);
  EXPECT_EQ(admin_api("GET", "/scalability/metrics").body["metrics"], Json::array());
  EXPECT_EQ(admin_api("GET", "/scalability/instances").body["total"], 1);

  EXPECT_EQ(admin_api("GET", "/protocols/info").body["protocols"]["grpc"]["status"], "disabled");
  EXPECT_EQ(admin_api("GET", "/protocols/stats").body["stats"]["grpc_enabled"], false);
  EXPECT_EQ(admin_api("GET", "/services/down/status").body["status"]["service_name"], "down");
  EXPECT_EQ(admin_api("GET", "/services/nope/status").status, 404);
  auto metrics = admin_api("GET", "/services/down/metrics");
  EXPECT_EQ(metrics.body["metrics"]["service_name"], "down");
  // Exactly the one module request from the start of the test. With max_attempts at 1 the failure
  // was not retried, and the admin calls are not counted for the service.
  EXPECT_EQ(metrics.body["metrics"]["performance_metrics"]["total_requests"], 1);
  EXPECT_EQ(admin_api("GET", "/services/nope/metrics").body["error"], "Сервис не найден");
}

}  // namespace
}  // namespace qv::gateway
