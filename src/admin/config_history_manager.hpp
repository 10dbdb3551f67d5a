#pragma once
// Numbered snapshots of the whole configuration as YAML text (block style, keys sorted) in
// config_history. Rows are only inserted; a restore stores a new version. Every call opens its
// own session and answers a result map instead of throwing. Calls block: worker threads only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::admin {

class ConfigHistoryManager {
 public:
  // Without an engine, sessions come from the process-wide one.
  explicit ConfigHistoryManager(std::shared_ptr<db::OrmEngine> engine = nullptr,
                                std::shared_ptr<Clock> clock = Clock::system());

  // {success, version, id} or {success false, error}. A number taken meanwhile by another
  // writer (the unique column refuses it) is retried with the next one, three times at most.
  Json save_snapshot(const Json& config, std::optional<int64_t> changed_by = std::nullopt,
                     const std::string& change_type = "update",
                     const std::optional<std::string>& description = std::nullopt);
  // Newest first after skipping `offset`: {success, history, total (all rows)}, or
  // {success false, error, history [], total 0}.
  Json get_history(int64_t limit = 50, int64_t offset = 0);
  // {success, version, config, changed_by, change_type, description, created_at}, or
  // {success false, error "Version N not found"}, or {success false, error}.
  Json get_version(int64_t version);
  // Stores the version's configuration again as type "restore": {success, restored_version,
  // new_version (null when that store failed), config}; a failed fetch is answered unchanged.
  Json restore_version(int64_t version, std::optional<int64_t> changed_by = std::nullopt,
                       const std::optional<std::string>& description = std::nullopt);

 private:
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"admin.config_history"};
};

// The text shown instead of a secret.
inline constexpr const char* kSecretMask = "********";
// Whether a key names a secret: password, secret, secret_key, master_key, token, api_key, or a
// name ending in _password, _secret or _token.
bool is_secret_key(std::string_view key);
// A copy with every value under a secret key (at any depth) replaced by the mask; null stays null.
Json mask_config_secrets(const Json& config);
// Where `incoming` holds the mask, the value at the same place in `current` instead (nothing
// when current has none there): a masked export imported back keeps the real secrets.
void keep_masked_secrets(Json& incoming, const Json& current);

}  // namespace qv::admin
