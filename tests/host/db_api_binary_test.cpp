// The external data API in the real binary with MariaDB: a service key bound to a throwaway
// database reads and writes its rows, a public key reads the gateway's own users without their
// secrets and cannot write, transactions begin and end, and the query limit counts per key.
#include <gtest/gtest.h>

#include "db/schema_test_db.hpp"
#include "host/app_root.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/digest.hpp"

namespace {

using namespace qv::hosttest;
using qv::Json;

// Each test gets its own gateway process, port and pair of databases, so rows and query counts of
// one test cannot reach the next. db_ is the gateway's own database; shop_db_ is the one the
// service key reaches.
class DbApiBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<qv::test::ScratchDatabase>("dbapibin");
    shop_db_ = std::make_unique<qv::test::ScratchDatabase>("dbapishop");
    shop_db_->sql("CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(50))");
    // Auto-increment gives these rows the ids 1 and 2. The row a test inserts is therefore 3, and
    // a filter of id >= 2 finds the second row and the new one.
    shop_db_->sql("INSERT INTO items (name) VALUES ('один'), ('два')");
    port_ = qv::test::free_tcp_port();
    Json cfg = {{"web", {{"host", "127.0.0.1"}, {"port", port_}, {"secret_key", "db-binary-secret"}}},
                {"database", db_->section()}};
    app_.config(qv::to_yaml_text(cfg));
    app_.start();
    ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
    // The rows below go into the gateway's own tables, so they wait until it has answered a
    // request with its 404.
    ASSERT_EQ(call("GET", "/api/v1/db/no-such-route").status, 404) << app_.log();
    db_->sql("INSERT INTO users (username, password, is_admin) VALUES ('root', 'secret-hash', 1)");
    // The scratch database's name is known only at run time, hence the placeholder. This row ties
    // 'shop' to it, and the service key points at the same service name.
    db_->sql("INSERT INTO service_databases (service_name, datasource_id, database_name, database_type) VALUES "
             "('shop', 'core', %s, 'mysql')",
             {shop_db_->name()});
    key_row(service_key_, "service", "'shop'", R"(["db:*"])", R"(["*"])");
    key_row(public_key_, "public", "NULL", R"(["db:query"])", R"(["users"])");
  }

  // linked is spliced into the statement as SQL text, so a caller passes a quoted literal such as
  // 'shop' or a bare NULL; the other values go through placeholders. The table gets the key's
  // SHA-256 and its first 8 characters, not the key.
  void key_row(const std::string& key, const std::string& type, const std::string& linked, const std::string& permissions,
               const std::string& entities) {
    db_->sql("INSERT INTO api_keys (name, key_hash, key_prefix, permissions, key_type, linked_service_name, "
             "allowed_entities, enabled) VALUES (%s, %s, %s, %s, %s, " + linked + ", %s, 1)",
             {"key " + key.substr(0, 8), qv::sha256_hex(key), key.substr(0, 8), permissions, type, entities});
  }
  qv::http::ClientResponse call(const std::string& method, const std::string& path, const std::string& key = {},
                                const std::string& body = {}) {
    // One client serves all calls of the test process. That works across fixtures because each
    // request builds its URL from the current port_.
    static qv::http::BlockingHttpClient client([] {
      qv::http::ClientOptions o;
      o.timeouts.read = o.timeouts.total = std::chrono::seconds(60);
      return o;
    }());
    qv::http::ClientRequest r(method, "http://127.0.0.1:" + std::to_string(port_) + path);
    if (!key.empty()) r.headers.emplace_back("X-API-Key", key);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return client.request(std::move(r));
  }
  // A wrong status is recorded without ending the test, and a body that is not JSON yields a
  // discarded value instead of an exception.
  Json query(const std::string& key, const Json& body, int status = 200) {
    auto r = call("POST", "/api/v1/db/query", key, body.dump());
    EXPECT_EQ(r.status, status) << body << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // The two keys differ from their first character, so their stored prefixes and row names differ
  // too.
  const std::string service_key_ = std::string(40, 'a') + "-service";
  const std::string public_key_ = std::string(40, 'b') + "-public";
  // Members are destroyed in reverse order, so app_ goes before the databases its process uses.
  std::unique_ptr<qv::test::ScratchDatabase> db_, shop_db_;
  AppRoot app_;
  int port_ = 0;
};

TEST_F(DbApiBinary, KeysReadAndWriteTheirDatabase) {
  Json r = query(service_key_, {{"entity", "items"}, {"action", "insert"}, {"data", {{"name", "три"}}}});
  EXPECT_EQ(r["affected_rows"], 1);
  EXPECT_EQ(r["last_insert_id"], 3);
  r = query(service_key_, {{"entity", "items"}, {"action", "select"}, {"fields", Json::array({"name"})},
                           {"filters", {{{"field", "id"}, {"op", "gte"}, {"value", 2}}}}, {"sort", {{{"field", "id"}}}}});
  EXPECT_EQ(r["data"], (Json{{{"name", "два"}}, {{"name", "три"}}}));

  // A filter without "op" is expected to match by equality, here on the one row SetUp inserted.
  r = query(public_key_, {{"entity", "users"}, {"action", "select"}, {"filters", {{{"field", "username"}, {"value", "root"}}}}});
  ASSERT_EQ(r["data"].size(), 1u) << r;
  EXPECT_FALSE(r["data"][0].contains("password"));
  // The entity is on this key's list, so the expected refusal is the one about the system
  // database.
  r = query(public_key_, {{"entity", "users"}, {"action", "update"}, {"data", {{"is_admin", 0}}},
                          {"filters", {{{"field", "username"}, {"value", "root"}}}}},
            400);
  EXPECT_EQ(r["error"], "Операция запрещена на системной базе данных");

  auto begun = call("POST", "/api/v1/db/transaction/begin", service_key_);
  ASSERT_EQ(begun.status, 200) << begun.body;
  const std::string id = Json::parse(begun.body)["transaction_id"];
  // The foreign key's attempt comes first: the owner's commit after it succeeds only if the
  // refused one left the transaction open.
  EXPECT_EQ(call("POST", "/api/v1/db/transaction/" + id + "/commit", public_key_).status, 400);
  EXPECT_EQ(call("POST", "/api/v1/db/transaction/" + id + "/commit", service_key_).status, 200);

  auto sources = call("GET", "/api/v1/db/datasources", public_key_);
  EXPECT_EQ(sources.status, 200);
  // Searching the raw text covers field names and values at any depth of the answer.
  EXPECT_EQ(sources.body.find("password"), std::string::npos);
}

TEST_F(DbApiBinary, ThirtyQueriesPerMinuteAndKey) {
  // An empty query is refused with 400 but still counts, so the limit is reached without touching
  // rows: calls 1 to 30 give 400, call 31 gives 429.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(call("POST", "/api/v1/db/query", service_key_, "{}").status, 400) << i;
  auto refused = call("POST", "/api/v1/db/query", service_key_, "{}");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false),
            (Json{{"success", false},
                  {"error", "Превышен лимит запросов к DB API. Повторите позже."},
                  {"code", "rate_limit_exceeded"}}));
  EXPECT_FALSE(refused.header("Retry-After"));
  EXPECT_EQ(call("POST", "/api/v1/db/query", public_key_, "{}").status, 400) << "another key has its own";
}

}  // namespace
