/*
 * Turns JSON bodies into typed request records, and response records into JSON. Each from_json
 * lists its fields as key, member and bounds; read_record runs through that list with a
 * RecordReader, and the type of the member picks the read_into overload and with it the treatment
 * of absent and null values. Failed checks are gathered and thrown together at the end as one
 * PayloadValidationError, so a record with a failed field is not returned.
 */
#include "identity/public_auth_records.hpp"

#include "identity/unicode_text.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

namespace {

std::string characters(std::size_t n) { return std::to_string(n) + (n == 1 ? " character" : " characters"); }

// Lengths are those utf8_length reports, not bytes. Default bounds accept any text, the empty one
// included.
struct Bounds {
  std::size_t min = 0;
  std::size_t max = 0;       // 0: no upper bound
  bool trimmed_min = false;  // the minimum also holds once surrounding blanks are dropped
};

// Reads the fields of one record from a body and collects every failed check.
class RecordReader {
 public:
  // Keeps only a reference, so the body must outlive the reader. A body that is not an object is
  // reported once, with an empty location; member() then finds nothing and text() stays silent, so
  // no "missing" issues pile up behind it.
  explicit RecordReader(const Json& body) : body_(body) {
    if (!body_.is_object()) issues_.push_back({Json::array(), "model_type", "Input should be a valid object"});
  }

  // A required text.
  std::string text(const char* key, Bounds b = {}) {
    // Only an absent key is "missing". A null is found by member() and fails in checked_text as
    // "string_type".
    const Json* v = member(key);
    if (!v) {
      if (body_.is_object()) fail(key, "missing", "Field required");
      return {};
    }
    // The empty text is a filler after a failed type check; finish() throws before the record can
    // be returned.
    return checked_text(key, *v, b).value_or("");
  }
  // An optional text (null allowed); nothing when absent or null.
  std::optional<std::string> optional_text(const char* key, Bounds b = {}) {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    return checked_text(key, *v, b);
  }
  bool present(const char* key) const { return member(key) != nullptr; }
  bool flag(const char* key, bool def) {
    const Json* v = member(key);
    // Absent keeps the default, but an explicit null is not a boolean and is reported.
    if (!v) return def;
    if (!v->is_boolean()) {
      fail(key, "bool_type", "Input should be a valid boolean");
      return def;
    }
    return v->get<bool>();
  }
  // Has to be the last call on the reader, since throwing moves the collected issues out.
  void finish() {
    if (!issues_.empty()) throw PayloadValidationError(std::move(issues_));
  }

 private:
  // The pointer leads into the body itself and is null both for an absent key and for a body that
  // is not an object.
  const Json* member(const char* key) const {
    if (!body_.is_object()) return nullptr;
    auto it = body_.find(key);
    return it == body_.end() ? nullptr : &*it;
  }
  void fail(const char* key, std::string type, std::string msg) {
    issues_.push_back({Json::array({key}), std::move(type), std::move(msg)});
  }
  std::optional<std::string> checked_text(const char* key, const Json& v, const Bounds& b) {
    if (!v.is_string()) {
      fail(key, "string_type", "Input should be a valid string");
      return std::nullopt;
    }
    const std::string& s = v.get_ref<const std::string&>();
    const std::size_t n = utf8_length(s);
    // With the bounds {3, 64, true}, two letters with two blanks on either side have 6 characters
    // and pass the first test, but trimming leaves 2, so the text is too short. The maximum below
    // counts the blanks as well.
    if (n < b.min || (b.trimmed_min && utf8_length(trim_space(s)) < b.min)) {
      fail(key, "string_too_short", "String should have at least " + characters(b.min));
    } else if (b.max && n > b.max) {
      fail(key, "string_too_long", "String should have at most " + characters(b.max));
    }
    // Returned untrimmed, and even after a length failure, which is already recorded. A caller
    // that wants the blanks gone trims for itself, as update_profile does.
    return s;
  }

  const Json& body_;
  std::vector<FieldIssue> issues_;
};

// One field of a record: its key in the body, the member it fills, the bounds of a text.
template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
  Bounds bounds;
};

// Lets the compiler deduce both types from the member pointer, so callers can write the bounds as
// a plain braced list.
template <class T, class M>
Field<T, M> field(const char* key, M T::*member, Bounds bounds = {}) {
  return {key, member, bounds};
}

// How a member's type is read: a required text, a nullable text, a flag (its default kept when
// absent), or a nullable text that also tells whether the body carried it at all.
void read_into(RecordReader& r, const char* key, const Bounds& b, std::string& out) { out = r.text(key, b); }
void read_into(RecordReader& r, const char* key, const Bounds& b, std::optional<std::string>& out) {
  out = r.optional_text(key, b);
}
// On entry the member still holds the default of its record, which is passed on as the value for
// an absent key.
void read_into(RecordReader& r, const char* key, const Bounds&, bool& out) { out = r.flag(key, out); }
// For {} the outer optional stays empty; for {"username": null} it is set and holds an empty inner
// one. Without the present() test both would look the same.
void read_into(RecordReader& r, const char* key, const Bounds& b, std::optional<std::optional<std::string>>& out) {
  if (r.present(key)) out = r.optional_text(key, b);
}

