// The core documentation registry, the permission hints and the coverage audit of the
// must-have admin operations.
#include <gtest/gtest.h>

#include "admin/openapi/core_api_docs.hpp"

namespace qv::admin::openapi {
namespace {

using Perms = std::optional<std::vector<std::string>>;

// Exercises the registry as a keyed list: a key is the upper-cased method, a colon and the path
// with a leading slash, so "post" with "v1/admin/db/sql" finds "POST:/v1/admin/db/sql". The size
// is an exact count, so adding or removing a built-in entry means updating both 39s.
TEST(CoreApiDocs, SeedLookupUpperCasesMethodAddsSlashAndMatchesStructurally) {
  CoreApiDocRegistry r;
  register_builtin_core_api_docs(r);
  EXPECT_EQ(r.all().size(), 39u);
  auto sql = r.get("post", "v1/admin/db/sql");
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->summary, "SQL-консоль");
  EXPECT_EQ(sql->permissions, (std::vector<std::string>{"db_sql_execute"}));
  // The entry is registered with {id} but asked for with {user_id}. The lookup still finds it and
  // returns the registered spelling of the path, not the caller's.
  auto resend = r.get("POST", "/v1/admin/users/{user_id}/send-email-verification");
  ASSERT_TRUE(resend);
  EXPECT_EQ(resend->path, "/v1/admin/users/{id}/send-email-verification");
  // The path is known with POST only. The method is part of the match, so the lookup comes back
  // empty.
  EXPECT_FALSE(r.get("DELETE", "/v1/admin/db/sql"));
  // Registering a key again replaces the entry in place.
  r.register_doc({.path = "v1/admin/db/sql", .method = "post", .summary = "x"});
  EXPECT_EQ(r.all().size(), 39u);
  // Index 2 shows that replacement keeps the entry's position, and the key shows that registering
  // normalises "post" and the missing slash just as lookup does.
  EXPECT_EQ(r.all()[2].second.summary, "x");
  EXPECT_EQ(r.all()[2].first, "POST:/v1/admin/db/sql");
}

// Three kinds of answer must stay distinct: nullopt where no hint is given, an empty list for the
// token route, and a list of permission names. Several rows repeat a path with another method,
// because the hint often depends on whether the call reads or writes.
TEST(CoreApiDocs, PermissionHintsOneRowPerDomain) {
  struct Case {
    const char* path;
    const char* method;
    Perms want;
  };
  using V = std::vector<std::string>;
  // Neighbouring rows pin which rule wins. For example, /db/sql yields db_sql_execute and
  // /db/audit yields db_audit, although both lie under /db, whose own GET yields db_view.
  const Case cases[] = {
      {"/v1/auth/login", "POST", std::nullopt},
      {"/v1/admin/metrics", "GET", std::nullopt},
      {"/v1/admin", "GET", std::nullopt},
      {"/v1/admin/db", "GET", V{"db_view"}},
      {"/v1/admin/db/sql", "POST", V{"db_sql_execute"}},
      {"/v1/admin/db/audit", "GET", V{"db_audit"}},
      {"/v1/admin/db/table/{t}/rows", "DELETE", V{"db_edit"}},
      {"/v1/admin/db/table/{t}/rows", "GET", V{"db_view"}},
      {"/v1/admin/db/platform", "POST", V{"db_view"}},
      {"/v1/admin/services/list", "GET", V{"service_view"}},
      {"/v1/admin/services/{service_name}/database/setup", "POST", V{"db_service_bind"}},
      {"/v1/admin/services/{service_name}/database", "GET", V{"db_view", "db_service_bind"}},
      {"/v1/admin/services/{service_name}/scale", "POST", V{"service_restart"}},
      {"/v1/admin/services/{service_name}/scale", "GET", V{"service_view"}},
      {"/v1/admin/services/{service_name}/config", "PUT", V{"service_manage"}},
      {"/v1/admin/databases", "GET", V{"db_view", "db_service_bind"}},
      {"/v1/admin/datasources/x", "POST", V{"db_view", "db_service_bind"}},
      {"/v1/admin/auth/token", "POST", V{}},
      {"/v1/admin/auth/stats", "GET", V{"user_read"}},
      {"/v1/admin/roles", "GET", V{"user_read"}},
      {"/v1/admin/sessions/{id}", "DELETE", V{"user_update"}},
      {"/v1/admin/user-actions", "GET", V{"user_read"}},
      {"/v1/admin/user-groups", "POST", V{"user_update"}},
      {"/v1/admin/users/delete/{user_id}", "POST", V{"user_delete"}},
      {"/v1/admin/users/add", "POST", V{"user_create"}},
      {"/v1/admin/users/{user_id}/lock", "POST", V{"user_update"}},
      {"/v1/admin/users/{user_id}", "GET", V{"user_read"}},
      {"/v1/admin/content", "GET", V{"content.view"}},
      {"/v1/admin/content/entities", "POST", V{"content.schema"}},
      {"/v1/admin/content/entities/{m}/fields", "GET", V{"content.view", "content.schema"}},
      {"/v1/admin/content/entities/{m}/records", "POST", V{"content.edit"}},
      {"/v1/admin/content/entities/{m}", "DELETE", V{"content.schema"}},
      {"/v1/admin/content/schema/import", "POST", V{"content.schema"}},
      {"/v1/admin/content/schema/graph", "GET", V{"content.view", "content.schema"}},
      {"/v1/admin/content/other", "POST", V{"content.view"}},
  };
  for (const Case& c : cases) EXPECT_EQ(hint_admin_permissions(c.path, c.method), c.want) << c.method << " " << c.path;
}

// An admin `paths` map holding the first n catalogue operations with x-permissions.
Json covered_paths(std::size_t n) {
  Json paths = Json::object();
  std::size_t i = 0;
  for (const auto& e : must_admin_endpoints()) {
    std::string m(e.method);
    // std::tolower is undefined for negative values other than EOF, hence the detour through
    // unsigned char. The method is lower-cased because OpenAPI path items use lower-case method
    // keys.
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Json op = Json::object();
    // Operations from the n-th on are still added, but without x-permissions, so the audit reports
    // them as missing and not as absent from the spec. An empty array is enough to count as
    // covered.
    if (i++ < n) op["x-permissions"] = Json::array();
    // Indexing creates the path item on first use, so two methods on one path end up side by side
    // in the same item.
    paths[std::string(e.path)][m] = op;
  }
  return paths;
}

TEST(CoreApiDocs, CoverageAuditCountsAndThreshold) {
  // The two cases sit on either side of the default threshold: 39 of 49 is about 0.796 and fails,
  // 40 of 49 is about 0.816 and passes. A change in the catalogue's size shifts both ratios, so
  // this assertion stops the test first.
  ASSERT_EQ(must_admin_endpoints().size(), 49u);
  Json r39 = audit_must_admin_coverage(covered_paths(39));
  EXPECT_EQ(r39["covered"], 39);
  EXPECT_NEAR(r39["coverage_ratio"].get<double>(), 39.0 / 49, 1e-9);
  EXPECT_EQ(r39["meets_fr100"], false);
  EXPECT_EQ(r39["missing"].size(), 10u);
  Json r40 = audit_must_admin_coverage(covered_paths(40));
  EXPECT_EQ(r40["meets_fr100"], true);
  for (const char* d : {"db", "services", "auth", "users", "content"}) EXPECT_TRUE(r40["by_domain"].contains(d)) << d;

  // Parameter names differ from the catalogue's; a path present with another method only is not in spec.
  Json paths = {{"/v1/admin/db/table/{name}/rows", {{"get", {{"x-permissions", {"db_view"}}}}}},
                {"/v1/admin/db/sql", {{"get", {{"x-permissions", {"db_view"}}}}}}};
  Json r = audit_must_admin_coverage(paths);
  EXPECT_EQ(r["covered"], 1);
  // Only GET on the table rows matches, so 48 of the 49 operations are not in the spec. POST on
  // /db/sql is among them, since that path is present with GET alone.
  EXPECT_EQ(r["not_in_spec"].size(), 48u);
  EXPECT_NE(std::find(r["not_in_spec"].begin(), r["not_in_spec"].end(), Json("POST /v1/admin/db/sql")),
            r["not_in_spec"].end());
  EXPECT_EQ(r["by_domain"]["content"], (Json{{"covered", 0}, {"missing", 0}, {"not_in_spec", 10}}));
  // This ratio leaves out operations that are not in the spec: 1 covered and 0 missing gives 1.0,
  // although only 1 of 49 is covered overall.
  EXPECT_DOUBLE_EQ(r["in_spec_coverage_ratio"].get<double>(), 1.0);
  // With an empty catalogue there is nothing to divide by, and the ratio is defined as 1.0.
  Json empty = audit_must_admin_coverage(Json::object(), 0.8, {});
  EXPECT_EQ(empty["coverage_ratio"], 1.0);
}

// Paths are compared segment by segment: a parameter fits another parameter of any name or a
// literal, two literals must be equal, and the number of segments must agree. Leading and trailing
// slashes make no difference.
TEST(CoreApiDocs, StructuralMatch) {
  EXPECT_TRUE(openapi_paths_structurally_match("/v1/admin/db/table/{name}/rows", "v1/admin/db/table/{table_name}/rows/"));
  EXPECT_TRUE(openapi_paths_structurally_match("/a/{id}", "/a/list"));
  EXPECT_FALSE(openapi_paths_structurally_match("/a/{id}", "/a/b/c"));
  EXPECT_FALSE(openapi_paths_structurally_match("/a/b", "/a/c"));
  Json paths = {{"/x/{a}", Json::object()}, {"/x/y", Json::object()}};
  // Both keys fit "/x/y" structurally, and the literal one must be returned. "/x/z" fits only the
  // template, and "/q" fits neither key.
  EXPECT_EQ(find_matching_spec_path(paths, "/x/y"), "/x/y");
  EXPECT_EQ(find_matching_spec_path(paths, "/x/z"), "/x/{a}");
  EXPECT_EQ(find_matching_spec_path(paths, "/q"), std::nullopt);
}

}  // namespace
}  // namespace qv::admin::openapi
