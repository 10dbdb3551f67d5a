/*
 * Carries out login, permission checks and user management as sequences of calls on the services
 * and repositories each object was built with. Input maps go through small readers first, which
 * turn a JSON field into a typed value or raise an error naming that field. When a user is created
 * or updated, the changes are made on a local value that reaches the store through the final save,
 * so an exception on the way leaves the stored user as it was.
 */
#include "identity/unwired/identity_use_cases.hpp"

#include <stdexcept>

#include "identity/password_hash.hpp"
#include "kernel/clock.hpp"
#include "kernel/domain_exception.hpp"

namespace qv::identity::domain {

namespace {

// Readers of the optional fields of a user_data / update_data map. A present value of the wrong
// kind is a ValidationError for that field; null counts as "no value" where the field may be absent.
[[noreturn]] void invalid(const std::string& key) {
  throw ValidationError(key, "Invalid value for field '" + key + "'");
}

// The pointer leads into data and is good only while data lives. Null means the field is absent; a
// field present as JSON null gives a pointer to that null, and the update code relies on this
// difference. Data that is no object reads as having no fields.
const Json* field_at(const Json& data, const std::string& key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) invalid(key);
  return v.get<std::string>();
}

// Unlike text and whole, there is no "no value" result, so null is refused, and so are 0 and 1.
bool flag(const Json& v, const std::string& key) {
  if (!v.is_boolean()) invalid(key);
  return v.get<bool>();
}

std::optional<int64_t> whole(const Json& v, const std::string& key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer()) invalid(key);
  return v.get<int64_t>();
}

std::optional<UtcTime> time_value(const Json& v, const std::string& key) {
  auto t = text(v, key);
  if (!t) return std::nullopt;
  auto parsed = parse_isoformat(*t);
  if (!parsed) invalid(key);
  return parsed->to_utc();
}

// The text of a role_id (text or whole number); nothing for null or "".
std::optional<std::string> role_id_text(const Json& v) {
  // Must come before text(), which refuses numbers. A role_id of 7 becomes "7", the same id as the
  // text "7".
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  auto t = text(v, "role_id");
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// A required text: absent, null or empty raises "<Label> is required".
std::string required_text(const Json& data, const std::string& key, const char* message) {
  const Json* v = field_at(data, key);
  std::optional<std::string> t = v ? text(*v, key) : std::nullopt;
  if (!t || t->empty()) throw ValidationError(key, message);
  return *t;
}

Role stored_role(RoleRepository& roles, const std::string& id) {
  auto role = roles.get_by_id(EntityId(id));
  // The id comes from the caller's map, so a missing role counts as a bad field; a missing user in
  // stored_user is a missing entity instead.
  if (!role) throw ValidationError("role_id", "Role with id '" + id + "' not found");
  return *role;
}

User stored_user(UserRepository& users, const EntityId& user_id) {
  auto user = users.get_by_id(user_id);
  if (!user) throw EntityNotFoundError("User", user_id.value());
  return *user;
}

}  // namespace

// ---- LoginUseCase ----

LoginUseCase::LoginUseCase(std::shared_ptr<AuthService> auth, std::optional<std::string> ip_address,
                           std::optional<std::string> user_agent)
    : auth_(std::move(auth)), ip_address_(std::move(ip_address)), user_agent_(std::move(user_agent)) {}

Json LoginUseCase::execute(const std::string& username, const std::string& password,
                           const std::optional<std::string>& mfa_code) {
  if (username.empty()) throw ValidationError("username", "Username is required");
  if (password.empty()) throw ValidationError("password", "Password is required");
  auto user = auth_->authenticate(username, password, mfa_code);
  // The answer is the same whatever made authenticate return nothing, so it does not tell an
  // unknown name from a wrong password.
  if (!user) return Json{{"success", false}, {"error", "Invalid username or password"}, {"mfa_required", false}};
  const Session session = auth_->create_session(*user, ip_address_, user_agent_);
  // One reading of the service's clock serves both maps, so the user's lock state and the
  // session's expiry are judged at the same moment.
  const UtcTime now = auth_->now();
  return Json{{"success", true},
              {"user", user->to_dict(now)},
              {"session", session.to_dict(now)},
              {"permissions", user->get_permissions()}};
}

// ---- LogoutUseCase ----

LogoutUseCase::LogoutUseCase(std::shared_ptr<AuthService> auth) : auth_(std::move(auth)) {}

bool LogoutUseCase::execute(const std::string& session_id) { return auth_->logout(session_id); }

// ---- CheckPermissionUseCase ----

CheckPermissionUseCase::CheckPermissionUseCase(std::shared_ptr<RBACService> rbac, std::shared_ptr<UserRepository> users)
    : rbac_(std::move(rbac)), users_(std::move(users)) {}

bool CheckPermissionUseCase::execute(const EntityId& user_id, const std::string& permission_name) {
  return rbac_->check_permission(stored_user(*users_, user_id), permission_name);
}

std::vector<std::string> CheckPermissionUseCase::get_user_permissions(const EntityId& user_id) {
  return rbac_->get_user_permissions(stored_user(*users_, user_id));
}

// ---- CreateUserUseCase ----

CreateUserUseCase::CreateUserUseCase(std::shared_ptr<UserRepository> users, std::shared_ptr<RoleRepository> roles,
                                     std::shared_ptr<RBACService> rbac, std::shared_ptr<Clock> clock, int bcrypt_cost)
    : users_(std::move(users)),
      roles_(std::move(roles)),
      rbac_(std::move(rbac)),
      clock_(clock ? std::move(clock) : Clock::system()),
      bcrypt_cost_(bcrypt_cost) {}

