// The pure rules of the public accounts: the password policy, the request records and their
// validation details, and the register/login rate limit with its bounded key map.
#include <gtest/gtest.h>

#include <chrono>

#include "http/context.hpp"
#include "identity/password_policy.hpp"
#include "identity/public_auth_rate_limiter.hpp"
#include "identity/public_auth_records.hpp"
#include "kernel/clock.hpp"
#include "kernel/sliding_window_limiter.hpp"

namespace qv::identity {
namespace {

using password_policy::DEFAULT_PASSWORD_POLICY;
using password_policy::parse_password_policy;
using password_policy::validate;
using Violations = std::vector<std::string>;

TEST(PasswordPolicy, DefaultPolicyUsesUnicodeClasses) {
  struct Case {
    const char* password;
    Violations violations;
  };
  // Violations are compared as ordered vectors, so their order is part of the contract: length,
  // uppercase, lowercase, digit, then the common-password check. Lengths count code points: eight
  // "ä" are 16 bytes and pass the minimum of 8, while seven are 14 bytes and fail it.
  const Case cases[] = {
      {"Abcdefg1", {}},
      {"Пароль٣٤", {}},  // Cyrillic Lu and Ll, Arabic-Indic digits (Nd)
      {"abcdefgh", {"require_uppercase", "require_digit"}},
      {"äöüßéèàç", {"require_uppercase", "require_digit"}},
      {"ääääääää", {"require_uppercase", "require_digit"}},
      {"äääääää", {"min_length:8", "require_uppercase", "require_digit"}},  // 7 code points, 14 bytes
      {"Password", {"require_digit", "disallow_common"}},
      {"QWERTY123", {"require_lowercase", "disallow_common"}},
      {"Ab1", {"min_length:8"}},
      {"ab", {"min_length:8", "require_uppercase", "require_digit"}},
  };
  for (const auto& c : cases) {
    auto r = validate(c.password);
    EXPECT_EQ(r.violations, c.violations) << c.password;
    EXPECT_EQ(r.valid, c.violations.empty()) << c.password;
  }
  // The password has 129 + 2 = 131 characters. The "A1" tail satisfies the class rules, which
  // leaves the length as the single violation.
  EXPECT_EQ(validate(std::string(129, 'a') + "A1").violations, Violations{"max_length:128"});
}

TEST(PasswordPolicy, StoredPoliciesOverlayTheDefaults) {
  // A stored policy replaces just the keys it names. "Abcdefg1" still meets the default rules, so
  // the added flag is the one thing it fails.
  Json special = parse_password_policy(R"({"require_special": true})");
  EXPECT_EQ(validate("Abcdefg1", special).violations, Violations{"require_special"});
  EXPECT_TRUE(validate("Abcd efg1", special).valid) << "a space is special";
  EXPECT_TRUE(validate("Abcdefg1!", special).valid);

  // Keys the rules do not know are kept in the parsed policy, not dropped or refused.
  Json longer = parse_password_policy(R"({"min_length": 12, "extra": 1})");
  EXPECT_EQ(longer["min_length"], 12);
  EXPECT_EQ(longer["require_digit"], true);
  EXPECT_EQ(longer["extra"], 1);
  EXPECT_EQ(validate("Abcdefg1", longer).violations, Violations{"min_length:12"});

  // Text that is not JSON, and JSON that is not an object, give the whole default policy instead
  // of an error, as does having no stored policy.
  for (const char* raw : {"[1, 2]", "not json", "", "\"text\""})
    EXPECT_EQ(parse_password_policy(std::string(raw)), DEFAULT_PASSWORD_POLICY) << raw;
  EXPECT_EQ(parse_password_policy(std::nullopt), DEFAULT_PASSWORD_POLICY);

  // A flag missing from a map counts as not set; lengths fall back to the defaults.
  EXPECT_EQ(validate("abcdefgh", Json{{"require_special", false}}).violations, Violations{});
  // A policy passed straight to validate is not overlaid on the default flags. Under the defaults
  // "password" would also fail the uppercase and digit rules.
  EXPECT_EQ(validate("password", Json{{"disallow_common", true}}).violations, Violations{"disallow_common"});
}

// The field checks a body fails, as "loc/type" texts.
template <class Record>
Violations issues_of(const Json& body) {
  // An accepted body gives an empty list. Only PayloadValidationError is turned into texts;
  // another exception leaves the helper and fails the test.
  try {
    Record::from_json(body);
  } catch (const PayloadValidationError& e) {
    Violations out;
    for (const auto& d : e.details()) {
      std::string loc;
      // Parts of loc are joined without a separator and must be strings. An error about the whole
      // body has an empty loc, which is why a JSON array shows up as "/model_type".
      for (const auto& part : d["loc"]) loc += part.get<std::string>();
      out.push_back(loc + "/" + d["type"].get<std::string>());
    }
    return out;
  }
  return {};
}

TEST(PublicAuthRecords, StrictTypesLengthsInCodePoints) {
  const Json ok{{"username", "alice"}, {"email", "a@x.io"}, {"password", "Secret123"}, {"consent_pd", true}};
  EXPECT_EQ(issues_of<RegisterRequest>(ok), Violations{});
  // Copies the valid body and changes one field, so an expected issue can come from that field
  // alone.
  auto with = [&](const char* key, Json v) {
    Json b = ok;
    b[key] = std::move(v);
    return b;
  };
  struct Case {
    Json body;
    Violations issues;
  };
  // Missing fields are reported together, in username, password order, and a missing consent_pd is
  // not an issue here. Types are strict: 42 is not read as text, nor "yes" as a boolean.
  const Case cases[] = {
      {Json::array({1, 2}), {"/model_type"}},
      {Json{{"email", "a@x.io"}}, {"username/missing", "password/missing"}},
      {with("username", 42), {"username/string_type"}},
      {with("username", "ab"), {"username/string_too_short"}},
      {with("username", "  ab  "), {"username/string_too_short"}},  // under 3 once trimmed
      {with("username", "жук"), {}},                                // 3 code points, 6 bytes
      {with("username", std::string(65, 'a')), {"username/string_too_long"}},
      {with("password", "short"), {"password/string_too_short"}},
      {with("password", "пароль12"), {}},  // 8 code points
      {with("consent_pd", "yes"), {"consent_pd/bool_type"}},
      {with("consent_version", nullptr), {}},
      {with("email", std::string(129, 'e')), {"email/string_too_long"}},
  };
  for (const auto& c : cases) EXPECT_EQ(issues_of<RegisterRequest>(c.body), c.issues) << c.body.dump();

  auto q = RegisterRequest::from_json(ok);
  EXPECT_FALSE(q.consent_version);
  // Login does not apply the registration lengths: a one-letter name and password pass, and a null
  // mfa_code counts as absent.
  EXPECT_EQ(issues_of<LoginRequest>(Json{{"username", "a"}, {"password", "b"}, {"mfa_code", nullptr}}), Violations{});
  EXPECT_EQ(issues_of<VerifyEmailRequest>(Json{{"token", "short"}}), Violations{"token/string_too_short"});
  EXPECT_EQ(issues_of<ChangeEmailRequest>(Json{{"email", ""}}), Violations{});
}

TEST(PublicAuthRecords, DetailsNeverEchoValuesAndProfileKnowsItsFields) {
  const std::string secret = "tiny-pw";
  try {
    RegisterRequest::from_json(Json{{"username", "alice"}, {"email", "a@x.io"}, {"password", secret}});
    FAIL() << "short password accepted";
  } catch (const PayloadValidationError& e) {
    // The whole details document is searched, so the submitted password may not turn up in a
    // message, an input field or anywhere else in it.
    const std::string text = e.details().dump();
    EXPECT_NE(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // username is an optional inside an optional: the outer one tells whether the key was in the
  // body, the inner one whether its value was non-null. Flattening them would make an explicit
  // null look like a field left out.
  EXPECT_FALSE(ProfileUpdateRequest::from_json(Json{{"email", "x@y.z"}}).username);
  auto null_name = ProfileUpdateRequest::from_json(Json{{"username", nullptr}});
  ASSERT_TRUE(null_name.username);
  EXPECT_FALSE(*null_name.username);
  // The name is kept as sent, spaces included; the record does not trim it.
  EXPECT_EQ(**ProfileUpdateRequest::from_json(Json{{"username", " bob "}}).username, " bob ");
  EXPECT_EQ(malformed_json_error().details()[0]["type"], "json_invalid");
}

TEST(PublicAuthRateLimiter, CountsRegistrationAndLoginApartPerAddress) {
  auto clock = std::make_shared<ManualClock>();
  // The arguments are 20 logins and 5 registrations per 60-second window. The loop admits
  // registrations at 0, 2, 4, 6 and 8 s and leaves the clock at 10 s, so the wait is 60 - 10 = 50
  // s.
  PublicAuthRateLimiter limiter(20, 5, 60, clock);
  const std::string reg = "/api/v1/auth/register", login = "/api/v1/auth/login";
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.check_request(reg, "POST", "10.0.0.1").first) << i;
    clock->advance(std::chrono::seconds(2));
  }
  auto refused = limiter.check_request(reg, "POST", "10.0.0.1");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, 50);  // the oldest admission is 10 s old
  EXPECT_TRUE(limiter.check_request(reg, "POST", "10.0.0.2").first);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.check_request(login, "POST", "10.0.0.1").first) << i;
  EXPECT_FALSE(limiter.check_request(login, "POST", "10.0.0.1").first);
  // Never limited: other methods and paths.
  EXPECT_TRUE(limiter.check_request(login, "GET", "10.0.0.1").first);
  EXPECT_TRUE(limiter.check_request("/api/v1/auth/token/refresh", "POST", "10.0.0.1").first);
  // Refusals do not prolong the block: past the window the address is admitted again.
  clock->advance(std::chrono::seconds(51));
  // The clock stands at 61 s. The admission made at 0 s has left the window while those from 2 s
  // on are still inside, so one place is free.
  EXPECT_TRUE(limiter.check_request(reg, "POST", "10.0.0.1").first);
  // No address shares "unknown".
  for (int i = 0; i < 5; ++i) limiter.check_request(reg, "POST", "");
  EXPECT_FALSE(limiter.check_request(reg, "POST", "").first);
}

