// The mail API routes over an in-test provider and key store: key checks, bodies, idempotency
// headers, the reply status of every gateway outcome, job reads.
#include <gtest/gtest.h>

#include "http/app.hpp"
#include "identity/api_key_validator.hpp"
#include "identity/mail_gateway.hpp"
#include "identity/request_guards.hpp"
#include "ops/routes/api_mail.hpp"
#include "support/fake_mail_provider.hpp"

namespace qv::ops {
namespace {

// Keys by their text: "send" holds mail:send, "star" mail:*, "db" only db:query.
class Keys : public identity::ApiKeyValidator {
 public:
  // "odd" gives its permissions as a plain string instead of a list. The text is the right
  // permission, yet the key must be refused, since only a list counts. Any other key is unknown
  // and gives no record.
  std::optional<Json> validate_api_key(const std::string& key) override {
    if (key == "send") return Json{{"id", 7}, {"name", "s"}, {"permissions", {"mail:send"}}};
    if (key == "star") return Json{{"id", 8}, {"name", "s"}, {"permissions", {"mail:*"}}};
    if (key == "db") return Json{{"id", 9}, {"name", "d"}, {"permissions", {"db:query"}}};
    if (key == "odd") return Json{{"id", 10}, {"name", "o"}, {"permissions", "mail:send"}};
    return std::nullopt;
  }
  bool may_block() const override { return false; }
};

// Drives the real routes, guards and mail gateway inside an App without a network; only the
// provider and the key store are replaced. A request made by send() or call() passes the key
// check, then the body checks, then the gateway, which finds the provider through the registry.
// Tests steer the outcome by changing provider_, keys_ or the registry, and read the reply
// together with what the provider recorded.
class MailApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "mailer" is the owner's name; the outcomes test later unregisters the provider by it.
    registry_->register_capability("mail", provider_, "mailer");
    http::Blueprint bp("api_mail", "/api/v1/mail");
    // The routes get functions, not objects, and the first lambda reads keys_ when it is called.
    // That is why a test can put another key store, or none, in place after the routes are
    // registered.
    register_api_mail_routes(bp, MailRouteDeps{[this] { return keys_; },
                                               [this] { return std::make_shared<identity::MailGateway>(registry_); },
                                               [](http::Handler h) { return identity::handle_api_errors(std::move(h)); }});
    app_.register_blueprint(bp);
  }
  struct Reply {
    int status;
    Json body;
  };
  // An empty key sends no X-API-Key header at all, which is a different case from an unknown key.
  // The reply is parsed without exceptions, so a body that is not JSON fails the test's comparison
  // instead of throwing.
  Reply call(const std::string& method, const std::string& path, const std::string& body, const std::string& key = "send",
             http::Headers extra = {}) {
    http::Headers h = extra;
    if (!key.empty()) h.add("X-API-Key", key);
    h.add("Content-Type", "application/json");
    auto r = app_.handle(http::Request::make(method, path, body, h));
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  Reply send(const Json& body, const std::string& key = "send", http::Headers extra = {}) {
    return call("POST", "/api/v1/mail/send", body.dump(), key, std::move(extra));
  }
  // Two "to" addresses and one "cc" make the recipient count of 3 expected below.
  static Json letter() {
    return Json{{"to", {"a@example.org", "b@example.org"}}, {"cc", {"c@example.org"}}, {"subject", "Hi"}, {"text", "x"}};
  }
  static std::string code(const Reply& r) { return r.body["errors"][0]["code"]; }
  static std::string message(const Reply& r) { return r.body["errors"][0]["message"]; }

  http::App app_;
  std::shared_ptr<CapabilityRegistry> registry_ = std::make_shared<CapabilityRegistry>();
  // The registry holds this same object, so tests change it in place; pointing the member at a new
  // provider would leave the registry with the old one.
  std::shared_ptr<test::FakeMailProvider> provider_ = std::make_shared<test::FakeMailProvider>();
  std::shared_ptr<identity::ApiKeyValidator> keys_ = std::make_shared<Keys>();
};

TEST_F(MailApiTest, SendsAndQueues) {
  auto r = send(letter());
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, (Json{{"success", true},
                          {"data", {{"job_id", "job-00000001"}, {"sync", false}, {"recipient_count", 3}}},
                          {"meta", Json::object()},
                          {"errors", Json::array()}}));
  ASSERT_EQ(provider_->queued.size(), 1u);
  Json sync = letter();
  sync["sync"] = true;
  // The copy goes to an address already in "to", and the count is still 3: recipients are counted
  // as listed, repeats included. A synchronous send answers 200, a queued one 202.
  sync["cc"] = {"a@example.org"};
  r = send(sync, "star");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"], (Json{{"job_id", "job-sync-1"}, {"sync", true}, {"recipient_count", 3}}));
}

