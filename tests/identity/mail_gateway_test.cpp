// The mail gateway over in-test providers: readiness, dispatch under each absence policy,
// events, throttled warnings; the mail API service; the public-account letters.
#include <gtest/gtest.h>

#include <mutex>

#include "db/models.hpp"
#include "identity/auth_mail_notifier.hpp"
#include "identity/mail_api_service.hpp"
#include "identity/mail_gateway.hpp"
#include "support/fake_mail_provider.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace qv::identity;
using namespace std::chrono_literals;
using qv::Json;
using qv::test::FakeMailProvider;

// Something registered as "mail" that is no mail provider.
class NotMail : public qv::CapabilityProvider {};

// The process-wide emitter outlives every test: one recorder, subscribed once.
struct EventLog {
  // Guards events, which the recording handlers append to and take() empties.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  static EventLog& get() {
    // Never deleted, because the emitter keeps handlers that hold this pointer until the process
    // ends. The static initialiser runs once, so the handlers aren't subscribed again by later
    // tests, which would record each event twice.
    static EventLog* log = [] {
      auto* l = new EventLog;
      auto& em = get_mail_event_emitter();
      // Subscribed ahead of the recorder. Every recorded "mail.before_send" therefore also shows
      // that the emitter carried on after a handler threw.
      em.subscribe("mail.before_send", [](const std::string&, const Json&) { throw std::runtime_error("bad handler"); });
      // The handlers capture l, since the static log has no value until this initialiser returns.
      for (const char* name : {"mail.before_send", "mail.send_failed", "mail.after_send"})
        em.subscribe(name, [l](const std::string& n, const Json& p) {
          std::lock_guard lock(l->mu);
          l->events.emplace_back(n, p);
        });
      return l;
    }();
    return *log;
  }
  // Hands over what was recorded since the last call and leaves the list empty, so indexes in a
  // test start at 0 after each take(). The result is built before the lock is released.
  std::vector<std::pair<std::string, Json>> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

class MailGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<qv::test::LogCapture>();  // before the gateway makes its logger
    // Subscribes on the first use and throws away what an earlier test left in the shared list.
    EventLog::get().take();
    registry_ = std::make_shared<qv::CapabilityRegistry>();
    provider_ = std::make_shared<FakeMailProvider>();
    // "mail" is the name the gateway looks up; "mailer" is the owner, and it is the owner that
    // tests pass to unregister().
    registry_->register_capability("mail", provider_, "mailer");
    gateway_ = std::make_shared<MailGateway>(registry_, clock_);
  }
  // The names and the word "Secret" are what the event test searches payloads for. The subject has
  // 14 characters, the number expected in the error line of the throwing provider. Changing these
  // strings means changing those checks too.
  MailMessage letter() {
    MailMessage m;
    m.to = {"alice@example.org", "bob@example.org"};
    m.subject = "Secret subject";
    m.text = "Secret body";
    m.idempotency_key = "key-1";
    return m;
  }

  // Declared first and so destroyed last: the capture outlives the fixture's gateway, which may
  // log through it.
  std::unique_ptr<qv::test::LogCapture> log_;
  std::shared_ptr<qv::ManualClock> clock_ = std::make_shared<qv::ManualClock>();
  std::shared_ptr<qv::CapabilityRegistry> registry_;
  std::shared_ptr<FakeMailProvider> provider_;
  std::shared_ptr<MailGateway> gateway_;
};

