// The OpenAPI operation providers, overlays, the source classifier, the role filter and the
// generator's rebuild, views and cache.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/openapi/api_explorer_readiness.hpp"
#include "admin/openapi/api_source_classifier.hpp"
#include "admin/openapi/core_api_docs.hpp"
#include "admin/openapi/openapi_role_filter.hpp"
#include "admin/openapi/openapi_spec_generator.hpp"
#include "admin/openapi/providers.hpp"
#include "kernel/clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::admin::openapi {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, as
// the search would then find the same position for ever.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Goes through the real registry, so a test works with the record the registry makes and not with
// one filled in by hand. Empty perms are passed as absent.
PluginRouteRecord plugin_route(const std::string& plugin, const std::string& full, V methods, V perms = {},
                               const std::string& kind = "admin") {
  PluginRouteRegistry r;
  r.register_plugin_route(plugin, full, std::move(methods),
                          perms.empty() ? std::nullopt : std::optional<V>(perms), "", "", kind);
  // Copied into the return value before the local registry is destroyed.
  return r.routes()[0];
}

TEST(OpenApiProviders, CoreScanStubsRegistryAndHints) {
  CoreApiDocRegistry docs;
  register_builtin_core_api_docs(docs);
  // Raw server routes, with the /api prefix and converters such as <int:version>. They cover a
  // plain path, methods to drop, a route known to the registry under another variable name,
  // excluded documents, and paths outside /admin/ or /api/.
  const std::vector<ScannedRoute> routes = {
      {"/api/v1/admin/config/history/<int:version>", {"GET"}},
      {"/api/v1/admin/config/history", {"GET", "HEAD", "OPTIONS"}},
      {"/api/v1/admin/plugins/<name>/load", {"POST"}},
      {"/api/openapi.json", {"GET"}},
      {"/api/v1/admin/openapi.json", {"GET"}},
      {"/api/docs/public", {"GET"}},
      {"/api/v1/db/query", {"POST"}},
      {"/admin/users", {"GET"}},
  };
  // Const, so reading an absent key with [] is not allowed and does not yield null. Absence is
  // therefore tested with contains throughout.
  const Json map = build_core_path_operations(routes, docs);
  // The prefix /api is cut off and <int:version> becomes {version}. The converter's type is lost:
  // the parameter is described as a string.
  const Json& version = map["/v1/admin/config/history/{version}"]["get"];
  EXPECT_EQ(version["parameters"],
            Json::parse(R"([{"name":"version","in":"path","required":true,"schema":{"type":"string"},"description":"Параметр version"}])"));
  EXPECT_EQ(version["tags"], Json::array({"Config"}));
  EXPECT_EQ(version["security"], Json::parse(R"([{"sessionAuth":[]}])"));
  // The registry has no permissions for this route, so the key is left out.
  EXPECT_FALSE(version.contains("x-permissions"));
  // Method, underscore, then the path with its slashes turned into underscores and its braces
  // removed. The leading slash accounts for the double underscore after "get".
  EXPECT_EQ(version["operationId"], "get__v1_admin_config_history_version");
  EXPECT_EQ(map["/v1/admin/config/history"].size(), 1u);  // HEAD and OPTIONS dropped
  // The permissions come from the registry, since a scanned route carries only its path and
  // methods.
  EXPECT_EQ(map["/v1/admin/config/history"]["get"]["x-permissions"], Json::array({"config_view"}));
  // No variables, a GET and a path outside /admin/: those keys are left out, not null.
  EXPECT_FALSE(map["/v1/admin/config/history"]["get"].contains("parameters"));
  EXPECT_FALSE(map["/v1/admin/config/history"]["get"].contains("requestBody"));
  // The session requirement follows from the path: /v1/db/query is not below /v1/admin/, so it
  // gets none.
  EXPECT_FALSE(map["/v1/db/query"]["post"].contains("security"));
  EXPECT_EQ(map["/v1/db/query"]["post"]["requestBody"]["required"], true);
  // The registry entry written {plugin_name} enriches the route and is not documented twice.
  EXPECT_EQ(map["/v1/admin/plugins/{name}/load"]["post"]["summary"], "Загрузка плагина");
  EXPECT_FALSE(map.contains("/v1/admin/plugins/{plugin_name}/load"));
  // Excluded routes are not scanned; registry-only paths come on their own.
  EXPECT_FALSE(map.contains("/openapi.json"));
  EXPECT_FALSE(map.contains("/docs/public"));
  // The scan leaves this path out, yet it is present with the registry's summary, because registry
  // entries are added by themselves.
  EXPECT_EQ(map["/v1/admin/openapi.json"]["get"]["summary"], "OpenAPI spec (filtered)");
  // Not among the routes above at all, so it can come only from the registry.
  EXPECT_EQ(map["/v1/admin/plugin-ports/health"]["get"]["x-permissions"], Json::array({"plugin_ports_view"}));
  // /admin/users has no /api prefix and is a page, not an operation to document.
  EXPECT_FALSE(map.contains("/users"));
  // Words split at the hyphen get a capital and are joined. A dot also starts a new word but is
  // kept, and a path with nothing after the version falls back to "General".
  EXPECT_EQ(tag_from_path("/v1/admin/user-groups"), "UserGroups");
  EXPECT_EQ(tag_from_path("/v1/admin/openapi.json"), "Openapi.Json");
  EXPECT_EQ(tag_from_path("/v1/"), "General");
}

