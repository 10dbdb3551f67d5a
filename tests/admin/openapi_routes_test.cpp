// The OpenAPI and documentation routes on the in-process web host with MariaDB and real logins:
// who gets which document, the download and redirect headers, the explorer's context and
// readiness, the audit of explorer write calls, and a routing reload changing the document.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "admin/openapi/api_explorer_readiness.hpp"
#include "admin/openapi/openapi_spec_generator.hpp"
#include "admin/routes/api_openapi.hpp"
#include "identity/web_host_fixture.hpp"
#include "kernel/process_runner.hpp"

namespace qv::identitytest {
namespace {

// Adds three users to the base fixture's admin, each with a browser of its own, so that sessions
// don't mix: op with the operator's grants, odd with a custom role that grants nothing, and adm
// with a role of type admin whose permission list is empty. The tests compare what these callers
// get from the same route.
class OpenApiRoutes : public WebHostTest {
 protected:
  void SetUp() override {
    WebHostTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before the database and server are used.
    if (IsSkipped()) return;
    add_user("op", false);
    db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES ('odd', 'custom', '[]')");
    // The extra arguments are SQL fragments, a column name and its value. The subselect looks the
    // role up by name, so the role row must be inserted before the user.
    add_user("odd", false, ", role_id", ", (SELECT id FROM roles WHERE name = 'odd')");
    db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES ('adm', 'admin', '[]')");
    add_user("adm", false, ", role_id", ", (SELECT id FROM roles WHERE name = 'adm')");
    for (auto* b : {&admin_, &op_, &odd_, &adm_}) *b = std::make_unique<Browser>(*served_);
    ASSERT_EQ(admin_->login("admin", kPassword).status, 302);
    ASSERT_EQ(op_->login("op", kPassword).status, 302);
    ASSERT_EQ(odd_->login("odd", kPassword).status, 302);
    ASSERT_EQ(adm_->login("adm", kPassword).status, 302);
    // Runs last, so each test starts from a freshly rebuilt document.
    ASSERT_TRUE(rebuild());
  }
  bool rebuild() {
    web_->services().openapi_generator->rebuild();
    return true;
  }
  // Parsing throws on a body that isn't JSON, so an HTML error page fails the test at this point.
  Json json(const http::ClientResponse& r) { return Json::parse(r.body); }
  // Counts the explorer's audit rows with the given result. COUNT(*) yields one row even when
  // nothing matches, so index 0 exists.
  int explorer_rows(const std::string& result) {
    return db_->rows("SELECT COUNT(*) AS n FROM audit_log WHERE event_type = 'api_explorer_execute' AND result = %s",
                     {result})[0]["n"]
        .get<int>();
  }
  std::unique_ptr<Browser> admin_, op_, odd_, adm_;
};

// Each row gives the expected status for no login, a login without the permission, and the
// operator. The two public routes answer everyone, while the admin ones separate 401 (not logged
// in) from 403 (logged in but not permitted). The docs redirect asks only for a login, so odd gets
// 302 there as well.
TEST_F(OpenApiRoutes, GuardsPerRoute) {
  Browser anonymous(*served_);
  struct Case {
    const char* path;
    int anonymous, odd, op;
  };
  const Case cases[] = {
      {"/api/openapi.json", 200, 200, 200},
      {"/api/docs/public", 200, 200, 200},
      {"/api/v1/admin/openapi.json", 401, 403, 200},
      {"/api/v1/admin/openapi/export", 401, 403, 200},
      {"/api/v1/admin/openapi/context", 401, 403, 200},
      {"/api/v1/admin/openapi/readiness", 401, 403, 200},
      {"/api/v1/admin/docs/standalone", 401, 403, 200},
      {"/api/v1/admin/docs", 401, 302, 302},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anonymous.get(c.path).status, c.anonymous) << c.path;
    EXPECT_EQ(odd_->get(c.path).status, c.odd) << c.path;
    EXPECT_EQ(op_->get(c.path).status, c.op) << c.path;
  }
  auto page = anonymous.get("/api/docs/public");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/admin/api-explorer?scope=public"), std::string::npos);
  // Swagger UI by default may send the document's address to an online validator; null turns that
  // off.
  EXPECT_NE(page.body.find("validatorUrl: null"), std::string::npos);
  // The search is for the bare text "http" anywhere in the page, so even a harmless absolute link
  // added to the template makes this fail.
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "nothing may come from outside";
  auto refused = odd_->get("/api/v1/admin/openapi.json");
  // The refusal must name the permission the caller lacks, not just carry the status.
  EXPECT_NE(refused.body.find("required_permission"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("api_docs_view"), std::string::npos) << refused.body;
}

TEST_F(OpenApiRoutes, DocumentsPerCallerScopeAndMode) {
  const Json pub = json(Browser(*served_).get("/api/openapi.json"));
  ASSERT_FALSE(pub["paths"].empty());
  for (const auto& [path, _] : pub["paths"].items())
    EXPECT_TRUE(path.starts_with("/v1/db/") || path.starts_with("/module/") || path.starts_with("/v1/auth/")) << path;

  // The same admin document is fetched three ways: in full as admin, then as operator in the
  // default mode, which drops forbidden operations, and in mark mode, which keeps every path and
  // flags them instead.
  const Json all = json(admin_->get("/api/v1/admin/openapi.json"));
  const Json hidden = json(op_->get("/api/v1/admin/openapi.json"));
  const Json marked = json(op_->get("/api/v1/admin/openapi.json?mode=mark"));
  EXPECT_EQ(marked["paths"].size(), all["paths"].size());
  EXPECT_LT(hidden["paths"].size(), all["paths"].size());
  const auto& grants = identity::RBACManager::get_role_permissions("operator");
  int denied = 0;
  for (const auto& [path, item] : marked["paths"].items())
    for (const auto& [method, op] : item.items()) {
      // Recomputes the expected access independently of the server: an operation without
      // x-permissions, or with an empty list, is open, and otherwise holding any one of the listed
      // permissions is enough.
      bool allowed = !op.contains("x-permissions") || op["x-permissions"].empty();
      for (const auto& p : op.value("x-permissions", Json::array()))
        allowed = allowed || identity::RBACManager::has_permission(grants, p.get<std::string>());
      EXPECT_EQ(op.contains("x-access"), !allowed) << method << " " << path;
      // The path is tested before it is indexed because hide mode can remove a whole path item,
      // and operator[] on a const Json must not be given an absent key.
      EXPECT_EQ(hidden["paths"].contains(path) && hidden["paths"][path].contains(method), allowed) << method << " " << path;
      denied += allowed ? 0 : 1;
    }
  // Without at least one denied operation the loop above would prove nothing about hiding or
  // marking.
  EXPECT_GT(denied, 0);
  // An unknown scope yields the admin document, not an error.
  EXPECT_EQ(json(admin_->get("/api/v1/admin/openapi.json?scope=other"))["info"]["title"], "Quillvane Admin API");
  // A filter that leaves nothing must still give an empty object, since "paths" is required in
  // OpenAPI 3.0.
  EXPECT_EQ(json(admin_->get("/api/v1/admin/openapi.json?scope=admin&source=service"))["paths"], Json::object());

  // The format name is matched without regard to case, and the content type and file extension
  // follow it. An unknown format such as xml falls back to JSON.
  auto yaml = admin_->get("/api/v1/admin/openapi/export?format=YAML&scope=public");
  EXPECT_EQ(yaml.header("Content-Type"), "application/x-yaml; charset=utf-8");
  EXPECT_EQ(yaml.header("Content-Disposition"), "attachment; filename=\"openapi-public.yaml\"");
  EXPECT_EQ(parse_yaml_text(yaml.body)["info"]["title"], "Quillvane Public API");
  auto other = admin_->get("/api/v1/admin/openapi/export?format=xml&scope=public");
  EXPECT_EQ(other.header("Content-Disposition"), "attachment; filename=\"openapi-public.json\"");
  EXPECT_EQ(json(other)["openapi"], "3.0.0");
}

// The scope decodes to a carriage return, a line feed and "X:1", which would start a header of its
// own if copied out raw. The redirect percent-encodes it again, and the download name replaces
// each of the three special characters with an underscore, giving a__X_1.
TEST_F(OpenApiRoutes, QueryTextNeverBecomesAHeader) {
  auto redirect = op_->get("/api/v1/admin/docs?scope=a%0d%0aX:1");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(location(redirect), "/admin/api-explorer?scope=a%0D%0AX%3A1");
  EXPECT_FALSE(redirect.header("X"));
  auto download = admin_->get("/api/v1/admin/openapi/export?scope=a%0d%0aX:1");
  EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=\"openapi-a__X_1.json\"");
  EXPECT_FALSE(download.header("X"));
  EXPECT_EQ(location(op_->get("/api/v1/admin/docs")), "/admin/api-explorer?scope=admin");
}

TEST_F(OpenApiRoutes, ContextAndReadiness) {
  const Json admin = json(admin_->get("/api/v1/admin/openapi/context"));
  EXPECT_EQ(admin["is_admin"], true);
  EXPECT_EQ(admin["can_execute"], true);
  // An exact count of the admin's permissions; adding one to the system means changing it here.
  EXPECT_EQ(admin["permissions"].size(), 50u);
  EXPECT_EQ(admin["filter_mode"], "hide");
  EXPECT_EQ(admin["public_mutating"], false);
  // The operator may open the explorer's context but not execute calls from it.
  EXPECT_EQ(json(op_->get("/api/v1/admin/openapi/context"))["can_execute"], false);
  const Json adm = json(adm_->get("/api/v1/admin/openapi/context"));
  // The role is named adm and its type is admin: the context reports the type, and execution is
  // allowed although the role's own permission list is empty.
  EXPECT_EQ(adm["user_role"], "admin");
  EXPECT_EQ(adm["can_execute"], true);

  // Nothing stored yet: a fresh report each time; then the stored one.
  const Json fresh = json(admin_->get("/api/v1/admin/openapi/readiness"));
  EXPECT_EQ(fresh["gates"].size(), 3u);
  // The gate is read by position, so the order of the report's gates matters here.
  EXPECT_EQ(fresh["gates"][2]["id"], "fr100_must_coverage");
  web_->services().api_explorer_readiness->store(Json{{"stored", true}});
  // A stored report is returned exactly as stored, with no gates computed or merged in.
  EXPECT_EQ(json(admin_->get("/api/v1/admin/openapi/readiness")), (Json{{"stored", true}}));
}

// Three calls are made, and only the last may leave a row: the first is a POST whose marker is
// "true" and not "1", the second has the right marker but is a GET. A refused call is audited too,
// with the result "failure".
TEST_F(OpenApiRoutes, ExplorerWriteCallsAreAudited) {
  const http::HeaderList marked = {{"X-API-Explorer", "1"}};
  EXPECT_EQ(op_->call("POST", "/api/v1/admin/menu/reload", Json::object(), {{"X-API-Explorer", "true"}}).status, 403);
  EXPECT_EQ(admin_->call("GET", "/api/v1/admin/openapi/context", nullptr, marked).status, 200);
  EXPECT_EQ(op_->call("POST", "/api/v1/admin/menu/reload", Json::object(), marked).status, 403);
  // The row is written by the worker pool after the reply: wait for it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until the row appears or 20 seconds pass. The steady clock keeps the limit unaffected by
  // changes to the system time.
  while (explorer_rows("failure") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Exactly one row shows that the call marked "true" was not audited, since it too ended in 403.
  EXPECT_EQ(explorer_rows("failure"), 1);
  EXPECT_EQ(explorer_rows("success"), 0);
  Json row = db_->rows("SELECT action, resource_id, details FROM audit_log WHERE event_type = 'api_explorer_execute'")[0];
  // The action holds the method and the full request path, including the /api prefix.
  EXPECT_EQ(row["action"], "POST /api/v1/admin/menu/reload");
  EXPECT_EQ(row["details"], "status_code=403");
}

// The path must be absent before the rule is added, otherwise its presence afterwards would show
// nothing. The test never calls rebuild() itself, so the reload request has to bring the public
// document up to date.
TEST_F(OpenApiRoutes, RoutingReloadChangesTheDocument) {
  EXPECT_FALSE(json(Browser(*served_).get("/api/openapi.json"))["paths"].contains("/module/shop/{path}"));
  Json rules = Json::array({{{"module", "shop"}, {"service", "orders"}, {"methods", {"GET"}}}});
  config_->set("routing.rules", rules);
  // The rule is set and written out before the reload is requested, so the request finds the new
  // configuration in place.
  atomic_write_config(*config_);
  ASSERT_EQ(admin_->get("/admin/").status, 200);  // the page gives the session its CSRF token
  const std::string token = admin_->session()["csrf_token"].get<std::string>();
  auto reload = admin_->call("POST", "/api/v1/admin/routing/reload", Json::object(), {{"X-CSRF-Token", token}});
  ASSERT_EQ(reload.status, 200) << reload.body;
  const Json pub = json(Browser(*served_).get("/api/openapi.json"));
  ASSERT_TRUE(pub["paths"].contains("/module/shop/{path}"));
  // The id is built from the rule: module shop, service orders and method GET give
  // service_shop_orders_get.
  EXPECT_EQ(pub["paths"]["/module/shop/{path}"]["get"]["operationId"], "service_shop_orders_get");
}

// The documents as served, read back by an OpenAPI 3.0 schema validator (npm, run by node).
TEST_F(OpenApiRoutes, DocumentsAreValidOpenApi30) {
  // A null browser stands for the anonymous caller. The list covers both scopes, both filter modes
  // and both formats, as each can produce a differently shaped document.
  const std::vector<std::pair<Browser*, std::string>> docs = {
      {nullptr, "/api/openapi.json"},
      {admin_.get(), "/api/v1/admin/openapi.json"},
      {op_.get(), "/api/v1/admin/openapi.json?mode=hide"},
      {op_.get(), "/api/v1/admin/openapi.json?mode=mark"},
      {admin_.get(), "/api/v1/admin/openapi/export?format=yaml"},
      {admin_.get(), "/api/v1/admin/openapi/export?format=yaml&scope=public"},
  };
  Browser anonymous(*served_);
  ProcessSpec spec;
  // The script and the web directory come first; the loop below appends one file name per
  // document, so a single node run checks them all.
  spec.argv = {"node", std::string(QV_SOURCE_DIR) + "/tests/admin/validate_openapi.mjs",
               std::string(QV_SOURCE_DIR) + "/web"};
  int n = 0;
  for (const auto& [browser, path] : docs) {
    auto r = (browser ? *browser : anonymous).get(path);
    ASSERT_EQ(r.status, 200) << path;
    // The counter keeps the names apart, and the extension follows the request: the first document
    // becomes doc0.json and the last doc5.yaml.
    const std::string file = dir_.file("doc" + std::to_string(n++) + (path.find("yaml") != std::string::npos ? ".yaml" : ".json"));
    test::write_file(file, r.body);
    spec.argv.push_back(file);
  }
  spec.timeout = std::chrono::seconds(120);
  const ProcessResult result = ProcessRunner::run(spec);
  // On failure the validator's own output is printed, which names the problem better than the exit
  // status alone.
  EXPECT_TRUE(result.ok()) << result.out << result.err;
}

// Checks the page builder without a server. The arguments are the document's URL, the title, a
// piece of HTML placed right before the Swagger container, and the base path of the assets.
TEST(SwaggerPage, BuiltAsOneDocument) {
  const std::string html = admin::openapi::build_swagger_ui_html("/x.json", "T", "<div>b</div>", "/s");
  EXPECT_NE(html.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(html.find("<title>T</title>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/s/swagger-ui.css\""), std::string::npos);
  EXPECT_NE(html.find("<div>b</div>\n<div id=\"swagger-ui\"></div>"), std::string::npos);
  EXPECT_NE(html.find("url: \"/x.json\""), std::string::npos);
  EXPECT_NE(html.find("layout: \"StandaloneLayout\""), std::string::npos);
  // Letters, dots, hyphens and underscores stay, and every other byte here becomes an underscore.
  // The Cyrillic letter is two bytes in UTF-8, so slash, quote and letter together give four.
  EXPECT_EQ(admin::openapi::download_safe("a b/\"ж.x-_"), "a_b____.x-_");
}

}  // namespace
}  // namespace qv::identitytest
