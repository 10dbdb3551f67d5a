#pragma once
// The request and reply records of the public authentication API. Requests are read from a
// JSON object strictly: a text field takes only a JSON string, a flag only a JSON boolean,
// lengths count code points, undeclared fields are ignored. A failed read lists every failed
// check (field path, kind, message) and never repeats a submitted value.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/json.hpp"

namespace qv::identity {

struct FieldIssue {
  Json loc = Json::array();  // the path of the field in the body; [] for the body itself
  std::string type;          // "missing", "string_type", "string_too_short", ...
  std::string msg;
  Json to_json() const;
};

class PayloadValidationError : public std::invalid_argument {
 public:
  explicit PayloadValidationError(std::vector<FieldIssue> issues);
  const std::vector<FieldIssue>& issues() const { return issues_; }
  Json details() const;

 private:
  std::vector<FieldIssue> issues_;
};

// A body that is no JSON at all.
PayloadValidationError malformed_json_error();

struct RegisterRequest {
  std::string username;  // 3 to 64, at least 3 once trimmed
  std::string email;     // at most 128
  std::string password;  // 8 to 128
  bool consent_pd = false;
  std::optional<std::string> consent_version;  // at most 64
  static RegisterRequest from_json(const Json& body);
};

struct LoginRequest {
  std::string username;
  std::string password;
  std::optional<std::string> mfa_code;
  static LoginRequest from_json(const Json& body);
};

struct VerifyEmailRequest {
  std::string token;  // at least 8
  static VerifyEmailRequest from_json(const Json& body);
};

struct ChangeEmailRequest {
  std::string email;  // at most 128, may be empty
  static ChangeEmailRequest from_json(const Json& body);
};

struct ProfileUpdateRequest {
  // Absent when the body did not carry the field; carried as null: an empty optional inside.
  std::optional<std::optional<std::string>> username;  // 3 to 64, at least 3 once trimmed
  static ProfileUpdateRequest from_json(const Json& body);
};

struct PasswordChangeRequest {
  std::string current_password;
  std::string new_password;  // 8 to 128
  static PasswordChangeRequest from_json(const Json& body);
};

struct RefreshTokenRequest {
  std::string refresh_token;
  static RefreshTokenRequest from_json(const Json& body);
};

struct LogoutRequest {
  std::optional<std::string> refresh_token;
  static LogoutRequest from_json(const Json& body);
};

struct MfaEnableRequest {
  std::string secret;
  std::string code;
  static MfaEnableRequest from_json(const Json& body);
};

struct MfaDisableRequest {
  std::string current_password;
  std::string code;
  static MfaDisableRequest from_json(const Json& body);
};

// {access_token, refresh_token, token_type "Bearer", expires_in, mfa_required false}
struct LoginResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type = "Bearer";
  int64_t expires_in = 3600;
  bool mfa_required = false;
  Json to_json() const;
};

struct TokenPairResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type = "Bearer";
  int64_t expires_in = 3600;
  Json to_json() const;
};

struct PublicUserProfile {
  int64_t id = 0;
  std::string username;
  std::string email;
  bool email_verified = false;
  std::optional<std::string> pending_email;
  std::optional<std::string> role;
  std::vector<std::string> permissions;
  Json to_json() const;
};

}  // namespace qv::identity
