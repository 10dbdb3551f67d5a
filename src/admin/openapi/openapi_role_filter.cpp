/*
 * Makes reduced copies of an OpenAPI document for one caller. filter_spec tests the operations'
 * x-permissions against the caller's grants, while filter_by_source keeps the operations tagged
 * with one x-api-source value. Neither holds state or alters its input, so the generator can chain
 * them, source first and permissions second.
 */
#include "admin/openapi/openapi_role_filter.hpp"

#include "identity/rbac_manager.hpp"

namespace qv::admin::openapi {

namespace {

bool allowed(const Json& op, const std::vector<std::string>& grants) {
  if (!op.contains("x-permissions")) return true;
  const Json& required = op["x-permissions"];
  // A missing, non-array or empty list sets no restriction; otherwise one held permission is
  // enough, and a list without a single string denies.
  if (!required.is_array() || required.empty()) return true;
  for (const Json& p : required)
    if (p.is_string() && identity::RBACManager::has_permission(grants, p.get_ref<const std::string&>())) return true;
  return false;
}

}  // namespace

Json OpenAPIRoleFilter::filter_spec(const Json& spec, const std::vector<std::string>& grants, std::string_view mode,
                                    bool is_admin) {
  if (is_admin || !spec.is_object() || !spec.contains("paths") || !spec["paths"].is_object()) return spec;
  Json out = Json::object();
  for (const auto& [key, value] : spec.items()) {
    if (key != "paths") {
      out[key] = value;
      continue;
    }
    Json paths = Json::object();
    for (const auto& [path, item] : value.items()) {
      if (!item.is_object()) continue;
      Json kept = Json::object();
      for (const auto& [name, op] : item.items()) {
        // Members that are not objects, such as a shared parameters array, pass untested because
        // x-permissions belongs to operations.
        if (!op.is_object() || allowed(op, grants)) {
          kept[name] = op;
        } else if (mode == "mark") {
          Json marked = op;
          marked["x-access"] = "denied";
          kept[name] = std::move(marked);
        }
      }
      if (!kept.empty()) paths[path] = std::move(kept);
    }
    out["paths"] = std::move(paths);
  }
  return out;
}

Json OpenAPIRoleFilter::filter_by_source(const Json& spec, std::string_view source) {
  if (source.empty() || source == "all" || !spec.is_object() || !spec.contains("paths")) return spec;
  Json out = spec;
  Json paths = Json::object();
  for (const auto& [path, item] : spec["paths"].items()) {
    if (!item.is_object()) continue;
    Json kept = Json::object();
    // Members without an x-api-source, shared parameters included, are dropped here.
    for (const auto& [name, op] : item.items())
      if (op.is_object() && op.contains("x-api-source") && op["x-api-source"] == Json(std::string(source))) kept[name] = op;
    if (!kept.empty()) paths[path] = std::move(kept);
  }
  out["paths"] = std::move(paths);
  return out;
}

}  // namespace qv::admin::openapi
