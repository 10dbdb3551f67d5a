// Webhook subscriptions and deliveries over MariaDB, delivered to a loopback receiver: the
// signature over the exact bytes sent, the attempts with their pauses, the bounds of an attempt
// (no redirects, one time limit, a bounded answer), and the stored fields' rules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "http/runtime.hpp"
#include "kernel/digest.hpp"
#include "kernel/hex.hpp"
#include "kernel/py_json.hpp"
#include "ops/webhook_manager.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/webhook_receiver.hpp"

namespace qv::ops {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;

// A port on loopback that nothing listens on.
uint16_t closed_port() {
  // Port 0 lets the kernel pick a free port, and getsockname reads the choice back. The socket is
  // bound but never listens and is closed at once, so a later connection to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each test gets a scratch database with just the tables the manager needs and a manager whose
// cipher and sleeper are replaced, so deliveries are real HTTP while pauses take no time.
class WebhookManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("hooks");
    for (const char* t : {"roles", "users", "webhooks", "webhook_deliveries"}) db_->sql(std::string(db::core_table_ddl(t)));
    engine_ = db::OrmEngine::from_section(db_->section());
    manager_ = make_manager();
  }

  // Can be called again within a test: the new manager shares the engine and the list of pauses
  // but starts with an empty memory, which is how a restart is imitated.
  std::unique_ptr<WebhookManager> make_manager() {
    WebhookOptions o;
    o.engine = engine_;
    // A stand-in cipher: what matters here is that the column never holds the clear secret.
    o.encrypt_secret = [](const std::string& s) { return "sealed:" + to_hex(s.data(), s.size()); };
    // Undoes the cipher above. The text after the seven characters of "sealed:" is read two hex
    // digits at a time, so "sealed:6b" becomes "k". A value without the prefix throws, and the
    // test with a spoiled secret relies on that.
    o.decrypt_secret = [](const std::string& s) {
      if (!s.starts_with("sealed:")) throw std::runtime_error("not sealed");
      std::string out;
      for (std::size_t i = 7; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
      return out;
    };
    // Records the pause and returns at once, so a backoff of 2 and 4 seconds costs no time. It
    // runs on the runtime's threads while the test reads from its own, hence the lock.
    o.sleeper = [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      co_return;
    };
    return std::make_unique<WebhookManager>(std::move(o));
  }

  // Fills in what a test leaves out. The counter makes names such as hook1 and hook2, because a
  // repeated name is refused. Without event types the webhook listens to "evt". A failed creation
  // is reported and gives id 0.
  int64_t create(Json fields) {
    if (!fields.contains("name")) fields["name"] = "hook" + std::to_string(++seq_);
    if (!fields.contains("event_types")) fields["event_types"] = {"evt"};
    Json r = manager_->create_webhook(fields);
    EXPECT_EQ(r["success"], true) << r;
    return r.value("id", int64_t{0});
  }
  // Blocks until the delivery with all its attempts is finished, so the caller can read the log
  // and the receiver straight away. Passing an id limits the event to that one webhook.
  Json trigger(const std::string& event, Json data, std::optional<int64_t> id = std::nullopt) {
    return test::run_on(rt_, manager_->trigger_webhook(event, std::move(data), id));
  }
  // Sorted by id, so the rows come in the order in which the attempts were logged, and tests can
  // match them by index.
  Json log_rows(int64_t id) {
    return db_->rows("SELECT status_code, response_body, success, error_message, attempt, delivered_at, payload "
                     "FROM webhook_deliveries WHERE webhook_id = " + std::to_string(id) + " ORDER BY id");
  }
  std::vector<long> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  // Declared first and so destroyed last: the threads that run deliveries outlive the manager that
  // uses them.
  http::Runtime rt_{http::RuntimeOptions{.io_threads = 1, .worker_threads = 2}};
  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::unique_ptr<WebhookManager> manager_;
  std::mutex mu_;
  std::vector<long> pauses_;
  int seq_ = 0;
};

// Follows one delivery from the envelope to the receiver and the log. The second webhook listens
// to another event and has no secret, so it also shows that events reach only their subscribers.
TEST_F(WebhookManagerTest, SignsTheExactBytesItSends) {
  test::WebhookReceiver rx;
  // The secret contains Cyrillic letters, so the signature agrees only if the key is used as its
  // UTF-8 bytes.
  const int64_t id = create({{"url", rx.url()}, {"secret", "s3cr3t-ключ"}, {"headers", {{"X-Team", "core"}}}});
  const int64_t plain = create({{"url", rx.url("/plain")}, {"event_types", {"other"}}});
  // "z" stands before "a" on purpose: a serializer that sorted keys would change the text that is
  // checked below.
  Json r = trigger("evt", {{"text", "Привет, мир"}, {"n", 1}, {"nested", {{"z", 1}, {"a", 2}}}});
  EXPECT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["sent"], 1);
  ASSERT_EQ(rx.count(), 1u);
  const auto req = rx.requests()[0];
  EXPECT_EQ(req.method, "POST");
  // A header that was not sent reads as nullopt. The check for a missing signature further down
  // depends on this.
  EXPECT_EQ(req.header("X-Signature-Missing"), std::nullopt);
  // Computed again from the bytes that arrived, as a real receiver would do it. If the manager
  // signed one serialization and sent another, the two would differ.
  const std::string mac = hmac_sha256("s3cr3t-ключ", req.body);
  EXPECT_EQ(req.header("X-Webhook-Signature"), "sha256=" + to_hex(mac.data(), mac.size()));
  EXPECT_EQ(req.header("X-Team"), "core");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The body is the py_json text of the envelope, keys in order, UTF-8 as it is.
  Json env = Json::parse(req.body);
  std::vector<std::string> keys;
  for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "timestamp", "data"}));
  // Parsing the body and writing it again must give the same bytes, which fixes the spacing after
  // commas and colons as well as the unescaped UTF-8.
  EXPECT_EQ(py_json_dumps(env, PyJsonOptions{.ensure_ascii = false}), req.body);
  EXPECT_NE(req.body.find("Привет, мир"), std::string::npos);
  EXPECT_NE(req.body.find("{\"z\": 1, \"a\": 2}"), std::string::npos);
  // The log keeps the same text; the column never holds the clear secret.
  EXPECT_EQ(log_rows(id)[0]["payload"], req.body);
  Json stored = db_->rows("SELECT secret FROM webhooks WHERE id = " + std::to_string(id));
  // The secret went through the cipher before it was stored, so the column holds "sealed:" and hex
  // digits.
  EXPECT_EQ(stored[0]["secret"].get<std::string>().find("s3cr3t"), std::string::npos);
  // Without a secret: no signature.
  ASSERT_EQ(trigger("other", {{"a", 1}})["sent"], 1);
  ASSERT_EQ(rx.count(), 2u);
  EXPECT_EQ(rx.requests()[1].header("X-Webhook-Signature"), std::nullopt);
  // Listings carry neither the secret nor header values.
  Json list = manager_->get_webhooks();
  ASSERT_EQ(list["webhooks"].size(), 2u);
  for (const auto& w : list["webhooks"]) {
    EXPECT_FALSE(w.contains("secret"));
    if (w["id"] == id) {
      // Header names stay visible in a listing, because the user has to see which ones are set.
      // Only the values are masked.
      EXPECT_EQ(w["headers"], (Json{{"X-Team", "********"}}));
    }
  }
  (void)plain;
}

