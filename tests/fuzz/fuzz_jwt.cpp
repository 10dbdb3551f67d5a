// JWT decoding and checking: any text checked as a token (segments, base64url, JSON, signature),
// and, for claims the fuzzer writes, a token signed with the key and then checked, refreshed and
// read for its audience and user.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.hpp"
#include "kernel/json_reader.hpp"
#include "identity/jwt_auth_manager.hpp"
#include "kernel/clock.hpp"

using namespace qv;
using namespace qv::identity;

namespace {

const JWTAuthManager& manager(std::uint8_t alg) {
  static const auto clock = std::make_shared<ManualClock>();
  static const JWTAuthManager managers[] = {
      JWTAuthManager(Json{{"secret_key", "fuzz-key"}, {"algorithm", "HS256"}}, clock),
      JWTAuthManager(Json{{"secret_key", "fuzz-key"}, {"algorithm", "HS384"}}, clock),
      JWTAuthManager(Json{{"secret_key", "fuzz-key"}, {"algorithm", "HS512"}}, clock),
  };
  return managers[alg % 3];
}

void read_claims(const TokenCheck& check) {
  if (!check.valid || !check.payload) return;
  (void)resolve_token_audience(*check.payload);
  (void)token_user_id(*check.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const JWTAuthManager& jwt = manager(mode >> 1);
  const std::string text(in.rest());
  if (mode & 1) {
    read_claims(jwt.validate_token(text));
    (void)jwt.refresh_access_token(text);
    return 0;
  }
  const Json claims = read_json_or_discarded(text);
  if (claims.is_discarded() || !claims.is_object()) return 0;
  const std::string token = jwt.encode(claims);
  read_claims(jwt.validate_token(token));
  (void)jwt.refresh_access_token(token);
  return 0;
}
