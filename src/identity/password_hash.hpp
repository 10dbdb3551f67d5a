#pragma once
// bcrypt password hashes ($2b$, cost 12) through libcrypt. Slow on purpose (about 0.25 s):
// call only from the worker pool.
#include <string>
#include <string_view>

namespace qv::identity {

// Throws std::runtime_error when libcrypt cannot make a salt or a hash.
std::string bcrypt_hash(std::string_view password, int cost = 12);
// Whether the password matches the stored hash (constant-time comparison). Throws
// std::runtime_error when the stored text is not a bcrypt hash libcrypt can check against.
bool bcrypt_verify(std::string_view password, const std::string& hash);
// Checks the password against a hash that belongs to no account (made once, with a random
// salt), so a login for an unknown name costs what one for a known name costs.
void bcrypt_verify_unknown_user(std::string_view password);

}  // namespace qv::identity
