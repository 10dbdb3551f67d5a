/*
 * Reads and changes rows of the users table, with input rules checked before the write they guard.
 * Reads share one joined SELECT, whose rows user_from_row turns into a user with its role
 * attached. Operations that need several statements keep them in one session and commit at the
 * end, so an exception thrown earlier leaves nothing committed; single updates go through
 * execute_once. Unlike a service that answers neutral values, errors are not caught here: refused
 * input and database failures both reach the caller.
 */
#include "identity/user_service.hpp"

#include <stdexcept>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "identity/password_hash.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

namespace {

// A user with the columns of its role under "role_" names (NULL when it has none).
constexpr std::string_view kSelectUser =
    "SELECT u.id, u.username, u.password, u.email, u.is_admin, u.created_at, u.role_id, u.mfa_enabled, "
    "u.mfa_secret, u.is_locked, u.locked_until, u.failed_login_attempts, u.last_failed_login, u.session_timeout, "
    "u.email_verified, u.email_verified_at, u.pending_email, u.public_api_blocked, u.consent_pd_at, "
    "u.consent_version, r.id AS role_key, r.name AS role_name, r.role_type AS role_role_type, "
    "r.description AS role_description, r.permissions AS role_permissions, r.created_at AS role_created_at, "
    "r.password_policy AS role_password_policy, r.public_api_blocked AS role_public_api_blocked "
    "FROM users u LEFT JOIN roles r ON r.id = u.role_id ";

// The prefix is put before each column name, so with "role_" the field name is read from role_name
// and the type from role_role_type.
db::models::Role role_from_row(const Json& row, std::string_view prefix) {
  auto col = [&](std::string_view name) { return std::string(prefix) + std::string(name); };
  db::models::Role r;
  // The joined role id has its own alias, role_key, because role_id is already the user's column
  // in the same row.
  r.id = db::row_int(row, prefix.empty() ? "id" : "role_key");
  r.name = db::row_text(row, col("name"));
  r.role_type = db::row_opt_text(row, col("role_type"));
  r.description = db::row_text(row, col("description"));
  r.permissions = db::row_opt_text(row, col("permissions"));
  r.created_at = db::row_opt_time(row, col("created_at"));
  r.password_policy = db::row_opt_text(row, col("password_policy"));
  r.public_api_blocked = db::row_bool(row, col("public_api_blocked"));
  return r;
}

db::models::User user_from_row(const Json& row) {
  db::models::User u;
  u.id = db::row_int(row, "id");
  u.username = db::row_text(row, "username");
  u.password = db::row_text(row, "password");
  u.email = db::row_text(row, "email");
  u.is_admin = db::row_bool(row, "is_admin");
  u.created_at = db::row_opt_time(row, "created_at");
  u.role_id = db::row_opt_int(row, "role_id");
  u.mfa_enabled = db::row_bool(row, "mfa_enabled");
  u.mfa_secret = db::row_opt_text(row, "mfa_secret");
  u.is_locked = db::row_bool(row, "is_locked");
  u.locked_until = db::row_opt_time(row, "locked_until");
  u.failed_login_attempts = db::row_int(row, "failed_login_attempts");
  u.last_failed_login = db::row_opt_time(row, "last_failed_login");
  u.session_timeout = db::row_opt_int(row, "session_timeout");
  u.email_verified = db::row_bool(row, "email_verified");
  u.email_verified_at = db::row_opt_time(row, "email_verified_at");
  u.pending_email = db::row_opt_text(row, "pending_email");
  u.public_api_blocked = db::row_bool(row, "public_api_blocked");
  u.consent_pd_at = db::row_opt_time(row, "consent_pd_at");
  u.consent_version = db::row_opt_text(row, "consent_version");
  // Tests the joined role's id, not the user's role_id: a user whose role_id matches no role keeps
  // that number but gets no role object.
  if (db::row_opt_int(row, "role_key")) u.role = role_from_row(row, "role_");
  return u;
}

// The where text is pasted into the statement as it is, so it must be fixed SQL from the code;
// values belong in params. Further matching rows are ignored.
std::optional<db::models::User> first_user(db::Session& s, std::string_view where, const Json& params) {
  auto res = s.execute(std::string(kSelectUser) + std::string(where), params);
  if (!res.first()) return std::nullopt;
  return user_from_row(*res.first());
}

// Turns 0 into NULL, matching check_role_assignment, which lets 0 pass unchecked. Without this, 0
// would be written as if it were a real role id.
Json role_param(std::optional<int64_t> role_id) { return role_id && *role_id != 0 ? Json(*role_id) : Json(); }

void check_password_length(const std::string& password) {
  // Measured with utf8_length because size() counts bytes: six Cyrillic letters take 12 bytes, so
  // a byte count would accept three of them.
  if (utf8_length(password) < UserService::MIN_PASSWORD_LENGTH)
    throw UserValidationError("Пароль должен быть не короче 6 символов");
}

}  // namespace

