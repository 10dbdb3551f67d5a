#pragma once
// The identity entities of the layered access-control design (users, roles, sessions) and the
// store interfaces written against them. The live identity code works on the tables directly;
// these serve code written against the interfaces.
#include <optional>
#include <string>
#include <vector>

#include "kernel/entity_id.hpp"
#include "kernel/repository.hpp"
#include "kernel/time_util.hpp"

namespace qv::identity {

struct Role {
  EntityId id = EntityId::generate();
  std::string name;
  std::vector<std::string> permissions;  // permission names

  // Exact name match; wildcards are not expanded here.
  bool has_permission(const std::string& permission_name) const;
};

struct User {
  EntityId id = EntityId::generate();
  std::string username;
  std::string email;
  bool is_admin = false;
  std::optional<Role> role;
  bool is_locked = false;
  std::optional<UtcTime> locked_until;

  // Locked while is_locked and, when locked_until is set, `now` is before it.
  bool is_account_locked(UtcTime now = utc_now()) const;
};

struct Session {
  EntityId id = EntityId::generate();
  EntityId user_id = EntityId::generate();
  std::string session_id;  // the session token
  bool is_active = true;
  UtcTime expires_at{};

  bool is_expired(UtcTime now = utc_now()) const { return now >= expires_at; }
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

}  // namespace qv::identity
