// The automation admin routes and the CI/CD notifications on the real web host over MariaDB,
// delivering to a loopback receiver: guards, the key and webhook routes, deploy, the senders'
// proofs on the raw body, and deliveries that hold no worker thread while they wait.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/admin_host.hpp"
#include "kernel/digest.hpp"
#include "kernel/hex.hpp"
#include "ops/services_catalog.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/webhook_receiver.hpp"

namespace qv::ops {
namespace {

using hosttest::AdminHost;
using test::ScriptedAnswer;

// The session and the X-CSRF-Token header must carry the same value. admin() and op() put it in
// the session, and call() sends it on methods other than GET.
constexpr const char* kToken = "automation-csrf";
// The non-ASCII tail makes the HMAC key multi-byte UTF-8, so the test and the host must feed the
// same bytes to the digest. The three senders have different values, which lets a proof made for
// one be shown to fail for another.
constexpr const char* kGithubSecret = "gh-secret-Жук";
// Sent as is in X-Gitlab-Token, unlike the other two, which are HMAC keys and never travel.
constexpr const char* kGitlabToken = "gl-token-42";
constexpr const char* kJenkinsSecret = "jk-secret-7";

Json admin() {
  Json s = hosttest::admin_session();
  s["csrf_token"] = kToken;
  return s;
}
Json op() {
  Json s = hosttest::operator_session();
  s["csrf_token"] = kToken;
  return s;
}

// Builds the proof in the test itself: the MAC is 32 raw bytes that may include zeros, so to_hex
// gets a pointer and a length. The result is the 7-character prefix and 64 hex digits, and the
// refusal table relies on that 7 when it cuts the prefix off.
std::string signature(const std::string& secret, const std::string& body) {
  const std::string mac = hmac_sha256(secret, body);
  return "sha256=" + to_hex(mac.data(), mac.size());
}

// Each test gets a fresh scratch database, host and log capture. call() goes through a session and
// the CSRF header, while notify() goes with neither and leaves the sender's header as the one
// proof. Deliveries are watched from both ends: at a WebhookReceiver and as rows in
// webhook_deliveries.
class AutomationRoutes : public ::testing::Test {
 protected:
  // The capture starts before the host, so the host's start-up lines are in it too. The tables
  // named for the host are the ones these tests write to or read from.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    logs_ = std::make_unique<test::LogCapture>();
    db_ = std::make_unique<test::ScratchDatabase>("automation");
    // GatewayOpsCatalogAndHealth depends on these three static services: one lower-case name, one
    // upper-case name with a surplus key, and one whose value is a string instead of a map.
    Json cfg{{"cicd", {{"github_secret", kGithubSecret}, {"gitlab_token", kGitlabToken}, {"jenkins_secret", kJenkinsSecret}}},
             {"routing", {{"rules", Json::array()},
                          {"static_services", {{"b-api", {{"host", "127.0.0.1"}, {"port", 9}}},
                                               {"A-api", {{"host", "127.0.0.1"}, {"port", 9}, {"extra", 1}}},
                                               {"raw", "not a map"}}}}}};
    host_ = std::make_unique<AdminHost>(*db_, std::vector<std::string>{"api_keys", "webhooks", "webhook_deliveries",
                                                                      "service_databases"},
                                        cfg);
  }
  // Reverse order of SetUp: the host was built on *db_, so it has to go before the database does.
  // gtest runs TearDown even after a SetUp that stopped early, and reset() on an empty pointer
  // does nothing.
  void TearDown() override {
    host_.reset();
    db_.reset();
    logs_.reset();
  }

