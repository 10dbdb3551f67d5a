#pragma once
// The admin login check with its lockout, the login history and the `sessions` rows of admin
// sessions. Every call blocks on the database (and bcrypt): worker pool only. Times come from
// the injected clock, in whole seconds (the columns hold no fractions).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/models.hpp"
#include "identity/mfa_manager.hpp"
#include "identity/user_service.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"

namespace qv {
class Clock;
}

namespace qv::identity {

// One row of `login_history`. Without a user id (a name that matches no user) nothing can be
// stored: the attempt becomes one warning line of the application log instead.
struct LoginRecord {
  std::optional<int64_t> user_id;
  std::string username;
  std::string action = "login";  // "login" or "logout"
  std::string ip_address;
  std::string user_agent;
  bool success = true;
  std::optional<std::string> failure_reason;
  std::string source = "admin";  // "admin" or "public"
};

struct LoginResult {
  bool success = false;
  std::optional<db::models::User> user;  // on success
  std::vector<std::string> permissions;  // on success
  std::string error;                     // the text shown to the user on failure
  bool mfa_required = false;             // only the TOTP code was missing
};

// A counted failure: the new count and, at the lock threshold, the end of the lock.
struct FailureCount {
  int64_t attempts = 0;
  std::optional<UtcTime> locked_until;
  bool newly_locked = false;  // the account was not locked before this failure
};

// When failed logins lock an account: `max_attempts` failures, each less than `window` after
// the one before, lock it for `duration`.
struct LockoutRule {
  int64_t max_attempts = 0;
  std::chrono::seconds window{0};
  std::chrono::seconds duration{0};
};

// The lockout arithmetic: a failure more than the window after the previous one starts the
// count again at 1; the count reaching max_attempts locks until now + duration.
FailureCount next_failure_count(int64_t attempts, const std::optional<UtcTime>& last_failed, UtcTime now,
                                const LockoutRule& rule);
// Counts one failed login of the account as one transaction holding its row, so failures that
// run in parallel each count. Nothing when no user has the id.
std::optional<FailureCount> count_account_failure(const std::shared_ptr<db::OrmEngine>& engine, int64_t user_id,
                                                  UtcTime now, const LockoutRule& rule);

class AuthService {
 public:
  // Five failures, each within 900 s of the previous one, lock for 1800 s.
  static constexpr LockoutRule LOCKOUT{5, std::chrono::seconds(900), std::chrono::seconds(1800)};
  static constexpr std::chrono::seconds DEFAULT_SESSION_LIFETIME{3600};
  static constexpr std::chrono::seconds MAX_SESSION_LIFETIME = kCentury;

  // Without a clock the system clock; without an engine the process-wide ORM engine.
  explicit AuthService(std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<db::OrmEngine> engine = nullptr);

  // The login check: user, lock, password, TOTP code, in this order; every attempt is recorded.
  LoginResult authenticate_user(const std::string& username, const std::string& password, const std::string& mfa_code,
                                const std::string& ip_address, const std::string& user_agent);
  void log_logout(int64_t user_id, const std::string& username, const std::string& ip_address,
                  const std::string& user_agent);
  // The one writer of login history; a failed write is logged and never reaches the caller.
  void record_login(const LoginRecord& record);

  // Writes an active `sessions` row that expires `lifetime` from now; returns it.
  db::models::Session create_session(int64_t user_id, const std::string& session_id, std::chrono::seconds lifetime,
                                     const std::string& ip_address, const std::string& user_agent);
  // Ends the row (is_active false, the row is kept); false when no row has the id.
  bool end_session(const std::string& session_id);
  // The user's `session_timeout` when set and not zero, else the configured lifetime
  // (`sessions.default_lifetime`, a whole number of seconds), else 3600 s.
  static std::chrono::seconds session_lifetime(const db::models::User& user, const Json& configured);

  // Rows newest first, at most `limit`; only the user's and only the source's when given.
  std::vector<db::models::LoginHistory> get_login_history(std::optional<int64_t> user_id = std::nullopt,
                                                          int64_t limit = 100,
                                                          const std::optional<std::string>& source = std::nullopt);

  const MFAManager& mfa_manager() const { return mfa_; }
  const UserService& user_service() const { return users_; }
  // The clock's time in whole seconds.
  UtcTime now() const;

 private:
  struct Attempt;
  std::optional<LoginResult> find_user(Attempt& a);
  std::optional<LoginResult> check_lock(Attempt& a);
  std::optional<LoginResult> check_password(Attempt& a);
  std::optional<LoginResult> check_mfa_code(Attempt& a);
  LoginResult succeed(Attempt& a);
  LoginResult refuse(const Attempt& a, std::string reason, std::string error, bool mfa_required = false);
  void count_failure(const Attempt& a);


  std::shared_ptr<Clock> clock_;
  std::shared_ptr<db::OrmEngine> engine_;
  UserService users_;
  MFAManager mfa_;
  Logger log_{"identity.auth"};
};

}  // namespace qv::identity
