// Sending notifications: the four wire formats against loopback fakes (the Telegram one over
// TLS), rule matching and order, and the e-mail hand-over through a fake mail gateway; channels
// and rules in a MariaDB database.
#include <gtest/gtest.h>

#include <mutex>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "host/served_app.hpp"
#include "http/context.hpp"
#include "kernel/clock.hpp"
#include "monitoring/notifications_manager.hpp"
#include "support/log_capture.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"

namespace qv::monitoring {
namespace {

// Creates channels and rules in a scratch database, sends notifications through the manager, and
// compares what arrived with the returned counts and error texts. HTTP channels post to a
// Receiver, which keeps a Received record per request; e-mail channels hand their letters to
// FakeMail. The fixture starts the Telegram receiver before the manager, because the manager's
// options need its port. A test usually calls channel(), then rule() with the ids, then
// send_notification(), and finally reads got() or the letters.
struct Received {
  std::string path;
  std::string body;
  http::Headers headers;
};

// A loopback receiver: /status/<n> answers n with the body "boom" for errors; /echo answers 401
// quoting the X-Token header it got; everything else 200.
class Receiver {
 public:
  // The certificate files only make the server speak TLS; the scheme in url() follows set_tls(),
  // so both must be set. The handler captures this, so the object must stay in place while it
  // serves.
  explicit Receiver(std::optional<http::TlsFiles> tls = std::nullopt) {
    auto app = std::make_shared<http::App>();
    auto handler = [this](http::RequestContext& ctx) {
      {
        // Requests are handled on the server's side while the test may call got(). The record is
        // added before the reply goes out, so once a send has returned, its request is there and
        // no waiting is needed.
        std::lock_guard lock(mu_);
        got_.push_back({ctx.request().path, ctx.request().body, ctx.request().headers});
      }
      const std::string& p = ctx.request().path;
      if (p == "/echo") return http::Response::text("token " + ctx.request().headers.get("X-Token") + " refused", 401);
      // "/status/" has eight characters, so substr(8) of "/status/204" is "204". The part after it
      // must be a number, or stoi throws.
      int status = p.rfind("/status/", 0) == 0 ? std::stoi(p.substr(8)) : 200;
      return status == 204 ? http::Response::empty(204) : http::Response::text(status >= 400 ? "boom" : "ok", status);
    };
    // The catch-all path lets each test pick its own path, and accepting only POST means a send
    // with another method is not recorded.
    app->route("/<path:rest>", {"POST"}, handler);
    served_ = std::make_unique<hosttest::ServedApp>(app, tls);
  }
  // The path brings its own leading slash; an empty one gives the bare base address that the
  // Telegram option needs.
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(served_->port()) + path;
  }
  // Returns a copy, so the test can read it without the lock.
  std::vector<Received> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void set_tls(bool tls) { tls_ = tls; }

 private:
  std::mutex mu_;
  std::vector<Received> got_;
  bool tls_ = false;
  // Declared last and so destroyed first, before the mutex and the records that its handler uses.
  std::unique_ptr<hosttest::ServedApp> served_;
};

// The mail gateway as the channels see it, recording the letters.
class FakeMail : public NotificationMail {
 public:
  std::string state = "ready";
  // The answer to each letter until a test replaces it. A true first flag counts as sent; with it
  // false, a true second flag means skipped and a false one means an error.
  Result next{true, false, "", "", "job-1"};
  std::vector<std::pair<Letter, Json>> letters;