  // A null session means a request without one. To test a missing token with a valid session, pass
  // csrf as false; the session still holds its token then.
  AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                        const Json& session = admin(), bool csrf = true) {
    http::HeaderList h;
    if (csrf && method != "GET") h.emplace_back("X-CSRF-Token", kToken);
    return host_->call(method, "/api/v1/admin" + path, body, session, std::move(h));
  }
  // A notification as a sender posts it: raw bytes and its own headers, no session.
  AdminHost::Reply notify(const std::string& path, const std::string& raw, http::HeaderList h) {
    // The headers are a by-value copy, so adding to them leaves the caller's table row untouched.
    // The string body must go out byte for byte, since the signatures are computed over it.
    h.emplace_back("Content-Type", "application/json");
    return host_->call("POST", "/api/v1/admin/cicd/" + path, raw, nullptr, std::move(h));
  }
  // Registers a webhook and returns its id, or 0 when the reply has none. One retry means a single
  // attempt: after a 500 from the receiver, DeployDeliversItsEvent counts just one more request. A
  // higher default would upset such counts.
  int64_t hook(const std::string& url, const Json& events, int retries = 1) {
    auto r = call("POST", "/webhooks",
                  {{"name", "h" + std::to_string(++seq_)}, {"url", url}, {"event_types", events}, {"retry_count", retries}});
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("id", int64_t{0});
  }
  // Counts deliveries of every webhook in the scratch database, so compare it with a value taken
  // earlier when a test has several hooks.
  std::size_t delivery_rows() { return db_->rows("SELECT id FROM webhook_deliveries").size(); }

  std::unique_ptr<test::LogCapture> logs_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<AdminHost> host_;
  int seq_ = 0;
};

// Sends every listed route with no session, then as an operator, then as an operator without the
// CSRF token. The ids in the paths belong to no row, so a 401 or 403 also shows that the guard
// answers before any lookup could say "not found".
TEST_F(AutomationRoutes, Guards) {
  struct Route {
    const char* method;
    const char* path;
    // False for the three notification routes, which ask for the sender's proof and take no
    // session in its place.
    bool admin_only;
  };
  const std::vector<Route> routes = {
      {"GET", "/api-keys", true},          {"POST", "/api-keys", true},
      {"GET", "/api-keys/permissions-catalog", true},
      {"GET", "/database/entities", true}, {"PUT", "/api-keys/1", true},
      {"DELETE", "/api-keys/1", true},     {"GET", "/webhooks", true},
      {"POST", "/webhooks", true},         {"PUT", "/webhooks/1", true},
      {"DELETE", "/webhooks/1", true},     {"GET", "/webhooks/1/deliveries", true},
      {"POST", "/cicd/github-webhook", false}, {"POST", "/cicd/gitlab-webhook", false},
      {"POST", "/cicd/jenkins-webhook", false}, {"POST", "/cicd/deploy", true},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const Json body = std::string(r.method) == "GET" || std::string(r.method) == "DELETE" ? Json() : Json::object();
    // The CSRF header is still sent here, so the 401 comes from the missing session and not from a
    // missing token.
    EXPECT_EQ(call(r.method, r.path, body, nullptr).status, 401);
    auto as_op = call(r.method, r.path, body, op());
    if (r.admin_only) {
      EXPECT_EQ(as_op.status, 403);
      // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
      // braces.
      EXPECT_EQ(as_op.body, (Json{{"success", false}, {"error", "Недостаточно прав"}}));
    } else {
      EXPECT_EQ(as_op.status, 401) << "a session is no proof of the sender";
    }
    // GET is left out because call() sends no token with it anyway, and the notification routes
    // because they do not go by the session.
    if (std::string(r.method) != "GET" && r.admin_only) {
      // The CSRF check comes before the administrator test.
      auto no_token = call(r.method, r.path, body, op(), false);
      EXPECT_EQ(no_token.status, 403);
      // Both refusals are 403, so the status cannot tell them apart. An operator without a token
      // would fail either check, and the code in the body shows which one ran first.
      EXPECT_EQ(no_token.body["errors"][0]["code"], "csrf_failed") << no_token.text;
    }
  }
}

