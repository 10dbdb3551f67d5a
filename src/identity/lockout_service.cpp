/*
 * Slows down password guessing with two independent locks, one per IP address and one per user
 * account. For an address, check_ip_lockout throws while a lock runs and record_ip_failure counts
 * failures within a window until the limit sets a lock. For an account, check_account_lock judges
 * the user object it is given, and record_login_failure hands the counting to
 * count_account_failure with the same settings. Expired address locks are cleared by the check
 * itself, expired account locks by unlock_expired_account.
 */
#include "identity/lockout_service.hpp"

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "identity/auth_service.hpp"
#include "identity/auth_settings_repository.hpp"
#include "identity/public_auth_error.hpp"
#include "kernel/clock.hpp"
#include "kernel/utf8.hpp"

namespace qv::identity {

namespace {

// The width of `auth_ip_lockouts.ip_address`.
constexpr std::size_t kIpColumn = 45;

// Reading and writing both go through this cut, so an overlong address finds the row it was
// counted in. Addresses that share the kept part share one row.
std::string ip_key(const std::string& ip) { return std::string(utf8_prefix(ip, kIpColumn)); }

}  // namespace

// At least 1, so a caller is never told to retry after zero seconds: 90 seconds ahead gives 90,
// and less than one second gives 1.
int64_t seconds_left(UtcTime until, UtcTime now) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(until - now).count());
}

LockoutService::LockoutService(std::shared_ptr<AuthSettingsRepository> settings,
                               std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : settings_(settings ? std::move(settings) : std::make_shared<AuthSettingsRepository>()),
      engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : Clock::system()) {}

UtcTime LockoutService::now() const { return std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)); }

LockoutRule LockoutService::rule_of(const LockoutSettings& s) {
  return LockoutRule{s.max_attempts, std::chrono::seconds(s.window_seconds), std::chrono::seconds(s.duration_seconds)};
}

// Returns quietly for an empty or unknown address and for one that was never locked. The clean-up
// repeats the time condition in SQL, so a newer lock set in the meantime is left alone.
void LockoutService::check_ip_lockout(const std::string& ip_address) const {
  if (ip_address.empty()) return;
  const std::string ip = ip_key(ip_address);
  auto row = db::execute_once(engine_, "SELECT locked_until FROM auth_ip_lockouts WHERE ip_address = :ip",
                              Json{{"ip", ip}});
  if (!row.first()) return;
  auto locked_until = db::row_opt_time(*row.first(), "locked_until");
  if (!locked_until) return;
  const UtcTime t = now();
  if (t < *locked_until)
    throw PublicAuthError(PublicAuthErrorCode::ip_temporarily_blocked, "IP temporarily blocked", 429,
                          seconds_left(*locked_until, t));
  // The lock has run out: the address starts clean.
  db::execute_once(engine_,
                   "UPDATE auth_ip_lockouts SET locked_until = NULL, failed_attempts = 0, window_started_at = NULL "
                   "WHERE ip_address = :ip AND locked_until <= :now",
                   Json{{"ip", ip}, {"now", db::sql_datetime(t)}});
}

void LockoutService::record_ip_failure(const std::string& ip_address) const {
  if (ip_address.empty()) return;
  const std::string ip = ip_key(ip_address);
  // Read before the transaction opens, so the row lock is not held during this call.
  const LockoutSettings cfg = settings_->get_lockout_config();
  const UtcTime t = now();
  // The row exists before the counting transaction locks it.
  db::execute_once(engine_,
                   "INSERT INTO auth_ip_lockouts (ip_address, failed_attempts) VALUES (:ip, 0) "
                   "ON DUPLICATE KEY UPDATE ip_address = ip_address",
                   Json{{"ip", ip}});
  db::Session s = db::session_on(engine_);
  // `FOR UPDATE` makes parallel failures from one address wait for each other. Without it two of
  // them could both read 4 and both write 5, losing a count.
  auto row = s.execute(
      "SELECT failed_attempts, window_started_at FROM auth_ip_lockouts WHERE ip_address = :ip FOR UPDATE",
      Json{{"ip", ip}});
  if (!row.first()) return;
  auto started = db::row_opt_time(*row.first(), "window_started_at");
  int64_t attempts = db::row_int(*row.first(), "failed_attempts");
  // The window is fixed at its first failure and does not slide. With 900 seconds and a start at
  // 12:00:00, a failure at 12:15:00 still adds to the count, and one at 12:15:01 starts again at
  // 1.
  if (!started || *started < t - std::chrono::seconds(cfg.window_seconds)) {
    attempts = 1;
    started = t;
  } else {
    ++attempts;
  }
  Json params{{"ip", ip}, {"attempts", attempts}, {"started", db::sql_datetime(*started)}};
  // The failure that reaches the limit sets the lock: with a limit of 5, the fifth one does.
  // Further failures recorded in the same window move the end of the lock forward.
  const bool lock = attempts >= cfg.max_attempts;
  if (lock) {
    params["until"] = db::sql_datetime(t + std::chrono::seconds(cfg.duration_seconds));
    s.execute(
        "UPDATE auth_ip_lockouts SET failed_attempts = :attempts, window_started_at = :started, "
        "locked_until = :until WHERE ip_address = :ip",
        params);
  } else {
    s.execute("UPDATE auth_ip_lockouts SET failed_attempts = :attempts, window_started_at = :started "
              "WHERE ip_address = :ip",
              params);
  }
  // Ends the row lock as well, so the next waiting failure reads the new count.
  s.commit();
  if (lock) log_.warning("IP %s locked after failed logins", ip);
}

void LockoutService::check_account_lock(const db::models::User& user) const {
  if (!user.is_locked) return;
  // A lock without an end time never runs out, so the error carries no waiting time.
  // unlock_expired_account leaves such a lock in place too; reset_login_failures does lift it.
  if (!user.locked_until)
    throw PublicAuthError(PublicAuthErrorCode::account_locked, "Account locked", 423);
  const UtcTime t = now();
  if (*user.locked_until > t)
    throw PublicAuthError(PublicAuthErrorCode::account_locked, "Account locked", 423,
                          seconds_left(*user.locked_until, t));
}

void LockoutService::record_login_failure(const db::models::User& user) const {
  count_account_failure(engine_, user.id, now(), rule_of(settings_->get_lockout_config()));
}

void LockoutService::reset_login_failures(int64_t user_id) const {
  db::execute_once(engine_,
                   "UPDATE users SET failed_login_attempts = 0, last_failed_login = NULL, is_locked = FALSE, "
                   "locked_until = NULL WHERE id = :id",
                   Json{{"id", user_id}});
}

// The caller's object is updated along with the table, so a check_account_lock on the same object
// afterwards passes without reading the user again.
void LockoutService::unlock_expired_account(db::models::User& user) const {
  if (!user.is_locked || !user.locked_until) return;
  const UtcTime t = now();
  if (*user.locked_until > t) return;
  // Only a lock that has still run out when the statement runs is cleared.
  db::execute_once(engine_,
                   "UPDATE users SET failed_login_attempts = 0, last_failed_login = NULL, is_locked = FALSE, "
                   "locked_until = NULL WHERE id = :id AND is_locked = TRUE AND locked_until <= :now",
                   Json{{"id", user.id}, {"now", db::sql_datetime(t)}});
  user.failed_login_attempts = 0;
  user.last_failed_login.reset();
  user.is_locked = false;
  user.locked_until.reset();
}

}  // namespace qv::identity