// Each case scripts the receiver's answers and then compares three things: the result given to the
// caller, the pauses between attempts, and the rows in the log.
TEST_F(WebhookManagerTest, AttemptsAndTheirLog) {
  const std::string long_body = std::string(150, 'x') + std::string(100 * 2, 'y');  // 350 bytes
  // want_statuses has one entry per expected log row, so its length matters too. The refused case
  // expects a single row although three attempts are made.
  struct Case {
    const char* what;
    std::vector<ScriptedAnswer> answers;
    bool refused_port;
    int retries;
    Json want_statuses;  // status_code per log row
    std::vector<long> want_pauses;
    bool want_success;
  };
  // The pause doubles, 2 seconds before the second attempt and 4 before the third, with none after
  // the last. A 404 is retried like a 500, and a success ends the series, so the last case has
  // only one pause.
  const std::vector<Case> cases = {
      {"500 three times", {{500, "ошибка " + long_body}, {500, "b"}, {500, "ошибка " + long_body}}, false, 3,
       {500, 500, 500}, {2, 4}, false},
      {"refused three times", {}, true, 3, {nullptr}, {2, 4}, false},
      {"404 then 200", {{404, "nope"}, {200, "fine"}}, false, 3, {404, 200}, {2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pauses_.clear();
    test::WebhookReceiver rx;
    rx.script(c.answers);
    const std::string url = c.refused_port ? "http://127.0.0.1:" + std::to_string(closed_port()) + "/x" : rx.url();
    // Webhooks of earlier cases stay in the database. A fresh event name keeps them from matching,
    // otherwise "total" would grow beyond one.
    const std::string event = std::string("e") + std::to_string(++seq_);
    const int64_t id = create({{"url", url}, {"event_types", {event}}, {"retry_count", c.retries}, {"timeout", 5}});
    Json r = trigger(event, {{"k", "v"}});
    EXPECT_EQ(r["success"], c.want_success) << r;
    EXPECT_EQ(r["sent"], c.want_success ? 1 : 0);
    EXPECT_EQ(r["total"], 1);
    EXPECT_EQ(pauses(), c.want_pauses);
    Json rows = log_rows(id);
    // Stops the test on a wrong count, because the loop below indexes both lists together.
    ASSERT_EQ(rows.size(), c.want_statuses.size()) << rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["status_code"], c.want_statuses[i]);
      const bool ok = c.want_statuses[i] == 200;
      EXPECT_EQ(rows[i]["delivered_at"].is_null(), !ok);
      // An attempt that got an HTTP answer writes its own row, numbered from one. A refused
      // connection is logged once, after the last attempt, so its only row carries attempt 3.
      EXPECT_EQ(rows[i]["attempt"], c.refused_port ? 3 : static_cast<int>(i) + 1);
    }
    const Json& result = r["results"][0];
    if (c.refused_port) {
      // Without an HTTP answer there is no status to report. The key is missing from the result,
      // and the connection error is stored in the row instead.
      EXPECT_FALSE(result.contains("status_code"));
      EXPECT_FALSE(result["error"].get<std::string>().empty());
      EXPECT_EQ(rows[0]["error_message"], result["error"]);
      EXPECT_TRUE(rows[0]["response_body"].is_null());
    } else if (!c.want_success) {
      // The word and its space take 7 characters, which leaves 193 for the rest: all 150 x and 43
      // y. Cutting by bytes would end sooner, as each Cyrillic letter takes two. The log row keeps
      // the whole body.
      const std::string body = "ошибка " + long_body;
      // 200 characters, not bytes: the Cyrillic word counts six.
      EXPECT_EQ(result["error"], "HTTP 500: ошибка " + long_body.substr(0, 193));
      EXPECT_EQ(rows[2]["response_body"], body);
      // error_message is for attempts without an answer. For an HTTP error the row's status and
      // body already tell the story.
      EXPECT_TRUE(rows[0]["error_message"].is_null());
    }
  }
}

