/*
 * Loads the password policy of a role and checks passwords against it. The stored JSON is laid
 * over the defaults; validate then walks the password once to gather its length and character
 * classes, tests one rule after another and collects the violations instead of stopping at the
 * first.
 */
#include "identity/password_policy.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "identity/unicode_text.hpp"
#include "kernel/json_reader.hpp"

namespace qv::identity::password_policy {

const Json DEFAULT_PASSWORD_POLICY = {{"min_length", 8},         {"max_length", 128},   {"require_uppercase", true},
                                      {"require_lowercase", true}, {"require_digit", true}, {"require_special", false},
                                      {"disallow_common", true}};

const std::vector<std::string> COMMON_PASSWORDS = {"12345678", "password", "qwerty123"};

namespace {

struct Classes {
  std::size_t length = 0;
  bool upper = false;
  bool lower = false;
  bool digit = false;
  bool special = false;
};

Classes classify(std::string_view password) {
  Classes c;
  const auto* s = reinterpret_cast<const uint8_t*>(password.data());
  const auto n = static_cast<int32_t>(password.size());
  for (int32_t i = 0; i < n;) {
    UChar32 ch;
    U8_NEXT(s, i, n, ch);
    ++c.length;
    // U8_NEXT gives a negative value for an ill-formed sequence. Read as U+FFFD, a symbol, it adds
    // one to the length and counts as special.
    const int8_t type = u_charType(ch < 0 ? 0xFFFD : ch);
    c.upper |= type == U_UPPERCASE_LETTER;
    c.lower |= type == U_LOWERCASE_LETTER;
    const bool digit = type == U_DECIMAL_DIGIT_NUMBER;
    c.digit |= digit;
    const bool letter = (U_MASK(type) & U_GC_L_MASK) != 0;
    // Whatever is neither letter nor decimal digit is special, spaces included. A letter without
    // case sets no flag and adds only to the length.
    c.special |= !letter && !digit;
  }
  return c;
}

bool flag(const Json& policy, const char* key) { return json_truthy(json_member(policy, key)); }

// The key must be a numeric entry of the defaults, since the fallback is read from there.
int64_t bound(const Json& policy, const char* key) {
  if (auto n = json_whole_number(json_member(policy, key))) return *n;
  return DEFAULT_PASSWORD_POLICY[key].get<int64_t>();
}

}  // namespace

Json parse_password_policy(const std::optional<std::string>& raw) {
  Json policy = DEFAULT_PASSWORD_POLICY;
  if (!raw || raw->empty()) return policy;
  Json parsed = read_json_or_discarded(*raw);
  if (!parsed.is_object()) return policy;
  // Overlays key by key: {"min_length": 12} gives 12 and leaves max_length at 128.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) policy[it.key()] = it.value();
  return policy;
}

PasswordPolicyResult validate(std::string_view password, const Json& policy_in) {
  // A non-empty policy is used as it is, without merging: a missing bound still falls back to its
  // default through bound(), a missing flag does not.
  const Json& policy = policy_in.is_object() && !policy_in.empty() ? policy_in : DEFAULT_PASSWORD_POLICY;
  const Classes c = classify(password);
  PasswordPolicyResult r;
  auto fail = [&r](std::string v) { r.violations.push_back(std::move(v)); };
  const int64_t min_length = bound(policy, "min_length");
  const int64_t max_length = bound(policy, "max_length");
  const auto length = static_cast<int64_t>(c.length);
  // With the defaults, "Abc" has length 3, both cases and no digit, so the list becomes
  // "min_length:8", "require_digit".
  if (length < min_length) fail("min_length:" + std::to_string(min_length));
  if (length > max_length) fail("max_length:" + std::to_string(max_length));
  if (flag(policy, "require_uppercase") && !c.upper) fail("require_uppercase");
  if (flag(policy, "require_lowercase") && !c.lower) fail("require_lowercase");
  if (flag(policy, "require_digit") && !c.digit) fail("require_digit");
  if (flag(policy, "require_special") && !c.special) fail("require_special");
  if (flag(policy, "disallow_common")) {
    // The whole password has to match an entry: "Password" is refused by this rule, "password1" is
    // not.
    const std::string lowered = lower_case(password);
    if (std::find(COMMON_PASSWORDS.begin(), COMMON_PASSWORDS.end(), lowered) != COMMON_PASSWORDS.end())
      fail("disallow_common");
  }
  r.valid = r.violations.empty();
  return r;
}

Json policy_of_role(db::Session& session, std::optional<int64_t> role_id) {
  if (!role_id) return DEFAULT_PASSWORD_POLICY;
  auto row = session.execute("SELECT password_policy FROM roles WHERE id = :id", Json{{"id", *role_id}});
  if (!row.first()) return DEFAULT_PASSWORD_POLICY;
  return parse_password_policy(db::row_opt_text(*row.first(), "password_policy"));
}

}  // namespace qv::identity::password_policy
