// Integration records over MariaDB and their probes against loopback fakes of Grafana,
// Elasticsearch and a Prometheus Pushgateway: the recorded sync state, the bounded exchange,
// masked credentials kept across an update.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "host/served_app.hpp"
#include "http/context.hpp"
#include "security/integrations_manager.hpp"
#include "support/test_env.hpp"

namespace qv::security {
namespace {

using namespace std::chrono_literals;

// Grafana (bearer "good"), Elasticsearch, a Pushgateway, and a path that answers only when released.
class FakeMonitoring {
 public:
  struct Seen {
    std::string method, path, body, authorization, content_type;
  };
  FakeMonitoring() {
    auto app = std::make_shared<http::App>();
    app->route("/<path:rest>", {"GET", "POST", "PUT"}, [this](http::RequestContext& ctx) {
      const auto& rq = ctx.request();
      {
        std::lock_guard lock(mu_);
        seen_.push_back({rq.method, rq.path, rq.body, std::string(rq.headers.get("Authorization")),
                         std::string(rq.headers.get("Content-Type"))});
      }
      if (rq.path.rfind("/slow/", 0) == 0) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return released_; });
        return http::Response::text("late", 200);
      }
      if (rq.path == "/api/dashboards/home")
        return rq.headers.get("Authorization") == "Bearer good" ? http::Response::json(Json{{"dashboard", {}}})
                                                                  : http::Response::text("{\"message\":\"Invalid API key\"}", 401);
      if (rq.path == "/_cluster/health") return http::Response::json(Json{{"status", "green"}});
      if (rq.path == "/metrics/job/quillvane") return http::Response::text("", 200);
      if (rq.path == "/broken/metrics/job/quillvane") return http::Response::text("push failed", 500);
      if (rq.path == "/big/api/dashboards/home") return http::Response::text(std::string(200 * 1024, 'x'), 503);
      return http::Response::text("not found", 404);
    });
    served_ = std::make_unique<hosttest::ServedApp>(app);
  }
  ~FakeMonitoring() { release(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(served_->port()) + path; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

class IntegrationsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("integrations");
    db_->sql("CREATE TABLE users (id INT AUTO_INCREMENT PRIMARY KEY)");
    db_->sql(std::string(db::core_table_ddl("integrations")));
    IntegrationsOptions o;
    o.engine = db::OrmEngine::from_section(db_->section());
    o.probe_timeout = 500ms;
    o.metrics_text = [] { return std::string("# TYPE qv_requests_total counter\nqv_requests_total 7\n"); };
    m_ = std::make_unique<IntegrationsManager>(std::move(o));
  }
  std::int64_t create(const std::string& name, const std::string& type, const Json& config, bool enabled = true) {
    Json r = m_->create_integration(name, type, config, std::nullopt, enabled);
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    return r.value("id", std::int64_t(0));
  }
  Json row(std::int64_t id) {
    return db_->rows("SELECT config, last_sync, sync_status, sync_error FROM integrations WHERE id = " + std::to_string(id)).at(0);
  }
  Json listed(std::int64_t id) {
    const Json all = m_->get_integrations();
    for (const auto& i : all["integrations"])
      if (i["id"] == id) return i;
    return nullptr;
  }

  FakeMonitoring fake_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<IntegrationsManager> m_;
};

TEST_F(IntegrationsManagerTest, ProbesAnswerAndRecordTheirResult) {
  struct Case {
    const char* name;
    const char* type;
    Json config;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"grafana", "grafana", {{"api_url", fake_.url("/")}, {"api_key", "good"}},
       {{"success", true}, {"message", "Grafana синхронизирована"}}},
      {"grafana-bad-key", "grafana", {{"api_url", fake_.url()}, {"api_key", "bad"}},
       {{"success", false}, {"error", "HTTP 401: {\"message\":\"Invalid API key\"}"}}},
      {"grafana-no-key", "grafana", {{"api_url", fake_.url()}}, {{"success", false}, {"error", "API URL или ключ не указаны"}}},
      {"es", "elasticsearch", {{"url", fake_.url("//")}}, {{"success", true}, {"message", "Elasticsearch доступен"}}},
      {"es-no-url", "elasticsearch", Json::object(), {{"success", false}, {"error", "URL Elasticsearch не указан"}}},
      {"prom", "prometheus", Json::object(),
       {{"success", true}, {"message", "Prometheus собирает метрики через /metrics endpoint"}}},
      {"push", "prometheus", {{"pushgateway_url", fake_.url("/")}},
       {{"success", true}, {"message", "Метрики отправлены в Pushgateway"}}},
      {"push-broken", "prometheus", {{"pushgateway_url", fake_.url("/broken")}},
       {{"success", false}, {"error", "HTTP 500: push failed"}}},
      {"splunk", "splunk", Json::object(), {{"success", false}, {"error", "Неподдерживаемый тип интеграции: splunk"}}},
  };
  for (const auto& c : cases) {
    auto id = create(c.name, c.type, c.config);
    EXPECT_EQ(m_->sync_integration(id), c.answer) << c.name;
    Json r = row(id);
    const bool ok = c.answer["success"].get<bool>();
    EXPECT_EQ(r["sync_status"], ok ? "success" : "failed") << c.name;
    EXPECT_EQ(r["sync_error"], ok ? Json() : c.answer["error"]) << c.name;
    EXPECT_FALSE(r["last_sync"].is_null()) << c.name;
  }
  bool pushed = false, home = false, health = false;
  for (const auto& s : fake_.seen()) {
    if (s.path == "/metrics/job/quillvane") {
      pushed = s.method == "POST" && s.body == "# TYPE qv_requests_total counter\nqv_requests_total 7\n" &&
               s.content_type.rfind("text/plain", 0) == 0;
    }
    // The trailing "/" of the base address is dropped.
    if (s.path == "/api/dashboards/home" && s.authorization == "Bearer good") home = true;
    if (s.path == "/_cluster/health") health = s.authorization.empty();
  }
  EXPECT_TRUE(pushed && home && health);
}