bool is_administrative_role_type(const std::optional<std::string>& role_type) {
  if (!role_type) return false;
  std::string t = *role_type;
  // Lowers ASCII letters only and so does not depend on the locale. "Super_Admin" matches, while "
  // admin" with a leading space does not, as nothing is trimmed.
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t == "super_admin" || t == "admin" || t == "system";
}

UserService::UserService(std::shared_ptr<db::OrmEngine> engine) : engine_(std::move(engine)) {}

std::optional<db::models::User> UserService::get_user_by_id(int64_t user_id) const {
  db::Session s = db::session_on(engine_);
  auto user = first_user(s, "WHERE u.id = :id", Json{{"id", user_id}});
  s.commit();
  return user;
}

std::optional<db::models::User> UserService::get_user_by_username(const std::string& username) const {
  db::Session s = db::session_on(engine_);
  // If the database's text comparison matches more than one row, the lowest id wins, so repeated
  // calls pick the same user.
  auto user = first_user(s, "WHERE u.username = :username ORDER BY u.id LIMIT 1", Json{{"username", username}});
  s.commit();
  return user;
}

std::vector<db::models::User> UserService::list_users() const {
  db::Session s = db::session_on(engine_);
  auto res = s.execute(std::string(kSelectUser) + "ORDER BY u.id");
  // The rows are already held in res, so the transaction can end before they are converted.
  s.commit();
  std::vector<db::models::User> users;
  users.reserve(res.rows.size());
  for (const auto& row : res.rows) users.push_back(user_from_row(row));
  return users;
}

// Reads the role inside the caller's session, so check and write share a transaction. A role of
// type "Admin" is refused when is_admin is false and accepted when it is true; a type outside the
// administrative ones passes either way. A role id that matches no row is refused, whatever the
// flag.
void UserService::check_role_assignment(db::Session& s, std::optional<int64_t> role_id, bool is_admin) const {
  if (!role_id || *role_id == 0) return;
  auto res = s.execute("SELECT role_type FROM roles WHERE id = :id", Json{{"id", *role_id}});
  if (!res.first()) throw UserValidationError("Указанная роль не найдена");
  if (is_administrative_role_type(db::row_opt_text(*res.first(), "role_type")) && !is_admin)
    throw UserValidationError("Административную роль можно назначить только admin-пользователю");
}

db::models::User UserService::create_user(const std::string& username, const std::string& raw_password,
                                          const std::string& email, bool is_admin,
                                          std::optional<int64_t> role_id) const {
  // Both length checks need no database, so they run before a session is opened.
  if (utf8_length(username) < MIN_USERNAME_LENGTH)
    throw UserValidationError("Username должен быть не короче 3 символов");
  check_password_length(raw_password);
  db::Session s = db::session_on(engine_);
  if (s.execute("SELECT id FROM users WHERE username = :username", Json{{"username", username}}).first())
    throw UserValidationError("Пользователь с таким именем уже существует");
  check_role_assignment(s, role_id, is_admin);
  // The slow bcrypt hash is computed only here, after the name and role checks, so a refused
  // request does not pay for it.
  auto ins = s.execute(
      "INSERT INTO users (username, password, email, is_admin, role_id) "
      "VALUES (:username, :password, :email, :is_admin, :role_id)",
      Json{{"username", username},
           {"password", bcrypt_hash(raw_password)},
           {"email", email},
           {"is_admin", is_admin},
           {"role_id", role_param(role_id)}});
  auto id = static_cast<int64_t>(ins.last_insert_id.value_or(0));
  // Read back before the commit, which works because a transaction sees its own insert. This
  // brings in the role and the columns the insert left to the database.
  auto user = first_user(s, "WHERE u.id = :id", Json{{"id", id}});
  s.commit();
  if (!user) throw std::runtime_error("the new user could not be read back");
  return *user;
}

