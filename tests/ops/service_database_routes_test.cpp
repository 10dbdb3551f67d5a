// The service-database routes on the real web host over MariaDB with a PostgreSQL datasource
// beside it, and a loopback fake service that publishes its database file: guards by role,
// setup, validation and install from the published file, the datasource lists, refusals.
#include <gtest/gtest.h>

#include <memory>

#include "db/db_test_util.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "host/admin_host.hpp"
#include "host/gateway_managers.hpp"
#include "support/fake_config_service.hpp"
#include "support/run_coroutine.hpp"

namespace qv::ops {
namespace {

using hosttest::AdminHost;

// The same value goes into the session by with_role() and into the X-CSRF-Token header by call().
// The two must match for a mutating request to get past the CSRF guard.
constexpr const char* kToken = "svcdb-csrf";

// Works on its own copy of the session. An empty role leaves whatever user_role the base session
// carries, which is how admin() keeps the administrator's session as it is.
Json with_role(Json session, const std::string& role) {
  session["csrf_token"] = kToken;
  if (!role.empty()) session["user_role"] = role;
  return session;
}
Json admin() { return with_role(hosttest::admin_session(), ""); }
Json role(const std::string& r) { return with_role(hosttest::operator_session(), r); }

// The published file: a mysql and a postgresql entry, each with its own table.
const char* kPublished = R"json({
  "database_configs": [
    {"type": "MySQL",
     "validation_rules": {"forbidden_statements": ["INSERT"]},
     "setup_files": [
       {"order": 2, "content": "INSERT INTO from_mysql VALUES (1);"},
       {"order": 1, "content": "CREATE TABLE from_mysql (id INT);"},
       {"order": 3, "path": "seed.sql"}]},
    {"type": "postgresql",
     "setup_files": [{"content": "CREATE TABLE from_pg (id INT); INSERT INTO from_pg VALUES (2)"}]}
  ]})json";

