/*
 * Issues signed tokens, checks them and keeps the lists of revoked ones. Issuing runs from the
 * claims through make_token and encode to sign; validate_token goes the other way, recomputing the
 * signature over the received text before it reads any claim. Revocation has two forms, one token
 * by its signature bytes and a whole user by time, and both are looked up under mu_ during
 * validation. Each form is held in a map for lookup and in a time-ordered set for pruning, and the
 * two must change together under the same lock.
 */
#include "identity/jwt_auth_manager.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "identity/rbac_manager.hpp"
#include "kernel/base64.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/json_reader.hpp"

namespace qv::identity {

namespace {

// Written without padding, because b64url_decode refuses `=`.
std::string b64url_encode(std::string_view in) { return base64_encode(in, Base64Alphabet::url, false); }

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict base64url: the URL-safe alphabet only, no padding, unused trailing bits zero. Each
// byte string then has exactly one spelling, so a token cannot be respelled past a check.
std::optional<std::string> b64url_decode(std::string_view in) {
  // Every four characters carry three bytes; a single character left over holds 6 bits, too few
  // for a byte, so no encoder produces that length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64url_value(c);
    if (v < 0) return std::nullopt;
    // At most 6 bits wait from earlier characters and 6 are added, so 12 bits are enough and the
    // mask keeps the accumulator from growing.
    acc = (acc << 6 | unsigned(v)) & 0xFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xFF);
    }
  }
  // `QQ` decodes to the byte `A` with four zero bits left over and passes; `QR` would give the
  // same byte with 0001 left over and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The bytes a token's signature segment stands for, read leniently (either alphabet, padding
// and stray trailing bits ignored), so every spelling of one token gives the same key.
std::optional<std::string> signature_bytes_lenient(std::string_view token) {
  auto dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : token.substr(dot + 1)) {
    int v = c == '+' ? 62 : c == '/' ? 63 : b64url_value(c);
    // The padding test has to come before the check of v, since `=` has no value and would
    // otherwise make the signature unreadable.
    if (c == '=') break;
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | unsigned(v)) & 0xFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xFF);
    }
  }
  // An empty signature counts as unreadable; otherwise all tokens ending in a dot would share one
  // revocation key.
  if (out.empty()) return std::nullopt;
  return out;
}

// The revocation key of a token: its signature's bytes, which no respelling of the token
// changes; the text itself for anything that has no readable signature.
std::string revocation_key(std::string_view token) {
  // The leading letter keeps the two kinds of key apart, so a text can never equal the bytes of
  // some signature. validate_token looks up only the "s" kind, with the same prefix; change both
  // places together.
  if (auto sig = signature_bytes_lenient(token)) return "s" + *sig;
  return "t" + std::string(token);
}