TEST_F(MailApiTest, KeysBodiesAndIdempotencyHeaders) {
  // A key without the permission gets 401 like a missing or unknown one; only the message tells
  // them apart. "db" and "odd" share a message because a malformed permission list counts as none.
  struct Case {
    std::string key;
    std::string message;
  } keys[] = {
      {"", "API ключ не предоставлен. Используйте заголовок X-API-Key"},
      {"unknown", "Неверный или истекший API ключ"},
      {"db", "Недостаточно прав для отправки почты (требуется mail:send)"},
      {"odd", "Недостаточно прав для отправки почты (требуется mail:send)"},
  };
  for (const auto& c : keys) {
    // Reading a job needs the same permission as sending, so both routes must answer alike.
    for (const auto& [method, path] : {std::pair{"POST", "/api/v1/mail/send"}, {"GET", "/api/v1/mail/jobs/job-00000001"}}) {
      auto r = call(method, path, letter().dump(), c.key);
      EXPECT_EQ(r.status, 401) << c.key << " " << path;
      EXPECT_EQ(code(r), "unauthorized");
      EXPECT_EQ(message(r), c.message);
    }
  }
  keys_ = nullptr;
  EXPECT_EQ(message(send(letter())), "Неверный или истекший API ключ") << "no key store: no key counts";
  keys_ = std::make_shared<Keys>();

  // An empty object is refused just like text that is no JSON or JSON of another type.
  for (const std::string body : {"[]", "{}", "not json", "", "\"text\""}) {
    auto r = call("POST", "/api/v1/mail/send", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(code(r), "invalid_json") << body;
    EXPECT_EQ(message(r), "Тело запроса должно содержать JSON-объект");
  }

  // Two separate faults, a subject that is a number and an empty recipient list. Both must be
  // reported at once, hence the two entries in "fields".
  Json bad = letter();
  bad["subject"] = 5;
  bad["to"] = Json::array();
  auto r = send(bad);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(code(r), "validation_error");
  EXPECT_EQ(message(r), "Ошибка валидации запроса");
  EXPECT_EQ(r.body["errors"][0]["details"]["fields"].size(), 2u) << r.body;

  // The header is checked before the body and replaces the body's key.
  r = send(bad, "send", http::Headers{{"Idempotency-Key", "has blank"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(code(r), "validation_error");
  EXPECT_EQ(message(r), "Некорректный idempotency_key");
  EXPECT_FALSE(r.body["errors"][0].contains("details"));
  Json keyed = letter();
  keyed["idempotency_key"] = "from-body";
  ASSERT_EQ(send(keyed, "send", http::Headers{{"Idempotency-Key", "from-header:1"}}).status, 202);
  EXPECT_EQ(provider_->queued.back().idempotency_key, "from-header:1");
  ASSERT_EQ(send(keyed).status, 202);
  EXPECT_EQ(provider_->queued.back().idempotency_key, "from-body");
}

TEST_F(MailApiTest, GatewayOutcomesBecomeReplyStatuses) {
  // Each case prepares the provider and names the reply expected. A provider's own code and
  // message are passed on; where it gives none, mail_rejected and a general text take their place.
  // A rate limit becomes 429, a provider that is missing, unconfigured or unhealthy 503, and other
  // failures 502.
  struct Case {
    const char* what;
    std::function<void(test::FakeMailProvider&)> set;
    bool sync;
    int status;
    std::string code, message;
  } cases[] = {
      {"not configured", [](auto& p) { p.available = false; }, false, 503, "mail_not_configured", "Почта не настроена"},
      {"unavailable", [](auto& p) { p.health = Json{{"status", "error"}}; }, true, 503, "mail_unavailable",
       "Почтовый провайдер недоступен"},
      {"rate limited", [](auto& p) { p.send_result = {.success = false, .code = "mail_rate_limited", .message = "wait"}; },
       true, 429, "mail_rate_limited", "wait"},
      {"blocked", [](auto& p) { p.send_result = {.success = false, .code = "mail_blocked", .message = "no"}; }, true, 502,
       "mail_blocked", "no"},
      {"no code", [](auto& p) { p.send_result = {.success = false}; }, true, 502, "mail_rejected", "Ошибка отправки почты"},
      {"throwing enqueue", [](auto& p) { p.throw_send = true; }, false, 502, "mail_internal", "Ошибка отправки почты"},
  };
  // The provider is reset by assignment before each case, so one case's fault does not leak into
  // the next and the registry's pointer stays valid.
  for (const auto& c : cases) {
    *provider_ = test::FakeMailProvider{};
    c.set(*provider_);
    Json body = letter();
    body["sync"] = c.sync;
    auto r = send(body);
    EXPECT_EQ(r.status, c.status) << c.what << r.body;
    EXPECT_EQ(code(r), c.code) << c.what;
    EXPECT_EQ(message(r), c.message) << c.what;
  }

  // With no provider registered both routes answer 503, sending as well as reading a job.
  registry_->unregister("mailer");
  auto r = send(letter());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(code(r), "mail_unavailable");
  r = call("GET", "/api/v1/mail/jobs/job-00000001", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(code(r), "mail_unavailable");
  EXPECT_EQ(message(r), "Почтовый провайдер недоступен");
}

TEST_F(MailApiTest, JobReads) {
  auto r = call("GET", "/api/v1/mail/jobs/job-00000001", "", "star");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"], (Json{{"job_id", "job-00000001"}, {"status", "queued"}, {"attempts", 1},
                                  {"last_error", nullptr}, {"sent_at", nullptr}}));
  // Eight letters are a well-formed id that no job has, so this is 404. The two ids below are
  // malformed and give 400: one has seven characters, the other contains a dot.
  r = call("GET", "/api/v1/mail/jobs/abcdefgh", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(code(r), "not_found");
  EXPECT_EQ(message(r), "Задача не найдена");
  for (const char* bad : {"/api/v1/mail/jobs/abcdefg", "/api/v1/mail/jobs/abcd.efgh"}) {
    r = call("GET", bad, "");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(message(r), "Некорректный job_id");
  }
  // An exception while reading a job becomes a 500 with internal_error, whereas one thrown while
  // sending was turned into 502 with mail_internal.
  provider_->throw_status = true;
  r = call("GET", "/api/v1/mail/jobs/job-00000001", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(code(r), "internal_error");
}

}  // namespace
}  // namespace qv::ops