// SetUp only checks that the servers are configured. Each test calls start() itself, because some
// need extra configuration, and until then host_ and db_ are null, so call() must not run before
// start().
class ServiceDbRoutes : public ::testing::Test {
 protected:
  // In SetUp, so that a skip ends the test, not only the helper.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
  }
  // Builds everything a test needs, with extra merged over the base configuration. It asserts
  // inside a helper, which only leaves the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void start(Json extra = Json::object()) {
    db_ = std::make_unique<test::ScratchDatabase>("svcdb_api");
    // The target name is created on servers that other runs may share, first as a MariaDB database
    // and later as a PostgreSQL schema. A unique name avoids collisions and lets TearDown drop
    // exactly what this test made.
    service_ = dbtest::unique_name("billing_");
    target_ = dbtest::unique_name("qv_svcdb_r_");
    fake_.publish("/config/database.json", kPublished);
    // The scratch database sits behind "core", which makes it the platform database that the
    // refusal tests aim at. "pg" points to the server's ordinary postgres database, where targets
    // become schemas.
    Json connections{{"core", dbtest::mysql_section(db_->name())}, {"pg", dbtest::pg_section("postgres")}};
    // Both static services point to the same fake. The first names no config path and so gets
    // /config/database.json, as the view test shows. "dark" names a path that was not published,
    // so its fetch ends in a 404.
    Json config{{"database", {{"connections", connections}}},
                {"services_database", {{"cache_ttl_seconds", nullptr}}},
                {"service_discovery", {{"providers", {"static"}}}},
                {"routing",
                 {{"static_services",
                   {{service_, {{"host", "127.0.0.1"}, {"port", fake_.port()}, {"protocol", "http"}}},
                    {"dark", {{"host", "127.0.0.1"}, {"port", fake_.port()}, {"protocol", "http"},
                              {"database_config_path", "/nothing.json"}}}}}}}};
    // The second argument merges nested objects instead of replacing them, so a test can add one
    // key under an existing section without losing its neighbours.
    config.update(extra, true);
    host_ = std::make_unique<AdminHost>(*db_, std::vector<std::string>{"service_databases"}, config);
    // The host's database manager gets the scratch section plus both connections. It has to be
    // attached before the first request, since the routes reach "core" and "pg" through it.
    Json section = db_->section();
    section["connections"] = connections;
    host_->web().services().slots->attach_database(std::make_shared<db::DatabaseManager>(section));
    auto& registry = *host_->web().services().gateway->service_registry;
    // Refreshes at most three times and stops as soon as the service is known. The assertion after
    // the loop turns a registry that stays empty into a clear failure here instead of puzzling 404
    // answers later.
    for (int i = 0; i < 3 && !registry.get_service(service_); ++i) test::run_here(registry.refresh());
    ASSERT_TRUE(registry.get_service(service_).has_value());
  }
  // Runs after a skipped SetUp too, when db_ is null and target_ is empty. The check keeps it from
  // sending a DROP without a name. The host goes first, since it was built on the scratch database
  // and may still be using it.
  void TearDown() override {
    host_.reset();
    if (db_) {
      // A test may have made the target on either engine, so both are cleaned. IF EXISTS covers
      // tests that made neither.
      db_->sql("DROP DATABASE IF EXISTS " + target_);
      pg_.run("DROP SCHEMA IF EXISTS " + target_ + " CASCADE");
    }
    db_.reset();
  }

  // Sends the request as an administrator with a valid token unless told otherwise. A null session
  // stands for a caller who is not logged in, and token = false leaves the header out to provoke
  // the CSRF refusal.
  AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                        const Json& session = admin(), bool token = true) {
    http::HeaderList h;
    // GET requests go without the token even when one is asked for, so each successful read in
    // these tests also shows that reads do not need it.
    if (token && method != "GET") h.emplace_back("X-CSRF-Token", kToken);
    return host_->call(method, "/api/v1/admin" + path, body, session, std::move(h));
  }
  std::string svc(const std::string& rest = "") { return "/services/" + service_ + "/database" + rest; }
  // Binds a service and returns the "database" map of the answer. An empty service name means the
  // registered one. The status is checked with EXPECT, so a failed setup is reported with its text
  // and the test goes on.
  Json setup(const Json& body, const std::string& service = "") {
    auto r = call("POST", "/services/" + (service.empty() ? service_ : service) + "/database/setup", body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["database"];
  }

  // Members are destroyed in reverse order, so the host, declared last, goes before the fake
  // service it talks to.
  test::FakeConfigService fake_;
  dbtest::PgAdmin pg_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::string service_, target_;
  std::unique_ptr<AdminHost> host_;
};