// With retry_count 1 there is one attempt and no pause, so each case shows the bound of a single
// attempt.
TEST_F(WebhookManagerTest, BoundsOfAnAttempt) {
  test::WebhookReceiver rx, second;
  // A redirect is the attempt's answer; its target is never asked.
  rx.script({{302, "", {{"Location", second.url()}}}});
  const int64_t redirected = create({{"url", rx.url()}, {"event_types", {"redir"}}, {"retry_count", 1}});
  Json r = trigger("redir", Json::object());
  // The 302 is reported as the status, and the untouched second receiver proves that Location was
  // not followed.
  EXPECT_EQ(r["results"][0]["status_code"], 302);
  EXPECT_EQ(second.count(), 0u);
  EXPECT_EQ(log_rows(redirected)[0]["status_code"], 302);

  // A body of a megabyte is read up to its bound; the log keeps 1000 characters.
  rx.script({{200, std::string(1 << 20, 'z')}});
  const int64_t big = create({{"url", rx.url()}, {"event_types", {"big"}}, {"retry_count", 1}});
  // An answer beyond the reading bound does not fail the delivery. The status was 200, so it
  // counts as sent.
  EXPECT_EQ(trigger("big", Json::object())["sent"], 1);
  EXPECT_EQ(log_rows(big)[0]["response_body"].get<std::string>().size(), 1000u);

  // A receiver that takes the request and never answers fails the attempt at its time limit.
  test::WebhookReceiver staller;
  // No scripted answers, only the default one, which holds the request open until release() is
  // called.
  staller.script({}, ScriptedAnswer{.stall = true});
  const int64_t stalled = create({{"url", staller.url()}, {"event_types", {"stall"}}, {"retry_count", 1}, {"timeout", 1}});
  const auto started = std::chrono::steady_clock::now();
  r = trigger("stall", Json::object());
  const auto took = std::chrono::steady_clock::now() - started;
  // Called once the time is taken, so that it cannot shorten the measured wait, and before the
  // receiver is destroyed.
  staller.release();
  EXPECT_EQ(r["success"], false);
  // The webhook's limit is one second. The wide margin allows for a slow machine and still catches
  // a wait without a limit.
  EXPECT_LT(took, 15s) << "the attempt ended by its own limit, not the receiver";
  EXPECT_TRUE(log_rows(stalled)[0]["status_code"].is_null());

  // No attempt allowed: nothing sent, nothing logged.
  const std::size_t before = rx.count();
  // Zero is a valid retry_count and means no attempt at all. The delivery fails with its own
  // message, without touching the receiver or the log.
  const int64_t none = create({{"url", rx.url()}, {"event_types", {"none"}}, {"retry_count", 0}});
  r = trigger("none", Json::object());
  EXPECT_EQ(r["results"][0]["error"], "Превышено количество попыток");
  EXPECT_EQ(rx.count(), before);
  EXPECT_TRUE(log_rows(none).empty());
}