TEST(OpenApiProviders, PluginModuleAndServiceOperations) {
  // The same route twice, once with HEAD, must end up as a single GET operation. The third route
  // is of the public kind.
  const Json plugins = build_plugin_path_operations(
      {plugin_route("demo", "/api/plugins/demo/items/<int:id>", {"GET", "HEAD"}, {"service_view"}, "plugin"),
       plugin_route("demo", "/api/plugins/demo/items/<int:id>", {"GET"}, {"service_view"}, "plugin"),
       plugin_route("demo", "/api/module/demo/hello", {"POST"}, {}, "public")});
  ASSERT_EQ(plugins["/plugins/demo/items/{id}"].size(), 1u);
  const Json& get = plugins["/plugins/demo/items/{id}"]["get"];
  EXPECT_EQ(get["tags"], Json::array({"Demo"}));
  EXPECT_EQ(get["x-permissions"], Json::array({"service_view"}));
  EXPECT_EQ(get["security"], Json::parse(R"([{"sessionAuth":[]}])"));
  // The route's kind decides here: the public one needs no session, while the "plugin" one above
  // does.
  EXPECT_FALSE(plugins["/module/demo/hello"]["post"].contains("security"));

  // Method in lower case, to match the key under which an operation is stored. The "crm" near the
  // end is the owning module, and the last field, the plugin, is empty.
  APIEndpointInfo e{"/api/v1/admin/crm/contacts", "get", "h", {"crm.view"}, "crm", std::nullopt};
  const Json modules = build_module_path_operations({e});
  const Json& m = modules["/v1/admin/crm/contacts"]["get"];
  EXPECT_EQ(m["x-api-source"], "module");
  EXPECT_EQ(m["x-via-module"], "crm");
  EXPECT_EQ(m["operationId"], "module_crm_get__v1_admin_crm_contacts");

  // Each rule gives the module in the path, the target service, a prefix and optionally the
  // methods. The last one names no module, so there is no path to build from it.
  const std::vector<ServiceRuleView> rules = {
      {"shop", "orders", "", V{"GET", "POST"}},
      {"shop", "billing", "/", V{"GET"}},
      {"shop", "billing", "", std::nullopt},  // the same pair again: skipped
      {"demo", "backend", "", std::nullopt},  // a public plugin's module
      {"api", "svc", "/v2/", std::nullopt},
      {std::nullopt, "x", "", std::nullopt},
  };
  const Json services = build_service_path_operations(rules, {"demo"});
  // The module belongs to a public plugin, whose own routes describe it, so the rule must not add
  // a catch-all path.
  EXPECT_FALSE(services.contains("/module/demo/{path}"));
  // A rule without methods stands for five of them. The slashes around the prefix "/v2/" are
  // normalized, leaving one on each side.
  EXPECT_EQ(services["/module/api/v2/{path}"].size(), 5u);
  // Two rules of one module without a prefix write one path: the later rule's operations win.
  const Json& shop = services["/module/shop/{path}"];
  // The prefix "/" counts as none, so billing writes to the same path as orders and replaces its
  // GET.
  EXPECT_EQ(shop["get"]["x-target-service"], "billing");
  EXPECT_EQ(shop["get"]["operationId"], "service_shop_billing_get");
  // This also proves that the repeated billing rule was skipped: with no methods given it would
  // have covered POST too and taken it from orders.
  EXPECT_EQ(shop["post"]["x-target-service"], "orders");
}

