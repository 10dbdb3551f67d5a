/*
 * Checks logins, counts failures and locks accounts, and keeps the `sessions` and `login_history`
 * tables. A login is a chain of steps over one shared attempt: find the user, check the lock, the
 * password, then the MFA code; the first step that refuses ends it, and otherwise the success step
 * resets the counter and gathers permissions. Outcomes go through one recording method whose
 * database errors do not change the login result. Failure counting runs in a transaction of its
 * own, so parallel attempts are counted one by one.
 */
#include "identity/auth_service.hpp"

#include <algorithm>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "identity/password_hash.hpp"
#include "identity/rbac_manager.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

namespace {

constexpr const char* kBadCredentials = "Неверное имя пользователя или пароль";

// Column widths of `login_history` and `sessions`.
constexpr std::size_t kIpColumn = 45;
// Client-supplied texts are shortened to these widths before they are stored, so an overlong
// User-Agent does not make the insert fail.
constexpr std::size_t kUserAgentColumn = 255;

// An absent time becomes JSON null, which is stored as SQL NULL.
Json opt_time(const std::optional<UtcTime>& t) { return t ? Json(db::sql_datetime(*t)) : Json(); }

}  // namespace

// State of one login call. The strings are references to the caller's arguments, so an attempt
// must not outlive the call. `user` keeps id 0 until find_user fills it, and `now` is read once so
// that the lock check and the failure count use the same moment.
struct AuthService::Attempt {
  const std::string& username;
  const std::string& password;
  const std::string& mfa_code;
  const std::string& ip_address;
  const std::string& user_agent;
  UtcTime now;
  db::models::User user;
};

AuthService::AuthService(std::shared_ptr<Clock> clock, std::shared_ptr<db::OrmEngine> engine)
    : clock_(clock ? std::move(clock) : Clock::system()),
      engine_(engine),
      users_(std::move(engine)),
      mfa_("Quillvane", clock_) {}

// Cuts to whole seconds: 12:00:00.900 becomes 12:00:00.
UtcTime AuthService::now() const { return std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)); }

LoginResult AuthService::authenticate_user(const std::string& username, const std::string& password,
                                           const std::string& mfa_code, const std::string& ip_address,
                                           const std::string& user_agent) {
  Attempt a{username, password, mfa_code, ip_address, user_agent, now(), {}};
  // The order carries meaning. The lock comes before the password, so attempts on a locked account
  // neither test the password nor raise the counter; MFA comes last, so only someone with the
  // right password learns that a code is needed. A step returns nullopt to let the attempt go on.
  for (auto step : {&AuthService::find_user, &AuthService::check_lock, &AuthService::check_password,
                    &AuthService::check_mfa_code}) {
    if (auto refused = (this->*step)(a)) return std::move(*refused);
  }
  return succeed(a);
}

std::optional<LoginResult> AuthService::find_user(Attempt& a) {
  auto user = users_.get_user_by_username(a.username);
  if (!user) {
    // The password still goes through a bcrypt call although there is no user, and its result is
    // not used. The caller gets the same text as for a wrong password; only the recorded reason
    // differs.
    bcrypt_verify_unknown_user(a.password);
    return refuse(a, "User not found", kBadCredentials);
  }
  a.user = std::move(*user);
  return std::nullopt;
}

// A lock without an end date holds until it is lifted elsewhere. One with an end date holds while
// that lies after now, so a lock until 12:00:00 is over at 12:00:00. The UPDATE repeats the lock
// conditions, so it leaves alone a later lock that another request has set since the user was
// read.
std::optional<LoginResult> AuthService::check_lock(Attempt& a) {
  db::models::User& u = a.user;
  if (!u.is_locked) return std::nullopt;
  if (!u.locked_until) return refuse(a, "Account locked", "Аккаунт заблокирован администратором");
  if (*u.locked_until > a.now)
    return refuse(a, "Account locked", "Аккаунт заблокирован до " + format_utc(*u.locked_until, "%Y-%m-%d %H:%M:%S"));
  // The lock has run out: it ends with this attempt.
  db::execute_once(engine_,
                   "UPDATE users SET is_locked = FALSE, locked_until = NULL, failed_login_attempts = 0 "
                   "WHERE id = :id AND is_locked = TRUE AND locked_until <= :now",
                   Json{{"id", u.id}, {"now", db::sql_datetime(a.now)}});
  // Keeps the loaded copy in step with the row, since the later steps and the returned user come
  // from it.
  u.is_locked = false;
  u.locked_until.reset();
  u.failed_login_attempts = 0;
  return std::nullopt;
}