// Each route is tried by four callers: no session, a role without rights, an operator without a
// token, and, for mutating routes, an administrator without a token. The answers show which guard
// spoke first.
TEST_F(ServiceDbRoutes, GuardsOfTheElevenRoutes) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The kinds say what an operator without a token should meet. A refuses with the plain error
  // map, ANY lets the operator through, BIND refuses for the missing permission, and VIEW accepts
  // the permission and then stops at the CSRF check.
  enum Kind { A, ANY, BIND, VIEW };
  struct Route {
    std::string method, path;
    Kind kind;
  };
  // Record 1 need not exist. Refusals come before any lookup, and for the ANY routes only a 403
  // counts as a failure, so a 404 passes.
  const std::vector<Route> routes = {
      {"GET", svc("/config"), A},        {"GET", svc(), ANY},
      {"GET", "/databases", ANY},        {"GET", "/databases/1", ANY},
      {"POST", svc("/setup"), BIND},     {"POST", svc("/validate"), VIEW},
      {"POST", svc("/install"), BIND},   {"PUT", svc(), BIND},
      {"DELETE", "/databases/1", BIND},  {"GET", "/datasources", ANY},
      {"GET", "/databases/datasource/core/list", ANY},
  };
  // The config route answers a refusal with this flat map, while the other ten put a code into an
  // "errors" list. A client has to handle both shapes.
  const Json no_rights{{"success", false}, {"error", "Недостаточно прав"}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    const Json body = r.method == "GET" || r.method == "DELETE" ? Json() : Json::object();
    EXPECT_EQ(call(r.method, r.path, body, nullptr).status, 401);
    const auto nobody = call(r.method, r.path, body, role("nobody"));
    EXPECT_EQ(nobody.status, 403);
    if (r.kind == A) {
      EXPECT_EQ(nobody.body, no_rights);
    } else {
      EXPECT_EQ(nobody.body["errors"][0]["code"], "forbidden") << nobody.text;
    }
    // The operator holds db_view, not db_service_bind; the permission comes before CSRF.
    const auto op = call(r.method, r.path, body, role("operator"), false);
    // The token was left out on purpose. A BIND route must still say "forbidden", which proves
    // that the permission is checked first. A VIEW route must say "csrf_failed", which proves that
    // db_view was enough to reach the next guard.
    switch (r.kind) {
      case A: EXPECT_EQ(op.body, no_rights); break;
      case ANY: EXPECT_NE(op.status, 403) << op.text; break;
      case BIND: EXPECT_EQ(op.body["errors"][0]["code"], "forbidden") << op.text; break;
      case VIEW: EXPECT_EQ(op.body["errors"][0]["code"], "csrf_failed") << op.text; break;
    }
    // An administrator passes every permission check, so the missing token is the one thing left
    // to refuse.
    if (r.method != "GET") {
      EXPECT_EQ(call(r.method, r.path, body, admin(), false).body["errors"][0]["code"], "csrf_failed");
    }
  }
}

// With a limit of two, both deletes use up the window although they end in 404, so failed calls
// count as well. The third call goes to another route and still gets 429, which shows that the
// window is shared.
TEST_F(ServiceDbRoutes, MutatingCallsShareTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"security", {{"db_rate_limit", {{"mutate_per_minute", 2}}}}}}));
  EXPECT_EQ(call("DELETE", "/databases/424242").status, 404);
  EXPECT_EQ(call("DELETE", "/databases/424242").status, 404);
  const auto third = call("POST", svc("/setup"), Json{{"database_name", "x"}});
  EXPECT_EQ(third.status, 429) << third.text;
  // Reads are not counted, so this one passes while the window is full.
  EXPECT_EQ(call("GET", "/databases").status, 200);
}