TEST_F(IntegrationsManagerTest, ABoundedExchangeAndGuardedSyncs) {
  auto slow = create("slow", "elasticsearch", Json{{"url", fake_.url("/slow")}});
  Json r = m_->sync_integration(slow);
  EXPECT_FALSE(r["success"].get<bool>());
  EXPECT_EQ(row(slow)["sync_status"], "failed");
  EXPECT_EQ(row(slow)["sync_error"], r["error"]);
  fake_.release();

  // At most 60 KiB of a reply reach the error text (stored in a column of 64 KiB).
  auto big = create("big", "grafana", Json{{"api_url", fake_.url("/big")}, {"api_key", "k"}});
  EXPECT_EQ(m_->sync_integration(big)["error"].get<std::string>().size(), std::string("HTTP 503: ").size() + 60 * 1024);

  auto off = create("off", "grafana", Json{{"api_url", fake_.url()}, {"api_key", "good"}}, false);
  const Json before = row(off);
  EXPECT_EQ(m_->sync_integration(off), (Json{{"success", false}, {"error", "Интеграция отключена"}}));
  EXPECT_EQ(row(off), before);
  EXPECT_EQ(m_->sync_integration(9999), (Json{{"success", false}, {"error", "Интеграция не найдена"}}));

  // A stored config that is not JSON: the caller's error.
  db_->sql("UPDATE integrations SET config = 'nope' WHERE id = " + std::to_string(off));
  db_->sql("UPDATE integrations SET enabled = 1 WHERE id = " + std::to_string(off));
  EXPECT_THROW(m_->sync_integration(off), std::exception);
  EXPECT_THROW(m_->get_integrations(), std::exception);
}

TEST_F(IntegrationsManagerTest, CredentialsAreMaskedInListingsAndKeptByAnUpdate) {
  const Json config{{"api_url", fake_.url()},
                    {"api_key", "good"},
                    {"password", "p"},
                    {"Auth_Token", "t"},
                    {"basic", "http://bob:hunter2@127.0.0.1:9/x"},
                    {"nested", {{"client_secret", "s"}, {"plain", "v"}}},
                    {"user", "bob"}};
  auto id = create("graf", "grafana", config);
  const Json shown = listed(id)["config"];
  EXPECT_EQ(shown, (Json{{"api_url", fake_.url()},
                         {"api_key", "********"},
                         {"password", "********"},
                         {"Auth_Token", "********"},
                         {"basic", "http://bob:********@127.0.0.1:9/x"},
                         {"nested", {{"client_secret", "********"}, {"plain", "v"}}},
                         {"user", "bob"}}));
  Json changed = shown;
  changed["user"] = "alice";
  EXPECT_EQ(m_->update_integration(id, Json{{"config", changed}, {"description", "prod"}}), (Json{{"success", true}}));
  Json expected = config;
  expected["user"] = "alice";
  EXPECT_EQ(Json::parse(row(id)["config"].get<std::string>()), expected);
  EXPECT_EQ(m_->sync_integration(id)["success"], true);

  // A new key replaces the old one.
  changed["api_key"] = "bad";
  m_->update_integration(id, Json{{"config", changed}});
  EXPECT_EQ(m_->sync_integration(id)["success"], false);

  EXPECT_EQ(m_->update_integration(9999, Json{{"enabled", false}}), (Json{{"success", false}, {"error", "Интеграция не найдена"}}));
  EXPECT_EQ(m_->update_integration(id, Json{{"config", "text"}})["success"], false);
}

TEST_F(IntegrationsManagerTest, ListingFiltersAndNamesAreUnique) {
  auto a = create("a", "grafana", Json::object());
  create("b", "elasticsearch", Json::object(), false);
  EXPECT_FALSE(m_->create_integration("a", "grafana", Json::object())["success"].get<bool>());
  EXPECT_EQ(m_->get_integrations()["integrations"].size(), 2u);
  Json enabled = m_->get_integrations(std::nullopt, true)["integrations"];
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0]["id"], a);
  EXPECT_EQ(m_->get_integrations(std::string("elasticsearch"))["integrations"][0]["name"], "b");
  EXPECT_EQ(m_->delete_integration(a), (Json{{"success", true}}));
  EXPECT_EQ(m_->delete_integration(a), (Json{{"success", false}, {"error", "Интеграция не найдена"}}));
}

}  // namespace
}  // namespace qv::security