// Status is compared without regard to case. "degraded" settles the answer at once, without asking
// for availability. With any other status, a provider that isn't available is degraded, even on
// "error"; an available one is ready on "ok" and unavailable otherwise. Null health or a missing
// status counts as not ok.
TEST_F(MailGatewayTest, ReadinessTable) {
  struct Case {
    Json health;
    bool available;
    MailReadiness want;
    bool asks_availability;
  } cases[] = {
      {Json{{"status", "ok"}}, true, MailReadiness::ready, true},
      {Json{{"status", "OK"}, {"detail", "x"}}, true, MailReadiness::ready, true},
      {Json{{"status", "ok"}}, false, MailReadiness::degraded, true},
      {Json{{"status", "degraded"}}, true, MailReadiness::degraded, false},
      {Json{{"status", "Degraded"}}, false, MailReadiness::degraded, false},
      {Json{{"status", "error"}}, true, MailReadiness::unavailable, true},
      {Json{{"status", "error"}}, false, MailReadiness::degraded, true},
      {Json{{"status", "broken"}}, true, MailReadiness::unavailable, true},
      {Json::object(), true, MailReadiness::unavailable, true},
      {Json{{"detail", "no status"}}, false, MailReadiness::degraded, true},
      {nullptr, true, MailReadiness::unavailable, true},
  };
  for (const auto& c : cases) {
    provider_->health = c.health;
    provider_->available = c.available;
    // Reset for each row, so the count below shows whether this one is_ready() call asked for
    // availability.
    provider_->available_calls = 0;
    EXPECT_EQ(gateway_->is_ready(), c.want) << c.health << " " << c.available;
    EXPECT_EQ(provider_->available_calls, c.asks_availability ? 1 : 0) << c.health;
  }
  EXPECT_EQ(to_text(MailReadiness::degraded), "degraded");

  auto& log = *log_;
  provider_->health = Json{{"status", "ok"}};
  // An exception from either probe is logged and read as unavailable; it must not reach the
  // caller. The health probe has to work again before the second half, or availability would never
  // be asked.
  provider_->throw_health = true;
  EXPECT_EQ(gateway_->is_ready(), MailReadiness::unavailable);
  provider_->throw_health = false;
  provider_->throw_available = true;
  EXPECT_EQ(gateway_->is_ready(), MailReadiness::unavailable);
  EXPECT_TRUE(log.contains("Mail provider health check failed: health probe broke"));
  EXPECT_TRUE(log.contains("Mail provider health check failed: availability unknown"));

  EXPECT_EQ(MailGateway(std::make_shared<qv::CapabilityRegistry>()).is_ready(), MailReadiness::unavailable);
}

