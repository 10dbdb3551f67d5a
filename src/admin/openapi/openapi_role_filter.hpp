#pragma once
// Per-user views of an OpenAPI document: one source only, and the operations whose
// x-permissions the caller does not hold hidden ("hide") or marked x-access "denied" ("mark").
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json.hpp"

namespace qv::admin::openapi {

class OpenAPIRoleFilter {
 public:
  // An independent copy; an administrator gets the document unchanged.
  static Json filter_spec(const Json& spec, const std::vector<std::string>& user_permissions,
                          std::string_view mode = "hide", bool is_admin = false);
  // Only the operations whose x-api-source is source; "" and "all" keep everything.
  static Json filter_by_source(const Json& spec, std::string_view source);
};

}  // namespace qv::admin::openapi