std::optional<LoginResult> AuthService::check_password(Attempt& a) {
  if (bcrypt_verify(a.password, a.user.password)) return std::nullopt;
  count_failure(a);
  return refuse(a, "Invalid password", kBadCredentials);
}

std::optional<LoginResult> AuthService::check_mfa_code(Attempt& a) {
  if (!a.user.mfa_enabled) return std::nullopt;
  // A missing code is refused but not counted as a failure: a client may send the password first
  // and ask for the code afterwards. A wrong code counts like a wrong password.
  if (a.mfa_code.empty()) return refuse(a, "MFA code required", "Требуется код MFA", /*mfa_required=*/true);
  if (mfa_.verify_totp(a.user.mfa_secret.value_or(""), a.mfa_code)) return std::nullopt;
  count_failure(a);
  return refuse(a, "Invalid MFA code", "Неверный код MFA");
}

// Reached only after all steps have passed. The history entry and the permissions both need
// `a.user`, so they come before it is moved into the result.
LoginResult AuthService::succeed(Attempt& a) {
  db::execute_once(engine_, "UPDATE users SET failed_login_attempts = 0, last_failed_login = NULL WHERE id = :id",
                   Json{{"id", a.user.id}});
  a.user.failed_login_attempts = 0;
  a.user.last_failed_login.reset();
  record_login({a.user.id, a.username, "login", a.ip_address, a.user_agent, true, std::nullopt});
  LoginResult r;
  r.success = true;
  r.permissions = RBACManager::get_user_permissions(a.user);
  r.user = std::move(a.user);
  return r;
}

// `reason` goes to the history and `error` to the person signing in. An id of 0 means no user was
// found, and the entry is then recorded without a user id.
LoginResult AuthService::refuse(const Attempt& a, std::string reason, std::string error, bool mfa_required) {
  std::optional<int64_t> user_id;
  if (a.user.id != 0) user_id = a.user.id;
  record_login({user_id, a.username, "login", a.ip_address, a.user_agent, false, std::move(reason)});
  LoginResult r;
  r.error = std::move(error);
  r.mfa_required = mfa_required;
  return r;
}

FailureCount next_failure_count(int64_t attempts, const std::optional<UtcTime>& last_failed, UtcTime now,
                                const LockoutRule& rule) {
  FailureCount c;
  // Take a window of 15 minutes, a limit of 5 and 4 earlier failures. If the last was 10 minutes
  // ago this one is the fifth and locks the account; if it was 20 minutes ago, counting restarts
  // at 1. A failure exactly at the window's edge still adds up, as does one with no earlier time
  // stored.
  c.attempts = last_failed && *last_failed < now - rule.window ? 1 : attempts + 1;
  if (c.attempts >= rule.max_attempts) c.locked_until = now + rule.duration;
  return c;
}

