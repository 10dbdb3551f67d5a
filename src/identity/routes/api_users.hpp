#pragma once
// The users, roles, groups and sessions admin API (blueprint api_users under /api/v1/admin):
// user accounts through the user store, roles through ManageRolesUseCase, groups, sessions and
// the action history through UserManagementService. Three guards mix route by route: signed
// in; administrators only (refused in the envelope or in the plain map); a session permission
// tested in the handler (403 "Forbidden").
#include <memory>

#include "http/blueprint.hpp"

namespace qv::identity {

class LockoutService;
class ManageRolesUseCase;
class UserManagementService;
class UserService;

struct UsersApiDeps {
  std::shared_ptr<const UserService> users;
  std::shared_ptr<UserManagementService> management;
  std::shared_ptr<const ManageRolesUseCase> roles;
  std::shared_ptr<const LockoutService> lockout;  // the unlock clears the failure count through it
};

void register_api_users_routes(http::Blueprint& bp, UsersApiDeps deps);

}  // namespace qv::identity