// Reads the fields in the order given, then fails with every failed check at once.
template <class T, class... M>
T read_record(const Json& body, const Field<T, M>&... fields) {
  // The fold below uses the comma operator, which runs left to right, so the issues come out in
  // the order the fields are listed.
  RecordReader r(body);
  T q;
  (read_into(r, fields.key, fields.bounds, q.*(fields.member)), ...);
  r.finish();
  return q;
}

// The minimum must also hold after trimming because update_profile trims the name before storing
// it.
constexpr Bounds kUsername{3, 64, true};
// The same 8 and 128 as in the default password policy. This is only the first check:
// change_password applies the policy of the user's role afterwards.
constexpr Bounds kNewPassword{8, 128};

}  // namespace

Json FieldIssue::to_json() const { return Json{{"loc", loc}, {"type", type}, {"msg", msg}}; }

// what() is the same text for every failure; the separate issues are available through details().
PayloadValidationError::PayloadValidationError(std::vector<FieldIssue> issues)
    : std::invalid_argument("Invalid request payload"), issues_(std::move(issues)) {}

Json PayloadValidationError::details() const {
  Json out = Json::array();
  for (const auto& i : issues_) out.push_back(i.to_json());
  return out;
}

// Gives unparsable JSON the same error type as failed fields, with an empty location because no
// field is to blame.
PayloadValidationError malformed_json_error() {
  return PayloadValidationError({{Json::array(), "json_invalid", "Invalid JSON"}});
}

RegisterRequest RegisterRequest::from_json(const Json& body) {
  using R = RegisterRequest;
  return read_record(body, field("username", &R::username, kUsername), field("email", &R::email, {0, 128}),
                     field("password", &R::password, kNewPassword), field("consent_pd", &R::consent_pd),
                     field("consent_version", &R::consent_version, {0, 64}));
}

LoginRequest LoginRequest::from_json(const Json& body) {
  using R = LoginRequest;
  return read_record(body, field("username", &R::username), field("password", &R::password),
                     field("mfa_code", &R::mfa_code));
}

VerifyEmailRequest VerifyEmailRequest::from_json(const Json& body) {
  // {8} sets just the minimum; the maximum stays 0, which means no upper bound.
  return read_record(body, field("token", &VerifyEmailRequest::token, {8}));
}

ChangeEmailRequest ChangeEmailRequest::from_json(const Json& body) {
  return read_record(body, field("email", &ChangeEmailRequest::email, {0, 128}));
}

ProfileUpdateRequest ProfileUpdateRequest::from_json(const Json& body) {
  return read_record(body, field("username", &ProfileUpdateRequest::username, kUsername));
}

PasswordChangeRequest PasswordChangeRequest::from_json(const Json& body) {
  using R = PasswordChangeRequest;
  return read_record(body, field("current_password", &R::current_password),
                     field("new_password", &R::new_password, kNewPassword));
}

RefreshTokenRequest RefreshTokenRequest::from_json(const Json& body) {
  return read_record(body, field("refresh_token", &RefreshTokenRequest::refresh_token));
}

LogoutRequest LogoutRequest::from_json(const Json& body) {
  return read_record(body, field("refresh_token", &LogoutRequest::refresh_token));
}

MfaEnableRequest MfaEnableRequest::from_json(const Json& body) {
  return read_record(body, field("secret", &MfaEnableRequest::secret), field("code", &MfaEnableRequest::code));
}

MfaDisableRequest MfaDisableRequest::from_json(const Json& body) {
  using R = MfaDisableRequest;
  return read_record(body, field("current_password", &R::current_password), field("code", &R::code));
}

Json LoginResponse::to_json() const {
  return Json{{"access_token", access_token},
              {"refresh_token", refresh_token},
              {"token_type", token_type},
              {"expires_in", expires_in},
              {"mfa_required", mfa_required}};
}

Json TokenPairResponse::to_json() const {
  return Json{{"access_token", access_token},
              {"refresh_token", refresh_token},
              {"token_type", token_type},
              {"expires_in", expires_in}};
}

// An unset pending_email or role is written as null, so the reply has the same keys for each user.
Json PublicUserProfile::to_json() const {
  return Json{{"id", id},
              {"username", username},
              {"email", email},
              {"email_verified", email_verified},
              {"pending_email", pending_email ? Json(*pending_email) : Json()},
              {"role", role ? Json(*role) : Json()},
              {"permissions", permissions}};
}

}  // namespace qv::identity
