// The mail API in the real binary with MariaDB and no mail provider installed: keys stored as
// rows and checked by the binary's key store, both routes answering 503, and the send limit
// per key counted before the key check.
#include <gtest/gtest.h>

#include "db/schema_test_db.hpp"
#include "host/app_root.hpp"
#include "http/blocking_http_client.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/digest.hpp"

namespace {

using namespace qv::hosttest;
using qv::Json;

class MailBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<qv::test::ScratchDatabase>("mailbin");
    port_ = qv::test::free_tcp_port();
    Json cfg = {{"web", {{"host", "127.0.0.1"}, {"port", port_}, {"secret_key", "mail-binary-secret"}}},
                {"database", db_->section()}};
    app_.config(qv::to_yaml_text(cfg));
    app_.start();
    ASSERT_TRUE(app_.wait_serving(port_)) << app_.log();
    // The first reply comes once the start-up steps (schema included) are done.
    ASSERT_EQ(call("GET", "/api/v1/mail/no-such-route").status, 404) << app_.log();
  }

  // A key row for a key the test chose, kept (as the store keeps it) only as its digest.
  void key_row(const std::string& key, const std::string& permissions, const std::string& entities = "[]") {
    db_->sql("INSERT INTO api_keys (name, key_hash, key_prefix, permissions, key_type, linked_service_name, "
             "allowed_entities, enabled) VALUES (%s, %s, %s, %s, 'service', 'svc', %s, 1)",
             {"key " + key.substr(0, 8), qv::sha256_hex(key), key.substr(0, 8), permissions, entities});
  }
  qv::http::ClientResponse call(const std::string& method, const std::string& path, const std::string& key = {},
                                const std::string& body = {}) {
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
  qv::http::ClientResponse send(const std::string& key, const std::string& body = kLetter) {
    return call("POST", "/api/v1/mail/send", key, body);
  }
  static Json error_of(const qv::http::ClientResponse& r) {
    Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() ? body["errors"][0] : Json(r.body);
  }

  static constexpr const char* kLetter =
      R"({"to": ["a@example.org", "b@example.org"], "cc": ["c@example.org"], "subject": "Hi", "text": "Body"})";
  const std::string mail_key = std::string(40, 'm') + "-send";
  const std::string star_key = std::string(40, 's') + "-star";
  const std::string db_key = std::string(40, 'd') + "-db";
  std::unique_ptr<qv::test::ScratchDatabase> db_;
  AppRoot app_;
  int port_ = 0;
};

TEST_F(MailBinary, KeysAreCheckedAndAnAbsentProviderAnswers503) {
  key_row(mail_key, R"(["mail:send"])");
  key_row(star_key, R"(["mail:*"])");
  key_row(db_key, R"(["db:query"])", R"(["orders"])");

  struct Case {
    std::string key;
    int status;
    std::string code, message;
  };
  for (const Case& c : std::vector<Case>{
           {"", 401, "unauthorized", "API ключ не предоставлен. Используйте заголовок X-API-Key"},
           {std::string(64, 'f'), 401, "unauthorized", "Неверный или истекший API ключ"},
           {db_key, 401, "unauthorized", "Недостаточно прав для отправки почты (требуется mail:send)"},
           {star_key, 503, "mail_unavailable", "Плагин почты недоступен"},
           {mail_key, 503, "mail_unavailable", "Плагин почты недоступен"},
       }) {
    auto r = send(c.key);
    EXPECT_EQ(r.status, c.status) << c.key << ": " << r.body << app_.log();
    EXPECT_EQ(error_of(r)["code"], c.code) << c.key;
    EXPECT_EQ(error_of(r)["message"], c.message) << c.key;
  }
  auto job = call("GET", "/api/v1/mail/jobs/abcdefgh", mail_key);
  EXPECT_EQ(job.status, 503) << job.body;
  EXPECT_EQ(error_of(job)["code"], "mail_unavailable");
  EXPECT_EQ(error_of(job)["message"], "Почтовый провайдер недоступен");
  auto short_id = call("GET", "/api/v1/mail/jobs/abcdefg", mail_key);
  EXPECT_EQ(short_id.status, 400);
  EXPECT_EQ(error_of(short_id)["message"], "Некорректный job_id");
}

TEST_F(MailBinary, ThirtySendsPerMinuteAndKey) {
  key_row(mail_key, R"(["mail:send"])");
  key_row(star_key, R"(["mail:*"])");
  // Counted before the key and the body are looked at: refused requests count too.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(send(mail_key, "{}").status, 400) << i;
  auto refused = send(mail_key);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false),
            (Json{{"success", false},
                  {"errors", {{{"code", "rate_limit_exceeded"},
                               {"message", "Превышен лимит запросов к Mail API. Повторите позже."}}}}}));
  EXPECT_FALSE(refused.header("Retry-After"));
  EXPECT_EQ(send(star_key).status, 503) << "another key has a budget of its own";
  // A trailing "/" is another path: not counted, so not refused by the limiter.
  EXPECT_NE(call("POST", "/api/v1/mail/send/", mail_key, kLetter).status, 429);
}

}  // namespace