// One long story whose steps build on each other: the binding made first is shared, then installed
// into, then moved to PostgreSQL. Reordering the steps changes the ids and counts expected further
// down.
TEST_F(ServiceDbRoutes, SetupValidateAndInstall) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string platform = db_->name();
  // Create with charset and collation: made and bound.
  Json bound = setup({{"database_name", target_}, {"charset", "utf8mb4"}, {"collation", "utf8mb4_unicode_ci"},
                      {"database_type", "postgresql"}});
  EXPECT_EQ(bound["database_name"], target_);
  EXPECT_EQ(bound["database_type"], "mysql");  // the datasource's engine decides
  // Asks the server itself, not the route's answer, so it proves that the database was really
  // created with the requested collation.
  EXPECT_EQ(db_->sql("SELECT DEFAULT_COLLATION_NAME AS c FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                     target_ + "'")["data"][0]["c"],
            "utf8mb4_unicode_ci");
  EXPECT_EQ(call("GET", svc()).body["database"]["id"], bound["id"]);
  // The platform database: the gate's map; validate_only binds without creating.
  const auto refused = call("POST", "/services/other/database/setup", Json{{"database_name", platform}});
  // The service "other" is not in the registry, and setup does not mind. Only the target database
  // decides the refusal.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, (Json{{"success", false},
                                {"error", "Операция запрещена на системной базе данных"},
                                {"reason", "system_database"},
                                {"system_reason", "platform"}}));
  EXPECT_EQ(setup({{"database_name", platform}, {"validate_only", true}}, "other")["database_name"], platform);
  // use_existing with another service's binding shares its database.
  Json shared = setup({{"action", "use_existing"}, {"existing_database_id", bound["id"]}}, "other");
  EXPECT_EQ(shared["database_name"], target_);
  // Sharing makes a separate binding record for the same database, so deleting one record later
  // leaves the first service bound.
  EXPECT_NE(shared["id"], bound["id"]);
  EXPECT_EQ(call("POST", "/services/other/database/setup", Json{{"action", "use_existing"}, {"existing_database_id", 999999}})
                .status,
            404);
  // Three successful setups leave two records. "other" was bound to the platform database and then
  // to the shared one, and the second binding replaced the first.
  EXPECT_EQ(call("GET", "/databases").body["count"], 2);

  // Validation: given SQL answers for a service the registry does not know; the file's entry
  // applies its own rules.
  const auto given = call("POST", "/services/nobody/database/validate", Json{{"sql_content", "SELECT 1; USE mysql"}});
  ASSERT_EQ(given.status, 200) << given.text;
  // Statements are numbered from one: SELECT 1 is the first, USE the second.
  EXPECT_EQ(given.body["validation"]["errors"], Json::array({"Предложение 2: операция USE запрещена"}));
  const auto from_file = call("POST", svc("/validate"), Json::object());
  ASSERT_EQ(from_file.status, 200) << from_file.text;
  // The file lists its parts as 2, 1, 3, but they are checked by "order": CREATE first, INSERT
  // second, the part with only a path third. INSERT is refused by the entry's own
  // validation_rules, and the part without content counts as empty SQL.
  EXPECT_EQ(from_file.body["validation"]["errors"], Json::array({"Предложение 2: операция INSERT запрещена",
                                                                 "Предложение 3: Пустой SQL"}));
  // Without given SQL the text must come from the service's file, so an unknown service is now a
  // 404.
  EXPECT_EQ(call("POST", "/services/nobody/database/validate", Json::object()).status, 404);

  // Install: only the entry of the datasource's engine, into each datasource.
  const auto installed = call("POST", svc("/install"), Json::object());
  ASSERT_EQ(installed.status, 200) << installed.text;
  // CREATE and INSERT give one result each, and the part that has only a path adds none. The row
  // read back below also proves the order, since the INSERT listed first in the file needs the
  // table to exist.
  EXPECT_EQ(installed.body["results"].size(), 2u);
  EXPECT_EQ(db_->sql("SELECT id FROM " + target_ + ".from_mysql")["data"], Json::array({{{"id", 1}}}));
  EXPECT_EQ(db_->sql("SHOW TABLES FROM " + target_ + " LIKE 'from_pg'")["data"], Json::array());
  // Binding the same service again moves it to the other datasource. On PostgreSQL the database
  // name becomes a schema, which is why the checks below look it up as table_schema.
  Json on_pg = setup({{"database_name", target_}, {"datasource_id", "pg"}});
  EXPECT_EQ(on_pg["database_type"], "postgresql");
  const auto pg_install = call("POST", svc("/install"), Json::object());
  ASSERT_EQ(pg_install.status, 200) << pg_install.text;
  // Both statements of the entry sit in one content string. The single row shows that the string
  // was run to its end.
  EXPECT_EQ(pg_.rows("SELECT COUNT(*) AS n FROM " + target_ + ".from_pg")[0]["n"], 1);
  EXPECT_EQ(pg_.rows("SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = '" + target_ +
                     "' AND table_name = 'from_mysql'")[0]["n"],
            0);
  // A failing install answers its results; a qualified platform table refuses everything.
  const auto failing = call("POST", svc("/install"), Json{{"sql_statements", {"INSERT INTO from_pg VALUES (3)", "INSERT INTO nosuch VALUES (1)"}}});
  EXPECT_EQ(failing.status, 400);
  // Both statements are reported, the one that worked and the one that failed, so a caller can see
  // where the script stopped.
  EXPECT_EQ(failing.body["results"].size(), 2u);
  const auto platform_write = call("POST", svc("/install"), Json{{"database_name", target_},
                                                                 {"sql_statements", {"INSERT INTO " + platform + ".users (username) VALUES ('x')"}}});
  // The empty results show that the refusal comes before the first statement runs, even though
  // database_name itself is a permitted target.
  EXPECT_EQ(platform_write.body, (Json{{"success", false}, {"error", "Системная БД: platform"}, {"results", Json::array()}}));

  // No binding: refused before any fetch. The health checker's probes of the fake are not fetches.
  auto fetches = [this] { return fake_.total_hits() - fake_.hits("/health"); };
  const int hits = fetches();
  EXPECT_EQ(call("POST", "/services/unbound/database/install", Json::object()).body["error"],
            "Сначала выполните настройку БД (setup)");
  EXPECT_EQ(fetches(), hits);
  EXPECT_EQ(call("DELETE", "/databases/" + shared["id"].dump()).status, 200);
  // The first delete removed the record, so a repeat finds nothing. The service's own binding is
  // untouched by either call.
  EXPECT_EQ(call("DELETE", "/databases/" + shared["id"].dump()).body,
            (Json{{"success", false}, {"error", "Запись не найдена"}}));
  EXPECT_EQ(call("PUT", svc(), Json::object()).body["error"], "Укажите database_name");
}

