#pragma once
// Public registration: the settings allow it, consent is given, the password passes the policy
// of the default role, the name and the address are free; then the account is stored and, when
// addresses must be verified, a verification letter goes out. An account whose letter cannot be
// handed over is removed again. Blocking (database, bcrypt, mail): worker pool only.
#include <memory>

#include "identity/public_auth_records.hpp"
#include "kernel/json.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

class AuthSettingsRepository;
class EmailTokenRepository;
class PublicAccountLetters;

class RegisterUserUseCase {
 public:
  // letters may be null: registration with verification required then answers 503.
  RegisterUserUseCase(std::shared_ptr<AuthSettingsRepository> settings, std::shared_ptr<PublicAccountLetters> letters,
                      std::shared_ptr<EmailTokenRepository> tokens, std::shared_ptr<db::OrmEngine> engine = nullptr,
                      std::shared_ptr<Clock> clock = nullptr);

  // {user_id, username, email_verified, message "Registration successful"}; throws
  // PublicAuthError for every refusal.
  Json execute(const RegisterRequest& request) const;

 private:
  struct Attempt;
  void check_allowed(Attempt& a) const;
  void check_password(Attempt& a) const;
  void insert_account(Attempt& a) const;
  void send_verification(Attempt& a) const;
  void roll_back(int64_t user_id) const;

  std::shared_ptr<AuthSettingsRepository> settings_;
  std::shared_ptr<PublicAccountLetters> letters_;
  std::shared_ptr<EmailTokenRepository> tokens_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
};

// The role id a stored `default_role_id` names when that role exists: a whole number (or a
// text spelling one); nothing for null, anything else, or a role since deleted.
std::optional<int64_t> existing_role_id(const std::shared_ptr<db::OrmEngine>& engine, const Json& default_role_id);

}  // namespace qv::identity