// FOR UPDATE holds the row until the commit, so two failures arriving together on a count of 3
// become 4 and 5 instead of both writing 4. The counter is read afresh here, not taken from the
// user loaded earlier in the login. Returns nullopt when the user no longer exists.
std::optional<FailureCount> count_account_failure(const std::shared_ptr<db::OrmEngine>& engine, int64_t user_id,
                                                  UtcTime now, const LockoutRule& rule) {
  db::Session s = db::session_on(engine);
  auto row = s.execute(
      "SELECT failed_login_attempts, last_failed_login, is_locked, locked_until FROM users WHERE id = :id FOR UPDATE",
      Json{{"id", user_id}});
  if (!row.first()) return std::nullopt;
  const Json& r = *row.first();
  auto locked_until = db::row_opt_time(r, "locked_until");
  // A lock counts as standing when it has no end or its end lies ahead; an expired one does not,
  // so locking again after it is reported as new.
  const bool was_locked = db::row_bool(r, "is_locked") && (!locked_until || *locked_until > now);
  FailureCount c =
      next_failure_count(db::row_int(r, "failed_login_attempts"), db::row_opt_time(r, "last_failed_login"), now, rule);
  Json params{{"id", user_id}, {"attempts", c.attempts}, {"now", db::sql_datetime(now)}};
  if (c.locked_until) {
    params["locked_until"] = db::sql_datetime(*c.locked_until);
    s.execute(
        "UPDATE users SET failed_login_attempts = :attempts, last_failed_login = :now, is_locked = TRUE, "
        "locked_until = :locked_until WHERE id = :id",
        params);
  } else {
    // Below the limit only the counter and the time are written; the lock columns stay as they
    // are.
    s.execute("UPDATE users SET failed_login_attempts = :attempts, last_failed_login = :now WHERE id = :id", params);
  }
  s.commit();
  // True only for the failure that turned an unlocked account into a locked one. Another failure
  // that was already in progress can extend the lock but does not report it again.
  c.newly_locked = c.locked_until && !was_locked;
  return c;
}

// Logs one warning for each new lock, not for each failure after it.
void AuthService::count_failure(const Attempt& a) {
  auto c = count_account_failure(engine_, a.user.id, a.now, LOCKOUT);
  if (c && c->newly_locked) log_.warning("Account %s locked due to too many failed attempts", a.user.username);
}

// Without a user id the attempt goes only to the log and no history row is written. With one, a
// failed insert is logged and swallowed, so a broken history table does not turn away a correct
// login or stop a logout.
void AuthService::record_login(const LoginRecord& rec) {
  const std::string ip(utf8_prefix(rec.ip_address, kIpColumn));
  const std::string ua(utf8_prefix(rec.user_agent, kUserAgentColumn));
  if (!rec.user_id) {
    log_.warning("Попытка входа (%s): имя %r, адрес %s, User-Agent %r", rec.failure_reason.value_or("User not found"),
                 rec.username, ip, ua);
    return;
  }
  try {
    db::execute_once(
        engine_,
        "INSERT INTO login_history (user_id, username, action, ip_address, user_agent, success, failure_reason, "
        "source, `timestamp`) VALUES (:user_id, :username, :action, :ip, :ua, :success, :reason, :source, :ts)",
        Json{{"user_id", *rec.user_id},
             {"username", rec.username},
             {"action", rec.action},
             {"ip", ip},
             {"ua", ua},
             {"success", rec.success},
             {"reason", rec.failure_reason ? Json(*rec.failure_reason) : Json()},
             {"source", rec.source},
             {"ts", db::sql_datetime(now())}});
  } catch (const std::exception& e) {
    log_.error(
        rec.action == "logout" ? "Ошибка при логировании выхода: %s" : "Ошибка при логировании попытки входа: %s",
        e.what());
  }
}

void AuthService::log_logout(int64_t user_id, const std::string& username, const std::string& ip_address,
                             const std::string& user_agent) {
  record_login({user_id, username, "logout", ip_address, user_agent, true, std::nullopt});
}