TEST(PublicAuthRateLimiter, ConfiguredZeroAllowsOneAndRetryIsAtLeastOneSecond) {
  auto clock = std::make_shared<ManualClock>();
  // A configured limit of 0 behaves as 1 instead of shutting login off.
  auto limiter = make_public_auth_rate_limiter(Json{{"auth", {{"rate_limit", {{"login_per_minute", 0}}}}}}, clock);
  EXPECT_TRUE(limiter->check_request("/api/v1/auth/login", "POST", "a").first);
  clock->advance(std::chrono::milliseconds(59900));
  // At 59.9 s only 0.1 s of the window is left. The wait is rounded up to 1, so a client is not
  // told to retry after 0 seconds.
  auto refused = limiter->check_request("/api/v1/auth/login", "POST", "a");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, 1);
}

TEST(SlidingWindowLimiter, BoundedByKeysAndDropsEmptiedOnes) {
  using namespace std::chrono;
  SlidingWindowLimiter store(seconds(60), 3);
  SlidingWindowLimiter::TimePoint t{};
  // admit returns true when the key is over its limit, the opposite sense of check_request's first
  // value. The caller passes the limit and the time on each call.
  for (const char* k : {"a", "b", "c"}) EXPECT_FALSE(store.admit(k, 1, t));
  // A refused call counts as a use as well. Without that, "a" would be the oldest key and the next
  // line would evict it instead of "b".
  EXPECT_TRUE(store.admit("a", 1, t));  // "a" is now the most recently used
  EXPECT_FALSE(store.admit("d", 1, t));  // evicts "b", the least recently used
  EXPECT_EQ(store.tracked_keys(), 3u);
  EXPECT_FALSE(store.admit("b", 1, t)) << "an evicted key starts anew";
  t += seconds(61);
  EXPECT_FALSE(store.admit("e", 1, t));
  // The bound alone would allow 3 keys here, so 2 or fewer shows that keys with empty windows were
  // removed, not just one evicted to make room for "e".
  EXPECT_LE(store.tracked_keys(), 2u) << "keys whose window emptied are dropped";
}

}  // namespace
}  // namespace qv::identity
