// The notification channel and rule routes of the admin API, served by the real web host over
// MariaDB: credentials encrypted and masked, the e-mail checks through a fake mail gateway.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/admin_host.hpp"
#include "host/app_manager.hpp"
#include "monitoring/notifications_manager.hpp"
#include "security/data_encryption.hpp"
#include "support/fake_mail_provider.hpp"

namespace qv::monitoring {
namespace {

// Sends requests to the admin host and compares three views of the outcome: the reply, the masked
// listing and the raw row in the scratch database. The fixture builds the database before the host
// that uses it and destroys the host before it puts the environment back. Tests create channels
// through create(), then look at them with listed() and stored_config(). Mail is a scripted
// gateway whose state a test changes between requests; another test binds an application with a
// registered provider instead and goes on to send a letter.
class Mail : public NotificationMail {
 public:
  // Starts as unavailable, so enabled channels are refused until a test assigns another state.
  // readiness() reads it on each call, so a change counts from the next request.
  std::string state = "unavailable";
  std::string readiness() override { return state; }
  // Presence of "to" is checked first; normalize_channel_config() reads that key without checking
  // and relies on this.
  std::pair<bool, std::string> validate_channel_config(const Json& c) override {
    if (!c.is_object() || !c.contains("to")) return {false, "Укажите получателей (to)"};
    // rfind with position 0 can only match at the start, so this is a prefix test: smtp_host is
    // refused, my_smtp_host would pass.
    for (const auto& [k, v] : c.items())
      if (k.rfind("smtp_", 0) == 0) return {false, "Запрещённый ключ в config канала email: " + k};
    return {true, ""};
  }
  // Keeps "to" and drops all other keys. The key must exist, so call this only on a config that
  // validation accepted.
  Json normalize_channel_config(const Json& c) override { return Json{{"to", c["to"]}}; }
  // An empty result is enough, because the test using this gateway creates and changes channels
  // but sends nothing.
  Result enqueue(const Letter&, const Json&) override { return {}; }
};

class NotificationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    // Copied into a string before the variable is removed, as the pointer from getenv may not
    // survive that. An unset variable leaves saved_key_ empty, and TearDown then restores nothing.
    if (const char* k = std::getenv("ENCRYPTION_MASTER_KEY")) saved_key_ = k;
    unsetenv("ENCRYPTION_MASTER_KEY");  // each start draws a random master key: only the key file carries over
    db_ = std::make_unique<test::ScratchDatabase>("notify_api");
    // The key file lies in a directory owned by the fixture, not by the host, so a restart within
    // a test is pointed at the same file.
    Json cfg{{"data_security", {{"encryption_at_rest", {{"key_manager", {{"keys_file", keys_.file("keys.json")}}}}}}}};
    host_ = std::make_unique<hosttest::AdminHost>(*db_, std::vector<std::string>{"notification_channels", "notification_rules"}, cfg);
  }
  void TearDown() override {
    // The host goes before the variable is restored: setenv must not run beside threads that may
    // read the environment.
    host_.reset();
    if (saved_key_) setenv("ENCRYPTION_MASTER_KEY", saved_key_->c_str(), 1);
  }
  // Takes the path without the /api/v1/admin prefix. Leaving out the session sends the request as
  // an administrator; passing nullptr sends it without a login, which the guard test expects to
  // end in 401.
  hosttest::AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                                  const Json& session = hosttest::admin_session()) {
    return host_->call(method, "/api/v1/admin" + path, body, session);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
  // creation therefore returns 0 when the reply has no id, and the test goes on with that.
  std::int64_t create(const Json& body) {
    auto r = call("POST", "/notification-channels", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("id", std::int64_t(0));
  }
  // Reads the column directly, below the masking done by the API. The column holds JSON as text,
  // hence the second parse; a missing row makes at(0) throw.
  Json stored_config(std::int64_t id) {
    auto rows = db_->rows("SELECT config FROM notification_channels WHERE id = " + std::to_string(id));
    return Json::parse(rows.at(0)["config"].get<std::string>());
  }
  // Returns null when the channel is not in the listing, which is how the tests tell that a
  // disabled channel is hidden.
  Json listed(std::int64_t id) {
    auto r = call("GET", "/notification-channels");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& c : r.body["channels"])
      if (c["id"] == id) return c;
    return nullptr;
  }

  std::optional<std::string> saved_key_;
  test::TempDir keys_;
  std::unique_ptr<test::ScratchDatabase> db_;
  // Declared after db_ and keys_, so it is destroyed before the database and key directory it was
  // built on.
  std::unique_ptr<hosttest::AdminHost> host_;
};

