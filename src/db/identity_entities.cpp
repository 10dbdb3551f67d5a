/*
 * Answers whether a role lists a permission and whether a user's lock still holds.
 */
#include "db/identity_entities.hpp"

#include <algorithm>

namespace qv::identity {

bool Role::has_permission(const std::string& permission_name) const {
  return std::find(permissions.begin(), permissions.end(), permission_name) != permissions.end();
}

bool User::is_account_locked(UtcTime now) const {
  if (!is_locked) return false;
  // A lock without an end time does not expire by itself.
  return !locked_until || now < *locked_until;
}

}  // namespace qv::identity