// Overlays are read from dir_; outside_ holds a file that can be reached only through a link.
class OpenApiOverlays : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) { test::write_file(dir_.file(name), text); }
  // One operation and one schema, enough to tell whether a merge replaces, adds or keeps.
  Json base() const {
    return {{"paths",
             {{"/v1/admin/db/table/{table_name}/rows",
               {{"get", {{"summary", "s"}, {"x-permissions", {"db_view"}}, {"tags", {"Db"}}}}}}}},
            {"components", {{"schemas", {{"Error", {{"type", "object"}}}}}}}};
  }
  test::TempDir dir_;
  test::TempDir outside_;
};

TEST_F(OpenApiOverlays, MergedInNameOrderSkippingWhatCannotBeUsed) {
  test::LogCapture logs;
  // Differs from the base on purpose: the path has the /api prefix and another variable name, and
  // the method is in capitals. It must still hit the same operation.
  write("a.yaml",
        "paths:\n  /api/v1/admin/db/table/{name}/rows:\n    GET:\n      summary: first\n"
        "      x-permissions: [db_edit]\n    x-skip: {a: 1}\n  /v1/new:\n    post: {summary: added}\n"
        "components:\n  schemas:\n    Extra: {type: string}\n");
  write("b.yaml", "paths:\n  /v1/admin/db/table/{x}/rows:\n    get:\n      summary: second\n");
  // Only the ending .yaml is read, so this valid file has no effect.
  write("c.yml", "paths:\n  /v1/yml: {get: {summary: no}}\n");
  // A file that cannot be parsed is logged and passed over; the empty one and the one holding a
  // list have nothing to merge. None of them may spoil the rest.
  write("d.yaml", "paths: [unclosed\n");
  write("e.yaml", "");
  write("f.yaml", "- just a list\n");
  test::write_file(outside_.file("evil.yaml"), "paths:\n  /v1/evil: {get: {summary: evil}}\n");
  // The link sits in the directory under an accepted name, but its target lies outside, and the
  // target decides.
  fs::create_symlink(outside_.file("evil.yaml"), dir_.file("g.yaml"));
  OpenAPIOverlayMerger merger;
  const Json out = merger.merge_into_spec(base(), dir_.path());
  // Paths are matched with variable names set aside, and the spelling of the base is kept, so no
  // second path appears for {name} or {x}.
  const Json& op = out["paths"]["/v1/admin/db/table/{table_name}/rows"]["get"];
  // b.yaml is merged after a.yaml, so its summary wins, while the permissions set by a.yaml stay
  // because b.yaml does not mention them.
  EXPECT_EQ(op["summary"], "second");
  EXPECT_EQ(op["x-permissions"], Json::array({"db_edit"}));  // replaced, not joined
  // Keys the overlays leave alone survive, so an operation is merged key by key.
  EXPECT_EQ(op["tags"], Json::array({"Db"}));
  // Below a path only HTTP methods are taken over; an extension key at that level is ignored.
  EXPECT_FALSE(out["paths"]["/v1/admin/db/table/{table_name}/rows"].contains("x-skip"));
  EXPECT_EQ(out["paths"]["/v1/new"]["post"]["summary"], "added");
  EXPECT_FALSE(out["paths"].contains("/v1/yml"));
  EXPECT_FALSE(out["paths"].contains("/v1/evil"));
  EXPECT_EQ(out["components"]["schemas"]["Extra"]["type"], "string");
  // Schemas are added to the existing ones and do not replace the section.
  EXPECT_TRUE(out["components"]["schemas"].contains("Error"));
  EXPECT_TRUE(logs.contains("Ошибка загрузки overlay"));
  EXPECT_TRUE(logs.contains("Пропуск небезопасного overlay path"));
}

