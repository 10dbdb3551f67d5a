// Token pairs, checking, refresh and revocation at a moved clock.
#include "identity/jwt_auth_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernel/base64.hpp"
#include "kernel/clock.hpp"
#include "kernel/logger.hpp"
#include "support/log_capture.hpp"

namespace qv::identity {
namespace {

using std::chrono::seconds;

// The claims of a token, read without checking it.
Json claims_of(const std::string& token) {
  // The payload lies between the two dots. The signature is ignored, so this also reads tokens
  // that a manager would refuse.
  auto a = token.find('.'), b = token.find('.', a + 1);
  std::string part = token.substr(a + 1, b - a - 1);
  // Maps the URL alphabet back to the standard one, '-' to '+' and '_' to '/', before decoding. No
  // "=" padding is added.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return Json::parse(*base64_decode(part));
}

// One manager with the key "k1" and defaults for the rest, on a clock that stands still until a
// test advances it, so issue and expiry times are exact numbers.
class JwtTest : public ::testing::Test {
 protected:
  // Must stay declared before jwt_: members are initialised in this order and jwt_ is given the
  // clock.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  JWTAuthManager jwt_{Json{{"secret_key", "k1"}}, clock_};
  // A valid token gives the empty string, so comparing with a message also fails when the token is
  // accepted.
  std::string error_of(const std::string& token) { return jwt_.validate_token(token).error.value_or(""); }
};

TEST_F(JwtTest, DefaultPairCarriesEveryClaim) {
  // No audience is passed; the claims below show that it then becomes "admin".
  Json pair = jwt_.generate_token_pair(5, "ann", true, "super_admin", {"db_view"});
  EXPECT_EQ(pair["token_type"], "Bearer");
  EXPECT_EQ(pair["expires_in"], 3600);
  // The second at which ManualClock starts; the clock has not moved yet, so it is the issue time.
  const long long now = 1700000000;
  Json access = claims_of(pair["access_token"]);
  // Compares the whole payload, so an additional claim fails too. The user id goes in as the
  // number 5 and comes out as the text "5".
  EXPECT_EQ(access, (Json{{"sub", "5"},
                          {"username", "ann"},
                          {"is_admin", true},
                          {"role", "super_admin"},
                          {"permissions", {"db_view"}},
                          {"type", "access"},
                          {"aud", "admin"},
                          {"iat", now},
                          {"exp", now + 3600},
                          {"iss", "quillvane"}}));
  Json refresh = claims_of(pair["refresh_token"]);
  EXPECT_EQ(refresh["type"], "refresh");
  // 7 * 24 * 3600 = 604800, a refresh lifetime of seven days.
  EXPECT_EQ(refresh["exp"].get<long long>() - refresh["iat"].get<long long>(), 604800);
  EXPECT_TRUE(jwt_.validate_token(pair["access_token"]).valid);
  EXPECT_TRUE(jwt_.validate_token(pair["refresh_token"]).valid);
}

// Configured lifetimes: whole seconds; what is no number or does not fit keeps the default.
TEST(JwtLifetimes, ConfiguredSecondsOrTheDefault) {
  // The same value is configured for both lifetimes; want is the access lifetime, and 3600 there
  // also marks "the default was kept".
  struct Case {
    Json ttl;
    int want;
  } cases[] = {
      {7200, 7200}, {90.9, 90}, {"7200", 3600}, {Json(), 3600}, {1e300, 3600},
      {std::numeric_limits<double>::quiet_NaN(), 3600}, {int64_t{1} << 40, 3600}, {-1.5, -1},
  };
  // Fractions are cut towards zero, so 90.9 gives 90 and -1.5 gives -1: a negative number is taken
  // as it is. 2^40 does not fit an int and falls back to the default, as does the text "7200".
  for (const auto& c : cases) {
    JWTAuthManager jwt(Json{{"secret_key", "k"}, {"access_token_ttl", c.ttl}, {"refresh_token_ttl", c.ttl}});
    EXPECT_EQ(jwt.access_token_ttl(), c.want) << c.ttl;
    // Where the access lifetime fell back to 3600, the refresh lifetime must have fallen back to
    // its own default, 604800.
    EXPECT_EQ(jwt.refresh_token_ttl(), c.want == 3600 ? 604800 : c.want) << c.ttl;
  }
}

// A secret YAML reads as a number is the operator's text: tokens signed before a restart still
// verify after it.
TEST_F(JwtTest, ASecretWrittenUnquotedIsUsedAsItsText) {
  // Three managers that share no state, only the clock: a token passes between them only if they
  // arrive at the same key.
  JWTAuthManager quoted(Json{{"secret_key", "12345"}}, clock_);
  JWTAuthManager unquoted(Json{{"secret_key", 12345}}, clock_);
  JWTAuthManager again(Json{{"secret_key", 12345}}, clock_);
  const std::string token = quoted.generate_access_token(5, "ann");
  EXPECT_TRUE(unquoted.validate_token(token).valid);
  EXPECT_TRUE(again.validate_token(unquoted.generate_access_token(5, "ann")).valid);
}

TEST_F(JwtTest, FaultsOfTheToken) {
  const std::string good = jwt_.generate_access_token(5, "ann");
  JWTAuthManager other_key(Json{{"secret_key", "k2"}}, clock_);
  JWTAuthManager other_issuer(Json{{"secret_key", "k1"}, {"issuer", "elsewhere"}}, clock_);
  // Same key as jwt_, so the refusal comes from the algorithm and not from a different secret.
  JWTAuthManager hs512(Json{{"secret_key", "k1"}, {"algorithm", "HS512"}}, clock_);
  Json claims = claims_of(good);
  // Puts another header before the payload of a good token and leaves the signature empty, with
  // the final dot kept so that there are still three segments.
  std::string unsigned_token = std::string("eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.") +
                               good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1) + ".";
  // Each token departs from an acceptable one in one respect, so the message shows which check
  // refused it. The wrong issuer, for example, comes with a correct signature.
  struct Case {
    const char* name;
    std::string token;
    std::string error;
  } cases[] = {
      {"another key", other_key.generate_access_token(5, "ann"), "Invalid token: Signature verification failed"},
      {"another issuer", other_issuer.generate_access_token(5, "ann"), "Invalid token: Invalid issuer"},
      {"alg none", unsigned_token, "Invalid token: The specified alg value is not allowed"},
      {"HS512 under HS256", hs512.generate_access_token(5, "ann"),
       "Invalid token: The specified alg value is not allowed"},
      {"not a token", "abc", "Invalid token: Not enough segments"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.token), c.error) << c.name;