  std::string readiness() override { return state; }
  std::pair<bool, std::string> validate_channel_config(const Json& c) override {
    for (const auto& [k, v] : c.items())
      if (k.rfind("smtp_", 0) == 0) return {false, "Запрещённый ключ в config канала email: " + k};
    return {true, ""};
  }
  // Returned unchanged, so cc and template stay in the stored config and can be checked in the
  // letters.
  Json normalize_channel_config(const Json& c) override { return c; }
  Result enqueue(const Letter& l, const Json& context) override {
    // Recorded whatever the answer is, so letters also holds those that were skipped or refused.
    letters.emplace_back(l, context);
    return next;
  }
};

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("notify");
    for (const char* t : {"roles", "users", "notification_channels", "notification_rules"})
      db_->sql(std::string(db::core_table_ddl(t)));
    NotificationsOptions o;
    o.engine = db::OrmEngine::from_section(db_->section());
    o.clock = clock_;
    // A visible prefix instead of real encryption lets a test predict the row: "123:ABC" is stored
    // as "enc:123:ABC".
    o.encrypt_secret = [](const std::string& v) { return "enc:" + v; };
    o.decrypt_secret = [](const std::string& v) {
      // Throws on text without the prefix, as a real decryption of plain text would fail. The row
      // inserted by hand in the Telegram test depends on this.
      if (v.rfind("enc:", 0) != 0) throw std::runtime_error("not encrypted");
      return v.substr(4);
    };
    certs_dir_ = std::make_unique<test::TempDir>();
    certs_ = test::make_test_certificates(certs_dir_->path());
    // A fatal failure inside the certificate helper ends only that helper; this check ends SetUp
    // as well.
    ASSERT_FALSE(HasFatalFailure());
    telegram_ = std::make_unique<Receiver>(http::TlsFiles{certs_.server_cert, certs_.server_key});
    telegram_->set_tls(true);
    // Needs the receiver to be running with its TLS flag set, as the address contains both scheme
    // and port.
    o.telegram_api_base = telegram_->url("");
    // Makes the client accept the test certificate, which no public authority has signed.
    o.ca_file = certs_.ca;
    manager_ = std::make_unique<NotificationsManager>(o);
    mail_ = std::make_shared<FakeMail>();
    manager_->set_mail(mail_);
  }

  // Goes on after a failure and then returns 0 when the reply has no id, since ASSERT cannot be
  // used in a function with a return value.
  std::int64_t channel(const std::string& name, const std::string& type, const Json& config, bool enabled = true) {
    Json r = manager_->create_channel(name, type, config, std::nullopt, enabled);
    EXPECT_EQ(r["success"], true) << r;
    return r.value("id", std::int64_t(0));
  }
  // A failed ASSERT in here leaves only this helper; the calling test continues.
  void rule(const std::string& name, const Json& ids, std::int64_t priority = 0, const Json& conditions = Json::object(),
            const std::string& event = "alert") {
    Json r = manager_->create_rule(name, event, conditions, ids, std::nullopt, true, priority);
    ASSERT_EQ(r["success"], true) << r;
  }

  // The tests never move this clock, so the times in the expected bodies are constant: 1700000000
  // seconds is 2023-11-14T22:13:20 in UTC.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<test::TempDir> certs_dir_;
  test::TestCertificates certs_;
  std::unique_ptr<Receiver> telegram_;
  Receiver hooks_;
  // Declared after both receivers, so it is destroyed while they still exist.
  std::unique_ptr<NotificationsManager> manager_;
  std::shared_ptr<FakeMail> mail_;
};

TEST_F(NotificationsTest, WebhookGetsTheExactBodyAndHeaders) {
  // A 204 without a body has to count as sent, not just a 200.
  auto ok = channel("hook", "webhook", Json{{"url", hooks_.url("/status/204")}, {"headers", {{"X-Token", "s3cret"}}}});
  rule("r", Json::array({ok}));
  Json r = manager_->send_notification("alert", "Диск", "Заполнен на 91%", "critical", Json{{"host", "db1"}});
  EXPECT_EQ(r, (Json{{"success", true}, {"sent", 1}, {"errors", Json::array()}}));
  auto got = hooks_.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/status/204");
  EXPECT_EQ(got[0].body,
            R"({"title": "\u0414\u0438\u0441\u043a", "message": "\u0417\u0430\u043f\u043e\u043b\u043d\u0435\u043d )"
            R"(\u043d\u0430 91%", "severity": "critical", "timestamp": "2023-11-14T22:13:20", "metadata": {"host": "db1"}})");
  EXPECT_EQ(got[0].headers.get("X-Token"), "s3cret");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
}