TEST_F(MailGatewayTest, DispatchUnderAbsenceAndFailures) {
  // Compares all four result fields each time, so a right code with a wrong skipped flag still
  // fails. The last argument names the case in the output.
  auto check = [](const MailSendResult& r, bool success, bool skipped, std::optional<std::string> code,
                  std::optional<std::string> message, const std::string& what) {
    EXPECT_EQ(r.success, success) << what;
    EXPECT_EQ(r.skipped, skipped) << what;
    EXPECT_EQ(r.code, code) << what;
    EXPECT_EQ(r.message, message) << what;
  };
  // No provider: send fails, enqueue skips (their default policies); no event either way.
  MailGateway empty(std::make_shared<qv::CapabilityRegistry>(), clock_);
  // The code and message are the same for both calls; only the skipped flag differs, because each
  // method has its own default policy.
  check(empty.send(letter()), false, false, "mail_unavailable", "Плагин почты недоступен", "no provider, send");
  check(empty.enqueue(letter()), false, true, "mail_unavailable", "Плагин почты недоступен", "no provider, enqueue");
  // The new registration takes over the name "mail" although its owner differs, and the gateway
  // finds an object of the wrong type. It logs this and treats it as no provider. Registering
  // provider_ again below puts the working one back.
  registry_->register_capability("mail", std::make_shared<NotMail>(), "other");
  check(gateway_->send(letter()), false, false, "mail_unavailable", "Плагин почты недоступен", "not a MailPort");
  EXPECT_TRUE(log_->contains("Capability mail provider is not MailPort"));
  registry_->register_capability("mail", provider_, "mailer");
  EXPECT_TRUE(EventLog::get().take().empty());

  // Readiness picks the code and the policy picks the skipped flag. Not available gives
  // mail_not_configured whatever the status, while available with "error" gives mail_unavailable.
  // skip_channel and notify_ops mark the letter as skipped; fail_user and block_config report a
  // failure.
  struct Case {
    const char* what;
    Json health;
    bool available;
    MailAbsencePolicy policy;
    bool skipped;
    const char* code;
    const char* message;
  } absent[] = {
      {"ok, not available", Json{{"status", "ok"}}, false, MailAbsencePolicy::fail_user, false, "mail_not_configured", "Почта не настроена"},
      {"ok, not available, skip", Json{{"status", "ok"}}, false, MailAbsencePolicy::skip_channel, true, "mail_not_configured", "Почта не настроена"},
      {"error, available", Json{{"status", "error"}}, true, MailAbsencePolicy::fail_user, false, "mail_unavailable", "Почтовый провайдер недоступен"},
      {"error, not available", Json{{"status", "error"}}, false, MailAbsencePolicy::notify_ops, true, "mail_not_configured", "Почта не настроена"},
      {"block config", Json{{"status", "error"}}, true, MailAbsencePolicy::block_config, false, "mail_unavailable", "Почтовый провайдер недоступен"},
  };
  for (const auto& c : absent) {
    provider_->health = c.health;
    provider_->available = c.available;
    check(gateway_->send(letter(), c.policy), false, c.skipped, c.code, c.message, c.what);
  }
  EXPECT_TRUE(provider_->sent.empty());
  EXPECT_TRUE(EventLog::get().take().empty()) << "letters turned away before the provider emit nothing";

  // Degraded but available: the provider is called; its failure becomes "not configured" under a skip policy only.
  provider_->health = Json{{"status", "degraded"}};
  provider_->available = true;
  provider_->send_result = MailSendResult{.success = false, .code = "mail_rate_limited", .message = "slow down"};
  // The skip policy replaces the provider's code but keeps its message, so the caller still learns
  // the actual reason. Under fail_user the code passes through too.
  check(gateway_->send(letter(), MailAbsencePolicy::skip_channel), false, true, "mail_not_configured", "slow down", "degraded, skip");
  check(gateway_->send(letter(), MailAbsencePolicy::fail_user), false, false, "mail_rate_limited", "slow down", "degraded, fail");
  provider_->health = Json{{"status", "ok"}};
  provider_->send_result = MailSendResult{.success = false, .code = "mail_not_configured"};
  // The provider gave a code without a message here, and the gateway fills in its own text for
  // that code.
  check(gateway_->send(letter(), MailAbsencePolicy::fail_user), false, false, "mail_not_configured", "Почта не настроена",
        "provider says not configured");
  provider_->send_result = MailSendResult{.success = false, .message = "nope"};
  check(gateway_->send(letter()), false, false, std::nullopt, "nope", "failure without a code comes back unchanged");
  auto events = EventLog::get().take();
  // Four letters reached the provider, and each produced a before_send and a send_failed event.
  // Odd indexes are therefore the failures, and 7 belongs to the fourth letter.
  ASSERT_EQ(events.size(), 8u);
  // The event carries the provider's own code, although the caller of this first letter was told
  // mail_not_configured.
  EXPECT_EQ(events[1].second["code"], "mail_rate_limited");
  EXPECT_EQ(events[7].first, "mail.send_failed");
  // The fourth result had no code. The event needs one and says mail_rejected, while the returned
  // result keeps its code empty.
  EXPECT_EQ(events[7].second["code"], "mail_rejected");

  // A provider that throws: mail_internal, an error line, the failure event.
  auto& log = *log_;
  provider_->throw_send = true;
  // A thrown exception is a failure even under skip_channel: skipping covers a channel that isn't
  // set up, not a provider that breaks halfway.
  check(gateway_->enqueue(letter(), MailAbsencePolicy::skip_channel), false, false, "mail_internal", "Ошибка отправки почты",
        "throwing enqueue");
  // The line gives the length of the subject, not its words, so the log doesn't disclose the
  // letter.
  EXPECT_TRUE(log.contains("Mail dispatch failed (sync=False, subject_len=14): outbox full")) << log.text();
  events = EventLog::get().take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second["code"], "mail_internal");

  // An empty job id is still a success.
  provider_->throw_send = false;
  // Success follows the provider's acceptance, not the presence of an id, so the empty id is
  // passed on as it is.
  provider_->job_id = "";
  MailMessage plain = letter();
  plain.idempotency_key.reset();
  auto r = gateway_->enqueue(plain);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.job_id, "");
}

