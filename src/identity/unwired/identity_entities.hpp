#pragma once
// The entities of the layered access-control design (users, roles, sessions, the permission
// value) and the store interfaces written against them. The live identity code works on the
// tables directly; these serve the domain services and use cases built over the interfaces.
//
// Entities are values: every changing operation gives a new instance and leaves the one it was
// called on as it was. Operations that depend on the time take `now`, so a caller with its own
// clock decides what "now" is. Required texts that are empty raise std::invalid_argument.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/entity_id.hpp"
#include "kernel/json.hpp"
#include "kernel/repository.hpp"
#include "kernel/time_util.hpp"
#include "kernel/value_object.hpp"

namespace qv::identity::domain {

// A permission by name. Two permissions are equal, and hash alike, when their names are equal.
class Permission final : public ValueObject {
 public:
  // Throws std::invalid_argument("Permission name cannot be empty").
  explicit Permission(std::string name, std::string description = {});

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }

  std::vector<Attribute> attributes() const override { return {{"name", name_}, {"description", description_}}; }
  std::string type_name() const override { return "Permission"; }

  bool operator==(const Permission& other) const { return name_ == other.name_; }
  std::size_t hash() const { return std::hash<std::string>{}(name_); }

 private:
  std::string name_;
  std::string description_;
};

struct Role {
  // Throws std::invalid_argument("Role name cannot be empty").
  Role(EntityId id, std::string name, std::string role_type, std::string description = {},
       std::vector<Permission> permissions = {}, UtcTime created_at = utc_now());
  // Permissions given by name.
  Role(EntityId id, std::string name, std::string role_type, std::string description,
       const std::vector<std::string>& permission_names, UtcTime created_at = utc_now());

  EntityId id;
  std::string name;
  std::string role_type;
  std::string description;
  std::vector<Permission> permissions;
  UtcTime created_at;

  // Exact name match; wildcards such as "db.*" are only names here.
  bool has_permission(std::string_view permission_name) const;
  std::vector<std::string> permission_names() const;
  // The role with the permission appended; the same role when it already holds that name.
  Role add_permission(const Permission& permission) const;
  Role remove_permission(std::string_view permission_name) const;
  // id, name, role_type, description, permissions (names), created_at (ISO text)
  Json to_dict() const;
};

struct User {
  // Throws std::invalid_argument("Username cannot be empty") or ("Password hash cannot be empty").
  User(EntityId id, std::string username, std::string password_hash, UtcTime created_at = utc_now());

  EntityId id;
  std::string username;
  std::string password_hash;  // bcrypt
  std::string email;
  bool is_admin = false;
  std::optional<Role> role;
  bool mfa_enabled = false;
  std::optional<std::string> mfa_secret;
  bool is_locked = false;
  std::optional<UtcTime> locked_until;
  int64_t failed_login_attempts = 0;
  std::optional<UtcTime> last_failed_login;
  std::optional<int64_t> session_timeout;  // seconds
  UtcTime created_at;

  // The constructor's checks, for a copy whose fields were changed.
  void validate() const;

  // Administrators hold every permission; others what their role holds; no role: nothing.
  bool has_permission(std::string_view permission_name) const;
  // Administrators: every permission id in catalogue order; else the role's names.
  std::vector<std::string> get_permissions() const;
  // Locked while is_locked and, when locked_until is set, `now` is before it.
  bool is_account_locked(UtcTime now = utc_now()) const;
  // One more failure (the count restarts at 1 when the previous failure lies more than 900 s
  // back); reaching max_attempts locks the account for lockout_duration seconds.
  User record_failed_login(int64_t max_attempts = 5, int64_t lockout_duration = 1800, UtcTime now = utc_now()) const;
  // Unlocked, no lock end, no failures counted.
  User reset_failed_attempts() const;
  User unlock_account() const { return reset_failed_attempts(); }
  // id, username, email, is_admin, role (map or null), mfa_enabled, is_locked (as
  // is_account_locked), failed_login_attempts, permissions, created_at. Never the password
  // hash, the MFA secret or the lock times.
  Json to_dict(UtcTime now = utc_now()) const;
};

struct Session {
  // Created, last active and ending at `now`: a session built without an end is already expired.
  // Throws std::invalid_argument("Session ID cannot be empty").
  Session(EntityId id, EntityId user_id, std::string session_id, UtcTime now = utc_now());

  EntityId id;
  EntityId user_id;
  std::string session_id;  // the session token
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  UtcTime created_at;
  UtcTime expires_at;
  UtcTime last_activity;
  bool is_active = true;

  bool is_expired(UtcTime now = utc_now()) const { return now >= expires_at; }
  bool is_valid(UtcTime now = utc_now()) const { return is_active && !is_expired(now); }
  Session update_activity(UtcTime now = utc_now()) const;
  Session expire() const;
  // id, user_id, session_id, ip_address, user_agent, created_at, expires_at, last_activity (ISO
  // texts), is_active, is_expired, is_valid
  Json to_dict(UtcTime now = utc_now()) const;
};

class UserRepository : public Repository<User> {
 public:
  virtual std::optional<User> get_by_username(const std::string& username) = 0;
  virtual std::optional<User> get_by_email(const std::string& email) = 0;
  virtual std::vector<User> get_by_role(const std::string& role_name) = 0;
};

class RoleRepository : public Repository<Role> {
 public:
  virtual std::optional<Role> get_by_name(const std::string& name) = 0;
  virtual std::vector<Role> get_by_permission(const std::string& permission) = 0;
};

class SessionRepository : public Repository<Session> {
 public:
  virtual std::vector<Session> get_by_user_id(const EntityId& user_id) = 0;
  virtual std::optional<Session> get_by_token(const std::string& token) = 0;
  // Deletes every expired session; gives the number deleted.
  virtual int64_t delete_expired() = 0;
};

}  // namespace qv::identity::domain

template <>
struct std::hash<qv::identity::domain::Permission> {
  std::size_t operator()(const qv::identity::domain::Permission& p) const { return p.hash(); }
};
