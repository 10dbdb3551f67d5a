#include "identity/public_auth_records.hpp"

#include "identity/unicode_text.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

namespace {

std::string characters(std::size_t n) { return std::to_string(n) + (n == 1 ? " character" : " characters"); }

struct Bounds {
  std::size_t min = 0;
  std::size_t max = 0;       // 0: no upper bound
  bool trimmed_min = false;  // the minimum also holds once surrounding blanks are dropped
};

// Reads the fields of one record from a body and collects every failed check.
class RecordReader {
 public:
  explicit RecordReader(const Json& body) : body_(body) {
    if (!body_.is_object()) issues_.push_back({Json::array(), "model_type", "Input should be a valid object"});
  }

  // A required text.
  std::string text(const char* key, Bounds b = {}) {
    const Json* v = member(key);
    if (!v) {
      if (body_.is_object()) fail(key, "missing", "Field required");
      return {};
    }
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
    if (!v) return def;
    if (!v->is_boolean()) {
      fail(key, "bool_type", "Input should be a valid boolean");
      return def;
    }
    return v->get<bool>();
  }
  void finish() {
    if (!issues_.empty()) throw PayloadValidationError(std::move(issues_));
  }

 private:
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
    if (n < b.min || (b.trimmed_min && utf8_length(trim_space(s)) < b.min)) {
      fail(key, "string_too_short", "String should have at least " + characters(b.min));
    } else if (b.max && n > b.max) {
      fail(key, "string_too_long", "String should have at most " + characters(b.max));
    }
    return s;
  }

  const Json& body_;
  std::vector<FieldIssue> issues_;
};

constexpr Bounds kUsername{3, 64, true};
constexpr Bounds kNewPassword{8, 128};

}  // namespace

Json FieldIssue::to_json() const { return Json{{"loc", loc}, {"type", type}, {"msg", msg}}; }

PayloadValidationError::PayloadValidationError(std::vector<FieldIssue> issues)
    : std::invalid_argument("Invalid request payload"), issues_(std::move(issues)) {}

Json PayloadValidationError::details() const {
  Json out = Json::array();
  for (const auto& i : issues_) out.push_back(i.to_json());
  return out;
}

PayloadValidationError malformed_json_error() {
  return PayloadValidationError({{Json::array(), "json_invalid", "Invalid JSON"}});
}

RegisterRequest RegisterRequest::from_json(const Json& body) {
  RecordReader r(body);
  RegisterRequest q;
  q.username = r.text("username", kUsername);
  q.email = r.text("email", {0, 128});
  q.password = r.text("password", kNewPassword);
  q.consent_pd = r.flag("consent_pd", false);
  q.consent_version = r.optional_text("consent_version", {0, 64});
  r.finish();
  return q;
}

LoginRequest LoginRequest::from_json(const Json& body) {
  RecordReader r(body);
  LoginRequest q;
  q.username = r.text("username");
  q.password = r.text("password");
  q.mfa_code = r.optional_text("mfa_code");
  r.finish();
  return q;
}

VerifyEmailRequest VerifyEmailRequest::from_json(const Json& body) {
  RecordReader r(body);
  VerifyEmailRequest q;
  q.token = r.text("token", {8});
  r.finish();
  return q;
}

ChangeEmailRequest ChangeEmailRequest::from_json(const Json& body) {
  RecordReader r(body);
  ChangeEmailRequest q;
  q.email = r.text("email", {0, 128});
  r.finish();
  return q;
}

ProfileUpdateRequest ProfileUpdateRequest::from_json(const Json& body) {
  RecordReader r(body);
  ProfileUpdateRequest q;
  if (r.present("username")) q.username = r.optional_text("username", kUsername);
  r.finish();
  return q;
}

PasswordChangeRequest PasswordChangeRequest::from_json(const Json& body) {
  RecordReader r(body);
  PasswordChangeRequest q;
  q.current_password = r.text("current_password");
  q.new_password = r.text("new_password", kNewPassword);
  r.finish();
  return q;
}

RefreshTokenRequest RefreshTokenRequest::from_json(const Json& body) {
  RecordReader r(body);
  RefreshTokenRequest q;
  q.refresh_token = r.text("refresh_token");
  r.finish();
  return q;
}

LogoutRequest LogoutRequest::from_json(const Json& body) {
  RecordReader r(body);
  LogoutRequest q;
  q.refresh_token = r.optional_text("refresh_token");
  r.finish();
  return q;
}

MfaEnableRequest MfaEnableRequest::from_json(const Json& body) {
  RecordReader r(body);
  MfaEnableRequest q;
  q.secret = r.text("secret");
  q.code = r.text("code");
  r.finish();
  return q;
}

MfaDisableRequest MfaDisableRequest::from_json(const Json& body) {
  RecordReader r(body);
  MfaDisableRequest q;
  q.current_password = r.text("current_password");
  q.code = r.text("code");
  r.finish();
  return q;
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