// Shows which webhooks an event selects and that changes in the database and in the manager reach
// the next trigger.
TEST_F(WebhookManagerTest, SelectionCacheAndDeletion) {
  test::WebhookReceiver rx;
  const int64_t off = create({{"url", rx.url()}, {"event_types", {"evt"}}, {"enabled", false}});
  // Naming a disabled webhook by id does not override the switch. Finding nobody to deliver to is
  // a success with nothing sent, not an error.
  EXPECT_EQ(trigger("evt", Json::object(), off), (Json{{"success", true}, {"sent", 0}, {"message", "Нет подходящих webhooks"}}));
  EXPECT_EQ(trigger("unlisted", Json::object())["message"], "Нет подходящих webhooks");
  EXPECT_EQ(rx.count(), 0u);

  // Stored before a restart: the new manager delivers the first event.
  const int64_t on = create({{"url", rx.url()}, {"event_types", {"evt", "событие"}}});
  // The new manager has seen no create call, so it must load the webhooks from the database before
  // it can match its first event.
  manager_ = make_manager();
  EXPECT_EQ(trigger("событие", Json::object())["sent"], 1);
  EXPECT_EQ(trigger("evt", Json::object(), on)["sent"], 1);
  EXPECT_EQ(manager_->get_deliveries(on)["deliveries"].size(), 2u);
  // Without a webhook id the listing covers all deliveries. There are two by now, so the single
  // row shows that the limit works.
  EXPECT_EQ(manager_->get_deliveries(std::nullopt, 1)["deliveries"].size(), 1u);

  // An update reaches the next trigger; deleting takes the log along.
  ASSERT_EQ(manager_->update_webhook(on, {{"enabled", false}})["success"], true);
  EXPECT_EQ(trigger("evt", Json::object())["sent"], 0);
  ASSERT_EQ(manager_->delete_webhook(on)["success"], true);
  // The two deliveries listed above are gone together with their webhook.
  EXPECT_TRUE(log_rows(on).empty());
  EXPECT_EQ(manager_->delete_webhook(on), (Json{{"success", false}, {"error", "Webhook не найден"}}));
  EXPECT_EQ(manager_->update_webhook(on, {{"name", "x"}}), (Json{{"success", false}, {"error", "Webhook не найден"}}));
}