bool UserService::update_email(int64_t user_id, const std::string& new_email) const {
  db::execute_once(engine_, "UPDATE users SET email = :email WHERE id = :id",
                   Json{{"email", new_email}, {"id", user_id}});
  return true;
}

bool UserService::update_username(int64_t user_id, const std::string& new_username) const {
  db::Session s = db::session_on(engine_);
  // Leaving out the user's own row allows saving an unchanged name, or changing just its letter
  // case where the database ignores case.
  if (s.execute("SELECT id FROM users WHERE username = :username AND id <> :id",
                Json{{"username", new_username}, {"id", user_id}})
          .first())
    throw UserValidationError("Пользователь с таким именем уже существует");
  s.execute("UPDATE users SET username = :username WHERE id = :id", Json{{"username", new_username}, {"id", user_id}});
  s.commit();
  return true;
}

bool UserService::update_admin(int64_t user_id, bool is_admin) const {
  db::execute_once(engine_, "UPDATE users SET is_admin = :is_admin WHERE id = :id",
                   Json{{"is_admin", is_admin}, {"id", user_id}});
  return true;
}

bool UserService::update_role_id(int64_t user_id, std::optional<int64_t> role_id, bool is_admin) const {
  db::Session s = db::session_on(engine_);
  // Throws before the update runs, so a refused role leaves the old one in place.
  check_role_assignment(s, role_id, is_admin);
  s.execute("UPDATE users SET role_id = :role_id WHERE id = :id",
            Json{{"role_id", role_param(role_id)}, {"id", user_id}});
  s.commit();
  return true;
}

bool UserService::change_password(int64_t user_id, const std::string& new_password) const {
  check_password_length(new_password);
  // Hashed before the statement is issued, so the slow step does not hold up a database session.
  std::string hash = bcrypt_hash(new_password);
  db::execute_once(engine_, "UPDATE users SET password = :password WHERE id = :id",
                   Json{{"password", hash}, {"id", user_id}});
  return true;
}

bool UserService::update_mfa(int64_t user_id, bool enabled, const std::optional<std::string>& secret) const {
  // A server outside strict mode would cut the text to the column silently.
  if (secret && secret->size() > MFA_SECRET_COLUMN)
    throw std::length_error("mfa_secret: не длиннее " + std::to_string(MFA_SECRET_COLUMN) + " символов");
  // Flag and secret change in one statement, so no reader sees one without the other. The secret
  // is stored as given, and a missing one becomes NULL whatever the flag says.
  db::execute_once(engine_, "UPDATE users SET mfa_enabled = :enabled, mfa_secret = :secret WHERE id = :id",
                   Json{{"enabled", enabled}, {"secret", secret ? Json(*secret) : Json()}, {"id", user_id}});
  return true;
}

void UserService::lock_user(int64_t user_id) const {
  db::execute_once(engine_, "UPDATE users SET is_locked = TRUE, locked_until = NULL WHERE id = :id",
                   Json{{"id", user_id}});
}

// Sets the user's own flag only; the role carries a separate one, loaded with it, that this leaves
// alone.
void UserService::set_public_api_blocked(int64_t user_id, bool blocked) const {
  db::execute_once(engine_, "UPDATE users SET public_api_blocked = :blocked WHERE id = :id",
                   Json{{"blocked", blocked}, {"id", user_id}});
}

bool UserService::delete_user_by_id(int64_t user_id) const {
  db::Session s = db::session_on(engine_);
  // The tokens are deleted ahead of the user they refer to, and both deletions wait for the one
  // commit.
  s.execute("DELETE FROM auth_email_tokens WHERE user_id = :id", Json{{"id", user_id}});
  auto res = s.execute("DELETE FROM users WHERE id = :id", Json{{"id", user_id}});
  s.commit();
  // Counts the second deletion alone, so removing leftover tokens for an id without a user still
  // gives false.
  return res.affected_rows > 0;
}

}  // namespace qv::identity
