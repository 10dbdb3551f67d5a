// The base routes and the setup API as the web host registers them, served on a loopback port.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/routes/base_v1.hpp"
#include "host/web_server.hpp"
#include "http/app.hpp"
#include "kernel/config_loader.hpp"
#include "served_app.hpp"
#include "support/test_env.hpp"

namespace qv::host {
namespace {

// Runs the web host on a loopback port with a throwaway config.yml and checks its base routes
// before and after setup, the metrics, the public runtime configuration and the admin guard. The
// fixture's build() writes and loads the configuration, creates the host and then serves its app,
// so a test calls it before sending requests. The fakes replace the metrics source and the key
// lookup through a ports object shared with the routes, which lets a test swap them while the
// server runs.
class FakeMetrics : public PrometheusSource {
 public:
  std::string prometheus_text() override { return "# TYPE qv_requests_total counter\nqv_requests_total 3\n"; }
};
class FakeKeys : public ApiKeyPrefixLookup {
 public:
  // Id 7 alone has a prefix; another id gives nullopt, which the route must turn into a null
  // prefix and not into an error.
  std::optional<std::string> key_prefix(long long id) override {
    return id == 7 ? std::optional<std::string>("qv_ab12") : std::nullopt;
  }
};

class BaseRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the file is written, the loader reads it, and the host is built from the
  // loaded values before its app is served. Tests pass their sections as text, because the setup
  // state has to be in place when the host is constructed.
  void build(const std::string& yml) {
    // The before-serving hook connects the database: a closed loopback port.
    test::write_file(dir_.file("config.yml"), "web:\n  secret_key: abc\n" + yml);
    config_ = std::make_unique<ConfigLoader>(dir_.file("config.yml"));
    ASSERT_TRUE(config_->load());
    web_ = std::make_unique<WebServer>(*config_);
    served_ = std::make_unique<hosttest::ServedApp>(web_->app_ptr());
  }
  std::string location(const http::ClientResponse& r) { return std::string(r.header("Location").value_or("")); }