// Has two parts: fields that must be refused before anything is stored, and an update in which
// masked values sent back by a client must not overwrite the real ones.
TEST_F(WebhookManagerTest, FieldRulesAndMaskedValues) {
  test::LogCapture logs;
  manager_ = make_manager();  // its logger made after the capture
  struct Case {
    Json fields;
    const char* error;
  };
  // The cases keep only a pointer into this string, so it must stay alive and unchanged as long as
  // they are used.
  const std::string bad_url = "URL webhook должен начинаться с http:// или https://";
  // Numbers are tried just outside their range, 6 retries and timeouts of 0 and 31, and a number
  // given as text is not converted. A line break in a header value would start a new header in the
  // request, and Content-Length belongs to the sender.
  const std::vector<Case> cases = {
      {{{"url", "ftp://host/x"}}, bad_url.c_str()},
      {{{"url", "http://"}}, bad_url.c_str()},
      {{{"url", "https:///path"}}, bad_url.c_str()},
      {{{"url", "javascript:alert(1)"}}, bad_url.c_str()},
      {{{"url", "http://h/x y"}}, bad_url.c_str()},
      {{{"url", "http://h/"}, {"retry_count", 6}}, "Недопустимое значение retry_count"},
      {{{"url", "http://h/"}, {"retry_count", "3"}}, "Недопустимое значение retry_count"},
      {{{"url", "http://h/"}, {"timeout", 0}}, "Недопустимое значение timeout"},
      {{{"url", "http://h/"}, {"timeout", 31}}, "Недопустимое значение timeout"},
      {{{"url", "http://h/"}, {"headers", {{"Bad Name", "v"}}}}, "Недопустимое значение headers"},
      {{{"url", "http://h/"}, {"headers", {{"X-A", "v\r\nX-Injected: 1"}}}}, "Недопустимое значение headers"},
      {{{"url", "http://h/"}, {"headers", {{"Content-Length", "1"}}}}, "Недопустимое значение headers"},
      {{{"url", "http://h/"}, {"method", "PO ST"}}, "Недопустимое значение method"},
      {{{"url", "http://h/"}, {"event_types", "evt"}}, "Недопустимое значение event_types"},
      {{{"url", "http://h/"}, {"secret", std::string(200, 's')}}, "Секрет webhook слишком длинный"},
  };
  // The name and event types are filled in with good values, so the field under test is the only
  // possible cause of the error.
  for (const auto& c : cases) {
    Json f = c.fields;
    f["name"] = "bad";
    if (!f.contains("event_types")) f["event_types"] = {"evt"};
    EXPECT_EQ(manager_->create_webhook(f), (Json{{"success", false}, {"error", c.error}})) << c.fields;
  }
  // Checked after the whole table, so a row left behind by any refused case would show up here.
  EXPECT_TRUE(db_->rows("SELECT id FROM webhooks").empty());
  EXPECT_TRUE(logs.contains("Ошибка при создании webhook: "));

  // "********" sent back keeps the stored secret and header value.
  test::WebhookReceiver rx;
  const int64_t id = create({{"name", "dup"}, {"url", rx.url()}, {"secret", "k1"}, {"headers", {{"X-Token", "t1"}}}});
  // Names are unique. The same name with otherwise valid fields is refused.
  EXPECT_EQ(manager_->create_webhook({{"name", "dup"}, {"url", rx.url()}, {"event_types", {"evt"}}})["success"], false);
  // The mask keeps the stored value for each field it stands in, while X-New is simply added. The
  // unknown key is ignored and does not fail the update.
  ASSERT_EQ(manager_->update_webhook(id, {{"secret", "********"}, {"headers", {{"X-Token", "********"}, {"X-New", "n"}}},
                                          {"unknown", 1}})["success"],
            true);
  ASSERT_EQ(trigger("evt", Json::object())["sent"], 1);
  auto req = rx.requests().at(0);
  // The signature can only match if the update kept "k1". Had the mask been stored as the secret,
  // the key would be eight asterisks.
  const std::string mac = hmac_sha256("k1", req.body);
  EXPECT_EQ(req.header("X-Webhook-Signature"), "sha256=" + to_hex(mac.data(), mac.size()));
  EXPECT_EQ(req.header("X-Token"), "t1");
  EXPECT_EQ(req.header("X-New"), "n");
  EXPECT_EQ(manager_->update_webhook(id, {{"timeout", 99}}), (Json{{"success", false}, {"error", "Недопустимое значение timeout"}}));
  // The capture covers the whole test, so neither creating, updating nor delivering may write the
  // secret to the log.
  EXPECT_FALSE(logs.contains("k1"));
}

// A secret that cannot be read must stop the delivery, since a receiver that expects a signature
// should not get a request without one.
TEST_F(WebhookManagerTest, ASecretThatNoLongerDecryptsFailsTheDelivery) {
  test::WebhookReceiver rx;
  const int64_t id = create({{"url", rx.url()}, {"secret", "k"}});
  // The value lacks the "sealed:" prefix, so the test's decrypt function throws. The row is
  // changed behind the manager's back, which is why the cache has to be reloaded before the
  // trigger.
  db_->sql("UPDATE webhooks SET secret = 'garbage' WHERE id = " + std::to_string(id));
  manager_->reload_cache();
  Json r = trigger("evt", Json::object());
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(rx.count(), 0u) << "never sent unsigned";
  // The failure is still logged, so the user can find out why nothing arrived.
  EXPECT_EQ(log_rows(id).size(), 1u);
}

}  // namespace
}  // namespace qv::ops