// The steps share one database, so their order counts: the list is checked while it holds exactly
// one key, and that key is deleted at the end.
TEST_F(AutomationRoutes, KeysAndCatalogs) {
  auto created = call("POST", "/api-keys",
                      {{"name", "svc"}, {"linked_service_name", "orders"}, {"expires_at", "2031-01-02T03:04:05+03:00"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string key = created.body["key"];
  EXPECT_EQ(key.size(), 64u);
  auto list = call("GET", "/api-keys");
  ASSERT_EQ(list.body["keys"].size(), 1u);
  // Searches the whole reply text, so the key would be found under any field name.
  EXPECT_EQ(list.text.find(key), std::string::npos) << "the full key is shown once";
  EXPECT_FALSE(list.body["keys"][0].contains("key_hash"));
  // 03:04:05 at +03:00 is 00:04:05 UTC on the same day, returned without an offset.
  EXPECT_EQ(list.body["keys"][0]["expires_at"], "2031-01-02T00:04:05") << "the offset converted to UTC";
  EXPECT_EQ(call("POST", "/api-keys", {{"name", "x"}, {"key_type", "odd"}}).status, 400);
  // The linked service is filled in so that the expiry is the one bad field. An unreadable date
  // ends as a logged 500, whereas an unknown key_type is a 400.
  auto bad_expiry = call("POST", "/api-keys", {{"name", "x"}, {"linked_service_name", "o"}, {"expires_at", "soon"}});
  EXPECT_EQ(bad_expiry.status, 500);
  EXPECT_TRUE(logs_->contains("Ошибка при создании API ключа: "));
  // Valid JSON but not an object, which the route answers with 500.
  EXPECT_EQ(call("POST", "/api-keys", "[1]").status, 500);
  auto unknown = call("PUT", "/api-keys/999", {{"name", "y"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["error"], "API ключ не найден");
  // An unknown id gives 404 on DELETE but 400 on PUT.
  EXPECT_EQ(call("DELETE", "/api-keys/999").status, 404);
  EXPECT_EQ(call("DELETE", "/api-keys/" + std::to_string(created.body["id"].get<int64_t>())).status, 200);

  auto catalog = call("GET", "/api-keys/permissions-catalog");
  std::vector<std::string> ids;
  for (const auto& p : catalog.body["permissions"]) ids.push_back(p["id"]);
  // Vector comparison checks the order of the catalog as well as its contents.
  EXPECT_EQ(ids, (std::vector<std::string>{"db:query", "db:*", "mail:send", "files:read", "files:write"}));

  auto platform = call("GET", "/database/entities");
  ASSERT_EQ(platform.status, 200);
  ASSERT_FALSE(platform.body["entities"].empty());
  EXPECT_EQ(platform.body["entities"][0]["scope"], "platform");
  EXPECT_TRUE(std::is_sorted(platform.body["entities"].begin(), platform.body["entities"].end(),
                             [](const Json& a, const Json& b) { return a["name"] < b["name"]; }));
  db_->sql("INSERT INTO service_databases (service_name, datasource_id, database_name, database_type, metadata_json) "
           "VALUES ('my-svc', 'core', 'd', 'mysql', '{\"entity_prefix\": \"pre\"}')");
  // The pattern comes from the service name with the hyphen turned into an underscore: my-svc
  // gives my_svc_*. The entity_prefix in the metadata does not show up in it.
  EXPECT_EQ(call("GET", "/database/entities?scope=service&service_name=my-svc").body["entities"],
            (Json::array({{{"name", "my_svc_*"}, {"scope", "service"}, {"service_name", "my-svc"}}})));
  // Without a service_name the answer is an empty list, not an error.
  EXPECT_EQ(call("GET", "/database/entities?scope=service").body["entities"], Json::array());
}

TEST_F(AutomationRoutes, WebhookRoutes) {
  // event_types is missing too; the error names url, so url is checked first.
  auto missing = call("POST", "/webhooks", {{"name", "n"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, (Json{{"success", false}, {"error", "Поле url обязательно"}}));
  // The other required fields are present, so the scheme of the URL is what gets refused.
  EXPECT_EQ(call("POST", "/webhooks", {{"name", "n"}, {"url", "ftp://x"}, {"event_types", {"e"}}}).body["error"],
            "URL webhook должен начинаться с http:// или https://");
  EXPECT_EQ(call("POST", "/webhooks", "\"text\"").status, 500);
  test::WebhookReceiver rx;
  const int64_t on = hook(rx.url(), {"e"});
  // Disabled on purpose: the enabled_only checks below need one webhook of each state. The secret
  // is there for the check of the stored column.
  auto off = call("POST", "/webhooks", {{"name", "off"}, {"url", rx.url()}, {"event_types", {"e"}}, {"enabled", false}, {"secret", "s"}});
  ASSERT_EQ(off.status, 200);
  // Read straight from the table, past the routes, to see what is really stored.
  const std::string stored = db_->rows("SELECT secret FROM webhooks WHERE name = 'off'")[0]["secret"];
  EXPECT_NE(stored, "s") << "kept encrypted";
  EXPECT_EQ(call("GET", "/webhooks?enabled_only=TRUE").body["webhooks"].size(), 1u);
  // "TRUE" is accepted in upper case, while "yes" does not count as true and leaves the list
  // unfiltered.
  EXPECT_EQ(call("GET", "/webhooks?enabled_only=yes").body["webhooks"].size(), 2u);
  EXPECT_EQ(call("PUT", "/webhooks/999", {{"name", "z"}}).status, 400);
  // 103 rows are 3 more than the default page of 100 and leave 1 row beyond offset 102. They are
  // inserted directly, so the receiver sees nothing.
  for (int i = 0; i < 103; ++i)
    db_->sql("INSERT INTO webhook_deliveries (webhook_id, event_type, payload) VALUES (" + std::to_string(on) + ", 'e', '{}')");
  // A limit that is not a number falls back to 100 instead of failing.
  EXPECT_EQ(call("GET", "/webhooks/" + std::to_string(on) + "/deliveries?limit=x").body["deliveries"].size(), 100u);
  EXPECT_EQ(call("GET", "/webhooks/" + std::to_string(on) + "/deliveries?limit=2&offset=102").body["deliveries"].size(), 1u);
  EXPECT_EQ(call("DELETE", "/webhooks/" + std::to_string(on)).status, 200);
  // The rows counted here all belonged to the deleted webhook, so 0 means its deliveries went with
  // it.
  EXPECT_EQ(delivery_rows(), 0u);
  EXPECT_EQ(call("DELETE", "/webhooks/" + std::to_string(on)).status, 404);
}

TEST_F(AutomationRoutes, DeployDeliversItsEvent) {
  test::WebhookReceiver rx;
  // Answers are used in order: the first deploy's delivery gets 200, the second's gets 500.
  rx.script({{200, "ok"}, {500, "down"}});
  hook(rx.url(), {"deployment_started"});
  auto r = call("POST", "/cicd/deploy", {{"service_name", "api"}, {"image_tag", "v2"}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["message"], "Развертывание api:v2 запущено");
  EXPECT_TRUE(r.body["deployment_id"].get<std::string>().starts_with("api-"));
  // Checked without waiting, which holds because the reply comes after the delivery has reached
  // the receiver. The held-deliveries test depends on the same order.
  ASSERT_EQ(rx.count(), 1u);
  Json sent = Json::parse(rx.requests()[0].body);
  // No environment was sent, so "production" is the default being filled in.
  EXPECT_EQ(sent["data"], (Json{{"service_name", "api"}, {"image_tag", "v2"}, {"environment", "production"}}));
  // Every delivery failing changes nothing in the reply.
  EXPECT_EQ(call("POST", "/cicd/deploy", {{"service_name", "api"}, {"image_tag", "v3"}, {"environment", "dev"}}).status, 200);
  EXPECT_EQ(rx.count(), 2u);
  auto missing = call("POST", "/cicd/deploy", {{"service_name", "api"}});
  EXPECT_EQ(missing.body, (Json{{"success", false}, {"error", "Поле image_tag обязательно"}}));
}

// First a genuine push, then proofs that must be refused, then proven notifications with and
// without a deployment, and last proven bodies that cannot be processed. One receiver and one log
// capture span all of it.
TEST_F(AutomationRoutes, NotificationsAreProvedOnTheRawBody) {
  test::WebhookReceiver rx;
  // One webhook per event type, so each accepted notification adds exactly one request at the
  // receiver.
  for (const char* e : {"github_webhook", "gitlab_webhook", "jenkins_webhook"}) hook(rx.url(), {e});
  // Spacing and key order kept as sent: the proof is over these bytes.
  const std::string push = R"({"ref":  "refs/heads/main", "pusher": {"name": "Иван"}, "after": "abc"})";
  auto r = notify("github-webhook", push, {{"X-Hub-Signature-256", signature(kGithubSecret, push)}});
  EXPECT_EQ(r.body, (Json{{"success", true}, {"action", "deploy"}, {"message", "Запущено развертывание из GitHub"}}));
  ASSERT_EQ(rx.count(), 1u);
  EXPECT_EQ(Json::parse(rx.requests()[0].body)["event_type"], "github_webhook");
  EXPECT_TRUE(logs_->contains("GitHub webhook: push в main ветку"));

  std::string changed = push;
  // Index 12 is the "f" of "refs", which becomes "reXs". The body stays valid JSON of the same
  // length, so nothing but the signature can refuse it.
  changed[12] = 'X';
  // Taken after the accepted push, so its delivery row is already part of the baseline.
  const std::size_t rows = delivery_rows();
  struct Refused {
    const char* what;
    const char* path;
    std::string body;
    http::HeaderList headers;
  };
  // The two token rows are one character short and one character long, which a comparison of a
  // common prefix would let through. The upper-case row changes the prefix alone: substr(7) drops
  // "sha256=" and keeps the digest as it was.
  const std::vector<Refused> refused = {
      {"one changed byte", "github-webhook", changed, {{"X-Hub-Signature-256", signature(kGithubSecret, push)}}},
      {"no header", "github-webhook", push, {}},
      {"upper-case digest", "github-webhook", push, {{"X-Hub-Signature-256", "SHA256=" + signature(kGithubSecret, push).substr(7)}}},
      {"wrong token", "gitlab-webhook", "{}", {{"X-Gitlab-Token", "gl-token-4"}}},
      {"token with more", "gitlab-webhook", "{}", {{"X-Gitlab-Token", std::string(kGitlabToken) + "2"}}},
      {"jenkins under the github secret", "jenkins-webhook", "{}", {{"X-Webhook-Signature", signature(kGithubSecret, "{}")}}},
  };
  for (const auto& c : refused) {
    auto no = notify(c.path, c.body, c.headers);
    EXPECT_EQ(no.status, 401) << c.what;
    EXPECT_EQ(no.body["success"], false) << c.what;
  }
  EXPECT_EQ(delivery_rows(), rows) << "an unproven notification leaves no trace";

  struct Case {
    const char* what;
    const char* path;
    std::string body;
    const char* deploy_message;  // null: "Webhook обработан"
  };
  // A GitHub push deploys when it is to main and names a pusher, a GitLab one when it is a push to
  // main, a Jenkins build when its status is SUCCESS. The null rows each miss one such condition
  // and still get 200.
  const std::vector<Case> cases = {
      {"another branch", "github-webhook", R"({"ref": "refs/heads/dev", "pusher": {"name": "a"}})", nullptr},
      {"no pusher", "github-webhook", R"({"ref": "refs/heads/main"})", nullptr},
      {"gitlab push to main", "gitlab-webhook", R"({"object_kind": "push", "ref": "refs/heads/main"})", "Запущено развертывание из GitLab"},
      {"gitlab tag push", "gitlab-webhook", R"({"object_kind": "tag_push", "ref": "refs/tags/v1"})", nullptr},
      {"gitlab merge request", "gitlab-webhook", R"({"object_kind": "merge_request"})", nullptr},
      {"jenkins success", "jenkins-webhook", R"({"build": {"status": "SUCCESS"}})", "Запущено развертывание после успешной сборки Jenkins"},
      {"jenkins failure", "jenkins-webhook", R"({"build": {"status": "FAILURE"}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.path;
    http::HeaderList h;
    // Each sender proves itself in its own way: GitHub and Jenkins sign this very body, GitLab
    // sends its token.
    if (path == "github-webhook") h.emplace_back("X-Hub-Signature-256", signature(kGithubSecret, c.body));
    if (path == "gitlab-webhook") h.emplace_back("X-Gitlab-Token", kGitlabToken);
    if (path == "jenkins-webhook") h.emplace_back("X-Webhook-Signature", signature(kJenkinsSecret, c.body));
    // The receiver is shared by the whole test, so each case is measured against the count just
    // before it.
    const std::size_t before = rx.count();
    auto ok = notify(path, c.body, h);
    ASSERT_EQ(ok.status, 200) << ok.text;
    if (c.deploy_message) EXPECT_EQ(ok.body, (Json{{"success", true}, {"action", "deploy"}, {"message", c.deploy_message}}));
    else EXPECT_EQ(ok.body, (Json{{"success", true}, {"message", "Webhook обработан"}}));
    EXPECT_EQ(rx.count(), before + 1) << "passed on either way";
    // Compared as parsed JSON, because the event wraps the body in an envelope and need not keep
    // its spacing.
    EXPECT_EQ(Json::parse(rx.requests().back().body)["data"], Json::parse(c.body));
  }

  // Proven but unreadable: the route's 500 with its log line.
  const std::string list = "[1, 2]";
  // Signed correctly, so it gets past the proof; the array then fails where an object is expected.
  auto bad = notify("github-webhook", list, {{"X-Hub-Signature-256", signature(kGithubSecret, list)}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body["success"], false);
  EXPECT_TRUE(logs_->contains("Ошибка при обработке GitHub webhook: "));
  // The build is a string where the route needs a map with a status, so this fails later than the
  // proof too.
  const std::string text_build = R"({"build": "SUCCESS"})";
  bad = notify("jenkins-webhook", text_build, {{"X-Webhook-Signature", signature(kJenkinsSecret, text_build)}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(logs_->contains("Ошибка при обработке Jenkins webhook: "));
  // The capture covers the whole test, so this checks the accepted, refused and failed
  // notifications at once.
  for (const char* secret : {kGithubSecret, kGitlabToken, kJenkinsSecret}) EXPECT_FALSE(logs_->contains(secret)) << secret;
}

TEST_F(AutomationRoutes, GatewayOpsCatalogAndHealth) {
  // b-api is both bound and routed, with its entities out of order. "elsewhere" is bound but has
  // no static service, so the catalog must leave it out.
  db_->sql("INSERT INTO service_databases (service_name, datasource_id, database_name, database_type, metadata_json) "
           "VALUES ('b-api', 'core', 'd', 'mysql', '{\"entities\": [\"z\", \"a\"]}'), "
           "('elsewhere', 'core', 'e', 'mysql', NULL)");
  auto catalog = call("GET", "/gateway-ops/catalog");
  ASSERT_EQ(catalog.status, 200) << catalog.text;
  std::vector<std::string> names;
  for (const auto& e : catalog.body["catalog"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A-api", "b-api"})) << "upper case first; a non-map entry and an unbound name left out";
  // Index 1 is b-api, and its entities come back sorted. A brace list of two plain strings builds
  // a JSON array, not an object.
  EXPECT_EQ(catalog.body["catalog"][1]["entities"], (Json{"a", "z"}));
  EXPECT_FALSE(catalog.body["catalog"][0]["static_config"].contains("extra"));
  // Takes its names from the configuration alone, so "raw" is in and the bound "elsewhere" is not.
  EXPECT_EQ(get_known_service_names(host_->web().services().config.get_all()),
            (std::set<std::string>{"A-api", "b-api", "raw"})) << "a non-map entry is known to routing only";
  auto health = call("GET", "/gateway-ops/health");
  ASSERT_EQ(health.status, 200) << health.text;
  // Counts the configured entries, the non-map one included: 3 here against 2 in the catalog.
  EXPECT_EQ(health.body["health"]["static_services"], 3);
  EXPECT_EQ(health.body["health"]["router_rules"], 0);
  EXPECT_EQ(call("GET", "/gateway-ops/health", nullptr, op()).status, 403);
  EXPECT_EQ(call("GET", "/gateway-ops/catalog", nullptr, nullptr).status, 401);
  // The bindings unreadable: the error envelope, never a partial list.
  db_->sql("DROP TABLE service_databases");
  auto failed = call("GET", "/gateway-ops/catalog");
  EXPECT_EQ(failed.status, 500) << failed.text;
  EXPECT_FALSE(failed.body.contains("catalog"));
}

// Deliveries held by a receiver that does not answer keep no worker thread: with more of them
// than the host's worker threads, another admin route still answers.
TEST_F(AutomationRoutes, HeldDeliveriesLeaveTheWorkerPoolFree) {
  test::WebhookReceiver rx;
  // An empty script with a stalling fallback holds each request until release().
  rx.script({}, ScriptedAnswer{.stall = true});
  // Registered by hand because hook() sets no timeout. The long timeout keeps the deliveries
  // waiting while the other route is tried, and the single attempt keeps the request count equal
  // to the number of deploys.
  auto r = call("POST", "/webhooks", {{"name", "slow"}, {"url", rx.url()}, {"event_types", {"deployment_started"}},
                                      {"retry_count", 1}, {"timeout", 30}});
  ASSERT_EQ(r.status, 200);
  // Made with the host's own signing secret, since these requests bypass call() and must bring a
  // session the host accepts.
  const std::string cookie = hosttest::session_cookie(admin(), "admin-host-test-secret").second;
  const std::string body = R"({"service_name": "api", "image_tag": "v1"})";
  // Must stay above the number of worker threads; with 4 or fewer the test would pass even if each
  // delivery kept a thread.
  constexpr int kHeld = 8;  // the test host runs 4 worker threads
  std::vector<std::future<int>> held;
  for (int i = 0; i < kHeld; ++i)
    held.push_back(std::async(std::launch::async, [&] {
      // Each thread opens its own connection. The reference captures are fine because the futures
      // are waited for within this function.
      test::RawConn c(host_->port(), 60000);
      c.send("POST /api/v1/admin/cicd/deploy HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + cookie +
             "\r\nX-CSRF-Token: " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
      auto res = c.read_response();
      // 0 stands for no readable response and fails the comparison with 200 below.
      return res ? res->status : 0;
    }));
  // The probe below means something only once all 8 deliveries are being held, hence the wait
  // first.
  ASSERT_TRUE(rx.wait_for(kHeld)) << "every deploy reached its delivery";
  auto meanwhile = call("GET", "/api-keys/permissions-catalog");
  EXPECT_EQ(meanwhile.status, 200);
  // Must come before the get() calls: each deploy answers only after its delivery ends, so waiting
  // first would last until the delivery timeout.
  rx.release();
  for (auto& f : held) EXPECT_EQ(f.get(), 200);
}

}  // namespace
}  // namespace qv::ops
