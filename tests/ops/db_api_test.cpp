// The external data API on the in-process web host over real servers: MariaDB (the core
// database and a throwaway shop database) and PostgreSQL (datasource "pg", a throwaway schema),
// services bound to each, keys made by the host's key store. Queries per engine, the refusals in
// their order, the public key on the gateway's own database, the audit rows, transactions and
// datasources through the routes, and the database limiter in front of them.
#include <gtest/gtest.h>

#include <memory>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/db_test_util.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "kernel/config_loader.hpp"
#include "ops/api_key_manager.hpp"

namespace qv::ops {
namespace {

using namespace std::chrono_literals;

// Rows where "a OR b AND c" and "(a OR b) AND c" differ (id 1).
constexpr const char* kRows = "INSERT INTO items (a, b, c, name) VALUES (1, 0, 0, 'один'), (0, 1, 1, 'два'), "
                              "(0, 1, 0, 'три'), (0, 0, 1, 'четыре')";

// Builds the same items table on two engines and binds one service to each, then sends requests to
// the web application in process, without a socket. The tests prepare and inspect data through
// admin_, a manager of their own, so they can see what the API really changed without asking the
// API.
class DbApiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER("QV_TEST_PG_PORT");
    core_ = std::make_unique<test::ScratchDatabase>("dbapi");
    for (const char* t : {"roles", "users", "api_keys", "service_databases", "audit_log"})
      core_->sql(std::string(db::core_table_ddl(t)));
    // PublicKeyOnTheGatewaysOwnDatabaseAndTheAudit expects this to be the only user, and filters
    // on this very password value.
    core_->sql("INSERT INTO users (id, username, password, is_admin) VALUES (1, 'admin', 'hash', 1)");
    // One unique name serves as a database on MariaDB and as a schema on PostgreSQL, so runs do
    // not collide and the tests can address both alike.
    shop_ = dbtest::unique_name("qv_shop_");
    section_ = test::mysql_server_section(core_->name());
    // The core server is listed as datasource "core" next to "pg". The service bindings and the
    // admin manager both refer to these two ids.
    section_["connections"] = {{"core", test::mysql_server_section(core_->name())}, {"pg", dbtest::pg_section("postgres")}};
    admin_ = std::make_unique<db::DatabaseManager>(section_);
    // Run with no database selected, because the shop database does not exist until this statement
    // is done.
    run("core", "CREATE DATABASE " + shop_ + " CHARACTER SET utf8mb4", "");
    run("core", "CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, a INT, b INT, c INT, name VARCHAR(50))", shop_);
    run("core", kRows, shop_);
    run("pg", "CREATE SCHEMA " + shop_, "");
    run("pg", "CREATE TABLE items (id SERIAL PRIMARY KEY, a INT, b INT, c INT, name VARCHAR(50))", shop_);
    run("pg", kRows, shop_);
    // The binding decides where a service's key works: clients never name a database. For
    // PostgreSQL the database_name column holds the schema.
    core_->sql("INSERT INTO service_databases (service_name, datasource_id, database_name, database_type) VALUES "
               "('svc_my', 'core', '" + shop_ + "', 'mysql'), ('svc_pg', 'pg', '" + shop_ + "', 'postgresql')");