  // Exactly at the expiry time the token is already refused: with iat 1700000000 the last good
  // second is 1700003599.
  clock_->advance(seconds(3600));
  EXPECT_EQ(error_of(good), "Token has expired");
}

TEST_F(JwtTest, MissingAudienceIsAdminWithAWarningEachTime) {
  test::LogCapture logs;
  const Logger log("core.jwt_auth");  // made after the capture: it writes there
  Json claims = claims_of(jwt_.generate_access_token(5, "ann"));
  claims.erase("aud");
  // encode signs whatever claims it is given with the manager's key, so the altered payload passes
  // the signature check.
  std::string token = jwt_.encode(claims);
  for (int i = 0; i < 2; ++i) {
    TokenCheck check = jwt_.validate_token(token);
    ASSERT_TRUE(check.valid);
    EXPECT_EQ(resolve_token_audience(*check.payload, &log), "admin");
  }
  const std::string text = logs.text();
  const std::string warning = "JWT token missing aud claim; treating as admin (legacy grace)";
  // First and last occurrence differ only if the warning stands in the log at least twice, once
  // for each pass. With no warning both are npos and the check fails.
  EXPECT_NE(text.find(warning), text.rfind(warning)) << text;
}

TEST_F(JwtTest, RefreshKeepsClaimsAndAudience) {
  for (std::string_view aud : {AUD_ADMIN, AUD_PUBLIC}) {
    Json pair = jwt_.generate_token_pair(9, "bob", false, "operator", {"metrics_view"}, aud);
    // Moves the time between issue and refresh, so that the new token's iat can be told from the
    // old one's.
    clock_->advance(seconds(10));
    auto refreshed = jwt_.refresh_access_token(pair["refresh_token"]);
    ASSERT_TRUE(refreshed) << aud;
    EXPECT_EQ((*refreshed)["token_type"], "Bearer");
    EXPECT_EQ((*refreshed)["expires_in"], 3600);
    Json c = claims_of((*refreshed)["access_token"]);
    EXPECT_EQ(c["type"], "access");
    EXPECT_EQ(c["aud"], aud);
    EXPECT_EQ(c["sub"], "9");
    EXPECT_EQ(c["role"], "operator");
    // The braces make an array of one text, not a text.
    EXPECT_EQ(c["permissions"], (Json{"metrics_view"}));
    // The new access token counts from the moment of the refresh, not from the issue of the
    // refresh token.
    EXPECT_EQ(c["iat"], claims_of(pair["refresh_token"])["iat"].get<long long>() + 10);
    // An access token is refused as a refresh token, even though it is valid and unexpired.
    EXPECT_FALSE(jwt_.refresh_access_token(pair["access_token"])) << aud;
  }
  EXPECT_FALSE(jwt_.refresh_access_token("garbage"));
}

// A refresh token signed with our key but without a username (or with one that is not a text)
// still refreshes, to an access token with an empty username.
TEST_F(JwtTest, RefreshWithoutUsernameGivesEmptyUsername) {
  const long long now = 1700000000;
  // Null stands for "leave the claim out"; the number and the array are put in as they are.
  for (const Json& username : {Json(), Json(7), Json::array()}) {
    // Role, permissions and is_admin are left out as well, so refreshing must cope with a payload
    // of these few claims.
    Json claims = {{"sub", "3"}, {"type", "refresh"}, {"aud", "public"}, {"iss", "quillvane"},
                   {"iat", now},  {"exp", now + 600}};
    if (!username.is_null()) claims["username"] = username;
    auto refreshed = jwt_.refresh_access_token(jwt_.encode(claims));
    ASSERT_TRUE(refreshed) << username;
    Json c = claims_of((*refreshed)["access_token"]);
    EXPECT_EQ(c["username"], "") << username;
    EXPECT_EQ(c["sub"], "3");
    EXPECT_EQ(c["aud"], "public");
  }
}

TEST_F(JwtTest, Revocation) {
  const std::string first = jwt_.generate_access_token(5, "ann");
  jwt_.revoke_token(first);
  EXPECT_EQ(error_of(first), "Token has been revoked");
  // Without this second the next token would have the same claims and so the same text as the
  // revoked one, and would be refused with it.
  clock_->advance(seconds(1));
  EXPECT_TRUE(jwt_.validate_token(jwt_.generate_access_token(5, "ann")).valid);

  // Every earlier token of the user, both types and audiences, also one of the same second.
  Json admin_pair = jwt_.generate_token_pair(7, "cid");
  Json public_pair = jwt_.generate_token_pair(7, "cid", false, "", {}, AUD_PUBLIC);
  const std::string other_user = jwt_.generate_access_token(8, "dan");
  // The clock stood at a full second: the revocation happens at .3 and the next token is made at
  // .6. As iat holds whole seconds, that token cannot be told from an earlier one and is refused
  // too.
  clock_->advance(std::chrono::milliseconds(300));
  jwt_.revoke_user_tokens(7);
  clock_->advance(std::chrono::milliseconds(300));
  const std::string same_second = jwt_.generate_access_token(7, "cid");
  for (const std::string& t :
       {admin_pair["access_token"].get<std::string>(), admin_pair["refresh_token"].get<std::string>(),
        public_pair["access_token"].get<std::string>(), public_pair["refresh_token"].get<std::string>(), same_second})
    EXPECT_EQ(error_of(t), "Token has been revoked");
  EXPECT_TRUE(jwt_.validate_token(other_user).valid);
  // From .6 to 1.6, so iat is the next second and the user's new tokens count again.
  clock_->advance(seconds(1));
  EXPECT_TRUE(jwt_.validate_token(jwt_.generate_access_token(7, "cid")).valid);
}

// The same token in another spelling: a segment with "=" padding, or the signature in the
// other base64 alphabet.
std::string padded(const std::string& token, int segment) {
  std::vector<std::string> parts;
  // Has no condition of its own: it ends at the segment after which no dot follows.
  for (std::size_t from = 0;;) {
    auto dot = token.find('.', from);
    parts.push_back(token.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  // A length that is already a multiple of 4 needs no padding, so four "=" are added to make the
  // spelling differ. Otherwise the loop fills up, for example 43 characters to 44.
  if (parts[segment].size() % 4 == 0) parts[segment] += "====";
  while (parts[segment].size() % 4 != 0) parts[segment] += '=';
  return parts[0] + "." + parts[1] + "." + parts[2];
}
std::string standard_alphabet(const std::string& token) {
  std::string out = token;
  // Starts after the last dot, so header and payload keep their spelling. A signature without '-'
  // or '_' comes back unchanged.
  for (auto i = out.rfind('.') + 1; i < out.size(); ++i) out[i] = out[i] == '-' ? '+' : out[i] == '_' ? '/' : out[i];
  return out;
}
// A signature of the other alphabet: re-signs until the signature holds '-' or '_'.
std::string token_with_url_only_signature(JWTAuthManager& jwt, ManualClock& clock) {
  // Tries until it succeeds; roughly three of four signatures qualify, so few rounds are needed.
  // It may advance the caller's clock, so take the time afterwards.
  for (int i = 0;; ++i) {
    std::string t = jwt.generate_access_token(5, "ann" + std::to_string(i));
    // The search starts at the last dot: a '-' or '_' in the header or payload does not count.
    if (t.find_first_of("-_", t.rfind('.')) != std::string::npos) return t;
    clock.advance(seconds(1));
  }
}

TEST_F(JwtTest, DecodingIsStrictBase64Url) {
  const std::string good = token_with_url_only_signature(jwt_, *clock_);
  ASSERT_TRUE(jwt_.validate_token(good).valid);
  // The last signature character carries unused low bits (a 32-byte HMAC is 43 characters):
  // another character with the same high bits decodes to the same bytes when read leniently.
  std::string trailing = good;
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto v = alphabet.find(trailing.back());
    // Flips the lowest of the character's six bits, for example 'A' (0) to 'B' (1). 43 characters
    // hold 258 bits for 256 bits of signature, so this bit lies in the unused two.
    trailing.back() = alphabet[v ^ 1];
  }
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // the whole text, or its start
  } cases[] = {
      {"signature padded", padded(good, 2), "Invalid token: Invalid crypto padding"},
      {"payload padded", padded(good, 1), "Invalid token: Invalid payload padding"},
      {"header padded", padded(good, 0), "Invalid token: Invalid header padding"},
      {"standard alphabet", standard_alphabet(good), "Invalid token: Invalid crypto padding"},
      {"non-zero trailing bits", trailing, "Invalid token: Invalid crypto padding"},
      {"truncated by one character", good.substr(0, good.size() - 1), "Invalid token: "},
      {"truncated to an impossible length", good.substr(0, good.size() - 2),
       "Invalid token: Invalid crypto padding"},
      {"truncated payload", good.substr(0, good.find('.') + 5) + good.substr(good.rfind('.')),
       "Invalid token: Signature verification failed"},
  };
  // With one character less, 42 remain: 252 bits, or 31 bytes and 4 spare bits. Whether those bits
  // are zero varies with the signature, so either of two errors may come and only the start is
  // compared. 41 characters can never be base64, which makes that error fixed.
  for (const auto& c : cases) {
    const std::string error = error_of(c.token);
    // An expected text that ends in a space is a prefix; any other must match in full.
    EXPECT_EQ(c.error.back() == ' ' ? error.substr(0, c.error.size()) : error, c.error) << c.name << ": " << c.token;
  }
}

TEST_F(JwtTest, RevocationHoldsForEverySpelling) {
  const std::string access = token_with_url_only_signature(jwt_, *clock_);
  const std::string refresh = jwt_.generate_refresh_token(5, "ann");
  for (const std::string& token : {access, refresh}) {
    jwt_.revoke_token(token);
    // Other spellings need only be invalid, for whatever reason, since decoding may refuse them
    // before the revocation is looked up. The exact message is checked for the token itself.
    for (const std::string& spelling : {token, padded(token, 2), padded(token, 1), standard_alphabet(token)})
      EXPECT_FALSE(jwt_.validate_token(spelling).valid) << spelling;
    EXPECT_EQ(error_of(token), "Token has been revoked");
  }
  EXPECT_FALSE(jwt_.refresh_access_token(refresh));
  EXPECT_FALSE(jwt_.refresh_access_token(padded(refresh, 2)));
  // Revoking a respelled token revokes the token itself.
  clock_->advance(seconds(1));
  const std::string other = token_with_url_only_signature(jwt_, *clock_);
  // Both changes at once, standard alphabet and padding, must still lead to the entry of the
  // original token.
  jwt_.revoke_token(padded(standard_alphabet(other), 2));
  EXPECT_EQ(error_of(other), "Token has been revoked");
  // The access token, the refresh token and the last one: a respelled token takes one entry like
  // any other.
  EXPECT_EQ(jwt_.revoked_tokens_count(), 3u);
}

TEST_F(JwtTest, RevokedTokensAreDroppedOnceExpired) {
  jwt_.revoke_token(jwt_.generate_access_token(5, "ann"));
  jwt_.revoke_token(jwt_.generate_refresh_token(5, "ann"));
  EXPECT_EQ(jwt_.revoked_tokens_count(), 2u);
  // Exactly the access lifetime: the first access token has expired, the refresh token has not.
  clock_->advance(seconds(3600));
  jwt_.revoke_token(jwt_.generate_access_token(5, "ann"));
  EXPECT_EQ(jwt_.revoked_tokens_count(), 2u);  // the first access token has expired
  // Now the refresh token and the second access token are past their expiry too, and only the
  // token revoked next remains.
  clock_->advance(seconds(604800));
  jwt_.revoke_token(jwt_.generate_access_token(5, "ann"));
  EXPECT_EQ(jwt_.revoked_tokens_count(), 1u);

  // A token not signed here says any expiry it likes: its revocation is still gone once every
  // token this manager could have issued by then has expired.
  auto part = [](const Json& j) { return base64_encode(j.dump(), Base64Alphabet::url, false); };
  // The third segment is just the encoded expiry, no signature: revoke_token takes such tokens as
  // well. It also makes the two texts differ.
  for (const Json& exp : {Json(4102444800LL), Json(1e300)})
    jwt_.revoke_token(part({{"alg", "HS256"}}) + "." + part({{"sub", "5"}, {"exp", exp}}) + "." + part(exp));
  // One entry left from before plus the two made here.
  EXPECT_EQ(jwt_.revoked_tokens_count(), 3u);
  // One second beyond the longest lifetime the manager gives out, which bounds how long these
  // entries stay whatever expiry they claim.
  clock_->advance(seconds(604800 + 1));
  jwt_.revoke_token(jwt_.generate_access_token(5, "ann"));
  EXPECT_EQ(jwt_.revoked_tokens_count(), 1u);
}

}  // namespace
}  // namespace qv::identity
