#pragma once
// The process's API-key store over `api_keys`: keys are made here, shown once and kept only as
// their SHA-256 digest (the one stored and looked-up value) and an 8-character prefix for
// listings. Checks answer from a process-wide cache keyed by digest after a key's first use.
// Everything blocks (database): call it on worker threads.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity/api_key_validator.hpp"
#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/result_map.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::ops {

inline constexpr std::array<std::string_view, 2> VALID_KEY_TYPES = {"public", "service"};

// The fixed permission catalog the admin panel offers: id, label, group, key_types.
const Json& api_key_permissions_catalog();

// "public" or "service": the map's `key_type` when it is one of the two, else "service".
std::string normalize_key_type(const Json& info);
// The map's `allowed_entities` as texts: a list, or JSON text holding a list; anything else gives none.
std::vector<std::string> normalize_allowed_entities(const Json& info);

// What a successful check gives: the key's row without its secrets.
struct ApiKeyInfo {
  int64_t id = 0;
  std::string name;
  std::string prefix;
  std::vector<std::string> permissions;
  std::string key_type = "service";
  std::optional<std::string> linked_service_name;
  std::vector<std::string> allowed_entities;
  bool enabled = true;
  std::optional<UtcTime> expires_at;

  bool has_permission(std::string_view id) const;
  // {id, name, prefix, permissions, key_type, linked_service_name, allowed_entities, enabled,
  //  expires_at (ISO-8601 text or null)}
  Json to_json() const;
  // Back from to_json's map (a key store's answer): permissions that are not a list count as none.
  static ApiKeyInfo from_json(const Json& info);
};

// Whether a "db:query" key may address the entity: (true, none), or (false, the reason).
// Keys with "db:*", and keys without "db:query", are not tested.
std::pair<bool, std::optional<std::string>> check_entity_whitelist(const ApiKeyInfo& info,
                                                                   const std::optional<std::string>& entity);

// The datasource and database a key works on: the platform's (datasource "core", the
// `database` of the section) for a public key or an unlinked service key, else those of the
// linked service's `service_databases` binding. Reads the table (engine null: the process's).
std::pair<std::string, std::string> resolve_db_for_api_key(const ApiKeyInfo& info, const Json& platform_database_section,
                                                           const std::shared_ptr<db::OrmEngine>& engine = nullptr);

// The digest -> key information map of accepted keys, shared by every store of the process so
// that a change made through one is seen by all at once.
class ApiKeyCache {
 public:
  static std::shared_ptr<ApiKeyCache> process_wide();

  std::optional<ApiKeyInfo> find(const std::string& digest) const;
  // A fill that started at `generation` (see begin_fill) is dropped when a change came since.
  uint64_t begin_fill() const;
  void fill(uint64_t generation, const std::string& digest, ApiKeyInfo info);
  // A change was stored: in-flight fills are void; the digest (or everything) is forgotten.
  void invalidate(const std::optional<std::string>& digest = std::nullopt);
  // Replaces the whole map, unless a change came since `generation`.
  void replace(uint64_t generation, std::unordered_map<std::string, ApiKeyInfo> entries);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, ApiKeyInfo> entries_;
};

struct ApiKeyCreateRequest {
  std::optional<std::string> name;  // required by the table: a missing one fails with its text
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> permissions;
  std::optional<DateTime> expires_at;  // an offset is converted to UTC
  std::optional<int64_t> created_by;
  std::string key_type = "service";
  std::optional<std::string> linked_service_name;
  std::optional<std::vector<std::string>> allowed_entities;
};

class APIKeyManager : public identity::ApiKeyValidator {
 public:
  explicit APIKeyManager(std::shared_ptr<db::OrmEngine> engine = nullptr, std::shared_ptr<Clock> clock = nullptr,
                         std::shared_ptr<RandomSource> random = nullptr,
                         std::shared_ptr<ApiKeyCache> cache = ApiKeyCache::process_wide());
  ~APIKeyManager() override;
  APIKeyManager(const APIKeyManager&) = delete;
  APIKeyManager& operator=(const APIKeyManager&) = delete;

  // success, id, key (shown this once), prefix, key_type, message; or success false, error.
  ResultMap create_api_key(const ApiKeyCreateRequest& request);
  // The key's information, or nothing for an unknown, disabled or expired key. Throws when the
  // database fails on a key not yet in the cache.
  std::optional<ApiKeyInfo> check_api_key(const std::string& key);
  // ApiKeyValidator: the same as a JSON map.
  std::optional<Json> validate_api_key(const std::string& key) override;
  // success true, keys: every key newest first, without digests.
  ResultMap get_api_keys();
  // The changeable fields named in `fields` (name, description, permissions, key_type,
  // linked_service_name, allowed_entities, enabled, expires_at); others are ignored. Lists may
  // be arrays or JSON text; expires_at ISO-8601 text, or "" / null to clear it.
  ResultMap update_api_key(int64_t key_id, const Json& fields);
  ResultMap delete_api_key(int64_t key_id);
  // The prefix of the key with that id when it is a public key; nothing otherwise (also for 0).
  std::optional<std::string> get_public_key_prefix(std::optional<int64_t> key_id);
  // Reads every enabled key into the cache.
  void reload_cache();

  // Waits until the last-use times recorded so far are written (tests).
  void flush_last_used();

 private:
  void note_last_use(int64_t key_id, UtcTime at);
  void last_used_loop(std::stop_token stop);
  UtcTime now() const;

  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
  std::shared_ptr<ApiKeyCache> cache_;
  Logger log_{"api_key_manager"};

  // Last uses after cache hits: one pending time per key (the newest), written by one thread.
  std::mutex last_used_mu_;
  std::condition_variable_any last_used_cv_;
  std::map<int64_t, UtcTime> last_used_pending_;
  bool last_used_writing_ = false;
  std::jthread last_used_writer_;
};

}  // namespace qv::ops