// Covers the read side: the published file as the service gives it, the failures to get it, and
// the database lists, where the same request shows an operator less than an administrator.
TEST_F(ServiceDbRoutes, ListsAndTheConfigurationView) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto view = call("GET", svc("/config"));
  ASSERT_EQ(view.status, 200) << view.text;
  EXPECT_EQ(view.body["config"]["config_path"], "/config/database.json");
  // The view returns both entries unfiltered. Choosing by engine happens only at install.
  EXPECT_EQ(view.body["config"]["database_configs"].size(), 2u);
  const auto dark = call("GET", "/services/dark/database/config");
  // The service's own 404 is passed on as a 503 with the cause in "error", which keeps it apart
  // from an unknown service, whose answer carries no path.
  EXPECT_EQ(dark.status, 503);
  EXPECT_EQ(dark.body, (Json{{"success", false}, {"error", "HTTP 404"}, {"service_name", "dark"}, {"config_path", "/nothing.json"}}));
  EXPECT_EQ(call("GET", "/services/ghost/database/config").body, (Json{{"success", false}, {"error", "Сервис не найден"}}));

  const auto sources = call("GET", "/datasources");
  EXPECT_EQ(sources.body["count"], 2);
  // include_system asks for the catalogues too. The operator's list leaves them out all the same
  // and reports how many were dropped, while the administrator gets them.
  const std::string list = "/databases/datasource/core/list?include_system=true";
  const auto as_operator = call("GET", list, nullptr, role("operator"));
  ASSERT_EQ(as_operator.status, 200) << as_operator.text;
  bool platform_listed = false;
  for (const auto& d : as_operator.body["databases"]) {
    EXPECT_NE(d["name"], "mysql");
    EXPECT_NE(d["name"], "information_schema");
    // The platform database is a system one as well, yet it stays visible to the operator and is
    // marked by is_platform. value() gives false for entries without the flag.
    if (d["name"] == db_->name()) platform_listed = d.value("is_platform", false);
  }
  EXPECT_TRUE(platform_listed) << as_operator.text;
  // A lower bound, because the server may hold further system databases that the test does not
  // control.
  EXPECT_GE(as_operator.body["filtered_system_count"].get<int>(), 4);
  EXPECT_EQ(as_operator.body["platform_database"]["database_name"], db_->name());
  const auto as_admin = call("GET", list);
  bool catalog = false;
  for (const auto& d : as_admin.body["databases"]) catalog = catalog || d["name"] == "mysql";
  EXPECT_TRUE(catalog) << as_admin.text;
  EXPECT_EQ(call("GET", "/databases/datasource/nowhere/list").body["error"], "Источник данных 'nowhere' не найден");
  EXPECT_EQ(call("GET", "/databases/424242").status, 404);
}

}  // namespace
}  // namespace qv::ops
