#pragma once
// Failed public logins counted per account (a sliding window: each failure within the window of
// the previous one adds up) and per client address (a fixed window from its first failure),
// both locking for the configured time. Every count is one transaction holding its row, so
// failures that run in parallel each count. Calls block on the database (worker pool).
#include <cstdint>
#include <memory>
#include <string>

#include "db/models.hpp"
#include "kernel/logger.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

class AuthSettingsRepository;
struct LockoutRule;
struct LockoutSettings;

class LockoutService {
 public:
  LockoutService(std::shared_ptr<AuthSettingsRepository> settings, std::shared_ptr<db::OrmEngine> engine = nullptr,
                 std::shared_ptr<Clock> clock = nullptr);

  // Throws PublicAuthError 429 ip_temporarily_blocked (with retry_after) while the address is
  // locked; clears a lock that has run out. An empty address is not checked.
  void check_ip_lockout(const std::string& ip_address) const;
  void record_ip_failure(const std::string& ip_address) const;
  // Throws PublicAuthError 423 account_locked: with retry_after while locked_until lies ahead,
  // without one for an administrator's lock (no end time).
  void check_account_lock(const db::models::User& user) const;
  void record_login_failure(const db::models::User& user) const;
  void reset_login_failures(int64_t user_id) const;
  // Clears a lock whose end has passed, in the database and in the record.
  void unlock_expired_account(db::models::User& user) const;

  UtcTime now() const;

 private:
  static LockoutRule rule_of(const LockoutSettings& s);

  std::shared_ptr<AuthSettingsRepository> settings_;
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"identity.public_lockout"};
};

// Seconds from now until `until`, whole and at least 1.
int64_t seconds_left(UtcTime until, UtcTime now);

}  // namespace qv::identity
