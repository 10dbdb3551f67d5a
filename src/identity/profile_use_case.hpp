#pragma once
// What a signed-in public user does with the own account: read the profile, rename it, change
// the password. Blocking (database, bcrypt): worker pool only.
#include <cstdint>
#include <memory>

#include "identity/public_auth_records.hpp"

namespace qv::db {
class OrmEngine;
}
namespace qv::db::models {
struct User;
}

namespace qv::identity {

class UserService;

// The profile of a user record: its role type (null when empty) and resolved permissions.
PublicUserProfile public_profile(const db::models::User& user);

class ProfileUseCase {
 public:
  explicit ProfileUseCase(std::shared_ptr<db::OrmEngine> engine = nullptr);

  // Throws PublicAuthError 404 invalid_credentials "User not found".
  PublicUserProfile get_profile(int64_t user_id) const;
  // Only a carried, non-null username changes anything (trimmed); a name another user holds
  // gives 409 username_already_exists.
  PublicUserProfile update_profile(int64_t user_id, const ProfileUpdateRequest& request) const;
  // The current password must match; the new one must pass the policy of the user's role.
  void change_password(int64_t user_id, const PasswordChangeRequest& request) const;

 private:
  std::shared_ptr<db::OrmEngine> engine_;
};

}  // namespace qv::identity
