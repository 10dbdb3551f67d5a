#pragma once
// The admin-side store of the `users` table: create, rename, re-role, re-password and delete
// accounts. Administrative roles go only to administrators; passwords have a fixed minimum
// length. Each call runs on its own short ORM session and commits before it returns; calls
// block (bcrypt takes about 0.25 s), so they run on the worker pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/models.hpp"

namespace qv::db {
class OrmEngine;
class Session;
}  // namespace qv::db

namespace qv::identity {

// A refused input; the text is shown to the administrator (answered 400).
class UserValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class UserService {
 public:
  static constexpr std::size_t MIN_USERNAME_LENGTH = 3;
  static constexpr std::size_t MIN_PASSWORD_LENGTH = 6;
  static constexpr std::size_t MFA_SECRET_COLUMN = 32;

  // Without an engine, the process-wide ORM engine.
  explicit UserService(std::shared_ptr<db::OrmEngine> engine = nullptr);

  // The user with its role loaded, or nothing. Names compare as the database compares text.
  std::optional<db::models::User> get_user_by_id(int64_t user_id) const;
  std::optional<db::models::User> get_user_by_username(const std::string& username) const;
  // Every user with its role loaded, by ascending id.
  std::vector<db::models::User> list_users() const;

  // Checks the name, the password, that the name is free and the role assignment, in this
  // order, then stores a bcrypt hash. A role id of 0 stores no role. Returns the stored user.
  db::models::User create_user(const std::string& username, const std::string& raw_password,
                               const std::string& email = "", bool is_admin = false,
                               std::optional<int64_t> role_id = std::nullopt) const;
  // Updates by id change nothing for an id that names no user and still return true.
  bool update_email(int64_t user_id, const std::string& new_email) const;
  // Refuses a name held by another user; no length check.
  bool update_username(int64_t user_id, const std::string& new_username) const;
  bool update_admin(int64_t user_id, bool is_admin) const;
  // Checks the role against the given administrator flag (not the stored one); no role id
  // clears the role.
  bool update_role_id(int64_t user_id, std::optional<int64_t> role_id, bool is_admin) const;
  bool change_password(int64_t user_id, const std::string& new_password) const;
  // TOTP on (with its secret) or off (the secret removed). Throws std::length_error for a secret
  // longer than its column: nothing is stored cut short.
  bool update_mfa(int64_t user_id, bool enabled, const std::optional<std::string>& secret) const;
  // Locks the account with no end time (until unlocked), also over a timed lock. Nothing
  // happens for an id that names no user.
  void lock_user(int64_t user_id) const;
  void set_public_api_blocked(int64_t user_id, bool blocked) const;
  // False when no user has the id. The user's e-mail tokens go in the same transaction; rows
  // that record what the user did make the database refuse (the error rises, nothing deleted).
  bool delete_user_by_id(int64_t user_id) const;

 private:
  void check_role_assignment(db::Session& s, std::optional<int64_t> role_id, bool is_admin) const;

  std::shared_ptr<db::OrmEngine> engine_;
};

// "super_admin", "admin" and "system", compared lower-cased: only administrators may hold them.
bool is_administrative_role_type(const std::optional<std::string>& role_type);

}  // namespace qv::identity