TEST_F(NotificationRoutesTest, TelegramTokenIsEncryptedMaskedKeptAndReadableAfterARestart) {
  auto id = create(Json{{"name", "tg"}, {"channel_type", "telegram"}, {"config", {{"bot_token", "123:SECRET"}, {"chat_id", 5}}}});
  // Kept so that the row can be compared with the same ciphertext after the update.
  const std::string encrypted = stored_config(id)["bot_token"];
  // Searches the stored text of all rows, so the plain token would be found under any key of the
  // config.
  EXPECT_EQ(db_->rows("SELECT id FROM notification_channels WHERE INSTR(config, 'SECRET') > 0").size(), 0u);
  EXPECT_EQ(listed(id)["config"], (Json{{"bot_token", "********"}, {"chat_id", 5}}));

  // The mask sent back as a value means "unchanged", so a client can return a listed config as it
  // received it. Here only chat_id moves from 5 to 6.
  auto put = call("PUT", "/notification-channels/" + std::to_string(id),
                  Json{{"config", {{"bot_token", "********"}, {"chat_id", 6}}}, {"description", "ops"}});
  EXPECT_EQ(put.status, 200) << put.body;
  // The row still holds the first ciphertext, not the asterisks or an encrypted form of them.
  EXPECT_EQ(stored_config(id), (Json{{"bot_token", encrypted}, {"chat_id", 6}}));
  EXPECT_EQ(listed(id)["description"], "ops");

  host_->restart();
  // The services are fetched again after the restart, so the decryption is done by the new run
  // with keys read from the file.
  EXPECT_EQ(host_->web().services().data_encryption->decrypt(stored_config(id)["bot_token"].get<std::string>()), "123:SECRET");
}

TEST_F(NotificationRoutesTest, WebhookHeadersAndSlackUrlAreMaskedAndKept) {
  auto hook = create(Json{{"name", "hook"}, {"channel_type", "webhook"},
                          {"config", {{"url", "https://hooks.example/x"}, {"headers", {{"Authorization", "Bearer t"}, {"X-A", "1"}}}}}});
  auto slack = create(Json{{"name", "slack"}, {"channel_type", "slack"}, {"config", {{"webhook_url", "https://slack.example/T/B/C"}}}});
  // Header names and the webhook address stay readable and each header value is masked. For Slack
  // the address itself is the secret, so it is masked entirely.
  EXPECT_EQ(listed(hook)["config"], (Json{{"url", "https://hooks.example/x"}, {"headers", {{"Authorization", "********"}, {"X-A", "********"}}}}));
  EXPECT_EQ(listed(slack)["config"], (Json{{"webhook_url", "********"}}));

  call("PUT", "/notification-channels/" + std::to_string(hook),
       Json{{"config", {{"url", "https://hooks.example/y"}, {"headers", {{"Authorization", "********"}, {"X-A", "2"}}}}}});
  // Masks are resolved header by header: Authorization came back masked and keeps "Bearer t",
  // while X-A takes the new value 2. Unlike the Telegram token, these values are stored
  // unencrypted.
  EXPECT_EQ(stored_config(hook), (Json{{"url", "https://hooks.example/y"}, {"headers", {{"Authorization", "Bearer t"}, {"X-A", "2"}}}}));
  call("PUT", "/notification-channels/" + std::to_string(slack), Json{{"config", {{"webhook_url", "********"}}}});
  EXPECT_EQ(stored_config(slack), (Json{{"webhook_url", "https://slack.example/T/B/C"}}));
}