TEST_F(MailGatewayTest, EventsCarryNoAddressesSubjectsOrBodies) {
  // The context value is an address on purpose: events may list the names of context entries, but
  // never their values.
  auto r = gateway_->enqueue(letter(), MailAbsencePolicy::fail_user, Json{{"flow", "public_auth"}, {"purpose", "secret@example.org"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.job_id, "job-1-xxxx");
  ASSERT_EQ(provider_->queued.size(), 1u);
  auto events = EventLog::get().take();
  ASSERT_EQ(events.size(), 2u) << "the throwing handler was skipped, the recorder still ran";
  EXPECT_EQ(events[0].first, "mail.before_send");
  // The payload is compared whole, so a field added to the event fails here and has to be weighed
  // against the rule that events carry no personal data.
  EXPECT_EQ(events[0].second, (Json{{"sync", false}, {"policy", "fail_user"}, {"idempotency_key", "key-1"},
                                    {"recipient_count", 2}, {"context_keys", {"flow", "purpose"}}}));
  EXPECT_EQ(events[1].first, "mail.after_send");
  EXPECT_EQ(events[1].second["job_id"], "job-1-xxxx");
  EXPECT_EQ(events[1].second["success"], true);
  // Searches the serialised payload, so a leak at any depth is found. "secret@" is the context
  // value; "Secret" covers both the subject and the body.
  for (const auto& [name, payload] : events)
    for (const char* secret : {"alice", "bob", "Secret", "secret@"}) EXPECT_EQ(payload.dump().find(secret), std::string::npos) << name;

  ASSERT_TRUE(gateway_->send(letter()).success);
  events = EventLog::get().take();
  // Without a context the context_keys member is left out, not sent as an empty list. This also
  // shows that send() uses fail_user by default.
  EXPECT_EQ(events[0].second, (Json{{"sync", true}, {"policy", "fail_user"}, {"idempotency_key", "key-1"}, {"recipient_count", 2}}));
  EXPECT_EQ(events[1].second["job_id"], "job-sync-1");
}

TEST_F(MailGatewayTest, OneWarningPerPolicyAndCodeWithinFiveMinutes) {
  auto& log = *log_;
  provider_->available = false;
  // Counts over the whole captured text, so the expected numbers grow through the test: each check
  // is the previous total plus the new warnings.
  auto warnings = [&] {
    std::string t = log.text();
    int n = 0;
    for (auto p = t.find("Mail gateway: code="); p != std::string::npos; p = t.find("Mail gateway: code=", p + 1)) ++n;
    return n;
  };
  gateway_->send(letter(), MailAbsencePolicy::fail_user, Json{{"source", "api"}});
  // Suppressed although its context differs from that of the first letter: only the policy and the
  // code identify a repeated warning.
  gateway_->send(letter(), MailAbsencePolicy::fail_user);
  EXPECT_EQ(warnings(), 1);
  EXPECT_TRUE(log.contains("Mail gateway: code=mail_not_configured detail=Почта не настроена context={'source': 'api'}")) << log.text();
  gateway_->send(letter(), MailAbsencePolicy::skip_channel);  // another policy
  // With "error" and an available provider the code changes from mail_not_configured to
  // mail_unavailable. Together with the skip_channel letter above, that brings the total to three.
  provider_->health = Json{{"status", "error"}};
  provider_->available = true;
  gateway_->send(letter(), MailAbsencePolicy::fail_user);  // another code
  EXPECT_EQ(warnings(), 3);
  // At 299 seconds the repeat is still suppressed, and at exactly 300 it is written. The
  // suppressed attempt must not restart the interval, or only one second would have passed at the
  // second check.
  clock_->advance(299s);
  gateway_->send(letter(), MailAbsencePolicy::fail_user);
  EXPECT_EQ(warnings(), 3);
  clock_->advance(1s);
  gateway_->send(letter(), MailAbsencePolicy::fail_user);
  EXPECT_EQ(warnings(), 4);
  EXPECT_TRUE(log.contains("context={}"));
  // A new gateway per use writes every warning.
  MailGateway(registry_, clock_).send(letter());
  EXPECT_EQ(warnings(), 5);
}

TEST(MailGatewayFactory, SlotAndFallback) {
  // The slot is an empty pointer that the factory fills, so a provider registered through it later
  // is seen by the gateway already made.
  std::shared_ptr<qv::CapabilityRegistry> slot;
  auto g = get_mail_gateway(slot);
  ASSERT_TRUE(slot) << "an empty registry is left in the slot";
  EXPECT_EQ(g->registry(), slot);
  EXPECT_EQ(g->is_ready(), MailReadiness::unavailable);
  auto provider = std::make_shared<FakeMailProvider>();
  slot->register_capability("mail", provider, "mailer");
  EXPECT_EQ(get_mail_gateway(slot)->is_ready(), MailReadiness::ready);
  EXPECT_EQ(g->is_ready(), MailReadiness::ready) << "gateways look the provider up at every call";
  // Removes by owner. The older gateway notices at its next call, as it holds the registry and not
  // the provider.
  slot->unregister("mailer");
  EXPECT_EQ(g->is_ready(), MailReadiness::unavailable);
  // Without a slot, every call returns the same gateway. It is separate from the registry above
  // and finds no provider.
  EXPECT_EQ(get_mail_gateway(), get_mail_gateway());
  EXPECT_EQ(get_mail_gateway()->is_ready(), MailReadiness::unavailable);
}

TEST_F(MailGatewayTest, MailApiServiceBuildsTheLetterAndFailsWhenAbsent) {
  auto& log = *log_;
  MailSendRequest req;
  req.to = {" a@example.org ", "b@example.org"};
  // Repeats an address from to. The service keeps it in cc, and the log line below counts 2 + 1 =
  // 3 recipients, unlike the limit check on requests, which counts distinct addresses.
  req.cc = {"a@example.org"};
  req.subject = "Hi";
  req.template_name = " system.notification ";
  req.variables = Json{{"k", 1}};
  req.idempotency_key = "idem-1";
  MailApiService service(gateway_);
  auto r = service.send(req, 7);
  ASSERT_TRUE(r.success);
  // sync was left at its default, so the service chose enqueue and the letter is in queued, not in
  // sent.
  ASSERT_EQ(provider_->queued.size(), 1u);
  const MailMessage& m = provider_->queued[0];
  EXPECT_EQ(m.to, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_EQ(m.cc, (std::vector<std::string>{"a@example.org"}));
  EXPECT_EQ(m.template_name, "system.notification");
  EXPECT_EQ(m.variables, (Json{{"k", 1}}));
  EXPECT_EQ(m.idempotency_key, "idem-1");
  EXPECT_TRUE(log.contains("Mail API dispatch sync=False success=True job_id=job-1-xxxx api_key_id=7 recipients=3")) << log.text();
  auto events = EventLog::get().take();
  // JSON arrays compare in order, so the context names must also arrive in this sequence.
  EXPECT_EQ(events[0].second["context_keys"], (Json{"source", "recipient_count", "api_key_id"}));

  // Switches the service to the direct path. The letter then lands in sent, whose first entry is
  // read below.
  req.sync = true;
  req.template_name = "  ";
  ASSERT_TRUE(service.send(req).success);
  // The name of two spaces is trimmed to nothing and must not reach the provider as a template.
  EXPECT_FALSE(provider_->sent.at(0).template_name) << "an empty template is none";

  EXPECT_EQ(service.get_job_status("job-00000001")->status, "queued");
  EXPECT_EQ(service.get_job_status("job-unknown")->status, "unknown");

  // Absent provider: a failure, never a skip, also for a queued letter.
  MailApiService none(std::make_shared<MailGateway>(std::make_shared<qv::CapabilityRegistry>(), clock_));
  // Back to the queued path, whose own default policy would report a skip. The service has to pass
  // a failing policy itself, or an API caller would be told that the letter was merely skipped.
  req.sync = false;
  auto absent = none.send(req, std::nullopt);
  EXPECT_FALSE(absent.success);
  EXPECT_FALSE(absent.skipped);
  EXPECT_EQ(absent.code, "mail_unavailable");
  // No provider gives no status at all, which differs from the "unknown" that a provider answers
  // for an id it doesn't have.
  EXPECT_EQ(none.get_job_status("job-00000001"), std::nullopt);
}

// --- public-account letters ---

qv::db::models::User user(int64_t id, std::optional<std::string> pending = std::nullopt) {
  qv::db::models::User u;
  u.id = id;
  u.username = "alice";
  u.email = "alice@example.org";
  // Left empty by default. The change letter then has no pending address to go to and uses the
  // user's current one.
  u.pending_email = std::move(pending);
  return u;
}

// Returns base exactly as a test set it, so all trimming seen in the links is done by
// confirmation_link.
struct FixedBase : ConfirmationLinkSettings {
  std::string base;
  std::string confirmation_base_url() override { return base; }
};

TEST(ConfirmationLink, BaseRules) {
  // An empty base, or one of spaces only, falls back to the localhost address.
  EXPECT_EQ(confirmation_link("", "tok_en-1"), "https://localhost/api/v1/auth/email/verify?token=tok_en-1");
  EXPECT_EQ(confirmation_link("   ", "t"), "https://localhost/api/v1/auth/email/verify?token=t");
  // Spaces go first and then every trailing slash; in the other order the closing space would
  // shield the slashes.
  EXPECT_EQ(confirmation_link(" https://app.example.org/confirm/// ", "t"), "https://app.example.org/confirm?token=t");
  // The base already has a query, so the token is joined with & instead of a second question mark.
  EXPECT_EQ(confirmation_link("https://app.example.org/c?lang=ru", "t"), "https://app.example.org/c?lang=ru&token=t");
  // The token is form-encoded: the space becomes +, & becomes %26 and / becomes %2F. Left raw, the
  // & would end the token early.
  EXPECT_EQ(confirmation_link("https://x.example/c", "a b&c/d"), "https://x.example/c?token=a+b%26c%2Fd");
}

TEST_F(MailGatewayTest, PublicAccountLetters) {
  auto settings = std::make_shared<FixedBase>();
  settings->base = "https://app.example.org/confirm/";
  AuthMailNotifier notifier(gateway_, settings);
  notifier.send_verify_email(user(12), "tokA", 101);
  // The third argument ends the idempotency key, so 101 and 102 give two keys for the same user
  // and purpose. With equal keys, a provider that drops duplicates could swallow the resent
  // letter.
  notifier.send_verify_email(user(12), "tokB", 102);  // a resent letter with a new token
  // An address change is confirmed at the pending address, not at the one the account still uses.
  notifier.send_verify_email(user(12, "new@example.org"), "tokC", 103, EmailTokenPurpose::verify_email_change);
  notifier.send_verify_email(user(12, ""), "tokD", 104, EmailTokenPurpose::verify_email_change);
  // Takes the recipient from its argument and ignores the user's own addresses. Its key has
  // another prefix, so it can't collide with the key of a verification letter.
  notifier.send_email_change_confirm(user(12), "tokE", 105, "other@example.org");
  ASSERT_EQ(provider_->queued.size(), 5u) << "both verification letters reach the outbox";

  // Rows stand in the order of the five calls above. The trailing slash of the base is gone from
  // each link, and expires_hours is the string "24", which a JSON comparison keeps apart from the
  // number.
  struct Want {
    std::string template_name, recipient, key;
    Json variables;
  } want[] = {
      {"system.auth.verify_email", "alice@example.org", "auth-verify-12-verify_registration-101",
       Json{{"username", "alice"}, {"confirm_url", "https://app.example.org/confirm?token=tokA"}, {"expires_hours", "24"}}},
      {"system.auth.verify_email", "alice@example.org", "auth-verify-12-verify_registration-102",
       Json{{"username", "alice"}, {"confirm_url", "https://app.example.org/confirm?token=tokB"}, {"expires_hours", "24"}}},
      {"system.auth.verify_email_change", "new@example.org", "auth-verify-12-verify_email_change-103",
       Json{{"username", "alice"}, {"confirm_url", "https://app.example.org/confirm?token=tokC"}, {"expires_hours", "24"},
            {"new_email", "new@example.org"}}},
      {"system.auth.verify_email_change", "alice@example.org", "auth-verify-12-verify_email_change-104",
       Json{{"username", "alice"}, {"confirm_url", "https://app.example.org/confirm?token=tokD"}, {"expires_hours", "24"},
            {"new_email", "alice@example.org"}}},
      {"system.auth.verify_email_change", "other@example.org", "auth-email-change-12-105",
       Json{{"username", "alice"}, {"confirm_url", "https://app.example.org/confirm?token=tokE"},
            {"new_email", "other@example.org"}, {"expires_hours", "24"}}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const MailMessage& m = provider_->queued[i];
    EXPECT_EQ(m.template_name, want[i].template_name) << i;
    EXPECT_EQ(m.to, std::vector<std::string>{want[i].recipient}) << i;
    // Subject and bodies stay empty; the template name and the variables are all that describes
    // the letter.
    EXPECT_EQ(m.subject, "") << i;
    EXPECT_FALSE(m.text || m.html) << i;
    EXPECT_EQ(m.idempotency_key, want[i].key) << i;
    EXPECT_EQ(m.variables, want[i].variables) << i;
  }
  auto events = EventLog::get().take();
  // The notifier asks for fail_user explicitly, since the default of enqueue is to skip and a user
  // would wait for a letter that was never queued.
  EXPECT_EQ(events[0].second["policy"], "fail_user");
  EXPECT_EQ(events[0].second["context_keys"], (Json{"flow", "purpose"}));
}

TEST_F(MailGatewayTest, EveryMailFailureIsMailUnavailable503) {
  // Checks the whole public error, so callers can't tell the causes apart. Only PublicAuthError is
  // caught; a gateway or provider exception that slips through fails the test.
  auto expect_refused = [](const std::function<void()>& f, const std::string& what) {
    try {
      f();
      ADD_FAILURE() << what;
    } catch (const PublicAuthError& e) {
      EXPECT_EQ(e.code(), PublicAuthErrorCode::mail_unavailable) << what;
      EXPECT_EQ(to_text(e.code()), "mail_unavailable");
      EXPECT_EQ(e.message(), "Mail service unavailable") << what;
      EXPECT_EQ(e.status_code(), 503) << what;
      EXPECT_FALSE(e.retry_after()) << what;
    }
  };
  struct Throwing : ConfirmationLinkSettings {
    std::string confirmation_base_url() override { throw std::runtime_error("settings unreadable"); }
  };
  // Without a gateway nothing else is read, not even the settings.
  AuthMailNotifier no_gateway(nullptr, std::make_shared<Throwing>());
  // The settings object throws when read, so getting the mail error instead proves that the
  // gateway is tested first.
  expect_refused([&] { no_gateway.send_verify_email(user(1), "t", 1); }, "no gateway");
  expect_refused([&] { no_gateway.send_email_change_confirm(user(1), "t", 1, "x@example.org"); }, "no gateway, change");

  AuthMailNotifier n(gateway_);
  // The causes follow one another: not configured, unavailable, throwing and unregistered. Each
  // fault is undone before the next where it would hide it; with available still false, the
  // "error" status would again give mail_not_configured.
  provider_->available = false;
  expect_refused([&] { n.send_verify_email(user(1), "t", 1); }, "not configured");
  provider_->available = true;
  provider_->health = Json{{"status", "error"}};
  expect_refused([&] { n.send_verify_email(user(1), "t", 1); }, "unavailable");
  provider_->health = Json{{"status", "ok"}};
  // The gateway turns this exception into a mail_internal result, and the notifier turns that
  // result into the public error.
  provider_->throw_send = true;
  expect_refused([&] { n.send_email_change_confirm(user(1), "t", 1, "x@example.org"); }, "throwing enqueue");
  registry_->unregister("mailer");
  expect_refused([&] { n.send_verify_email(user(1), "t", 1); }, "no provider");

  // A failing settings read reaches the caller as it is.
  registry_->register_capability("mail", provider_, "mailer");
  // Sending works again, so an exception in the next call can only come from the settings.
  provider_->throw_send = false;
  AuthMailNotifier broken(gateway_, std::make_shared<Throwing>());
  EXPECT_THROW(broken.send_verify_email(user(1), "t", 1), std::runtime_error);
  EXPECT_EQ(public_auth_error_code_from_text("ip_temporarily_blocked"), PublicAuthErrorCode::ip_temporarily_blocked);
  EXPECT_EQ(email_token_purpose_from_text("verify_email_change"), EmailTokenPurpose::verify_email_change);
  // An unknown purpose text gives an empty optional instead of an exception or a default purpose.
  EXPECT_EQ(email_token_purpose_from_text("other"), std::nullopt);
}

}  // namespace