TEST_F(NotificationsTest, FailuresAreCollectedPerChannel) {
  auto bad = channel("broken", "webhook", Json{{"url", hooks_.url("/status/500")}});
  auto nourl = channel("nourl", "webhook", Json::object());
  // Nothing is expected to listen on port 1, so this fails in the connection and not with an HTTP
  // status.
  auto refused = channel("refused", "webhook", Json{{"url", "http://127.0.0.1:1/x"}});
  // An unknown type can be stored; it is refused only when something is sent to it.
  auto odd = channel("odd", "pager", Json::object());
  rule("r", Json::array({bad, nourl, refused, odd}));
  Json r = manager_->send_notification("alert", "t", "m");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["sent"], 0);
  // One failing channel does not stop the next, and the errors keep the order of the ids in the
  // rule. Stopping here on a wrong count protects the indexing below.
  ASSERT_EQ(r["errors"].size(), 4u) << r;
  EXPECT_EQ(r["errors"][0], "Канал broken: HTTP 500: boom");
  EXPECT_EQ(r["errors"][1], "Канал nourl: URL не указан");
  EXPECT_NE(r["errors"][2].get<std::string>().find("Канал refused: "), std::string::npos);
  EXPECT_NE(r["errors"][2].get<std::string>().find("connection refused"), std::string::npos);
  EXPECT_EQ(r["errors"][3], "Канал odd: Неподдерживаемый тип канала: pager");
}

TEST_F(NotificationsTest, SlackColoursBySeverity) {
  auto slack = channel("slack", "slack", Json{{"webhook_url", hooks_.url("/slack")}});
  rule("r", Json::array({slack}));
  // The last case is an unknown severity, which falls back to the colour of info.
  const std::pair<const char*, const char*> cases[] = {{"info", "#36a64f"},     {"warning", "#ff9900"},
                                                       {"error", "#ff0000"},    {"critical", "#8b0000"},
                                                       {"whatever", "#36a64f"}};
  for (const auto& [severity, colour] : cases) EXPECT_EQ(manager_->send_notification("alert", "T", "M", severity)["sent"], 1);
  auto got = hooks_.got();
  ASSERT_EQ(got.size(), std::size(cases));
  // The sends run one after another, each to a single channel, so request i belongs to case i.
  // Here the time is sent as a number of seconds.
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].body, std::string(R"({"attachments": [{"color": ")") + cases[i].second +
                               R"(", "title": "T", "text": "M", "footer": "Quillvane", "ts": 1700000000}]})");
}

TEST_F(NotificationsTest, TelegramOverTlsWithTheDecryptedToken) {
  auto tg = channel("tg", "telegram", Json{{"bot_token", "123:ABC"}, {"chat_id", -100}});
  Json stored = db_->rows("SELECT config FROM notification_channels WHERE id = " + std::to_string(tg));
  EXPECT_EQ(Json::parse(stored[0]["config"].get<std::string>())["bot_token"], "enc:123:ABC");
  // A row written before tokens were encrypted keeps working.
  db_->sql("INSERT INTO notification_channels (name, channel_type, enabled, config) VALUES "
           "('old', 'telegram', 1, '{\"bot_token\": \"9:Z\", \"chat_id\": \"42\"}')");
  // Taken as a JSON value and placed in the id list as it is.
  auto old_id = db_->rows("SELECT id FROM notification_channels WHERE name = 'old'")[0]["id"];
  // Has no token, so it must end as an error without keeping the other two channels from sending.
  auto empty = channel("empty", "telegram", Json{{"chat_id", 1}});
  rule("r", Json::array({tg, old_id, empty}));
  Json r = manager_->send_notification("alert", "Title", "Body", "warning");
  EXPECT_EQ(r["sent"], 2);
  EXPECT_EQ(r["errors"], Json::array({"Канал empty: Bot token или chat_id не указаны"}));
  auto got = telegram_->got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/bot123:ABC/sendMessage");
  // chat_id keeps its JSON type: the number -100 is sent without quotes.
  EXPECT_EQ(got[0].body, R"({"chat_id": -100, "text": "*Title*\n\nBody\n\nSeverity: warning", "parse_mode": "Markdown"})");
  // The decrypt hook throws for "9:Z", and the manager then uses the stored text as the token.
  EXPECT_EQ(got[1].path, "/bot9:Z/sendMessage");
}