TEST_F(NotificationRoutesTest, EmailChannelsFollowTheMailGateway) {
  // The test and the manager share this object, so assigning mail->state steers the requests that
  // follow.
  auto mail = std::make_shared<Mail>();
  host_->web().services().notifications_manager->set_mail(mail);
  const Json config{{"to", {"ops@example.org"}}};
  // The request has no "enabled" field and is refused like an enabled one, so a channel counts as
  // enabled by default.
  auto refused = call("POST", "/notification-channels", Json{{"name", "m1"}, {"channel_type", "email"}, {"config", config}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (Json{{"success", false},
                                {"error", "Плагин почты недоступен. Невозможно включить email-канал."},
                                {"code", "mail_unavailable"}}));
  // The name m1 is free again because the refused request stored nothing. A disabled channel needs
  // no working gateway and gets no warning.
  auto off = call("POST", "/notification-channels", Json{{"name", "m1"}, {"channel_type", "email"}, {"config", config}, {"enabled", false}});
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(off.body.contains("warning"));
  // Switching it on while the gateway is unavailable is refused too.
  EXPECT_EQ(call("PUT", "/notification-channels/" + std::to_string(off.body["id"].get<int>()),
                 Json{{"enabled", true}, {"config", config}})
                .body["code"],
            "mail_unavailable");

  mail->state = "ready";
  auto ready = call("POST", "/notification-channels", Json{{"name", "m2"}, {"channel_type", "email"}, {"config", config}});
  // Comparing the complete body, with its own id filled in, also proves that a ready gateway adds
  // no warning.
  EXPECT_EQ(ready.body, (Json{{"success", true}, {"id", ready.body["id"]}}));
  // A degraded gateway still lets the channel be created; the reply only gains a warning.
  mail->state = "degraded";
  auto degraded = call("POST", "/notification-channels", Json{{"name", "m3"}, {"channel_type", "email"}, {"config", config}});
  EXPECT_EQ(degraded.body["warning"], "Почта в режиме degraded: проверьте настройки транспорта.");
  auto smtp = call("POST", "/notification-channels",
                   Json{{"name", "m4"}, {"channel_type", "email"}, {"config", {{"to", {"a@b.c"}}, {"smtp_host", "x"}}}});
  EXPECT_EQ(smtp.status, 400);
  // The text from validate_channel_config() reaches the client unchanged.
  EXPECT_EQ(smtp.body["error"], "Запрещённый ключ в config канала email: smtp_host");
  EXPECT_EQ(stored_config(ready.body["id"]), config);  // as normalised
}

TEST_F(NotificationRoutesTest, EmailChannelsUseTheMailProviderOfTheBoundApplication) {
  host::AppManager app(host_->config_path());
  host::attach_app_manager(host_->web().services(), &app);
  // The spaces around the address and the empty cc are there to be removed: the stored config
  // below is just "to" with the trimmed address.
  const Json config{{"to", {" ops@example.org "}}, {"cc", Json::array()}};
  auto email = [&](const std::string& name, const Json& cfg, bool enabled = true) {
    return call("POST", "/notification-channels",
                Json{{"name", name}, {"channel_type", "email"}, {"config", cfg}, {"enabled", enabled}});
  };

  // No provider registered: an enabled channel is refused, a disabled one stored as checked.
  auto refused = email("m1", config);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["code"], "mail_unavailable");
  auto off = email("m1", config, false);
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(stored_config(off.body["id"]), (Json{{"to", {"ops@example.org"}}}));

  auto provider = std::make_shared<test::FakeMailProvider>();
  // Registered after the application was attached, yet the next request finds it, so the provider
  // is looked up when needed and not at attach time.
  app.capability_registry().register_capability("mail", provider, "mailer");
  auto ready = email("m2", config);
  EXPECT_EQ(ready.body, (Json{{"success", true}, {"id", ready.body["id"]}}));
  provider->available = false;  // healthy but not configured
  auto degraded = email("m3", config);
  EXPECT_EQ(degraded.status, 200);
  EXPECT_EQ(degraded.body["warning"], "Почта в режиме degraded: проверьте настройки транспорта.");
  auto smtp = email("m4", Json{{"to", {"a@example.org"}}, {"smtp_host", "mx"}});
  EXPECT_EQ(smtp.status, 400);
  EXPECT_EQ(smtp.body["error"], "Запрещённый ключ в config канала email: smtp_host");

  // Sending queues the letter with the provider; a provider that is not configured skips it.
  const auto channel = ready.body["id"].get<std::int64_t>();
  auto rule = call("POST", "/notification-rules",
                   Json{{"name", "r"}, {"event_type", "alert"}, {"conditions", Json::object()}, {"channel_ids", {channel}}});
  // Stops here on failure, since sending without a matching rule would give a different reply and
  // hide the cause.
  ASSERT_EQ(rule.status, 200) << rule.body;
  auto& notifications = *host_->web().services().notifications_manager;
  provider->available = true;
  // The key checked below joins the event, the rule_id from this metadata, the channel id and the
  // title, so 7 ends up in "alert:7:<channel>:CPU".
  Json sent = notifications.send_notification("alert", "CPU", "high", "error", Json{{"rule_id", 7}});
  EXPECT_EQ(sent["sent"], 1) << sent;
  ASSERT_EQ(provider->queued.size(), 1u);
  const auto& letter = provider->queued[0];
  EXPECT_EQ(letter.to, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(letter.subject, "CPU");
  EXPECT_EQ(letter.template_name, "system.notification");
  EXPECT_EQ(letter.idempotency_key, "alert:7:" + std::to_string(channel) + ":CPU");
  provider->available = false;
  // With rule_id 8 the key differs from that of the first letter, so the zero cannot come from a
  // repeated key. A skipped letter is neither sent nor an error, and success stays true.
  EXPECT_EQ(notifications.send_notification("alert", "CPU", "again", "error", Json{{"rule_id", 8}}),
            (Json{{"success", true}, {"sent", 0}, {"errors", Json::array()}}));
  EXPECT_EQ(provider->queued.size(), 1u);
  // app is a local and ends with this test, while the host lives until TearDown, so the pointer
  // must be cleared first.
  host::attach_app_manager(host_->web().services(), nullptr);
}

TEST_F(NotificationRoutesTest, ChannelCrudRefusalsAndGuards) {
  auto id = create(Json{{"name", "a"}, {"channel_type", "webhook"}, {"config", {{"url", "http://x"}}}, {"description", "first"}});
  auto listed_a = listed(id);
  EXPECT_EQ(listed_a["name"], "a");
  EXPECT_EQ(listed_a["enabled"], true);
  EXPECT_TRUE(listed_a["created_at"].is_string());

  // Names are unique. The empty config passes the check for a missing field, so the request gets
  // as far as the database's duplicate error.
  auto dup = call("POST", "/notification-channels", Json{{"name", "a"}, {"channel_type", "webhook"}, {"config", Json::object()}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body["error"].get<std::string>().find("Duplicate"), std::string::npos) << dup.body;
  EXPECT_EQ(call("POST", "/notification-channels", Json{{"name", "b"}, {"channel_type", "webhook"}}).body,
            (Json{{"success", false}, {"error", "Поле config обязательно"}}));
  EXPECT_EQ(call("POST", "/notification-channels", Json{{"channel_type", "webhook"}}).body["error"], "Поле name обязательно");
  EXPECT_EQ(call("POST", "/notification-channels", "[1]").status, 500);

  // An unknown channel is a 404 for DELETE but a 400 with a message for PUT.
  EXPECT_EQ(call("DELETE", "/notification-channels/9999").status, 404);
  auto put_missing = call("PUT", "/notification-channels/9999", Json{{"name", "z"}});
  EXPECT_EQ(put_missing.status, 400);
  EXPECT_EQ(put_missing.body["error"], "Канал не найден");

  // Disabled: not listed, still changeable and deletable.
  EXPECT_EQ(call("PUT", "/notification-channels/" + std::to_string(id), Json{{"enabled", false}, {"unknown", 1}}).status, 200);
  // The request also carried an unknown key, which is ignored and does not fail the update.
  EXPECT_TRUE(listed(id).is_null());
  EXPECT_EQ(call("PUT", "/notification-channels/" + std::to_string(id), Json{{"description", "still here"}}).status, 200);
  // Read from the table because the listing leaves out disabled channels.
  EXPECT_EQ(db_->rows("SELECT description FROM notification_channels WHERE id = " + std::to_string(id))[0]["description"], "still here");
  EXPECT_EQ(call("GET", "/notification-channels?type=slack").body["channels"], Json::array());
  EXPECT_EQ(call("DELETE", "/notification-channels/" + std::to_string(id)).status, 200);
  EXPECT_EQ(call("DELETE", "/notification-channels/" + std::to_string(id)).body["error"], "Канал не найден");

  // Strangers and operators are refused.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/notification-channels"}, {"POST", "/notification-channels"}, {"PUT", "/notification-channels/1"},
           {"DELETE", "/notification-channels/1"}, {"GET", "/notification-rules"}, {"POST", "/notification-rules"}}) {
    // The body is empty and the ids need not exist, so a 401 or 403 shows that access is decided
    // before the input is looked at.
    EXPECT_EQ(call(method, path, Json::object(), nullptr).status, 401) << method << path;
    auto op = call(method, path, Json::object(), hosttest::operator_session());
    EXPECT_EQ(op.status, 403) << method << path;
    EXPECT_EQ(op.body, (Json{{"success", false}, {"error", "Недостаточно прав"}}));
  }
}

