#pragma once
// The seam to the process's one API-key store (the gateway-operations key manager implements
// it): the public-API access guard and the combined request check ask it about a presented key.
#include <optional>
#include <string>

#include "kernel/json.hpp"

namespace qv::identity {

class ApiKeyValidator {
 public:
  virtual ~ApiKeyValidator() = default;
  // The key information (at least `id`, `name` and `permissions`) of a valid key; nothing for a
  // key that is unknown, disabled, deleted or expired. May block and may throw (an unreachable
  // database): the error then reaches the caller.
  virtual std::optional<Json> validate_api_key(const std::string& key) = 0;
  // Whether a check may block (a store that answers from memory says false).
  virtual bool may_block() const { return true; }

  bool is_valid_api_key(const std::string& key) { return validate_api_key(key).has_value(); }
};

}  // namespace qv::identity
