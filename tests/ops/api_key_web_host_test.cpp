// The API-key store as the web host attaches it: the public port's key mode checks real keys,
// and the public runtime configuration shows a public key's prefix.
#include <gtest/gtest.h>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "kernel/config_loader.hpp"
#include "ops/api_key_manager.hpp"
#include "support/log_capture.hpp"

namespace qv::ops {
namespace {

constexpr int kAdminPort = 18080;
constexpr int kPublicPort = 18081;

// Builds a whole web server from a written configuration and passes requests straight to its
// application, without a network connection. Keys are created through the very store the server
// holds, so a change in a test is what the server's next request meets.
class KeyedWebHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    logs_ = std::make_unique<test::LogCapture>();
    db_ = std::make_unique<test::ScratchDatabase>("keyhost");
    for (const char* t : {"roles", "users", "api_keys"}) db_->sql(std::string(db::core_table_ddl(t)));
    // Process-wide state, which TearDown has to put back so that no later test finds an engine on
    // a dropped database.
    db::set_orm_engine(db::OrmEngine::from_section(db_->section()));
    // The public API gets a port of its own and demands a key there.
    Json cfg{{"web",
              {{"secret_key", "k"}, {"port", kAdminPort}, {"public_port", kPublicPort}, {"public_api_separate", true},
               {"public_api_access_mode", "api_key_required"}, {"public_api_key_id", 1}}},
             {"app", {{"setup_completed", true}}},
             {"database", db_->section()},
             {"routing", {{"rules", Json::array()}, {"static_services", Json::object()}}}};
    test::write_file(dir_.file("config.yml"), to_yaml_text(cfg));
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    ASSERT_TRUE(config_->load());
    web_ = std::make_unique<host::WebServer>(*config_, std::make_shared<ManualClock>());
    // The slot hands out a more general type; the cast gives null if something other than this
    // store is attached, and the assertion then stops the test before keys_ is used.
    keys_ = std::dynamic_pointer_cast<APIKeyManager>(web_->services().slots->api_key_manager());
    ASSERT_TRUE(keys_) << "the web host attaches the API-key store";
  }
  // The server goes first, while the engine is still installed. keys_ holds its share of the store
  // until the fixture is destroyed, and is declared last so that it goes before db_.
  void TearDown() override {
    web_.reset();
    db::set_orm_engine(nullptr);
    logs_.reset();
  }
  http::Response call(int port, const std::string& path, const std::string& key = "") {
    http::Headers h;
    // An empty key sends no header at all, which is the case of a client without a key.
    if (!key.empty()) h.add("X-API-Key", key);
    auto req = http::Request::make("GET", path, "", h);
    // The port is set by hand, as there is no real connection; it is what tells a public request
    // from an admin one.
    req.local_port = static_cast<uint16_t>(port);
    return web_->app().handle(std::move(req));
  }
  std::pair<int64_t, std::string> create(const std::string& type) {
    ApiKeyCreateRequest r;
    r.name = type;
    r.key_type = type;
    // Only a service key may name a service; creation refuses a public key that does.
    if (type == "service") r.linked_service_name = "orders";
    Json res = keys_->create_api_key(r);
    EXPECT_TRUE(result_succeeded(res)) << res;
    return {res["id"], res["key"]};
  }

  test::TempDir dir_;
  std::unique_ptr<test::LogCapture> logs_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<host::WebServer> web_;
  std::shared_ptr<APIKeyManager> keys_;
};

TEST_F(KeyedWebHostTest, PublicPortKeyModeChecksStoredKeys) {
  const auto [id, key] = create("public");
  auto refused = call(kPublicPort, "/api/v1/auth/login");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Json::parse(refused.body)["code"], "api_key_required");
  EXPECT_EQ(call(kPublicPort, "/api/v1/auth/login", "0123456789abcdef").status, 401);
  // Only 401 is ruled out, because what the route answers to a GET behind the guard doesn't matter
  // here.
  EXPECT_NE(call(kPublicPort, "/api/v1/auth/login", key).status, 401) << "a stored key passes the guard";

  // The key was accepted a moment ago, so the 401 that follows shows that disabling works from the
  // next request on.
  ASSERT_TRUE(result_succeeded(keys_->update_api_key(id, Json{{"enabled", false}})));
  EXPECT_EQ(call(kPublicPort, "/api/v1/auth/login", key).status, 401);
}

TEST_F(KeyedWebHostTest, RuntimeConfigurationShowsAPublicKeysPrefixOnly) {
  const auto [pub_id, pub_key] = create("public");
  const auto [svc_id, svc_key] = create("service");
  // Switches the configured key id on the running server and reads the answer again; the setting
  // must therefore take effect without a restart.
  auto prefix = [&](int64_t id) {
    config_->set("web.public_api_key_id", id);
    auto r = call(kAdminPort, "/api/v1/public/runtime-config");
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body)["public_key_prefix"];
  };
  EXPECT_EQ(prefix(pub_id), pub_key.substr(0, 8));
  // A service key's id and an id with no row both give null with status 200, so a wrong setting
  // neither breaks the page nor shows any part of a service key.
  EXPECT_TRUE(prefix(svc_id).is_null());
  EXPECT_TRUE(prefix(svc_id + 10).is_null());
}

}  // namespace
}  // namespace qv::ops