    // Set through a free function rather than held by the fixture, so TearDown has to clear it
    // before the scratch database goes.
    db::set_orm_engine(db::OrmEngine::from_section(core_->section()));
    Json cfg{{"web", {{"secret_key", "k"}}}, {"app", {{"setup_completed", true}}}, {"database", section_}};
    // The configuration goes through a real file and the loader, so the host reads it in its usual
    // form. This has to be written before load().
    test::write_file(dir_.file("config.yml"), to_yaml_text(cfg));
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    ASSERT_TRUE(config_->load());
    // Given the manual clock, so the limiter's windows move only when a test advances it.
    web_ = std::make_unique<host::WebServer>(*config_, clock_);
    // The host's own key store, so that keys made or changed here are the ones its routes check.
    // Available only once the web server is built.
    keys_ = std::dynamic_pointer_cast<APIKeyManager>(web_->services().slots->api_key_manager());
    ASSERT_TRUE(keys_);
    my_all_ = key("service", "svc_my", {"db:*"}, {"*"});
    pg_all_ = key("service", "svc_pg", {"db:*"}, {"*"});
    // The narrow key: queries alone, and entities limited by a pattern. RefusalsInOrder disables
    // it and enables it again.
    my_query_ = key("service", "svc_my", {"db:query"}, {"item*"});
    public_ = key("public", "", {"db:query"}, {"*"});
    // A valid key without any database permission, for the step between "key accepted" and "query
    // allowed".
    mail_ = key("service", "svc_my", {"mail:send"}, {});
  }
  // The host is stopped before the engine and databases it works on. admin_ may still be empty
  // when SetUp stopped early; otherwise it drops the shop on both servers before the scratch
  // database is released.
  void TearDown() override {
    web_.reset();
    db::set_orm_engine(nullptr);
    if (admin_) {
      admin_->get_driver("core")->execute("DROP DATABASE IF EXISTS " + shop_);
      admin_->get_driver("pg")->execute("DROP SCHEMA IF EXISTS " + shop_ + " CASCADE");
    }
    admin_.reset();
    core_.reset();
  }

  // An ASSERT in a helper leaves only the helper: the test is marked failed, but SetUp goes on to
  // its next line.
  void run(const std::string& ds, const std::string& sql, const std::string& database) {
    auto r = admin_->get_driver(ds)->execute(sql, {}, database);
    ASSERT_TRUE(r.value("success", false)) << sql << ": " << r;
  }
  // Reads the table past the API. The fixed order by id lets snapshots be compared whole and puts
  // a newly inserted row last.
  Json shop_rows(const std::string& ds) {
    return admin_->get_driver(ds)->execute("SELECT id, a, b, c, name FROM items ORDER BY id", {}, shop_)["data"];
  }
  // Creates a key through the store and returns its full text, remembering the id because later
  // updates go by id. On failure it returns an empty string, which call() treats as "send no key".
  std::string key(const std::string& type, const std::string& service, std::vector<std::string> permissions,
                  std::vector<std::string> entities) {
    ApiKeyCreateRequest r;
    r.name = type + service;
    r.key_type = type;
    if (!service.empty()) r.linked_service_name = service;
    r.permissions = std::move(permissions);
    r.allowed_entities = std::move(entities);
    Json res = keys_->create_api_key(r);
    EXPECT_TRUE(result_succeeded(res)) << res;
    key_ids_[res.value("key", "")] = res.value("id", 0);
    return res.value("key", "");
  }

  struct Reply {
    int status;
    Json body;
    http::Response raw;
  };
  // Builds the request and hands it straight to the application. An empty key or body leaves out
  // its header as well. The parse is told not to throw, so a reply that is not JSON gives a
  // discarded value and the test fails on its own comparison.
  Reply call(const std::string& method, const std::string& path, const std::string& key, const std::string& body = "",
             const std::string& addr = "127.0.0.1") {
    http::Headers h;
    if (!key.empty()) h.add("X-API-Key", key);
    if (!body.empty()) h.add("Content-Type", "application/json");
    auto req = http::Request::make(method, "/api/v1/db" + path, body, h);
    req.remote_addr = addr;
    auto r = web_->app().handle(std::move(req));
    return {r.status, Json::parse(r.body, nullptr, false), r};
  }
  Reply query(const std::string& key, const Json& body) { return call("POST", "/query", key, body.dump()); }