TEST_F(OpenApiOverlays, DirectoryResolutionAndBoundedParsing) {
  test::TempDir root;
  // No candidate directory exists yet, which is a normal state and not an error.
  EXPECT_EQ(resolve_overlays_dir(Json::object(), root.path()), std::nullopt);
  fs::create_directories(fs::path(root.path()) / "docs/technical/openapi-overlays");
  // The directory needs at least one .yaml file to be chosen; the next steps use the same rule to
  // pass over "mine" while it is empty.
  test::write_file(root.file("docs/technical/openapi-overlays/x.yaml"), "{}");
  EXPECT_EQ(resolve_overlays_dir(Json::object(), root.path()),
            fs::canonical(fs::path(root.path()) / "docs/technical/openapi-overlays"));
  fs::create_directories(fs::path(root.path()) / "mine");
  EXPECT_EQ(resolve_overlays_dir({{"api_explorer", {{"overlays_dir", "mine"}}}}, root.path()),
            fs::canonical(fs::path(root.path()) / "docs/technical/openapi-overlays"));  // empty: next one
  test::write_file(root.file("mine/y.yaml"), "{}");
  // Once it holds a file, the configured directory comes before the default one. A relative
  // setting is resolved against the application root.
  EXPECT_EQ(resolve_overlays_dir({{"api_explorer", {{"overlays_dir", "mine"}}}}, root.path()),
            fs::canonical(fs::path(root.path()) / "mine"));
  // Aliases expanding past the node budget, nesting past the depth limit.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Seven levels, each with eight references to the one before: fully expanded, h alone would hold
  // 10 * 8^7 = 20,971,520 values from a text of a few hundred bytes.
  for (char c = 'b'; c <= 'h'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  EXPECT_THROW(parse_overlay_text(bomb), std::runtime_error);
  // Small in size but 200 levels deep, so the depth limit has to stop it and not the node budget.
  EXPECT_THROW(parse_overlay_text(std::string(200, '[') + std::string(200, ']')), std::runtime_error);
  // Plain scalars get their YAML type, while the quoted '1' stays text and ~ becomes null.
  EXPECT_EQ(parse_overlay_text("a: 1\nb: true\nc: '1'\nd: ~\n"), (Json{{"a", 1}, {"b", true}, {"c", "1"}, {"d", nullptr}}));
}

TEST(OpenApiClassifier, SourcesOfPaths) {
  // The three sets are the loaded plugins, those with routes and the public ones, followed by the
  // service rules. "shop" has two rules, "loaded" is both a plugin and a rule, and "bare" has a
  // rule without a service.
  ApiSourceClassifier c =
      ApiSourceClassifier::from_webserver({"loaded"}, {"routed"}, {"pub"},
                                          {{"shop", "a", "", std::nullopt}, {"shop", "b", "", std::nullopt},
                                           {"loaded", "c", "", std::nullopt}, {"bare", std::nullopt, "", std::nullopt}});
  struct Case {
    const char* path;
    const char* source;
    std::optional<std::string> plugin, module, service;
  };
  // A plugin name beats a service rule, as "loaded" shows. Of the two rules for shop the later
  // one, "b", is reported, and a rule without a service leaves only the module. "/plugins" alone
  // names no plugin, so it stays core, like everything unmatched.
  const Case cases[] = {
      {"/plugins/x/y", "plugin", "x", {}, {}},
      {"/plugins", "core", {}, {}, {}},
      {"/v1/admin/loaded/z", "plugin", "loaded", {}, {}},
      {"/v1/admin/routed", "plugin", "routed", {}, {}},
      {"/v1/admin/db", "core", {}, {}, {}},
      {"v1/admin", "core", {}, {}, {}},
      {"/module/shop/{path}", "service", {}, "shop", "b"},
      {"/module/loaded/{path}", "plugin", "loaded", {}, {}},
      {"/module/pub/x", "plugin", "pub", {}, {}},
      {"/module/bare/x", "module", {}, "bare", {}},
      {"/base/x", "core", {}, {}, {}},
      {"/v1/db/query", "core", {}, {}, {}},
  };
  for (const Case& k : cases) {
    ApiSourceInfo i = c.classify(k.path);
    EXPECT_EQ(i.source, k.source) << k.path;
    EXPECT_EQ(i.plugin_name, k.plugin) << k.path;
    EXPECT_EQ(i.via_module, k.module) << k.path;
    EXPECT_EQ(i.target_service, k.service) << k.path;
  }
  Json op = {{"x-api-source", "module"}, {"x-via-module", "crm"}};
  // crm is no plugin, so the path counts as core and overwrites the source. The operation keeps
  // its x-via-module, because only names the classifier found are written.
  ApiSourceClassifier::apply_extensions(op, c.classify("/v1/admin/crm/x"));
  EXPECT_EQ(op, (Json{{"x-api-source", "core"}, {"x-via-module", "crm"}}));
}

TEST(OpenApiRoleFilter, HideMarkAndSource) {
  // /a lists two permissions, /c an empty list and a value beside the operation that is not an
  // operation; /d can be reached with one permission only.
  const Json spec = {
      {"info", {{"title", "t"}}},
      {"paths",
       {{"/a", {{"get", {{"x-permissions", {"db_view", "db_service_bind"}}, {"x-api-source", "core"}}}}},
        {"/b", {{"get", {{"x-permissions", {"content.schema"}}, {"x-api-source", "module"}}}}},
        {"/c", {{"get", {{"x-permissions", Json::array()}, {"x-api-source", "core"}}}, {"parameters", "raw"}}},
        {"/d", {{"post", {{"x-permissions", {"user_delete"}}, {"x-api-source", "core"}}}}}}}};
  Json hidden = OpenAPIRoleFilter::filter_spec(spec, {"db_service_bind", "content.*"});
  // One of the listed permissions is enough: the caller holds db_service_bind but not db_view.
  EXPECT_TRUE(hidden["paths"].contains("/a"));
  EXPECT_TRUE(hidden["paths"].contains("/b"));
  // What is not an operation passes through untouched. The GET beside it asks for no permission
  // and is open to every caller.
  EXPECT_EQ(hidden["paths"]["/c"]["parameters"], "raw");
  // Its only operation is hidden, and a path left without operations is removed too.
  EXPECT_FALSE(hidden["paths"].contains("/d"));
  EXPECT_EQ(hidden["info"], spec["info"]);
  // Marking removes nothing, even for a caller with no permissions: denied operations stay and are
  // labelled.
  Json marked = OpenAPIRoleFilter::filter_spec(spec, {}, "mark");
  EXPECT_EQ(marked["paths"].size(), 4u);
  EXPECT_EQ(marked["paths"]["/d"]["post"]["x-access"], "denied");
  EXPECT_FALSE(marked["paths"]["/c"]["get"].contains("x-access"));
  // The last argument lifts the filter, so the document comes back unchanged in spite of the empty
  // permission list.
  EXPECT_EQ(OpenAPIRoleFilter::filter_spec(spec, {}, "hide", true), spec);
  EXPECT_EQ(OpenAPIRoleFilter::filter_by_source(spec, "module")["paths"].size(), 1u);
  // No match gives an empty object and not null, which keeps the document well formed.
  EXPECT_EQ(OpenAPIRoleFilter::filter_by_source(spec, "service")["paths"], Json::object());
  EXPECT_EQ(OpenAPIRoleFilter::filter_by_source(spec, "all"), spec);
}

class OpenApiGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    register_builtin_core_api_docs(docs_);
    // Created after the built-in docs are registered, so the capture starts with what the
    // generator does.
    logs_ = std::make_unique<test::LogCapture>();
  }
  // The generator keeps pointers into the fixture, to docs_ and through the callback to inputs_
  // and fail_, so it must not outlive the test.
  std::unique_ptr<OpenAPISpecGenerator> make(Json config = Json::object()) {
    OpenApiGeneratorOptions o;
    o.version = "1.0.13";
    o.config = std::move(config);
    o.app_root = root_.path();
    o.clock = clock_;
    o.docs = &docs_;
    // Asked at rebuild time and not on creation, so a test may change inputs_ or fail_ after make
    // and see the effect at the next rebuild.
    o.inputs = [this](bool with_webserver) {
      if (fail_) throw std::runtime_error("provider broke");
      OpenApiInputs in = inputs_;
      // Both must agree: the generator has to ask for the web server and the test has to provide
      // one.
      in.has_webserver = with_webserver && in.has_webserver;
      return in;
    };
    return std::make_unique<OpenAPISpecGenerator>(std::move(o));
  }
  CoreApiDocRegistry docs_;
  std::unique_ptr<test::LogCapture> logs_;
  test::TempDir root_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  OpenApiInputs inputs_;
  bool fail_ = false;
};

