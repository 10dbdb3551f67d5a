// The plugin context: routes of the three kinds with their endpoints and OpenAPI records, the
// permission checked before anything else, data tables, capabilities, hooks, the base class and
// errors thrown by plugin routes.
#include <gtest/gtest.h>

#include "db/database_manager.hpp"
#include "extensions/plugin_test_world.hpp"
#include "quillvane/plugin.hpp"
#include "support/log_capture.hpp"

namespace qv::plugintest {
namespace {

using extensions::PluginContextImpl;

// Builds plugins inside the test process and checks what their context lets them do. PluginWorld
// supplies the application, route records, hooks and capability list, and build() returns a plugin
// with its context, holding just the permissions named in its metadata. The tests call the
// context, then inspect those shared objects or pass requests straight to the application's
// handle(). A world built with false as its second argument has no web server, which brings out
// the errors for unavailable services. Handlers made here answer a fixed text, so a response body
// tells which route served it.
sdk::RouteHandler ok_handler(std::string text) {
  return [text](sdk::Request&) { return sdk::Response::text(text); };
}

TEST(PluginContext, RoutesOfTheThreeKinds) {
  PluginWorld w;
  auto b = w.build(metadata("demo", {"register_routes"}));
  sdk::PluginContext& ctx = *b.context;
  // The endpoint is built from the plugin name, the given name with dashes turned into
  // underscores, and a running number: list-items becomes demo_list_items_1. The summary is stored
  // without its outer spaces.
  ctx.register_route("/items", {"list-items", "  Lists items  "}, ok_handler("p"), {},
                     std::vector<std::string>{"service_view"});
  // The endpoint name repeats the one above. The number keeps the two apart, as demo_list_items_1
  // and demo_list_items_2.
  ctx.register_admin_route("/items", {"list-items", ""}, ok_handler("a"), {"POST"},
                           std::vector<std::string>{"service_edit"});
  ctx.register_public_route("/items", {"hello", "Public"}, ok_handler("m"));
  // The path is appended to the prefix as it stands, so a missing slash gives
  // /api/plugins/demoitems and not /api/plugins/demo/items.
  ctx.register_route("items", {"no_slash", ""}, ok_handler("n"));

  struct Case {
    std::string rule, endpoint, kind, summary;
    std::vector<std::string> methods;
    // nullopt stands for a route registered without a permission list, which the record keeps
    // apart from a list with entries.
    std::optional<std::vector<std::string>> permissions;
  };
  std::vector<Case> cases = {
      {"/api/plugins/demo/items", "demo_list_items_1", "plugin", "Lists items", {"GET"}, std::vector<std::string>{"service_view"}},
      {"/api/v1/admin/demo/items", "demo_list_items_2", "admin", "", {"POST"}, std::vector<std::string>{"service_edit"}},
      {"/api/module/demo/items", "demo_hello_3", "public", "Public", {"GET"}, std::nullopt},
      {"/api/plugins/demoitems", "demo_no_slash_4", "plugin", "", {"GET"}, std::nullopt},
  };
  auto listed = w.app->routes();
  auto records = w.routes->routes();
  // Fatal checks, because the loop below indexes both lists by the position in cases.
  ASSERT_EQ(listed.size(), cases.size());
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(listed[i].rule, c.rule);
    EXPECT_EQ(listed[i].endpoint, c.endpoint);
    EXPECT_EQ(listed[i].methods[0], c.methods[0]);
    // The record leaves out the /api prefix: substr(4) turns /api/module/demo/items into
    // /module/demo/items.
    EXPECT_EQ(records[i].path, c.rule.substr(4));
    EXPECT_EQ(records[i].kind, c.kind) << c.rule;
    EXPECT_EQ(records[i].methods, c.methods);
    EXPECT_EQ(records[i].permissions, c.permissions) << c.rule;
    EXPECT_EQ(records[i].summary, c.summary);
  }
  EXPECT_EQ(w.routes->public_modules(), (std::vector<std::string>{"demo"}));
  // A rule the application refuses still used its number.
  EXPECT_THROW(ctx.register_route("/<int:", {"bad", ""}, ok_handler("b")), sdk::ValueError);
  ctx.register_route("/after", {"after", ""}, ok_handler("a"));
  // Four routes took numbers 1 to 4 and the refused one took 5, so the next is 6. Numbers may have
  // gaps but are not reused.
  EXPECT_EQ(w.app->routes().back().endpoint, "demo_after_6");
  // The request has no session, yet the route registered with service_view answers. The list goes
  // into the route record, and a handler that needs a right checks it itself through
  // require_permission.
  EXPECT_EQ(w.app->handle(http::Request::make("GET", "/api/plugins/demo/items")).body, "p");
  EXPECT_EQ(w.app->handle(http::Request::make("GET", "/api/module/demo/items")).body, "m");
}

TEST(PluginContext, GatedOperationsRefuseFirstAndChangeNothing) {
  // No permissions and no web server: every gated call names the missing permission.
  PluginWorld w("app:\n  name: test\n", /*with_web=*/false);
  // With a database manager in place, the refusals below for access_database cannot be put down to
  // a missing database.
  w.env->set_database(std::make_shared<db::DatabaseManager>(Json::object()));
  auto b = w.build(metadata("demo"));
  sdk::PluginContext& ctx = *b.context;
  sdk::Request request;
  struct Case {
    std::string permission;
    std::function<void()> call;
  };
  // The lambdas hold ctx by reference and run only in the loop below, while the built plugin is
  // still alive.
  std::vector<Case> cases = {
      {"register_routes", [&] { ctx.register_route("/x", {"x", ""}, ok_handler("x")); }},
      {"register_routes", [&] { ctx.register_admin_route("/x", {"x", ""}, ok_handler("x")); }},
      {"register_routes", [&] { ctx.register_public_route("/x", {"x", ""}, ok_handler("x")); }},
      {"register_middleware",
       [&] { ctx.register_middleware([](sdk::Request&, const sdk::Response*) { return std::optional<sdk::Response>(); }); }},
      {"register_capability", [&] { ctx.register_capability("mail", std::make_shared<qv::CapabilityProvider>()); }},
      {"access_capabilities", [&] { ctx.get_capability("mail"); }},
      {"access_service_registry", [&] { ctx.get_service_registry(); }},
      {"access_metrics", [&] { ctx.get_metrics_collector(); }},
      {"access_database", [&] { ctx.get_database_manager(); }},
      {"access_database", [&] { ctx.get_plugin_data_access(); }},
      {"manage_schema", [&] { ctx.get_schema_service(); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only if the call did not throw. The failure is not fatal, so the remaining
      // operations are still tried.
      ADD_FAILURE() << "no refusal for " << c.permission;
    } catch (const sdk::PermissionError& e) {
      EXPECT_EQ(std::string(e.what()), "Plugin demo does not have '" + c.permission + "' permission");
    }
  }
  // A refused call must leave no trace: no route number used, no route in the application, no
  // capability listed and no resources recorded for demo.
  EXPECT_EQ(b.context->route_count(), 0);
  EXPECT_TRUE(w.app->routes().empty());
  EXPECT_EQ(w.capabilities->list_capabilities(), Json::object());
  EXPECT_EQ(w.runtime->resource_registry().count("demo"), 0u);

  // With the permission but without a web server: refused before a route number is taken.
  auto granted = w.build(metadata("demo", {"register_routes"}));
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      try { granted.api().register_route("/x", {"x", ""}, ok_handler("x")); } catch (const sdk::UnavailableError& e) {
        EXPECT_STREQ(e.what(), "Web server is not available");
        throw;
      },
      sdk::UnavailableError);
  EXPECT_EQ(granted.context->route_count(), 0);
  // The plugin holds only register_routes, and the error is still about the unavailable service
  // rather than a missing permission.
  EXPECT_THROW(granted.api().register_admin_hook("admin_menu_before", [](const Json&) { return Json(); }),
               sdk::UnavailableError);
}

TEST(PluginContext, DataTablesAreCheckedAsAWholeAndCopiedIntoTheService) {
  PluginWorld w;
  w.env->set_database(std::make_shared<db::DatabaseManager>(Json::object()));
  auto b = w.build(metadata("demo", {"access_database"}));
  sdk::PluginContext& ctx = *b.context;
  try {
    ctx.get_plugin_data_access();
    ADD_FAILURE();
  } catch (const sdk::SdkError& e) {
    EXPECT_STREQ(e.what(), "No data tables registered. Call register_data_tables() first.");
  }
  try {
    // notes is valid and comes before the bad name, yet nothing is registered, because the list is
    // taken as a whole or not at all.
    ctx.register_data_tables({"notes", "bad-name", "tags"});
    ADD_FAILURE();
  } catch (const sdk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid table name: bad-name");
  }
  EXPECT_TRUE(b.context->data_tables().empty());
  ctx.register_data_tables({"notes", "_tags2"});
  auto service = ctx.get_plugin_data_access();
  // The service took its copy of the table names when it was first handed out. later reaches the
  // context but not that service, and asking again returns the same object, so tables have to be
  // registered before the first get_plugin_data_access().
  ctx.register_data_tables({"later"});
  EXPECT_EQ(ctx.get_plugin_data_access(), service);
  // Refused before any statement runs (no database is reachable here).
  EXPECT_THROW(service->find_one("later"), sdk::PluginDataAccessError);
  // 1notes is not registered either, but it fails with ValueError and not PluginDataAccessError,
  // so the form of the name is checked before the lookup among registered tables.
  EXPECT_THROW(service->find_one("1notes"), sdk::ValueError);
}

// A minimal mail provider with fixed answers. It exists to be registered as a capability and
// recognised again by its port type.
class Mail : public sdk::MailPort {
 public:
  sdk::MailSendResult send(const sdk::MailMessage&) override { return {.success = true}; }
  std::string enqueue(const sdk::MailMessage&) override { return "job-00001"; }
  sdk::MailJobStatus get_job_status(const std::string& id) override { return {.job_id = id, .status = "sent"}; }
  bool is_available() override { return true; }
  Json get_health() override { return {{"status", "ok"}}; }
};

TEST(PluginContext, CapabilitiesAreOwnedByThePlugin) {
  PluginWorld w;
  auto b = w.build(metadata("demo", {"register_capability", "access_capabilities"}));
  // A capability nobody has registered gives a null pointer and no exception, so callers have to
  // test the result.
  EXPECT_EQ(b.context->get_capability("mail"), nullptr);
  b.api().register_capability("mail", std::make_shared<Mail>());
  auto provider = b.context->get_capability("mail");
  // The capability comes back as a general provider, and a consumer reaches the mail functions by
  // casting it to the port type.
  EXPECT_NE(dynamic_cast<sdk::MailPort*>(provider.get()), nullptr);
  EXPECT_EQ(w.capabilities->list_capabilities(), (Json{{"mail", "demo"}}));
}

TEST(PluginContext, HooksOfTheBaseClass) {
  PluginWorld w;
  auto b = w.build(metadata("demo"));
  auto& plugin = *b.plugin;
  // An admin hook name is passed on to the shared hook manager, which records the plugin as owner.
  // The plugin's own list does not get it, as the empty get_hooks result below shows.
  plugin.register_hook("admin_menu_before", [](const Json&) { return Json("menu"); }, 3);
  ASSERT_EQ(w.hooks->get_hooks("admin_menu_before").size(), 1u);
  EXPECT_EQ(w.hooks->get_hooks("admin_menu_before")[0].plugin, "demo");
  plugin.register_hook("on_error", [](const Json&) { return Json(); });
  EXPECT_EQ(plugin.get_hooks("on_error").size(), 1u);
  EXPECT_TRUE(plugin.get_hooks("admin_menu_before").empty());
  // Reading an unknown hook name gives an empty list, while registering one throws.
  EXPECT_TRUE(plugin.get_hooks("anything").empty());
  EXPECT_THROW(plugin.register_hook("on_start", [](const Json&) { return Json(); }), sdk::ValueError);

  // Without an admin hook manager an admin hook name is as unknown as any other.
  PluginWorld bare("app:\n  name: t\n", false);
  auto lone = bare.build(metadata("demo"));
  try {
    lone.plugin->register_hook("admin_menu_before", [](const Json&) { return Json(); });
    ADD_FAILURE();
  } catch (const sdk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown hook name: admin_menu_before");
  }
}

TEST(PluginContext, StatusConfigurationAndTheEnabledFlag) {
  test::LogCapture logs;
  PluginWorld w("plugins:\n  demo:\n    enabled: false\n    x: 1\n  other: {}\n");
  auto b = w.build(metadata("demo"));
  // The base class reports its defaults: the name is unknown although the metadata says demo, and
  // the configuration is empty until initialize() reads it.
  EXPECT_EQ(b.plugin->get_status(), (Json{{"name", "unknown"}, {"version", "unknown"}, {"status", "loaded"}, {"config", Json::object()}}));
  EXPECT_TRUE(b.plugin->is_enabled());  // nothing read yet
  ASSERT_TRUE(b.plugin->initialize());
  EXPECT_EQ(b.plugin->config(), (Json{{"enabled", false}, {"x", 1}}));
  // The flag follows the loaded configuration, so is_enabled() turns from true to false across
  // initialize(). Asking earlier gives the default.
  EXPECT_FALSE(b.plugin->is_enabled());
  EXPECT_TRUE(b.plugin->skip_if_disabled());
  EXPECT_TRUE(logs.contains("demo plugin is disabled"));
  // get_config hands out a copy.
  Json copy = b.context->get_config();
  copy["x"] = 2;
  EXPECT_EQ(w.config.get("plugins.demo.x"), 1);

  auto other = w.build(metadata("other"));
  other.plugin->initialize();
  // The section for other is empty, and a missing enabled key counts as enabled.
  EXPECT_TRUE(other.plugin->is_enabled());
  EXPECT_FALSE(other.plugin->skip_if_disabled());
}

TEST(PluginContext, ErrorsOfRoutesAreCaughtByType) {
  PluginWorld w;
  auto b = w.build(metadata("demo", {"register_routes"}));
  b.api().register_route("/db", {"db", ""}, [](sdk::Request&) -> sdk::Response { throw sdk::DatabaseError("gone"); });
  b.api().register_route("/std", {"std", ""}, [](sdk::Request&) -> sdk::Response { throw std::out_of_range("oops"); });
  // An int does not derive from std::exception, so only a catch-all handler can turn it into a
  // response.
  b.api().register_route("/int", {"int", ""}, [](sdk::Request&) -> sdk::Response { throw 42; });
  struct Case {
    std::string path, code;
  };
  for (const Case& c : std::vector<Case>{{"/db", "database_error"}, {"/std", "internal_error"}, {"/int", "internal_error"}}) {
    auto r = w.app->handle(http::Request::make("GET", "/api/plugins/demo" + c.path));
    EXPECT_EQ(r.status, 500) << c.path;
    // Only the SDK's database error gets a code of its own. The other two share internal_error,
    // and all three answer 500.
    EXPECT_EQ(Json::parse(r.body)["errors"][0]["code"], c.code) << c.path;
  }
}

TEST(PluginContext, AdminRoutesNeedASessionAndHandlersCheckRights) {
  PluginWorld w;
  auto b = w.build(metadata("demo", {"register_routes"}));
  // The handlers below capture this raw pointer, so b has to outlive every request sent to these
  // routes.
  sdk::PluginContext* ctx = b.context.get();
  b.api().register_admin_route("/secure", {"secure", ""}, [ctx](sdk::Request& r) -> sdk::Response {
    // An empty result means the request may go on. Otherwise it holds the finished refusal, which
    // the handler must return itself.
    if (auto refused = ctx->require_admin(r)) return *refused;
    return sdk::Response::text("admin ok");
  });
  b.api().register_admin_route("/view", {"view", ""}, [ctx](sdk::Request& r) -> sdk::Response {
    if (auto refused = ctx->require_permission(r, "service_view")) return *refused;
    return sdk::Response::text("view ok");
  });
  b.api().register_admin_route("/edit", {"edit", ""}, [ctx](sdk::Request& r) -> sdk::Response {
    if (auto refused = ctx->require_permission(r, "routing_edit")) return *refused;
    return sdk::Response::text("edit ok");
  });
  auto call = [&](const std::string& path, const Json& session) {
    http::Headers h;
    // A null session sends no cookie at all, which is the case of a visitor who never logged in.
    if (!session.is_null()) h.add("Cookie", session_cookie(session));
    return w.app->handle(http::Request::make("GET", path, {}, std::move(h)));
  };
  Json admin = {{"authenticated", true}, {"_id", "s1"}, {"is_admin", true}};
  Json operator_ = {{"authenticated", true}, {"_id", "s2"}, {"is_admin", false}, {"user_role", "operator"}};
  // Same flags as admin and a different id, yet the expected status is 401: what the cookie says
  // is not enough once the session has ended.
  Json ended = {{"authenticated", true}, {"_id", "ended"}, {"is_admin", true}};
  struct Case {
    std::string path;
    Json session;
    int status;
  };
  // The operator role passes service_view but not routing_edit, so the same session gets 200 on
  // /view and 403 on /edit. The administrator passes /edit without a role being named.
  for (const Case& c : std::vector<Case>{{"/api/v1/admin/demo/secure", nullptr, 401},
                                         {"/api/v1/admin/demo/secure", ended, 401},
                                         {"/api/v1/admin/demo/secure", operator_, 403},
                                         {"/api/v1/admin/demo/secure", admin, 200},
                                         {"/api/v1/admin/demo/view", operator_, 200},
                                         {"/api/v1/admin/demo/edit", operator_, 403},
                                         {"/api/v1/admin/demo/edit", admin, 200}}) {
    auto r = call(c.path, c.session);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.session.dump();
    if (c.status == 403) {
      EXPECT_EQ(Json::parse(r.body)["errors"][0]["message"], "Недостаточно прав");
    }
  }
  // A request the plugin built itself carries no session.
  sdk::Request own;
  // Fatal, since the next line dereferences the result.
  ASSERT_TRUE(ctx->require_admin(own));
  EXPECT_EQ(ctx->require_admin(own)->status, 401);
}

TEST(PluginContext, PortHandlerAndHooksGoToThePortHooks) {
  PluginWorld w;
  auto b = w.build(metadata("demo"));
  // The metadata lists no permissions, and registering a port handler works all the same.
  b.api().register_port_handler([](sdk::PortCall&) -> sdk::PortResult { return sdk::Response::text("port"); });
  ASSERT_NE(w.port_hooks->get_handler("demo"), nullptr);
  try {
    b.api().register_port_hook("on_listener_restart", [](const Json&) {});
    ADD_FAILURE();
  } catch (const sdk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown port hook: on_listener_restart");
  }
  PluginWorld bare("app:\n  name: t\n", false);
  auto lone = bare.build(metadata("demo"));
  // A world without a web server has nowhere to register port handlers, so the call fails with
  // UnavailableError.
  EXPECT_THROW(lone.api().register_port_handler([](sdk::PortCall&) -> sdk::PortResult { return {}; }),
               sdk::UnavailableError);
}

}  // namespace
}  // namespace qv::plugintest
