#pragma once
// Roles as the role editor sees them: create, read, change and delete rows of `roles`, with each
// role's password policy and public-API block. Roles of the system types ("super_admin",
// "admin", "system") cannot be deleted nor have their permissions changed. Each operation runs
// on its own short ORM session and blocks (worker pool); database errors rise to the caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kernel/json.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

// A refused role operation: a Russian text for the administrator and the HTTP status to answer.
class RoleManagementError : public std::runtime_error {
 public:
  explicit RoleManagementError(const std::string& message, int status_code = 400)
      : std::runtime_error(message), status_code_(status_code) {}
  std::string message() const { return what(); }
  int status_code() const { return status_code_; }

 private:
  int status_code_;
};

class ManageRolesUseCase {
 public:
  static constexpr std::size_t MAX_NAME_LENGTH = 32;
  static constexpr std::size_t MAX_DESCRIPTION_LENGTH = 255;

  // Without an engine the process-wide one; without a clock the system clock.
  explicit ManageRolesUseCase(std::shared_ptr<db::OrmEngine> engine = nullptr, std::shared_ptr<Clock> clock = nullptr);

  // {id, name, role_type, description, permissions, password_policy (merged over the default
  // policy), public_api_blocked, is_system}, or nothing for an unknown id.
  std::optional<Json> get_role(int64_t role_id) const;
  // From `name`, `role_type` ("custom", "operator" or "auditor"; "custom" when empty),
  // `description` and `permissions`; answers the new role.
  Json create_role(const Json& payload) const;
  // From `password_policy`, `public_api_blocked`, `description` and `permissions` (others are
  // ignored); nothing for an unknown id. Name and type never change.
  std::optional<Json> update_role(int64_t role_id, const Json& updates) const;
  void delete_role(int64_t role_id) const;
  // Every role as the role list shows it (the answer without `is_system`), in the database's order.
  Json list_roles() const;

 private:
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace qv::identity