  // Declared in order of dependence. Members are destroyed in reverse, so the server goes before
  // the host it serves, the host before its configuration, and the directory last.
  test::TempDir dir_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

TEST_F(BaseRoutesTest, BeforeSetupPagesLeadToTheWizardAndItsApiNeedsTheToken) {
  build("database:\n  host: 127.0.0.1\n  port: 1\n  database: qv\n");
  for (const char* p : {"/", "/check_setup"}) {
    auto r = served_->call("GET", p);
    EXPECT_EQ(r.status, 302) << p;
    EXPECT_EQ(location(r), "/setup") << p;
  }
  auto page = served_->call("GET", "/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("X-Setup-Token"), std::string::npos);
  EXPECT_NE(page.body.find("/api/setup/complete"), std::string::npos);
  EXPECT_EQ(served_->call("GET", "/favicon.ico").status, 204);

  // The token was made at construction, beside the configuration.
  ASSERT_TRUE(std::filesystem::exists(dir_.file("setup_token")));
  // The whole file is compared, so a refused request is shown to have changed nothing on disk.
  const std::string before = test::read_file(dir_.file("config.yml"));
  auto r = served_->call("POST", "/api/app/settings", {{"Content-Type", "application/json"}}, R"({"app":{"name":"x"}})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(test::read_file(dir_.file("config.yml")), before);
  std::string token = test::read_file(dir_.file("setup_token"));
  // The file ends its token with a line break that must not enter the header. Without one, find
  // would return npos and erase would throw.
  token.erase(token.find('\n'));
  r = served_->call("POST", "/api/app/settings", {{"Content-Type", "application/json"}, {"X-Setup-Token", token}},
                    R"({"app":{"name":"x"}})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The change made over HTTP can be read here because the host works on the test's own
  // ConfigLoader.
  EXPECT_EQ(config_->get("app.setup_app_configured"), true);
}

TEST_F(BaseRoutesTest, AfterSetupTheStartPageLeadsToLogin) {
  build("app:\n  setup_completed: true\ndatabase:\n  host: 127.0.0.1\n  port: 1\n  database: qv\n");
  auto r = served_->call("GET", "/check_setup");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(location(r), "/login");
  r = served_->call("GET", "/setup");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(location(r), "/");
  // The setup API still answers after setup, with a 403 that names the finished setup and not a
  // missing token.
  r = served_->call("POST", "/api/db/config", {{"Content-Type", "application/json"}}, R"({"host":"x"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body), (Json{{"success", false}, {"message", "Настройка уже завершена"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("setup_token")));
}

TEST_F(BaseRoutesTest, MetricsAndPublicRuntimeConfig) {
  build("database:\n  host: 127.0.0.1\n  port: 1\n");
  // The web host's own metrics collector answers.
  auto r = served_->call("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("# TYPE quillvane_requests_total counter"), std::string::npos);
  // The ports object is shared with the running routes, so a source set here is used from the next
  // request without building the host again.
  auto ports = web_->services().base_ports;
  ASSERT_TRUE(ports);
  ports->set_metrics(std::make_shared<FakeMetrics>());
  ports->set_api_keys(std::make_shared<FakeKeys>());
  r = served_->call("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("qv_requests_total 3"), std::string::npos);

  struct Case {
    Json mode, enabled, key_id;
    int status;
    Json body;
  };
  // A null in the first three columns leaves that key out of the configuration. An empty mode
  // counts as open. The text "7" is read as a number and finds a prefix, 8 finds none and still
  // gives 200, and "abc" is not a number and gives 500.
  std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, 200,
       {{"success", true}, {"access_mode", "open"}, {"api_key_required", false}, {"public_api_enabled", true},
        {"public_key_prefix", nullptr}}},
      {"api_key_required", false, nullptr, 200,
       {{"success", true}, {"access_mode", "api_key_required"}, {"api_key_required", true},
        {"public_api_enabled", false}, {"public_key_prefix", nullptr}}},
      {"", true, "7", 200,
       {{"success", true}, {"access_mode", "open"}, {"api_key_required", false}, {"public_api_enabled", true},
        {"public_key_prefix", "qv_ab12"}}},
      {"open", true, 8, 200,
       {{"success", true}, {"access_mode", "open"}, {"api_key_required", false}, {"public_api_enabled", true},
        {"public_key_prefix", nullptr}}},
      {"open", true, "abc", 500,
       {{"success", false}, {"error", "invalid literal for int() with base 10: 'abc'"}}},
  };
  for (const auto& c : cases) {
    // A copy of the section is edited, so its other values stay. The three keys are erased first
    // so that one case does not carry over into the next.
    Json web = config_->get("web");
    web.erase("public_api_access_mode");
    web.erase("public_api_enabled");
    web.erase("public_api_key_id");
    if (!c.mode.is_null()) web["public_api_access_mode"] = c.mode;
    if (!c.enabled.is_null()) web["public_api_enabled"] = c.enabled;
    if (!c.key_id.is_null()) web["public_api_key_id"] = c.key_id;
    config_->set("web", web);
    r = served_->call("GET", "/api/v1/public/runtime-config");
    EXPECT_EQ(r.status, c.status) << web.dump();
    EXPECT_EQ(Json::parse(r.body), c.body) << web.dump();
  }
}

TEST_F(BaseRoutesTest, AdminRoutesNeedASession) {
  build("database:\n  host: 127.0.0.1\n  port: 1\n");
  // No session is sent, so the 401 has to come before the handler's own work: the breakers named
  // here need not exist, and the configured database does not answer.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/base/fault-tolerance/circuit-breakers"},
           {"GET", "/api/base/fault-tolerance/circuit-breakers/orders:10.0.0.1:80"},
           {"POST", "/api/base/fault-tolerance/circuit-breakers/orders/reset"},
           {"GET", "/api/base/db/config"},
           {"POST", "/api/base/db/test"}}) {
    auto r = served_->call(m, p);
    EXPECT_EQ(r.status, 401) << p << " " << r.body;
  }
}

TEST(BreakerKey, SplitsAtTheFirstColon) {
  EXPECT_EQ(split_breaker_key("orders"), (std::pair<std::string, std::optional<std::string>>{"orders", std::nullopt}));
  EXPECT_EQ(split_breaker_key("orders:10.0.0.1:8080"),
            (std::pair<std::string, std::optional<std::string>>{"orders", "10.0.0.1:8080"}));
  EXPECT_EQ(split_breaker_key("orders:"), (std::pair<std::string, std::optional<std::string>>{"orders", ""}));
}

}  // namespace
}  // namespace qv::host
