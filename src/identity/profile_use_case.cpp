/*
 * Reads a public user's profile, renames the account and replaces its password. Users are loaded
 * through UserService, while changes are written as direct SQL on the same engine. Expected
 * refusals leave as PublicAuthError with an HTTP status; other exceptions pass through to the
 * caller.
 */
#include "identity/profile_use_case.hpp"

#include "db/orm_session.hpp"
#include "identity/password_hash.hpp"
#include "identity/password_policy.hpp"
#include "identity/public_auth_error.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/unicode_text.hpp"
#include "identity/user_service.hpp"

namespace qv::identity {

namespace {

PublicAuthError user_not_found() {
  return PublicAuthError(PublicAuthErrorCode::invalid_credentials, "User not found", 404);
}

PublicAuthError name_taken() {
  return PublicAuthError(PublicAuthErrorCode::username_already_exists, "Username already exists", 409);
}

}  // namespace

PublicUserProfile public_profile(const db::models::User& user) {
  PublicUserProfile p;
  p.id = user.id;
  p.username = user.username;
  p.email = user.email;
  p.email_verified = user.email_verified;
  p.pending_email = user.pending_email;
  std::string role = user.get_role_type();
  if (!role.empty()) p.role = std::move(role);
  p.permissions = RBACManager::get_user_permissions(user);
  return p;
}

ProfileUseCase::ProfileUseCase(std::shared_ptr<db::OrmEngine> engine) : engine_(std::move(engine)) {}

PublicUserProfile ProfileUseCase::get_profile(int64_t user_id) const {
  auto user = UserService(engine_).get_user_by_id(user_id);
  if (!user) throw user_not_found();
  return public_profile(*user);
}

PublicUserProfile ProfileUseCase::update_profile(int64_t user_id, const ProfileUpdateRequest& request) const {
  // The outer optional tells whether the request carried a username, the inner one whether it was
  // non-null. If either is empty nothing is written, yet an unknown id still ends in the 404 of
  // get_profile.
  if (!request.username || !*request.username) return get_profile(user_id);
  const std::string name = trim_space(**request.username);
  db::Session s = db::session_on(engine_);
  // Leaving out the own id lets a user send the current name again without a conflict.
  if (s.execute("SELECT id FROM users WHERE username = :name AND id <> :id LIMIT 1",
                Json{{"name", name}, {"id", user_id}})
          .first())
    throw name_taken();
  try {
    s.execute("UPDATE users SET username = :name WHERE id = :id", Json{{"name", name}, {"id", user_id}});
    s.commit();
  } catch (const db::DbError& e) {
    // Taken by another account between the check and the write.
    if (db::is_duplicate_key_error(e.what())) throw name_taken();
    throw;
  }
  // Comes after the commit and loads the user again, so the reply shows the stored row.
  return get_profile(user_id);
}

void ProfileUseCase::change_password(int64_t user_id, const PasswordChangeRequest& request) const {
  // Refused before the user is loaded or any bcrypt work is done.
  if (request.current_password.empty())
    throw PublicAuthError(PublicAuthErrorCode::invalid_credentials, "Current password is required", 400);
  auto user = UserService(engine_).get_user_by_id(user_id);
  // An unknown user gets the same answer as a wrong password, and the null test must stay first
  // because the second operand dereferences user. A stored text that is not a bcrypt hash makes
  // bcrypt_verify throw std::runtime_error, which is not turned into a PublicAuthError here.
  if (!user || !bcrypt_verify(request.current_password, user->password))
    throw PublicAuthError(PublicAuthErrorCode::invalid_credentials, "Current password is incorrect", 400);
  // Without a role this passes nullopt, which parses to the default policy.
  const Json policy = password_policy::parse_password_policy(user->role ? user->role->password_policy : std::nullopt);
  if (!password_policy::validate(request.new_password, policy).valid)
    throw PublicAuthError(PublicAuthErrorCode::password_policy_violation, "Password does not meet policy requirements",
                          422);
  db::execute_once(engine_, "UPDATE users SET password = :hash WHERE id = :id",
                   Json{{"hash", bcrypt_hash(request.new_password)}, {"id", user_id}});
}

}  // namespace qv::identity
