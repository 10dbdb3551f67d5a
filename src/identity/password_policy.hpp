#pragma once
// The password policy of the public accounts: a JSON map of lengths and required character
// classes (a role keeps its own as JSON text in `roles.password_policy`). Characters are
// Unicode code points; upper case is category Lu, lower case Ll, a digit Nd, a letter any L.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::db {
class Session;
}

namespace qv::identity {

struct PasswordPolicyResult {
  bool valid = true;
  std::vector<std::string> violations;  // in check order ("min_length:8", "require_digit", ...)
};

namespace password_policy {

// min_length 8, max_length 128, require_uppercase/lowercase/digit true, require_special false,
// disallow_common true.
extern const Json DEFAULT_PASSWORD_POLICY;
// The deny list, compared with the lower-cased password.
extern const std::vector<std::string> COMMON_PASSWORDS;

// A stored policy text to a full policy: the defaults overlaid with the entries of a JSON
// object (other keys kept); absent, empty, not JSON or not an object gives the defaults.
Json parse_password_policy(const std::optional<std::string>& raw);
// Checks the password; an empty (or null) policy means the defaults. A flag missing from the
// map counts as not set.
PasswordPolicyResult validate(std::string_view password, const Json& policy = Json::object());

// The policy of a role: its stored policy parsed, or the defaults when no role id is given or
// no such role exists.
Json policy_of_role(db::Session& session, std::optional<int64_t> role_id);

}  // namespace password_policy

}  // namespace qv::identity