// A null result marks an unsupported name. The constructor tests for it and falls back to HS256,
// so sign always has a digest to work with.
const EVP_MD* digest_for(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// A fault of the token itself (answered "Invalid token: ...").
struct TokenFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string resolve_token_audience(const Json& claims, const Logger* logger) {
  if (claims.is_object()) {
    auto it = claims.find("aud");
    if (it != claims.end() && it->is_string()) {
      const auto& aud = it->get_ref<const std::string&>();
      if (aud == AUD_ADMIN || aud == AUD_PUBLIC) return aud;
    }
  }
  static const Logger fallback("core.jwt_auth");
  (logger ? *logger : fallback).warning("JWT token missing aud claim; treating as admin (legacy grace)");
  return std::string(AUD_ADMIN);
}

// The text must be a number from end to end: "42" gives 42, while "", "42x" and "+42" give
// nothing, as does a value too large for the type.
std::optional<long long> token_user_id(const Json& claims) {
  auto it = claims.is_object() ? claims.find("sub") : claims.end();
  if (!claims.is_object() || it == claims.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

JWTAuthManager::JWTAuthManager(const Json& config, std::shared_ptr<Clock> clock, std::shared_ptr<RandomSource> random)
    : clock_(clock ? std::move(clock) : Clock::system()) {
  Json c = config.is_object() ? config : Json::object();
  // A secret written unquoted in YAML is still the operator's: a random one would end every token
  // at each restart.
  secret_ = json_scalar_text(json_member(c, "secret_key"));
  // Managers that each make up their own secret refuse one another's tokens, so several processes
  // need a configured one to share logins.
  if (secret_.empty()) secret_ = (random ? random : RandomSource::secure())->hex(32);
  // The `contains` test comes first because `[]` on a mutable object would insert a missing key.
  if (c.contains("algorithm") && c["algorithm"].is_string()) algorithm_ = c["algorithm"].get<std::string>();
  if (!digest_for(algorithm_)) {
    log_.warning("Unsupported JWT algorithm %s; using HS256", algorithm_);
    algorithm_ = "HS256";
  }
  // A lifetime that is no number or does not fit keeps the default.
  access_ttl_ = json_int(json_member(c, "access_token_ttl")).value_or(access_ttl_);
  refresh_ttl_ = json_int(json_member(c, "refresh_token_ttl")).value_or(refresh_ttl_);
  if (c.contains("issuer") && c["issuer"].is_string()) issuer_ = c["issuer"].get<std::string>();
}

// Returns the raw MAC bytes, not text: 32 for HS256, 48 for HS384 and 64 for HS512. The buffer has
// the library's maximum digest size, and `len` says how much of it was filled.
std::string JWTAuthManager::sign(std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(digest_for(algorithm_), secret_.data(), int(secret_.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// The signature covers the encoded text with the dot between its parts, not the JSON. A checker
// can thus verify the received characters as they are, without having to reproduce the same
// serialization.
std::string JWTAuthManager::encode(const Json& claims) const {
  Json header = {{"alg", algorithm_}, {"typ", "JWT"}};
  std::string signing_input = b64url_encode(header.dump()) + "." + b64url_encode(claims.dump());
  return signing_input + "." + b64url_encode(sign(signing_input));
}

std::string JWTAuthManager::make_token(long long user_id, const std::string& username, bool is_admin,
                                       const std::string& role, const std::vector<std::string>& permissions,
                                       std::string_view type, std::string_view audience, int ttl) const {
  // Rounded down to a whole second, which the comparison in validate_token relies on. Issued at
  // 1000.9 with a lifetime of 3600, a token has `iat` 1000 and `exp` 4600.
  auto iat = static_cast<long long>(std::floor(clock_->unix_seconds()));
  Json claims = {{"sub", std::to_string(user_id)},
                 {"username", username},
                 {"is_admin", is_admin},
                 {"role", role},
                 {"permissions", permissions},
                 {"type", type},
                 {"aud", audience},
                 {"iat", iat},
                 {"exp", iat + ttl},
                 {"iss", issuer_}};
  return encode(claims);
}

std::string JWTAuthManager::generate_access_token(long long user_id, const std::string& username, bool is_admin,
                                                  const std::string& role, const std::vector<std::string>& permissions,
                                                  std::string_view audience) const {
  log_.debug("Access token issued for user %s", username);
  return make_token(user_id, username, is_admin, role, permissions, TokenType::ACCESS, audience, access_ttl_);
}

std::string JWTAuthManager::generate_refresh_token(long long user_id, const std::string& username,
                                                   std::string_view audience, bool is_admin, const std::string& role,
                                                   const std::vector<std::string>& permissions) const {
  log_.debug("Refresh token issued for user %s", username);
  return make_token(user_id, username, is_admin, role, permissions, TokenType::REFRESH, audience, refresh_ttl_);
}

// Failures come back as a result with the reason, not as an exception. The order of the checks
// decides which reason is given: a token both revoked and expired is reported as revoked.
TokenCheck JWTAuthManager::validate_token(const std::string& token) const {
  TokenCheck out;
  try {
    Json payload;
    std::string signature;
    {
      auto p1 = token.find('.');
      auto p2 = p1 == std::string::npos ? std::string::npos : token.find('.', p1 + 1);
      // Exactly two dots are required; a third one is refused as well, under the same message.
      if (p2 == std::string::npos || token.find('.', p2 + 1) != std::string::npos)
        throw TokenFault("Not enough segments");
      auto header_text = b64url_decode(std::string_view(token).substr(0, p1));
      auto payload_text = b64url_decode(std::string_view(token).substr(p1 + 1, p2 - p1 - 1));
      auto sig = b64url_decode(std::string_view(token).substr(p2 + 1));
      if (!header_text) throw TokenFault("Invalid header padding");
      if (!payload_text) throw TokenFault("Invalid payload padding");
      if (!sig) throw TokenFault("Invalid crypto padding");
      Json header = read_json_or_discarded(*header_text);
      if (!header.is_object()) throw TokenFault("Invalid header string");
      // The algorithm is fixed by the configuration, and the header may only confirm it. Letting
      // the header choose would leave the way of checking to whoever wrote the token.
      if (!header.contains("alg") || header["alg"] != algorithm_) throw TokenFault("The specified alg value is not allowed");
      std::string expected = sign(std::string_view(token).substr(0, p2));
      // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
      // both sides. It is used instead of `==` because its running time does not depend on where
      // the bytes differ.
      if (expected.size() != sig->size() || CRYPTO_memcmp(expected.data(), sig->data(), sig->size()) != 0)
        throw TokenFault("Signature verification failed");
      // Parsed only once the signature has matched, so everything below works on claims signed
      // with this manager's key.
      payload = read_json_or_discarded(*payload_text);
      if (!payload.is_object()) throw TokenFault("Invalid payload string: must be a json object");
      signature = std::move(*sig);
    }
    {
      std::lock_guard lock(mu_);
      // The strict decoding above and the lenient one in revocation_key give the same bytes for a
      // well-formed signature, so this finds a token that was revoked under another spelling.
      if (revoked_.count("s" + signature)) return {false, std::nullopt, "Token has been revoked"};
      auto uid = token_user_id(payload);
      if (uid && payload.contains("iat") && payload["iat"].is_number()) {
        auto it = user_revocations_.find(*uid);
        // `iat` is a whole second and the revocation time may have a fraction. After a revocation
        // at 1000.7, a token with `iat` 1000 is refused even if issued at 1000.9, and one with
        // `iat` 1001 is accepted.
        if (it != user_revocations_.end() && payload["iat"].get<double>() <= it->second)
          return {false, std::nullopt, "Token has been revoked"};
      }
    }
    if (payload.contains("exp")) {
      if (!payload["exp"].is_number()) throw TokenFault("Expiration Time claim (exp) must be an integer.");
      // The expiry second itself no longer counts as valid: with `exp` 4600 the token is refused
      // from 4600.0 on.
      if (clock_->unix_seconds() >= payload["exp"].get<double>()) return {false, std::nullopt, "Token has expired"};
    }
    if (!payload.contains("iss")) throw TokenFault("Token is missing the \"iss\" claim");
    if (payload["iss"] != issuer_) throw TokenFault("Invalid issuer");
    // A missing type becomes null, matches neither kind and is refused below.
    Json type = payload.value("type", Json());
    if (type != TokenType::ACCESS && type != TokenType::REFRESH) return {false, std::nullopt, "Invalid token type"};
    out.valid = true;
    out.payload = std::move(payload);
    return out;
  } catch (const TokenFault& e) {
    // This handler must stay ahead of the general one: TokenFault derives from std::exception and
    // would be caught there, logged as an error and reported with the other prefix.
    return {false, std::nullopt, std::string("Invalid token: ") + e.what()};
  } catch (const std::exception& e) {
    log_.error("Ошибка при валидации токена: %s", e.what());
    return {false, std::nullopt, std::string("Token validation error: ") + e.what()};
  }
}

void JWTAuthManager::revoke_token(const std::string& token) {
  const double now = clock_->unix_seconds();
  // The fallback when no expiry can be read from the token: the entry is kept for one refresh
  // lifetime.
  double exp = now + refresh_ttl_;
  auto p1 = token.find('.');
  auto p2 = p1 == std::string::npos ? std::string::npos : token.find('.', p1 + 1);
  if (p2 != std::string::npos) {
    if (auto text = b64url_decode(std::string_view(token).substr(p1 + 1, p2 - p1 - 1))) {
      Json claims = read_json_or_discarded(*text);
      if (claims.is_object() && claims.contains("exp") && claims["exp"].is_number()) exp = claims["exp"].get<double>();
    }
  }
  // The claims are not verified here: no token issued by now outlives the longest lifetime, so
  // a later expiry would only keep the entry for ever.
  exp = std::min(exp, now + std::max(access_ttl_, refresh_ttl_));
  {
    std::lock_guard lock(mu_);
    prune_revocations(now);
    // The set stores the address of the map's key. That works because std::map never moves its
    // elements, so the address holds until the entry is erased.
    auto [it, fresh] = revoked_.try_emplace(revocation_key(token), exp);
    if (!fresh) {
      // The set entry is found by its old expiry, so it has to go before `it->second` is
      // overwritten. In the reverse order the stale pair would stay behind and later prune the
      // token at the wrong time.
      revoked_by_expiry_.erase({it->second, &it->first});
      it->second = exp;
    }
    revoked_by_expiry_.emplace(exp, &it->first);
  }
  log_.debug("Токен отозван");
}

void JWTAuthManager::revoke_user_tokens(long long user_id) {
  {
    std::lock_guard lock(mu_);
    // Read under the lock, so the time recorded is not made older by waiting for mu_.
    double now = clock_->unix_seconds();
    prune_revocations(now);
    auto [it, fresh] = user_revocations_.try_emplace(user_id, now);
    if (!fresh) {
      // As in revoke_token, the old pair is removed while the map still holds the time that
      // identifies it. Each user has one entry, carrying the latest revocation.
      user_revocations_by_time_.erase({it->second, user_id});
      it->second = now;
    }
    user_revocations_by_time_.emplace(now, user_id);
  }
  log_.info("Отозваны все токены пользователя %s", user_id);
}

void JWTAuthManager::prune_revocations(double now) {
  // A revoked token past its expiry is refused by the expiry anyway; a user-wide revocation
  // older than every lifetime names only tokens that have expired.
  while (!revoked_by_expiry_.empty() && revoked_by_expiry_.begin()->first <= now) {
    // The map entry goes first, since the key is reached through the set's pointer. That pointer
    // then dangles until the next line, which erases by iterator and so compares no keys.
    revoked_.erase(revoked_.find(*revoked_by_expiry_.begin()->second));
    revoked_by_expiry_.erase(revoked_by_expiry_.begin());
  }
  // With the default lifetimes the longer is 604800 seconds: at time 1000000, revocations made
  // before 395200 are dropped.
  const double oldest = now - std::max(access_ttl_, refresh_ttl_);
  while (!user_revocations_by_time_.empty() && user_revocations_by_time_.begin()->first < oldest) {
    user_revocations_.erase(user_revocations_by_time_.begin()->second);
    user_revocations_by_time_.erase(user_revocations_by_time_.begin());
  }
}

// Expired entries are counted until the next revocation, because pruning happens only then.
std::size_t JWTAuthManager::revoked_tokens_count() const {
  std::lock_guard lock(mu_);
  return revoked_.size();
}

// `expires_in` describes the access token only. Each token reads the clock for itself, so the two
// `iat` values can differ by a second.
Json JWTAuthManager::generate_token_pair(long long user_id, const std::string& username, bool is_admin,
                                         const std::string& role, const std::vector<std::string>& permissions,
                                         std::string_view audience) const {
  return Json{{"access_token", generate_access_token(user_id, username, is_admin, role, permissions, audience)},
              {"refresh_token", generate_refresh_token(user_id, username, audience, is_admin, role, permissions)},
              {"token_type", "Bearer"},
              {"expires_in", access_ttl_}};
}

std::optional<Json> JWTAuthManager::refresh_access_token(const std::string& refresh_token) const {
  TokenCheck check = validate_token(refresh_token);
  // The type is tested here because validate_token accepts both kinds; without it an access token
  // could be used to renew itself.
  if (!check.valid || !check.payload || check.payload->value("type", Json()) != TokenType::REFRESH) {
    log_.warning("Невалидный refresh token: %s", check.error.value_or(""));
    return std::nullopt;
  }
  const Json& c = *check.payload;
  // Claims of an unexpected type fall back to the weakest value instead of throwing: a role that
  // is no text becomes empty, and `is_admin` holds only for a JSON true.
  const Json role = c.value("role", Json(""));
  const Json username = c.value("username", Json(""));
  std::string access = generate_access_token(
      token_user_id(c).value_or(0), username.is_string() ? username.get<std::string>() : "",
      c.value("is_admin", Json(false)) == Json(true), role.is_string() ? role.get<std::string>() : "",
      RBACManager::grants_from_json(c.value("permissions", Json())), resolve_token_audience(c, &log_));
  return Json{{"access_token", std::move(access)}, {"token_type", "Bearer"}, {"expires_in", access_ttl_}};
}

}  // namespace qv::identity