TEST_F(OpenApiGenerator, LaterSourcesReplaceOperationsWholeAndClassifierMarksThem) {
  inputs_.has_webserver = true;
  // The paths overlap with the plugin routes, endpoints and rules below, so one path and method
  // can come from several sources.
  inputs_.routes = {{"/api/plugins/demo/items/<int:id>", {"GET", "POST"}},
                    {"/api/module/shop/<path:rest>", {"GET", "PUT"}},
                    {"/api/v1/admin/crm/contacts", {"GET"}}};
  inputs_.plugin_routes = {plugin_route("demo", "/api/plugins/demo/items/<int:id>", {"GET"}, {}, "plugin"),
                           plugin_route("demo2", "/api/module/shop/{path}", {"GET", "PUT"}, {}, "admin")};
  inputs_.endpoints = {APIEndpointInfo{"/api/module/shop/{path}", "PUT", "h", {}, "shop", std::nullopt},
                       APIEndpointInfo{"/api/v1/admin/crm/contacts", "GET", "h", {}, "crm", std::nullopt}};
  inputs_.rules = {{"shop", "orders", "", V{"PUT"}}};
  auto g = make();
  // Before the first rebuild the views answer with an empty document instead of failing.
  EXPECT_EQ(g->get_spec()["paths"], Json::object());
  EXPECT_EQ(g->get_admin_spec()["paths"], Json::object());
  g->rebuild();
  const Json spec = g->get_spec();
  // The plugin route with <int:id> replaced its scanned twin; the core POST stays.
  const Json& item = spec["paths"]["/plugins/demo/items/{id}"];
  // Operation ids tell the writer: a plugin's keep the braces of the path, those from the core
  // scan drop them.
  EXPECT_EQ(item["get"]["operationId"], "plugin_demo_get__plugins_demo_items_{id}");
  EXPECT_EQ(item["post"]["operationId"], "post__plugins_demo_items_id");
  // core < plugin < module < service, method by method.
  const Json& shop = spec["paths"]["/module/shop/{path}"];
  // Sources compete for each method separately. The service rule covers PUT only, so GET stays
  // with the plugin although PUT has passed from plugin to module to service.
  EXPECT_EQ(shop["get"]["operationId"], "plugin_demo2_get__module_shop_{path}");
  EXPECT_EQ(shop["put"]["operationId"], "service_shop_orders_put");
  EXPECT_EQ(shop["put"]["x-api-source"], "service");
  const Json& crm = spec["paths"]["/v1/admin/crm/contacts"]["get"];
  // The module provider wrote "module" here; the classifier runs afterwards and finds no plugin or
  // rule for crm, so the source becomes core and the module's name is kept.
  EXPECT_EQ(crm["x-api-source"], "core");
  EXPECT_EQ(crm["x-via-module"], "crm");
  // The views.
  EXPECT_TRUE(g->get_admin_spec()["paths"].contains("/v1/admin/crm/contacts"));
  // The admin view is limited by path, so module calls are found in the public view, which in turn
  // leaves out the plugin's own paths.
  EXPECT_FALSE(g->get_admin_spec()["paths"].contains("/module/shop/{path}"));
  EXPECT_TRUE(g->get_public_spec()["paths"].contains("/module/shop/{path}"));
  EXPECT_FALSE(g->get_public_spec()["paths"].contains("/plugins/demo/items/{id}"));
  EXPECT_EQ(g->get_public_spec()["components"]["securitySchemes"].size(), 1u);
  // An unknown view name is not refused; it yields the admin view.
  EXPECT_EQ(g->get_filtered_spec("nonsense")["info"]["title"], "Quillvane Admin API");
  EXPECT_EQ(g->get_filtered_spec("admin", "service")["paths"], Json::object());
  EXPECT_TRUE(logs_->contains("OpenAPI spec rebuilt: "));
}

