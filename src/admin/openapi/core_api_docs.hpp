#pragma once
// What the OpenAPI document shows for core routes beyond the generated stub: a registry of
// documentation entries keyed by method and OpenAPI path (filled from a fixed seed at start),
// the permission hints for admin paths no entry covers, and the catalogue of admin operations
// that must carry permissions with its coverage audit. Paths are OpenAPI paths: no leading
// "/api", parameters written {name}.
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/json.hpp"

namespace qv::admin::openapi {

struct CoreApiDoc {
  std::string path;    // a leading "/" ensured
  std::string method;  // upper case
  std::string summary;
  std::string description;
  std::vector<std::string> permissions;  // x-permissions when not empty
  std::optional<Json> parameters;
  std::optional<std::vector<std::string>> tags;
  std::optional<Json> request_body;
  std::optional<Json> responses;
};

// Upper-case method, ":" and the path with a leading "/".
std::string core_api_doc_key(std::string_view method, std::string_view path);

// Insertion-ordered; registering an existing key replaces its entry in place. Shared by all threads.
class CoreApiDocRegistry {
 public:
  void register_doc(CoreApiDoc doc);
  // The entry of the key; else the first entry of the same method whose path matches
  // structurally; else none.
  std::optional<CoreApiDoc> get(std::string_view method, std::string_view path) const;
  std::vector<std::pair<std::string, CoreApiDoc>> all() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, CoreApiDoc>> entries_;
};

// The process-wide registry the web host seeds and the generator reads.
CoreApiDocRegistry& core_api_docs();
void register_core_api_doc(CoreApiDoc doc);
std::optional<CoreApiDoc> get_core_api_doc(std::string_view method, std::string_view path);
std::vector<std::pair<std::string, CoreApiDoc>> get_all_core_api_docs();
void clear_core_api_docs();
// The 39 built-in entries, in their order.
void register_builtin_core_api_docs(CoreApiDocRegistry& registry = core_api_docs());

// The permissions an admin path presumably needs: a list (possibly empty: no restriction) or
// none when no rule applies (not under /v1/admin/<domain>, or an unknown domain).
std::optional<std::vector<std::string>> hint_admin_permissions(std::string_view path, std::string_view method);

struct MustAdminEndpoint {
  std::string_view path;
  std::string_view method;
  std::string_view domain;  // one of must_admin_domains()
  std::string_view label;
};
std::span<const MustAdminEndpoint> must_admin_endpoints();  // the 49, in order
std::span<const std::string_view> must_admin_domains();     // db, services, auth, users, content
inline constexpr double kMinCoverageRatio = 0.8;

// Same number of segments (after trimming "/"), each pair equal or one of them a {parameter}.
bool openapi_paths_structurally_match(std::string_view pattern, std::string_view actual);
// The path itself when it is a key of `paths`, else the first key that matches structurally.
std::optional<std::string> find_matching_spec_path(const Json& paths, std::string_view must_path);

// The coverage report over an admin document's `paths`: total_must, covered, missing,
// not_in_spec, coverage_ratio, in_spec_coverage_ratio, meets_fr100, by_domain. An operation
// with x-permissions (an empty list too) counts as covered.
Json audit_must_admin_coverage(const Json& paths, double min_ratio = kMinCoverageRatio,
                               std::span<const MustAdminEndpoint> catalogue = must_admin_endpoints());

}  // namespace qv::admin::openapi