TEST_F(NotificationRoutesTest, RulesAreStoredAndListedByPriority) {
  // Created first and without a priority, so a listing in order of creation would put it ahead of
  // "high". The channel ids name no existing channels; a rule is stored without checking them.
  auto low = call("POST", "/notification-rules", Json{{"name", "low"}, {"event_type", "alert"}, {"conditions", Json::object()}, {"channel_ids", {1}}});
  EXPECT_EQ(low.status, 200) << low.body;
  call("POST", "/notification-rules",
       Json{{"name", "high"}, {"event_type", "alert"}, {"conditions", {{"severity", "critical"}}}, {"channel_ids", {2, 3}}, {"priority", 10}, {"enabled", false}});
  EXPECT_EQ(call("POST", "/notification-rules", Json{{"name", "x"}, {"event_type", "a"}, {"conditions", Json::object()}}).body["error"],
            "Поле channel_ids обязательно");
  EXPECT_EQ(call("POST", "/notification-rules", Json{{"name", "low"}, {"event_type", "a"}, {"conditions", Json::object()}, {"channel_ids", Json::array()}}).status, 400);
  Json rules = call("GET", "/notification-rules").body["rules"];
  // Exactly two rows also shows that neither refused request above left a rule behind.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["name"], "high");
  EXPECT_EQ(rules[0]["conditions"], (Json{{"severity", "critical"}}));
  EXPECT_EQ(rules[0]["channel_ids"], (Json{2, 3}));
  // Disabled rules stay in the listing, unlike disabled channels.
  EXPECT_EQ(rules[0]["enabled"], false);
  EXPECT_EQ(rules[1]["name"], "low");
  // The request names no creator, so the server filled this in.
  EXPECT_EQ(db_->rows("SELECT created_by FROM notification_rules WHERE name = 'low'")[0]["created_by"], 1);
}

}  // namespace
}  // namespace qv::monitoring
