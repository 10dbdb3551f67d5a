#pragma once
// The core's API-key store, for modules that open external APIs with API keys. Keys are shown
// once, when made, and kept only as their digest. Every call may block on the database: call it
// from a module's route handlers or lifecycle calls, never from a proxy hook.
#include <cstdint>
#include <optional>
#include <string>

#include "quillvane/json.hpp"
#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

class QV_SDK_API APIKeyManager {
 public:
  virtual ~APIKeyManager();
  // The key's information {id, name, prefix, permissions, key_type, linked_service_name,
  // allowed_entities, enabled, expires_at}; nothing for an unknown, disabled or expired key.
  virtual std::optional<Json> check_api_key(const std::string& key) = 0;
  // request: name (required), description, permissions, expires_at (ISO-8601 text), key_type
  // ("public" or "service"), linked_service_name, allowed_entities, created_by. The result:
  // {success true, id, key (shown this once), prefix, key_type, message}, or {success false, error}.
  virtual Json create_api_key(const Json& request) = 0;
  // {success true, keys: every key newest first, without digests}.
  virtual Json get_api_keys() = 0;
  // The changeable fields named (name, description, permissions, key_type, linked_service_name,
  // allowed_entities, enabled, expires_at); {success, message} or {success false, error}.
  virtual Json update_api_key(std::int64_t key_id, const Json& fields) = 0;
  virtual Json delete_api_key(std::int64_t key_id) = 0;
};

}  // namespace qv::sdk