  static std::vector<int64_t> ids(const Json& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(json_whole_number(r["id"]).value_or(-1));
    // An id that is missing or not a whole number becomes -1, so it shows up in the comparison
    // instead of being skipped.
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<test::ScratchDatabase> core_;
  std::unique_ptr<db::DatabaseManager> admin_;
  std::string shop_;
  Json section_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<host::WebServer> web_;
  std::shared_ptr<APIKeyManager> keys_;
  // From the full key text to its row id, filled by key().
  std::map<std::string, int64_t> key_ids_;
  std::string my_all_, pg_all_, my_query_, public_, mail_;
};

// The parameter is the datasource id itself, so ds() can go straight to admin_, and k() picks the
// key bound to the same engine.
class DbApiPerEngine : public DbApiHost, public ::testing::WithParamInterface<std::string> {
 protected:
  bool pg() const { return GetParam() == "pg"; }
  const std::string& ds() const { return GetParam(); }
  const std::string& k() const { return pg() ? pg_all_ : my_all_; }
};

// Follows one row through its life on each engine: inserted, updated by a filter, deleted.
// Snapshots taken past the API must show that the four original rows never change.
TEST_P(DbApiPerEngine, SelectInsertUpdateDeleteOnTheKeysDatabase) {
  // Each "boolean" joins its condition to the one before, and a missing one means AND. Row 1
  // passes by a, row 2 by b and c together; rows 3 and 4 have only one of b and c. Grouping from
  // the left, (a OR b) AND c, would lose row 1.
  const Json or_and = Json::array({{{"field", "a"}, {"value", 1}},
                                   {{"field", "b"}, {"value", 1}, {"boolean", "or"}},
                                   {{"field", "c"}, {"value", 1}}});
  auto r = query(k(), {{"entity", "items"}, {"action", "select"}, {"filters", or_and},
                       {"sort", {{{"field", "id"}, {"direction", "desc"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ids(r.body["data"]), (std::vector<int64_t>{2, 1})) << "a OR (b AND c)";
  EXPECT_EQ(r.body["count"], 2);
  // The full result in this order is 2, 1. Skipping one and taking one leaves row 1, which shows
  // that the offset applies after the sort.
  r = query(k(), {{"entity", "items"}, {"action", "select"}, {"fields", Json::array({"id", "name"})},
                  {"filters", or_and}, {"sort", {{{"field", "id"}, {"direction", "desc"}}}}, {"limit", 1}, {"offset", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body["data"].size(), 1u);
  EXPECT_EQ(json_whole_number(r.body["data"][0]["id"]), 1);
  EXPECT_EQ(r.body["data"][0]["name"], "один");
  // Exactly the two requested fields, with no extra column added.
  EXPECT_EQ(r.body["data"][0].size(), 2u);
  // The IN list picks rows 3 and 4. If the null condition were dropped or taken as true, the OR
  // would let in rows 1 and 2. The sort gives no direction and comes back ascending.
  r = query(k(), {{"entity", "items"}, {"action", "select"},
                  {"filters", {{{"field", "name"}, {"op", "in"}, {"value", Json::array({"три", "четыре"})}},
                               {{"field", "a"}, {"value", nullptr}, {"boolean", "or"}}}},
                  {"sort", {{{"field", "id"}}}}});
  EXPECT_EQ(ids(r.body["data"]), (std::vector<int64_t>{3, 4})) << "eq null matches nothing";

  const Json before = shop_rows(ds());
  r = query(k(), {{"entity", "items"}, {"action", "insert"}, {"data", {{"a", 9}, {"name", "Ёж"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["affected_rows"], 1);
  // The four seeded rows took ids 1 to 4 on MariaDB, so the new one is 5. On PostgreSQL the reply
  // carries null here.
  EXPECT_EQ(r.body["last_insert_id"], pg() ? Json() : Json(5));
  // The seeded rows have a equal to 0 or 1, so "a >= 9" reaches only the inserted row.
  r = query(k(), {{"entity", "items"}, {"action", "update"}, {"data", {{"name", "новое"}}},
                  {"filters", {{{"field", "a"}, {"op", "gte"}, {"value", 9}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["affected_rows"], 1);
  Json after = shop_rows(ds());
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4]["name"], "новое");
  // Index 4 is the new row; with it removed, the rest must equal the earlier snapshot.
  after.erase(4);
  EXPECT_EQ(after, before) << "only the filtered row changed";
  r = query(k(), {{"entity", "items"}, {"action", "delete"}, {"filters", {{{"field", "name"}, {"value", "новое"}}}}});
  EXPECT_EQ(r.body["affected_rows"], 1);
  EXPECT_EQ(shop_rows(ds()), before);

  // Neither a change nor a removal without filters.
  r = query(k(), {{"entity", "items"}, {"action", "update"}, {"data", {{"name", "x"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Для action=update обязательны filters"}}));
  r = query(k(), {{"entity", "items"}, {"action", "delete"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Для action=delete обязательны filters");
  EXPECT_EQ(shop_rows(ds()), before);

  // A statement the server refuses is 400 with the driver's result.
  r = query(k(), {{"entity", "nosuch"}, {"action", "select"}});
  // The key may use any entity, so the request gets as far as the database server. The text then
  // stands under "message", where the API's own refusals use "error".
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["success"], false);
  EXPECT_TRUE(r.body["message"].is_string()) << r.body;
}

// Both values must be datasource ids from SetUp; pg() treats anything but "pg" as MariaDB.
INSTANTIATE_TEST_SUITE_P(Engines, DbApiPerEngine, ::testing::Values("core", "pg"));

// Walks through the checks in the order a request meets them: key present, key valid, permission,
// body present, removed parameters, field types, raw SQL, entity with action, whitelist,
// identifiers. Several requests break two rules at once so that the reply shows which is checked
// first.
TEST_F(DbApiHost, RefusalsInOrder) {
  const Json select{{"entity", "items"}, {"action", "select"}};
  auto r = call("POST", "/query", "", select.dump());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "API ключ не предоставлен. Используйте заголовок X-API-Key"}}));
  EXPECT_EQ(query("0123", select).body["error"], "Неверный или истекший API ключ");
  // The success comes first on purpose: it shows the key worked, so the 401 that follows is due to
  // the update and an earlier acceptance does not carry over.
  ASSERT_EQ(query(my_query_, select).status, 200);
  ASSERT_TRUE(result_succeeded(keys_->update_api_key(key_ids_[my_query_], Json{{"enabled", false}})));
  r = query(my_query_, select);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["error"], "Неверный или истекший API ключ") << "disabled between two requests";
  // The key is valid, so this is the permission check; it answers 401, not 403, with its own text.
  r = query(mail_, select);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body["error"], "Недостаточно прав для выполнения запросов к БД");
  for (const auto& path : {"/transaction/begin", "/transaction/x/commit", "/transaction/x/rollback"})
    EXPECT_EQ(call("POST", path, mail_).status, 401) << path;
  for (const auto& path : {"/transaction/list", "/datasources"}) EXPECT_EQ(call("GET", path, "").status, 401) << path;

  // This key sends 13 queries in this test while the clock stands still. The limiter answers 429
  // from the 31st, so cases can be added only up to that bound.
  const std::string k = my_all_;
  // An empty object, an empty array, 0 and null get the same answer as no body at all. A non-empty
  // array counts as a body and fails later, in validation, as the "[1]" case below shows.
  for (const std::string body : {"", "{}", "[]", "0", "null", "not json"}) {
    r = call("POST", "/query", k, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Тело запроса должно содержать JSON"}})) << body;
  }
  // The parameter is refused for being there, even when its value is null.
  r = query(k, {{"entity", "items"}, {"action", "select"}, {"database", nullptr}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (Json{{"success", false},
                          {"error", "Параметры database/datasource_id удалены. БД резолвится из связок ключа."},
                          {"code", "deprecated_client_db_params"}}));
  // Entity and action are missing as well, so this shows that the removed parameters are looked at
  // before the rest of the contract.
  EXPECT_EQ(query(k, {{"datasource_id", "pg"}}).body["code"], "deprecated_client_db_params");
  r = query(k, {{"entity", "items"}, {"action", "select"}, {"limit", "many"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Ошибка валидации запроса: limit: ожидается целое число");
  EXPECT_EQ(call("POST", "/query", k, "[1]").body["error"], "Ошибка валидации запроса: тело запроса должно быть объектом");
  // Raw SQL is refused even when a proper entity and action come with it.
  r = query(k, {{"query", "SELECT 1"}, {"entity", "items"}, {"action", "select"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], "Legacy raw SQL отключён. Используйте entity+action.");
  // An empty query counts as none, so the request falls through to the missing entity and action:
  // 400 and not 403.
  r = query(k, {{"query", ""}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Передайте entity+action (параметризованный контракт)");
  EXPECT_EQ(query(k, {{"entity", "items"}, {"action", ""}}).body["error"], "Передайте entity+action (параметризованный контракт)");

  ASSERT_TRUE(result_succeeded(keys_->update_api_key(key_ids_[my_query_], Json{{"enabled", true}})));
  // The pattern "item*" also matches "item" with nothing after it. No such table exists, so the
  // 400 comes from the database, while a whitelist refusal would have been 403.
  EXPECT_EQ(query(my_query_, {{"entity", "item"}, {"action", "select"}}).status, 400) << "the stem itself passes the whitelist";
  r = query(my_query_, {{"entity", "orders"}, {"action", "select"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "entity 'orders' не разрешён для этого ключа"}, {"code", "entity_not_allowed"}}));
  // The index in the message counts from zero: "id" is fields[0] and the bad name is fields[1].
  r = query(my_query_, {{"entity", "items"}, {"action", "select"}, {"fields", Json::array({"id", "a-b"})}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Недопустимый идентификатор в поле fields[1]: a-b"}}));
}

// A public key has no linked service and lands on the core database, where writes are refused and
// some columns are withheld. The requests are then matched against the audit rows, so adding a
// query here changes the counts and indexes below.
TEST_F(DbApiHost, PublicKeyOnTheGatewaysOwnDatabaseAndTheAudit) {
  auto r = query(public_, {{"entity", "items"}, {"action", "insert"}, {"data", {{"a", 1}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Операция запрещена на системной базе данных"}}));
  r = query(public_, {{"entity", "users"}, {"action", "select"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body["data"].size(), 1u);
  EXPECT_EQ(r.body["data"][0]["username"], "admin");
  // Without a field list the withheld columns are silently left out; naming one, as below, is
  // refused.
  EXPECT_FALSE(r.body["data"][0].contains("password")) << r.body;
  EXPECT_FALSE(r.body["data"][0].contains("mfa_secret"));
  // A filter must be refused like a selected field, since whether a row comes back would reveal
  // the value.
  r = query(public_, {{"entity", "users"}, {"action", "select"}, {"filters", {{{"field", "password"}, {"value", "hash"}}}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Поле 'password' недоступно для этого ключа"}, {"code", "entity_not_allowed"}}));
  r = query(public_, {{"entity", "api_keys"}, {"action", "select"}, {"fields", Json::array({"id", "key_hash"})}});
  EXPECT_EQ(r.status, 403);
  // Refused before the target is known: no audit row.
  EXPECT_EQ(query(public_, {{"query", "SELECT 1"}}).status, 403);

  // Ordered by id, so the rows follow the order of the requests and index 1 is the successful read
  // of users.
  const Json audit = core_->rows("SELECT event_type, action, result, severity, details, metadata FROM audit_log ORDER BY id");
  // Five queries, four rows: the refused insert and both refused fields are recorded, the raw SQL
  // is not.
  ASSERT_EQ(audit.size(), 4u) << audit;
  for (const auto& row : audit) {
    EXPECT_EQ(row["event_type"], "security");
    EXPECT_EQ(row["action"], "db_query");
    // The same "attempt" for the served and the refused requests, so the row does not tell the
    // outcome.
    EXPECT_EQ(row["result"], "attempt");
    EXPECT_EQ(row["severity"], "low");
  }
  EXPECT_EQ(audit[1]["details"], "entity=users");
  // The column holds JSON text; parsing it makes the check independent of key order and spacing.
  const Json metadata = Json::parse(audit[1]["metadata"].get<std::string>());
  EXPECT_EQ(metadata, (Json{{"key_id", key_ids_[public_]},
                            {"key_type", "public"},
                            {"linked_service_name", nullptr},
                            {"datasource_id", "core"},
                            {"database", core_->name()},
                            {"entity", "users"}}));
}

// Two keys hold one transaction each, so that the routes must keep them apart by owner. Each
// transaction is closed in the end, by commit or by rollback.
TEST_F(DbApiHost, TransactionsAndDatasources) {
  auto r = call("POST", "/transaction/begin", my_all_, R"({"transaction_id": "t-1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (Json{{"success", true}, {"transaction_id", "t-1"}, {"message", "Транзакция начата"}}));
  r = call("POST", "/transaction/begin", my_all_, R"({"transaction_id": "t-1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Транзакция t-1 уже существует");
  // With no body the server picks the id itself, and the reply is the one place to learn it.
  r = call("POST", "/transaction/begin", pg_all_);
  ASSERT_EQ(r.status, 200) << "no body: a new id";
  const std::string theirs = r.body["transaction_id"];
  EXPECT_EQ(call("POST", "/transaction/begin", my_all_, R"({"transaction_id": 5})").body["error"],
            "Ошибка валидации: transaction_id: ожидается строка");

  // The PostgreSQL key's transaction is open at this point too, but a key lists only its own.
  EXPECT_EQ(call("GET", "/transaction/list", my_all_).body,
            (Json{{"success", true}, {"transactions", {"t-1"}}, {"count", 1}}));
  r = call("POST", "/transaction/" + theirs + "/commit", my_all_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Транзакция принадлежит другому API-ключу");
  // The refused commit must leave the other key's transaction open and still usable, as the real
  // commit below confirms.
  EXPECT_EQ(call("GET", "/transaction/list", pg_all_).body["transactions"], Json::array({theirs}));
  EXPECT_EQ(call("POST", "/transaction/" + theirs + "/commit", pg_all_).body["message"], "Транзакция успешно зафиксирована");
  EXPECT_EQ(call("POST", "/transaction/t-1/rollback", my_all_).body["message"], "Транзакция успешно откачена");
  // A finished transaction is forgotten, so closing it again is "not found".
  r = call("POST", "/transaction/t-1/rollback", my_all_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Транзакция t-1 не найдена");
  EXPECT_EQ(call("GET", "/transaction/list", my_all_).body["count"], 0);

  // A key without a linked service still sees both configured datasources, in the order core, pg.
  r = call("GET", "/datasources", public_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["count"], 2);
  EXPECT_EQ(r.body["datasources"][0]["id"], "core");
  EXPECT_EQ(r.body["datasources"][1]["type"], "postgresql");
  EXPECT_EQ(r.body["datasources"][1]["database"], "postgres");
  // Looks through the raw reply, so the connection settings cannot slip out under any nested
  // field.
  EXPECT_EQ(r.raw.body.find("password"), std::string::npos);
}

// Fills one window after another to its limit and tries the next request, then moves the clock to
// show that the window opens again.
TEST_F(DbApiHost, LimiterInFrontOfTheRoutes) {
  // Every counted request counts, a refused key included; the 31st in 60 s is 429.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(query("unknown-key", {{"entity", "items"}}).status, 401) << i;
  auto r = query("unknown-key", {{"entity", "items"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, (Json{{"success", false},
                          {"error", "Превышен лимит запросов к DB API. Повторите позже."},
                          {"code", "rate_limit_exceeded"}}));
  EXPECT_FALSE(r.raw.headers.find("Retry-After"));
  // Same remote address, different key: the window belongs to the key.
  EXPECT_EQ(query(my_all_, {{"entity", "items"}, {"action", "select"}}).status, 200) << "another key";
  // The spent window for queries does not block the same key on this route; it gets the ordinary
  // 401.
  EXPECT_EQ(call("POST", "/transaction/begin", "unknown-key").status, 401) << "begin keeps its own window";
  // One millisecond past 60 seconds, so that the earlier requests have surely left the window.
  clock_->advance(60s + 1ms);
  EXPECT_EQ(query("unknown-key", {{"entity", "items"}}).status, 401);

  // The studio's console and row writes, before their login check.
  auto studio = [&](const std::string& method, const std::string& path) {
    auto req = http::Request::make(method, path, "{}", http::Headers{});
    req.remote_addr = "10.0.0.9";
    return web_->app().handle(std::move(req)).status;
  };
  // Any status but 429 will do here: the point is that requests count before login, whatever they
  // are answered with.
  for (int i = 0; i < 30; ++i) ASSERT_NE(studio("POST", "/api/v1/admin/db/sql"), 429) << i;
  EXPECT_EQ(studio("POST", "/api/v1/admin/db/sql"), 429);
  // Row writes have a budget of 60 of their own, untouched by the console requests above. The
  // PATCH that follows is the 61st and goes to another row, so the methods and the rows share one
  // window.
  for (int i = 0; i < 60; ++i) ASSERT_NE(studio("DELETE", "/api/v1/admin/db/table/items/rows/1"), 429) << i;
  EXPECT_EQ(studio("PATCH", "/api/v1/admin/db/table/items/rows/2"), 429);
  // Reading rows does not draw on the budget for writes, which is spent at this point.
  EXPECT_NE(studio("GET", "/api/v1/admin/db/table/items/rows"), 429);
}

}  // namespace
}  // namespace qv::ops
