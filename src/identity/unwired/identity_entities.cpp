/*
 * Defines how permissions, roles, users and sessions check themselves, change and turn into JSON.
 * Constructors throw on empty required text. Methods that change something are const and return an
 * altered copy, so the caller has to keep or store the result. The current time is passed in
 * wherever a rule depends on it. A permission question goes from the user to its role and on to
 * the role's permissions, except that administrators pass without a role.
 */
#include "identity/unwired/identity_entities.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "db/permission_type.hpp"

namespace qv::identity::domain {

namespace {

void require_text(const std::string& value, const char* message) {
  // Only a zero-length text is refused; one made of spaces passes.
  if (value.empty()) throw std::invalid_argument(message);
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A failure this long after the previous one starts a new count.
constexpr std::chrono::seconds kFailureWindow{900};

}  // namespace

Permission::Permission(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {
  // Tests the member, because the parameter has already been moved from.
  require_text(name_, "Permission name cannot be empty");
}

// ---- Role ----

Role::Role(EntityId id_, std::string name_, std::string role_type_, std::string description_,
           std::vector<Permission> permissions_, UtcTime created_at_)
    : id(std::move(id_)),
      name(std::move(name_)),
      role_type(std::move(role_type_)),
      description(std::move(description_)),
      permissions(std::move(permissions_)),
      created_at(created_at_) {
  require_text(name, "Role name cannot be empty");
}

Role::Role(EntityId id_, std::string name_, std::string role_type_, std::string description_,
           const std::vector<std::string>& permission_names, UtcTime created_at_)
    : Role(std::move(id_), std::move(name_), std::move(role_type_), std::move(description_), std::vector<Permission>{}, created_at_) {
  // The delegated constructor has checked the role name and left the list empty. Each entry is
  // then built as a Permission, so one empty name makes the whole construction throw; repeated
  // names are kept.
  permissions.reserve(permission_names.size());
  for (const auto& n : permission_names) permissions.emplace_back(n);
}

bool Role::has_permission(std::string_view permission_name) const {
  return std::any_of(permissions.begin(), permissions.end(),
                     [&](const Permission& p) { return p.name() == permission_name; });
}

std::vector<std::string> Role::permission_names() const {
  std::vector<std::string> out;
  out.reserve(permissions.size());
  for (const auto& p : permissions) out.push_back(p.name());
  return out;
}

Role Role::add_permission(const Permission& permission) const {
  // A name already held leaves the role as it is, including the description of the existing entry.
  if (has_permission(permission.name())) return *this;
  Role copy = *this;
  copy.permissions.push_back(permission);
  return copy;
}

Role Role::remove_permission(std::string_view permission_name) const {
  Role copy = *this;
  // Drops every entry of that name, so repeats go too; an unknown name yields an equal copy.
  std::erase_if(copy.permissions, [&](const Permission& p) { return p.name() == permission_name; });
  return copy;
}

Json Role::to_dict() const {
  Json d = Json::object();
  d["id"] = id.value();
  d["name"] = name;
  d["role_type"] = role_type;
  d["description"] = description;
  d["permissions"] = permission_names();
  d["created_at"] = isoformat(created_at);
  return d;
}

// ---- User ----

User::User(EntityId id_, std::string username_, std::string password_hash_, UtcTime created_at_)
    : id(std::move(id_)), username(std::move(username_)), password_hash(std::move(password_hash_)), created_at(created_at_) {
  validate();
}

void User::validate() const {
  require_text(username, "Username cannot be empty");
  require_text(password_hash, "Password hash cannot be empty");
}

bool User::has_permission(std::string_view permission_name) const {
  // An administrator passes for any name, even one that get_permissions does not list.
  if (is_admin) return true;
  return role && role->has_permission(permission_name);
}

std::vector<std::string> User::get_permissions() const {
  if (is_admin) {
    const auto all = db::PermissionType::all();
    return {all.begin(), all.end()};
  }
  return role ? role->permission_names() : std::vector<std::string>{};
}

bool User::is_account_locked(UtcTime now) const {
  if (!is_locked) return false;
  // A lock without an end time holds until the flag is cleared. With one, it is over at the very
  // moment of locked_until, although is_locked stays set in the stored user.
  return !locked_until || now < *locked_until;
}

User User::record_failed_login(int64_t max_attempts, int64_t lockout_duration, UtcTime now) const {
  User copy = *this;
  // The gap is measured from the latest failure, not the first: failures ten minutes apart keep
  // adding up. A gap of exactly 900 seconds still counts on, 901 starts again at 1, and a first
  // failure is never stale.
  const bool stale = last_failed_login && now - *last_failed_login > kFailureWindow;
  copy.failed_login_attempts = stale ? 1 : failed_login_attempts + 1;
  // With a limit of 5 and a lockout of 1800 seconds, a count going from 4 to 5 locks until now
  // plus 1800. A failure after that lock has ended comes more than 900 seconds later, so it counts
  // as 1 and takes the branch below, which removes the old lock.
  if (copy.failed_login_attempts >= max_attempts) {
    copy.is_locked = true;
    copy.locked_until = now + std::chrono::seconds(lockout_duration);
  } else {
    copy.is_locked = false;
    copy.locked_until.reset();
  }
  copy.last_failed_login = now;
  return copy;
}

User User::reset_failed_attempts() const {
  User copy = *this;
  copy.is_locked = false;
  copy.locked_until.reset();
  copy.failed_login_attempts = 0;
  // Cleared with the count, so the next failure is a first one again and gives 1.
  copy.last_failed_login.reset();
  return copy;
}

Json User::to_dict(UtcTime now) const {
  Json d = Json::object();
  d["id"] = id.value();
  d["username"] = username;
  d["email"] = email;
  d["is_admin"] = is_admin;
  d["role"] = role ? role->to_dict() : Json(nullptr);
  d["mfa_enabled"] = mfa_enabled;
  // Worked out for now rather than copied from the flag, so a lock that has run out shows as
  // false. The password hash is not part of the output.
  d["is_locked"] = is_account_locked(now);
  d["failed_login_attempts"] = failed_login_attempts;
  d["permissions"] = get_permissions();
  d["created_at"] = isoformat(created_at);
  return d;
}

// ---- Session ----

Session::Session(EntityId id_, EntityId user_id_, std::string session_id_, UtcTime now)
    : id(std::move(id_)),
      user_id(std::move(user_id_)),
      session_id(std::move(session_id_)),
      created_at(now),
      expires_at(now),
      last_activity(now) {
  // expires_at begins equal to created_at, so whoever builds a session has to set its real end
  // afterwards.
  require_text(session_id, "Session ID cannot be empty");
}

Session Session::update_activity(UtcTime now) const {
  Session copy = *this;
  copy.last_activity = now;
  return copy;
}

Session Session::expire() const {
  Session copy = *this;
  // expires_at is left alone, so the planned end can still be read from an ended session.
  copy.is_active = false;
  return copy;
}

Json Session::to_dict(UtcTime now) const {
  Json d = Json::object();
  d["id"] = id.value();
  d["user_id"] = user_id.value();
  d["session_id"] = session_id;
  d["ip_address"] = optional_text(ip_address);
  d["user_agent"] = optional_text(user_agent);
  d["created_at"] = isoformat(created_at);
  d["expires_at"] = isoformat(expires_at);
  d["last_activity"] = isoformat(last_activity);
  d["is_active"] = is_active;
  // Both flags are judged at the same now, so they describe one moment.
  d["is_expired"] = is_expired(now);
  d["is_valid"] = is_valid(now);
  return d;
}

}  // namespace qv::identity::domain