TEST_F(OpenApiGenerator, CacheLifetimeKeysAndRebuilds) {
  inputs_.routes = {{"/api/v1/admin/db/sql", {"POST"}}};
  auto g = make();
  g->rebuild();
  const std::vector<std::string> op = {"db_view"};
  Json first = g->get_filtered_spec("admin", "all", op);
  // db_view does not cover the SQL operation, and the default mode hides what is denied.
  EXPECT_FALSE(first["paths"].contains("/v1/admin/db/sql"));
  EXPECT_EQ(g->cache_size(), 1u);
  // Counts real filter runs, so an unchanged number later proves that an answer came from the
  // cache.
  EXPECT_EQ(g->filtered_computations(), 1u);
  // A second key 50 s later renews the one cache time: both are served until 60 s after it.
  docs_.register_doc({.path = "/v1/admin/extra", .method = "GET"});
  clock_->advance(std::chrono::seconds(50));
  g->get_filtered_spec("admin", "all", op, "mark");
  // 109 seconds after the first entry but 59 after the second. All entries share one time stamp,
  // so the first is still served.
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(g->get_filtered_spec("admin", "all", op), first);
  g->get_filtered_spec("admin", "all", op, "mark");
  EXPECT_EQ(g->filtered_computations(), 2u);
  EXPECT_EQ(g->cache_size(), 2u);
  // Now exactly 60 seconds have passed, and the entries are stale: an age must be below the
  // lifetime to count.
  clock_->advance(std::chrono::seconds(1));
  // Computed again but equal to the first answer: the doc registered above does not show, because
  // docs enter the document only on a rebuild.
  EXPECT_EQ(g->get_filtered_spec("admin", "all", op), first);
  EXPECT_EQ(g->filtered_computations(), 3u);
  // A failing provider keeps the document and the cache, with one log line.
  const Json before = g->get_spec();
  fail_ = true;
  // This entry point catches the failure and logs it, whereas rebuild itself passes it on to the
  // caller, as checked below.
  g->register_routes_from_app();
  EXPECT_EQ(g->get_spec(), before);
  EXPECT_EQ(g->cache_size(), 2u);
  EXPECT_EQ(count_of(logs_->text(), "Ошибка rebuild OpenAPI spec: provider broke"), 1);
  EXPECT_THROW(g->rebuild(), std::runtime_error);
  fail_ = false;
  g->rebuild();
  // A successful rebuild drops every filtered answer, since they were made from the old document.
  EXPECT_EQ(g->cache_size(), 0u);
  EXPECT_TRUE(g->get_spec()["paths"].contains("/v1/admin/extra"));
  // The cache is bounded; any query text adds an entry until then.
  for (int i = 0; i < 100; ++i) g->get_filtered_spec("admin", "s" + std::to_string(i), op);
  EXPECT_EQ(g->cache_size(), kFilteredCacheMaxEntries);
}

