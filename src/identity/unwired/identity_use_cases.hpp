#pragma once
// The application use cases of the layered identity design, each built with its collaborators
// and run through execute. Failures are domain errors (ValidationError, EntityNotFoundError,
// BusinessRuleViolationError); a failed login is an answer, not an error. Blocking (bcrypt).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/unwired/identity_domain_services.hpp"

namespace qv::identity::domain {

class LoginUseCase {
 public:
  explicit LoginUseCase(std::shared_ptr<AuthService> auth, std::optional<std::string> ip_address = std::nullopt,
                        std::optional<std::string> user_agent = std::nullopt);

  // {success: false, error, mfa_required: false}, or {success: true, user, session, permissions}.
  // Throws ValidationError for an empty username or password.
  Json execute(const std::string& username, const std::string& password,
               const std::optional<std::string>& mfa_code = std::nullopt);

 private:
  std::shared_ptr<AuthService> auth_;
  std::optional<std::string> ip_address_;
  std::optional<std::string> user_agent_;
};

class LogoutUseCase {
 public:
  explicit LogoutUseCase(std::shared_ptr<AuthService> auth);
  bool execute(const std::string& session_id);

 private:
  std::shared_ptr<AuthService> auth_;
};

class CheckPermissionUseCase {
 public:
  CheckPermissionUseCase(std::shared_ptr<RBACService> rbac, std::shared_ptr<UserRepository> users);
  // Both throw EntityNotFoundError("User") for an id of no stored user.
  bool execute(const EntityId& user_id, const std::string& permission_name);
  std::vector<std::string> get_user_permissions(const EntityId& user_id);

 private:
  std::shared_ptr<RBACService> rbac_;
  std::shared_ptr<UserRepository> users_;
};

class CreateUserUseCase {
 public:
  // bcrypt_cost: 12 in production; tests may go lower.
  CreateUserUseCase(std::shared_ptr<UserRepository> users, std::shared_ptr<RoleRepository> roles,
                    std::shared_ptr<RBACService> rbac, std::shared_ptr<Clock> clock = nullptr, int bcrypt_cost = 12);
  // user_data: username, password, optional email, is_admin, role_id. Gives the stored user.
  User execute(const Json& user_data);

 private:
  std::shared_ptr<UserRepository> users_;
  std::shared_ptr<RoleRepository> roles_;
  std::shared_ptr<RBACService> rbac_;
  std::shared_ptr<Clock> clock_;
  int bcrypt_cost_;
};

class UpdateUserUseCase {
 public:
  UpdateUserUseCase(std::shared_ptr<UserRepository> users, std::shared_ptr<RoleRepository> roles,
                    int bcrypt_cost = 12);
  // Takes the fields present in update_data; id and created_at never change. Gives the stored user.
  User execute(const EntityId& user_id, const Json& update_data);

 private:
  std::shared_ptr<UserRepository> users_;
  std::shared_ptr<RoleRepository> roles_;
  int bcrypt_cost_;
};

class DeleteUserUseCase {
 public:
  explicit DeleteUserUseCase(std::shared_ptr<UserRepository> users);
  // Throws EntityNotFoundError("User") for an id of no stored user.
  bool execute(const EntityId& user_id);

 private:
  std::shared_ptr<UserRepository> users_;
};

class ListUsersUseCase {
 public:
  explicit ListUsersUseCase(std::shared_ptr<UserRepository> users);
  std::vector<User> execute(const Json& filters = nullptr, std::optional<int64_t> limit = std::nullopt,
                            std::optional<int64_t> offset = std::nullopt);
  std::vector<User> get_by_role(const std::string& role_name);

 private:
  std::shared_ptr<UserRepository> users_;
};

}  // namespace qv::identity::domain
