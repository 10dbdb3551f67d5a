#pragma once
// The domain services of the layered identity design: authentication with its own lockout over
// the user and session stores, the permission checks over the entities, and TOTP. They share
// names with the live services but none of them is built by the server; they work only through
// the store interfaces. Blocking (bcrypt): run them on the worker pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/unwired/identity_entities.hpp"

namespace qv {
class Clock;
class RandomSource;
}  // namespace qv

namespace qv::identity {
class MFAManager;
}

namespace qv::identity::domain {

class AuthService {
 public:
  static constexpr int64_t kMaxFailedAttempts = 5;
  static constexpr int64_t kLockoutSeconds = 1800;
  static constexpr int64_t kDefaultSessionSeconds = 3600;

  // `mfa` checks the codes of accounts with MFA enabled (one on `clock` when null).
  AuthService(std::shared_ptr<UserRepository> users, std::shared_ptr<SessionRepository> sessions,
              std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<RandomSource> random = nullptr,
              std::shared_ptr<MFAManager> mfa = nullptr);

  // The user when the name, password and (with MFA on) the code match and the account is not
  // locked; a wrong password is counted and may lock the account. Nothing otherwise.
  std::optional<User> authenticate(const std::string& username, const std::string& password,
                                   const std::optional<std::string>& mfa_code = std::nullopt);
  // A stored session with a fresh random token, living `timeout` seconds, else the user's
  // session_timeout, else an hour.
  Session create_session(const User& user, std::optional<std::string> ip_address = std::nullopt,
                         std::optional<std::string> user_agent = std::nullopt,
                         std::optional<int64_t> timeout = std::nullopt);
  // The session of the token with its activity stored as now; nothing when the token is
  // unknown, ended or expired.
  std::optional<Session> validate_session(const std::string& session_id);
  // Ends the session of the token; false when the token is unknown.
  bool logout(const std::string& session_id);

  UtcTime now() const;

 private:
  std::shared_ptr<UserRepository> users_;
  std::shared_ptr<SessionRepository> sessions_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::shared_ptr<MFAManager> mfa_;
};

class RBACService {
 public:
  explicit RBACService(std::shared_ptr<RoleRepository> roles);

  bool check_permission(const User& user, const std::string& permission_name) const {
    return user.has_permission(permission_name);
  }
  std::vector<std::string> get_user_permissions(const User& user) const { return user.get_permissions(); }
  // A copy of the user holding the role; nothing is stored.
  User assign_role_to_user(const User& user, const Role& role) const;
  // Throws BusinessRuleViolationError role_name_required for an empty name, duplicate_role when
  // another stored role (another id) has the name.
  void validate_role(const Role& role) const;

 private:
  std::shared_ptr<RoleRepository> roles_;
};

class MFAService {
 public:
  explicit MFAService(std::shared_ptr<MFAManager> mfa);

  std::string generate_secret() const;
  bool verify_code(const std::string& secret, const std::string& code) const;
  std::string get_provisioning_uri(const std::string& username, const std::string& secret) const;

 private:
  std::shared_ptr<MFAManager> mfa_;
};

}  // namespace qv::identity::domain