// A channel's secrets (the Telegram token, part of the Bot API address; the Slack address and
// webhook header values, masked in listings) never show in a failure that quotes them: a client
// error naming the address, a reply echoing a header.
TEST_F(NotificationsTest, SendFailuresNeverShowAChannelsSecrets) {
  // The space makes the address unusable, so the client fails before sending and its error quotes
  // the address. The Slack address below does the same.
  auto tg = channel("tg", "telegram", Json{{"bot_token", "123:SECRET TOKEN"}, {"chat_id", 5}});
  auto slack = channel("slack", "slack", Json{{"webhook_url", hooks_.url("/services/T0/SECRET HOOK")}});
  // This request does arrive, and /echo puts the header value into its reply, so the secret comes
  // back in the response body.
  auto hook = channel("hook", "webhook", Json{{"url", hooks_.url("/echo")}, {"headers", {{"X-Token", "SECRET-1"}}}});
  rule("r", Json::array({tg, slack, hook}));
  test::LogCapture log;
  Json r = manager_->send_notification("alert", "t", "m");
  ASSERT_EQ(r["errors"].size(), 3u) << r;
  const std::string tg_error = r["errors"][0].get<std::string>();
  EXPECT_EQ(tg_error.rfind("Канал tg: ", 0), 0u) << tg_error;
  // Only the token is replaced; the rest of the address stays readable, which keeps the error
  // useful.
  EXPECT_NE(tg_error.find("/bot********/sendMessage"), std::string::npos) << tg_error;
  const std::string slack_error = r["errors"][1].get<std::string>();
  EXPECT_EQ(slack_error.rfind("Канал slack: ", 0), 0u) << slack_error;
  EXPECT_NE(slack_error.find("********"), std::string::npos) << slack_error;
  EXPECT_EQ(r["errors"][2], "Канал hook: HTTP 401: token ******** refused");
  EXPECT_EQ(r.dump().find("SECRET"), std::string::npos) << r;
  EXPECT_FALSE(log.contains("SECRET"));
  // No request reached the Telegram receiver and only the webhook's reached the other one, so the
  // first two errors arose in the client.
  EXPECT_TRUE(telegram_->got().empty());
  EXPECT_EQ(hooks_.got().size(), 1u);
}

TEST_F(NotificationsTest, RulesMatchByTypeAndConditionsInPriorityOrder) {
  auto a = channel("a", "webhook", Json{{"url", hooks_.url("/a")}});
  auto b = channel("b", "webhook", Json{{"url", hooks_.url("/b")}});
  auto off = channel("off", "webhook", Json{{"url", hooks_.url("/off")}}, false);
  // One usable channel, one id that does not exist and one disabled channel. The last two are
  // passed over without an error.
  rule("low", Json::array({a, 9999, off}), 0);
  rule("high", Json::array({b, b}), 10, Json{{"severity", "critical"}});
  // Has the highest priority of the three but another event type, so it must not send anything.
  rule("other type", Json::array({a}), 50, Json::object(), "deploy");

  // The severity argument is "info" while the metadata says "critical". The rule "high" still
  // matches, so conditions are compared with the metadata.
  Json r = manager_->send_notification("alert", "t", "m", "info", Json{{"severity", "critical"}});
  EXPECT_EQ(r["sent"], 3);  // b twice (named twice), then a; the missing and the disabled channel skipped
  auto got = hooks_.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/b");
  EXPECT_EQ(got[1].path, "/b");
  EXPECT_EQ(got[2].path, "/a");

  // Without the condition's key only the unconditioned rule matches.
  EXPECT_EQ(manager_->send_notification("alert", "t", "m")["sent"], 1);
  // Finding no rule is a success, and the reply has a message in place of the error list.
  EXPECT_EQ(manager_->send_notification("nothing", "t", "m"),
            (Json{{"success", true}, {"sent", 0}, {"message", "Нет подходящих правил"}}));
}