User CreateUserUseCase::execute(const Json& user_data) {
  const std::string username = required_text(user_data, "username", "Username is required");
  const std::string password = required_text(user_data, "password", "Password is required");
  // A repository may replace an entry of the same name on save, as the in-memory one does, so this
  // lookup is what makes a taken name an error. It also comes before the slow hashing.
  if (users_->get_by_username(username))
    throw BusinessRuleViolationError("user_already_exists", "User with username '" + username + "' already exists",
                                     Json{{"username", username}});
  const std::string hash = bcrypt_hash(password, bcrypt_cost_);

  std::optional<Role> role;
  // Absent, null and "" leave the user without a role; an id that is given must exist, and a miss
  // throws before anything is saved.
  if (const Json* v = field_at(user_data, "role_id"))
    if (auto id = role_id_text(*v)) role = stored_role(*roles_, *id);

  User user(EntityId::generate(), username, hash, utc_now(*clock_));
  if (const Json* v = field_at(user_data, "email")) user.email = text(*v, "email").value_or("");
  if (const Json* v = field_at(user_data, "is_admin")) user.is_admin = flag(*v, "is_admin");
  if (role) user = rbac_->assign_role_to_user(user, *role);
  return users_->save(user);
}

// ---- UpdateUserUseCase ----

UpdateUserUseCase::UpdateUserUseCase(std::shared_ptr<UserRepository> users, std::shared_ptr<RoleRepository> roles,
                                     int bcrypt_cost)
    : users_(std::move(users)), roles_(std::move(roles)), bcrypt_cost_(bcrypt_cost) {}

// An absent field keeps its stored value, while null depends on the field: it clears email, role,
// mfa_secret, the two times and session_timeout, and is refused for username, password, the flags
// and the failure count. So {} changes no field and {"email": null} empties the email.
User UpdateUserUseCase::execute(const EntityId& user_id, const Json& update_data) {
  User user = stored_user(*users_, user_id);
  const auto given = [&](const char* key) { return field_at(update_data, key); };

  if (const Json* v = given("username")) {
    if (auto name = text(*v, "username")) {
      auto holder = users_->get_by_username(*name);
      // The holder may be the user being updated: sending the present name again passes, a name
      // held by another id does not.
      if (holder && holder->id != user.id)
        throw ValidationError("username", "Username '" + *name + "' already exists");
      user.username = *name;
    } else {
      user.username.clear();  // refused by validate() below
    }
  }
  if (const Json* v = given("password")) {
    auto password = text(*v, "password");
    // An empty password has to be stopped here, since its bcrypt hash would be non-empty text and
    // pass validate().
    if (!password || password->empty()) throw ValidationError("password", "Password is required");
    user.password_hash = bcrypt_hash(*password, bcrypt_cost_);
  }
  if (const Json* v = given("role_id")) {
    auto id = role_id_text(*v);
    user.role = id ? std::optional<Role>(stored_role(*roles_, *id)) : std::nullopt;
  }
  if (const Json* v = given("email")) user.email = text(*v, "email").value_or("");
  if (const Json* v = given("is_admin")) user.is_admin = flag(*v, "is_admin");

  if (const Json* v = given("mfa_enabled")) user.mfa_enabled = flag(*v, "mfa_enabled");
  if (const Json* v = given("mfa_secret")) user.mfa_secret = text(*v, "mfa_secret");
  if (const Json* v = given("is_locked")) user.is_locked = flag(*v, "is_locked");
  // With is_locked true, null here makes a lock without an end, as is_account_locked looks at the
  // end only when one is set.
  if (const Json* v = given("locked_until")) user.locked_until = time_value(*v, "locked_until");
  if (const Json* v = given("failed_login_attempts")) {
    auto n = whole(*v, "failed_login_attempts");
    if (!n) invalid("failed_login_attempts");
    user.failed_login_attempts = *n;
  }
  if (const Json* v = given("last_failed_login")) user.last_failed_login = time_value(*v, "last_failed_login");
  if (const Json* v = given("session_timeout")) user.session_timeout = whole(*v, "session_timeout");

  // The fields were set directly, past the constructor's checks; this catches a username that is
  // now "" before it is stored.
  user.validate();
  return users_->save(user);
}

// ---- DeleteUserUseCase ----

DeleteUserUseCase::DeleteUserUseCase(std::shared_ptr<UserRepository> users) : users_(std::move(users)) {}

bool DeleteUserUseCase::execute(const EntityId& user_id) {
  // Called for its exception: an unknown id throws here, so false from the next line means the
  // repository found nothing to delete after this lookup had succeeded.
  stored_user(*users_, user_id);
  return users_->remove(user_id);
}

// ---- ListUsersUseCase ----

ListUsersUseCase::ListUsersUseCase(std::shared_ptr<UserRepository> users) : users_(std::move(users)) {}

std::vector<User> ListUsersUseCase::execute(const Json& filters, std::optional<int64_t> limit,
                                            std::optional<int64_t> offset) {
  return users_->get_all(filters, limit, offset);
}

std::vector<User> ListUsersUseCase::get_by_role(const std::string& role_name) {
  return users_->get_by_role(role_name);
}

}  // namespace qv::identity::domain