TEST_F(OpenApiGenerator, LifetimeSettings) {
  inputs_.routes = {{"/api/v1/admin/db/sql", {"POST"}}};
  // A lifetime of 0 switches caching off: the answer is computed and not stored.
  auto off = make({{"api_explorer", {{"spec_cache_ttl_sec", 0}}}});
  off->get_filtered_spec();
  EXPECT_EQ(off->cache_size(), 0u);
  // The setting may be a text, and blanks around the number are accepted.
  auto text = make({{"api_explorer", {{"spec_cache_ttl_sec", " 30 "}}}});
  text->get_filtered_spec();
  EXPECT_EQ(text->cache_size(), 1u);
  auto bad = make({{"api_explorer", {{"spec_cache_ttl_sec", "soon"}}}});
  // The setting is read when a view is asked for, so a bad value lets make succeed and shows up
  // only here.
  EXPECT_THROW(bad->get_filtered_spec(), std::invalid_argument);
}

TEST_F(OpenApiGenerator, ReadinessGatesStartupAndReportFile) {
  auto g = make();
  ReadinessContext ctx;
  ctx.static_dir = fs::path(root_.path()) / "static";
  ctx.app_root = root_.path();
  ctx.generator = g.get();
  ctx.clock = clock_;
  ReadinessStore store;

  // The configuration is read from the context at each run, so the test changes it between runs
  // and keeps the same store and generator.
  ctx.live_config = {{"api_explorer", {{"enabled", false}}}};
  const Json off = run_api_explorer_startup(ctx, store);
  ASSERT_EQ(off["gates"].size(), 1u);
  EXPECT_EQ(off["gates"][0]["id"], "explorer_enabled");
  // A disabled explorer has nothing to prepare, so its single gate passes and it does not hold
  // back production.
  EXPECT_EQ(off["production_ready"], true);
  EXPECT_EQ(off["explorer_enabled"], false);
  EXPECT_FALSE(logs_->contains("OpenAPI spec rebuilt"));  // no rebuild when disabled

  ctx.live_config = Json::object();
  fs::create_directories(ctx.static_dir / "swagger");
  // The first gate passes with these three files in the default directory; their content does not
  // matter here.
  for (const char* f : {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"})
    test::write_file((ctx.static_dir / "swagger" / f).string(), "x");
  inputs_.routes = {{"/api/v1/admin/db/sql", {"POST"}}};
  const Json on = run_api_explorer_startup(ctx, store);
  EXPECT_EQ(on["production_ready"], false);
  EXPECT_EQ(on["gates"][0]["ok"], true);
  EXPECT_EQ(on["gates"][1]["id"], "openapi_overlays");
  EXPECT_EQ(on["gates"][1]["details"], (Json{{"overlays_dir", nullptr}, {"yaml_count", 0}}));
  // 8 of 49 is 16.3 percent, shown as 16, far below the ratio of 0.8 that the report file names.
  EXPECT_EQ(on["gates"][2]["message"], "FR-100: 8/49 Must endpoints (16%)");
  // The report file needs an existing docs directory; startup does not create one and goes on
  // without it.
  EXPECT_FALSE(fs::exists(fs::path(root_.path()) / ".docs"));
  EXPECT_EQ(store.get(), on);

  // Overlays added later: the stored report still says they are missing; a fresh one does not.
  fs::create_directories(fs::path(root_.path()) / "openapi-overlays");
  test::write_file(root_.file("openapi-overlays/a.yaml"), "paths: {}\n");
  // The store holds the report of the last startup. Building a fresh one does not replace it, so
  // the two may differ until the next run.
  EXPECT_EQ((*store.get())["gates"][1]["ok"], false);
  EXPECT_EQ(build_api_explorer_readiness(ctx)["gates"][1]["ok"], true);

  // The report goes into the version directory that is present, here 1.0.5, though the generator
  // was given version 1.0.13.
  fs::create_directories(fs::path(root_.path()) / ".docs/1.0.5");
  run_api_explorer_startup(ctx, store);
  const Json file = Json::parse(test::read_file(root_.file(".docs/1.0.5/FR100_COVERAGE_REPORT.json")));
  EXPECT_EQ(file["min_ratio"], 0.8);
  // Startup writes the overlay directory it found into the generator's configuration, as an
  // absolute path, so that later rebuilds use the same one.
  EXPECT_EQ(g->config()["api_explorer"]["overlays_dir"], fs::canonical(root_.file("openapi-overlays")).string());

  ctx.live_config = {{"api_explorer", {{"swagger_ui_path", "/static/vendor/sw/"}}}};
  // For a path under /static/ the last segment names the directory below static_dir, so the middle
  // part "vendor" plays no role. A path elsewhere falls back to the default.
  EXPECT_EQ(swagger_directory(ctx), ctx.static_dir / "sw");
  ctx.live_config = {{"api_explorer", {{"swagger_ui_path", "/assets/ui/"}}}};
  EXPECT_EQ(swagger_directory(ctx), ctx.static_dir / "swagger");
}

// Which calls the API Explorer audit keeps: write methods in any case, under /api/, marked "1".
TEST(ExplorerAudit, WhichCallsAreAudited) {
  // Two results for each call: whether the method writes, and whether the call as a whole is
  // recorded.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> marker;
    bool write, audited;
  };
  // "POSTS" and "PU" show that the whole word must match, and "/apix" that the slash after api is
  // part of the prefix. The marker must be exactly "1", so "true" or a missing one leaves a write
  // call out of the audit.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/x", "1", true, true},      {"post", "/api/v1/x", "1", true, true},
      {"Delete", "/api/x", "1", true, true},       {"PATCH", "/api/x", "1", true, true},
      {"PUT", "/api/x", "1", true, true},          {"GET", "/api/x", "1", false, false},
      {"OPTIONS", "/api/x", "1", false, false},    {"POSTS", "/api/x", "1", false, false},
      {"PU", "/api/x", "1", false, false},         {"", "/api/x", "1", false, false},
      {"POST", "/apix", "1", true, false},         {"POST", "/api/x", "true", true, false},
      {"POST", "/api/x", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explorer_write_method(c.method), c.write) << c.method;
    EXPECT_EQ(explorer_call_audited(c.method, c.path, c.marker), c.audited) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace qv::admin::openapi