// The returned row is built from the values sent, not read back. `created_at` and `last_activity`
// are the same moment, and the expiry is that moment plus `lifetime`: created at 12:00:00 with
// 3600 s, it expires at 13:00:00. A negative lifetime gives a row that has already expired.
db::models::Session AuthService::create_session(int64_t user_id, const std::string& session_id,
                                                std::chrono::seconds lifetime, const std::string& ip_address,
                                                const std::string& user_agent) {
  db::models::Session row;
  row.user_id = user_id;
  row.session_id = session_id;
  row.ip_address = std::string(utf8_prefix(ip_address, kIpColumn));
  row.user_agent = std::string(utf8_prefix(user_agent, kUserAgentColumn));
  row.created_at = now();
  row.expires_at = *row.created_at + lifetime;
  row.last_activity = row.created_at;
  auto ins = db::execute_once(
      engine_,
      "INSERT INTO sessions (user_id, session_id, ip_address, user_agent, created_at, expires_at, last_activity, "
      "is_active) VALUES (:user_id, :session_id, :ip, :ua, :created_at, :expires_at, :last_activity, TRUE)",
      Json{{"user_id", user_id},
           {"session_id", session_id},
           {"ip", *row.ip_address},
           {"ua", *row.user_agent},
           {"created_at", opt_time(row.created_at)},
           {"expires_at", db::sql_datetime(row.expires_at)},
           {"last_activity", opt_time(row.last_activity)}});
  row.id = static_cast<int64_t>(ins.last_insert_id.value_or(0));
  return row;
}

// Keeps the row and only clears its flag. An unknown id is not an error; the answer is then false.
bool AuthService::end_session(const std::string& session_id) {
  auto res = db::execute_once(engine_, "UPDATE sessions SET is_active = FALSE WHERE session_id = :sid",
                              Json{{"sid", session_id}});
  return res.affected_rows > 0;
}

std::chrono::seconds AuthService::session_lifetime(const db::models::User& user, const Json& configured) {
  // Limits the value on both sides, so a huge setting cannot overflow when it is added to the
  // creation time.
  const auto within = [](int64_t s) {
    return std::chrono::seconds(std::clamp<int64_t>(s, -MAX_SESSION_LIFETIME.count(), MAX_SESSION_LIFETIME.count()));
  };
  // The user's own non-zero value wins over the configured one, a negative value included; null
  // and 0 mean it is not set.
  if (user.session_timeout && *user.session_timeout != 0) return within(*user.session_timeout);
  // A number that does not fit int64 is replaced by INT64_MAX, which `within` then cuts to the
  // maximum. Text, null, negative integers and fractions below 1, such as 0.5, end at the default.
  if (configured.is_number_unsigned() || (configured.is_number_integer() && configured.get<int64_t>() > 0))
    return within(json_whole_number(configured).value_or(INT64_MAX));
  if (configured.is_number_float() && configured.get<double>() >= 1)
    return within(whole_part(configured.get<double>()).value_or(INT64_MAX));
  return DEFAULT_SESSION_LIFETIME;
}

std::vector<db::models::LoginHistory> AuthService::get_login_history(std::optional<int64_t> user_id, int64_t limit,
                                                                     const std::optional<std::string>& source) {
  // The always-true condition gives the filters below a WHERE to add their AND to.
  std::string sql =
      "SELECT id, user_id, username, action, ip_address, user_agent, success, failure_reason, source, `timestamp` "
      "FROM login_history WHERE 1 = 1";
  // A negative limit becomes 0 and returns no rows.
  Json params{{"limit", std::max<int64_t>(0, limit)}};
  db::and_where(sql, params, user_id, "user_id = :user_id", "user_id");
  db::and_where(sql, params, source, "source = :source", "source");
  // Times are stored in whole seconds, so several entries can share one; the id puts the later
  // insert first and keeps the order stable.
  sql += " ORDER BY `timestamp` DESC, id DESC LIMIT :limit";
  auto res = db::execute_once(engine_, sql, params);
  std::vector<db::models::LoginHistory> out;
  out.reserve(res.rows.size());
  for (const auto& r : res.rows) {
    db::models::LoginHistory h;
    h.id = db::row_int(r, "id");
    h.user_id = db::row_int(r, "user_id");
    h.username = db::row_text(r, "username");
    h.action = db::row_text(r, "action");
    h.ip_address = db::row_opt_text(r, "ip_address");
    h.user_agent = db::row_opt_text(r, "user_agent");
    h.success = db::row_bool(r, "success", true);
    h.failure_reason = db::row_opt_text(r, "failure_reason");
    h.source = db::row_text(r, "source", "admin");
    h.timestamp = db::row_opt_time(r, "timestamp");
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace qv::identity