TEST_F(NotificationsTest, EmailGoesThroughTheMailGatewayAndSkipsCountNeither) {
  auto mail = channel("ops mail", "email", Json{{"to", {"ops@example.org"}}, {"cc", {"cto@example.org"}}});
  auto custom = channel("custom", "email", Json{{"to", {"a@example.org"}}, {"template", "system.custom"}});
  rule("r", Json::array({mail, custom}));
  // rule_id is taken from this metadata and goes into both the idempotency key and the context.
  Json r = manager_->send_notification("alert", "CPU", "high", "error", Json{{"rule_id", 7}});
  EXPECT_EQ(r["sent"], 2);
  ASSERT_EQ(mail_->letters.size(), 2u);
  // These names refer to an element of the vector, so they must not be used after the clear()
  // below.
  const auto& [letter, context] = mail_->letters[0];
  EXPECT_EQ(letter.to, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(letter.cc, std::vector<std::string>{"cto@example.org"});
  EXPECT_EQ(letter.subject, "CPU");
  EXPECT_EQ(letter.text, "high");
  EXPECT_EQ(letter.template_name, "system.notification");
  EXPECT_EQ(letter.variables, (Json{{"title", "CPU"}, {"message", "high"}, {"severity", "error"}}));
  EXPECT_EQ(letter.idempotency_key, "alert:7:" + std::to_string(mail) + ":CPU");
  EXPECT_EQ(context, (Json{{"channel_id", mail}, {"rule_id", 7}}));
  // A template named in the channel's config replaces the default system.notification.
  EXPECT_EQ(mail_->letters[1].first.template_name, "system.custom");

  // Without metadata the key names the channel alone.
  mail_->letters.clear();
  manager_->send_notification("alert", "CPU", "high");
  // The word "channel" takes the place of the missing rule_id.
  EXPECT_EQ(mail_->letters[0].first.idempotency_key, "alert:channel:" + std::to_string(mail) + ":CPU");

  test::LogCapture log;
  NotificationsOptions o;
  o.engine = db::OrmEngine::from_section(db_->section());
  // Reads the same database, so the channels and the rule made above apply here too. It has no
  // clock or secret hooks, which these e-mail sends do not need.
  NotificationsManager fresh(o);  // made after the capture, so its warnings land there
  fresh.set_mail(mail_);
  mail_->next = {false, true, "mail_not_configured", "Почта не настроена", ""};
  r = fresh.send_notification("alert", "CPU", "high");
  // Both channels were skipped: nothing is counted as sent, no error is listed and success stays
  // true. The reason appears only in the log.
  EXPECT_EQ(r, (Json{{"success", true}, {"sent", 0}, {"errors", Json::array()}}));
  EXPECT_TRUE(log.contains("Email-канал пропущен: ops mail (mail_not_configured)"));
  // With both flags false this is a real failure, and the empty message makes the manager use its
  // general text for e-mail errors.
  mail_->next = {false, false, "mail_rejected", "", ""};
  r = fresh.send_notification("alert", "CPU", "high");
  EXPECT_EQ(r["errors"][0], "Канал ops mail: Ошибка отправки email");
}

}  // namespace
}  // namespace qv::monitoring
