#pragma once
// The settings of the public accounts: rows of `auth_settings` (key -> JSON text), each key
// overridden by the configuration's `auth.lockout.<name>` / `auth.public.<name>` when that entry
// is present, else the built-in default. Nothing is cached: a stored change counts from the
// next call. Calls block on the database (worker pool).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

struct LockoutSettings {
  int64_t max_attempts = 3;
  int64_t window_seconds = 300;
  int64_t duration_seconds = 10800;
  Json to_json() const;
};

struct PublicSettings {
  bool require_email_verification = true;
  bool allow_public_registration = true;
  Json default_role_id;               // as stored: a role id or null
  std::string confirmation_base_url;  // never null
  Json to_json() const;
};

class AuthSettingsRepository {
 public:
  // config: the whole configuration (nothing: no overrides). Without an engine the process's.
  explicit AuthSettingsRepository(std::optional<Json> config = std::nullopt,
                                  std::shared_ptr<db::OrmEngine> engine = nullptr,
                                  std::shared_ptr<Clock> clock = nullptr);

  // The effective value of a stored key: the configuration's entry, else the stored value,
  // else the built-in default of the key (the caller's `def` for other keys). A database that
  // cannot be read counts as holding no row.
  Json get_value(const std::string& key, const Json& def = nullptr) const;
  // A stored or configured value that is no whole number reads as its default (a warning).
  LockoutSettings get_lockout_config() const;
  PublicSettings get_public_config() const;
  // {"public": ..., "lockout": ...}
  Json get_all_public_settings() const;

  // Stores the value's JSON under the key (database errors rise).
  void set_value(const std::string& key, const Json& value) const;
  // Store the known fields present in `updates` (others are ignored) and answer the effective
  // record. Every value is checked first; a bad one throws std::invalid_argument naming the
  // field and nothing is stored: flags booleans, `default_role_id` null or an existing role's
  // id, `confirmation_base_url` text or null; lockout values whole numbers up to 2147483647,
  // `max_attempts` at least 1, the durations at least 0.
  PublicSettings update_public_settings(const Json& updates) const;
  LockoutSettings update_lockout_settings(const Json& updates) const;

 private:
  // The stored values (decodable rows only) of the keys, with one read of the table.
  Json stored(const std::vector<std::string>& keys) const;
  // The effective values of built-in keys.
  Json resolve(std::initializer_list<const char*> keys) const;
  const Json* configured(const std::string& key) const;
  void store(const Json& entries) const;

  Json config_;  // null: no overrides
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"identity.auth_settings"};
};

}  // namespace qv::identity
