// The mail API's before-request limiter: categories, clients, the sliding window and its bounds.
#include <gtest/gtest.h>

#include "http/app.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "identity/mail_endpoint_rate_limiter.hpp"

namespace {

using namespace qv::identity;
using qv::Json;
using namespace std::chrono_literals;

// Sends hand-built requests through the limiter, and in the last test through an App whose
// before-request hook wraps it, to pin which requests are counted, how clients are told apart and
// when budget comes back. The request helper leaves out the X-API-Key header when the key is
// empty, so the client is then known by its remote address. Each limiter gets a ManualClock, so
// time stands still until a test advances it. Allowed calls use up budget, so the order of calls
// within a test is part of what it checks.
qv::http::Request request(const std::string& method, const std::string& path, const std::string& key = "",
                          const std::string& addr = "10.0.0.1") {
  qv::http::Headers h;
  if (!key.empty()) h.add("X-API-Key", key);
  auto r = qv::http::Request::make(method, path, "", h);
  r.remote_addr = addr;
  return r;
}

// Not a plain query: a true answer to a counted request takes a slot, so asking twice differs from
// asking once.
bool allowed(MailEndpointRateLimiter& l, const qv::http::Request& r) { return l.check_request(r).first; }

TEST(MailRateLimiter, CountsSendsAndJobReadsPerClientInASlidingWindow) {
  auto clock = std::make_shared<qv::ManualClock>();
  // 30 sends and 120 job reads per client in a window of 60 s.
  MailEndpointRateLimiter l(30, 120, 60, clock);
  const auto send = request("POST", "/api/v1/mail/send", "key-one");
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(allowed(l, send)) << i;
  auto [ok, message] = l.check_request(send);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Превышен лимит запросов к Mail API. Повторите позже.");
  EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", "key-two"))) << "another key has its own budget";
  EXPECT_TRUE(allowed(l, request("GET", "/api/v1/mail/jobs/abcdefgh", "key-one"))) << "job reads have their own";

  // Not counted at all: other methods and paths, a trailing slash, a job path with a further segment.
  for (const auto& r : {request("POST", "/api/v1/mail/send/", "key-one"), request("GET", "/api/v1/mail/send", "key-one"),
                        request("GET", "/api/v1/mail/jobs/a/b", "key-one"), request("GET", "/api/v1/mail/jobs/", "key-one"),
                        request("POST", "/api/v1/mail/jobs/abcdefgh", "key-one"), request("GET", "/", "key-one")})
    EXPECT_TRUE(allowed(l, r)) << r.method << " " << r.path;

  // The first request is exactly one window old: it still counts; a microsecond later it is gone.
  clock->advance(60s);
  EXPECT_FALSE(allowed(l, send));
  clock->advance(1us);
  // Also shows that refusals take no slot: had the refused call at 60 s been recorded, only 29
  // sends would pass here.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(allowed(l, send)) << i;
  EXPECT_FALSE(allowed(l, send));
}

TEST(MailRateLimiter, ClientsAreKeyPrefixesOrAddresses) {
  auto clock = std::make_shared<qv::ManualClock>();
  // With limits of 1 a client's second send is refused, so two calls are enough to show whether
  // they share a client.
  MailEndpointRateLimiter l(1, 1, 60, clock);
  const std::string shared(24, 'k');
  EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", shared + "-first")));
  EXPECT_FALSE(allowed(l, request("POST", "/api/v1/mail/send", shared + "-second"))) << "24 shared characters share one budget";
  EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", "", "10.0.0.1")));
  EXPECT_FALSE(allowed(l, request("POST", "/api/v1/mail/send", "", "10.0.0.1")));
  EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", "", "10.0.0.2")));
  EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", "", "")));
  EXPECT_FALSE(allowed(l, request("POST", "/api/v1/mail/send", "", ""))) << "no address counts as \"unknown\"";
}

TEST(MailRateLimiter, LimitsBelowOneCountAsOneAndConfigurationIsRead) {
  auto clock = std::make_shared<qv::ManualClock>();
  // A limit of 0 acts as 1, the text "2" is read as a number, and 10.7 seconds become 10.
  auto l = make_mail_rate_limiter(
      Json{{"security", {{"mail_rate_limit", {{"send_per_minute", 0}, {"status_per_minute", "2"}, {"window_seconds", 10.7}}}}}},
      clock);
  const auto send = request("POST", "/api/v1/mail/send", "k");
  EXPECT_TRUE(allowed(*l, send));
  EXPECT_FALSE(allowed(*l, send));
  const auto job = request("GET", "/api/v1/mail/jobs/abcdefgh", "k");
  EXPECT_TRUE(allowed(*l, job));
  EXPECT_TRUE(allowed(*l, job));
  EXPECT_FALSE(allowed(*l, job));
  clock->advance(10s + 1us);  // a window of 10 s: the fraction was cut
  // With the full 10.7 s the first send would still count at this moment and this call would be
  // refused.
  EXPECT_TRUE(allowed(*l, send));

  // An empty configuration gives 30 sends. The new limiter keeps its own counts, so the sends
  // already spent on l do not matter although key and clock are the same.
  auto defaults = make_mail_rate_limiter(Json::object(), clock);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(allowed(*defaults, send));
  EXPECT_FALSE(allowed(*defaults, send));
}

TEST(MailRateLimiter, TracksBoundedClientsAndForgetsIdleOnes) {
  auto clock = std::make_shared<qv::ManualClock>();
  MailEndpointRateLimiter l(1, 1, 60, clock, /*max_keys=*/3);
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", k)));
  // A refused request still refreshes the client's place in the order. Without that, "a" would be
  // the oldest when "d" arrives and would be evicted instead of "b".
  EXPECT_FALSE(allowed(l, request("POST", "/api/v1/mail/send", "a")));  // "a" is now the most recent
  EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", "d")));   // evicts "b"
  EXPECT_EQ(l.tracked_keys(), 3u);
  // Taking "b" back fills the three places again, so another client has to go. It is not "a",
  // whose spent budget is still remembered in the next line.
  EXPECT_TRUE(allowed(l, request("POST", "/api/v1/mail/send", "b"))) << "an evicted client starts afresh";
  EXPECT_FALSE(allowed(l, request("POST", "/api/v1/mail/send", "a")));

  // Once their windows have passed, idle clients are dropped as new requests arrive.
  clock->advance(61s);
  // The answers are ignored, since just the clean-up matters: by the third call the three idle
  // clients are gone and "z" alone is tracked.
  for (int i = 0; i < 3; ++i) allowed(l, request("GET", "/api/v1/mail/jobs/abcdefgh", "z"));
  EXPECT_EQ(l.tracked_keys(), 1u);
}

TEST(MailRateLimiter, HookAnswers429WithTheEnvelopeAndNoRetryAfter) {
  qv::http::App app;
  app.before_request(mail_rate_limit_hook(std::make_shared<MailEndpointRateLimiter>(1, 1, 60, std::make_shared<qv::ManualClock>())),
                     qv::http::HookMode::nonblocking);
  // The handler's 202 marks a request that got past the hook; a refused one is answered with 429
  // before it gets here.
  app.post("/api/v1/mail/send", [](qv::http::RequestContext&) { return qv::http::Response::text("sent", 202); });
  auto send = [&] { return app.handle(request("POST", "/api/v1/mail/send", "k")); };
  EXPECT_EQ(send().status, 202);
  auto refused = send();
  EXPECT_EQ(refused.status, 429);
  // The body is parsed before comparing, so its spacing does not matter; errors is a list with one
  // entry.
  EXPECT_EQ(Json::parse(refused.body),
            (Json{{"success", false},
                  {"errors", {{{"code", "rate_limit_exceeded"}, {"message", "Превышен лимит запросов к Mail API. Повторите позже."}}}}}));
  EXPECT_FALSE(refused.headers.contains("Retry-After"));
}

}  // namespace
