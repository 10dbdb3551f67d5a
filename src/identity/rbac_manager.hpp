#pragma once
// The fixed role map and the grant matching rule that the permission guards use.
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::identity {

class RBACManager {
 public:
  // The permission ids of a role type; empty for a type the map does not know.
  static const std::vector<std::string>& get_role_permissions(std::string_view role_type);
  // Whether a grant list holds the permission: the id itself, "*", or "x.*" for "x" and "x.<...>".
  static bool has_permission(const std::vector<std::string>& grants, std::string_view permission);
  // The text elements of a JSON array of grants (anything else gives an empty list).
  static std::vector<std::string> grants_from_json(const Json& list);
};

}  // namespace qv::identity
