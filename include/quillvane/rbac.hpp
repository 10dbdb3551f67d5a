#pragma once
// The core's fixed role map and its permission test.
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/sdk_api.hpp"

namespace qv::sdk {

class QV_SDK_API RBACManager {
 public:
  virtual ~RBACManager();
  // The permission ids of a role type ("super_admin", "admin", "operator", "auditor"); empty
  // for a type the map does not know.
  virtual std::vector<std::string> get_role_permissions(std::string_view role_type) const = 0;
  // Whether a grant list holds the permission: the id itself, "*", or "x.*" for "x" and "x.<...>".
  virtual bool has_permission(const std::vector<std::string>& grants, std::string_view permission) const = 0;
};

}  // namespace qv::sdk
