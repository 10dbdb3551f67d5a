// The admin registries on the real binary with MariaDB and extensions built out of tree: a
// module's manifest, components and styles; the menu as users of three roles see it while the
// module stops and starts and a plugin unloads and loads; the hooks and zones a plugin adds and
// the hooks API around them.
#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/binary_app.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

constexpr const char* kDemoModule = R"({"name": "demo", "version": "1.0.0", "module_type": "functional"})";

// The method is in lower case and no permissions are given, so the endpoint listing has to show
// both the upper-casing and the empty default.
constexpr const char* kDemoMenu = R"({
  "menu_items": [{"id": "demo-page", "label": "Demo page", "path": "/admin/demo/page", "icon": "bi-box"}],
  "routes": [{"path": "/admin/demo", "component": "Card"}],
  "api_endpoints": [{"path": "/api/demo-module/state", "method": "get", "handler": "state"}]})";

// Adds the demo module and sessions of chosen roles to the binary fixture. The tests put their
// extensions in place before start(), so that the binary finds them while starting.
class AdminRegistries : public BinaryApp {
 protected:
  // The demo module with its menu manifest, two files of one component and its style sheet.
  void demo_module() {
    fs::path to = fs::path(app_->dir.file("modules")) / "demo";
    fs::create_directories(to);
    // The copy is flat: the iterator does not descend, and copy_file fails on a directory, so the
    // sample directory may hold plain files only.
    for (const auto& e : fs::directory_iterator(sample("modules/demo")))
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
    // Written after the copy, so these manifests win over files of the same name that come with
    // the sample.
    test::write_file((to / "module.json").string(), kDemoModule);
    test::write_file((to / "admin_menu.json").string(), kDemoMenu);
    fs::create_directories(to / "admin/components");
    fs::create_directories(to / "admin/styles");
    // Both files share the stem Card, which makes them two candidates for one component; the test
    // expects the .vue file to be the one listed.
    test::write_file((to / "admin/components/Card.jsx").string(), "export default function Card() {}");
    test::write_file((to / "admin/components/Card.vue").string(), "<template><div>card</div></template>");
    test::write_file((to / "admin/styles/Card.css").string(), ".card { color: teal; }");
  }
  // Signs a session cookie for the user op with any role. The role stands only in the cookie, so
  // one database user serves as operator and as auditor.
  http::HeaderList as(const std::string& role) {
    // The _id has to equal the session_id that start() stores for op, which is "s-" plus the user
    // name.
    Json record = {{"authenticated", true}, {"_id", "s-op"},  {"is_admin", false},
                   {"user_id", 2},          {"username", "op"}, {"user_role", role}};
    return {{"Cookie", "session=" + http::sign_session(record, kSecret)}};
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a parse
  // error.
  Json json_of(const http::ClientResponse& r) { return Json::parse(r.body, nullptr, false); }
  // Returns the ids in the order the server sends them, so callers can compare the whole menu and
  // not just its members.
  std::vector<std::string> menu_ids(const http::HeaderList& who) {
    auto r = call("GET", "/api/v1/admin/menu", who);
    EXPECT_EQ(r.status, 200) << r.body;
    Json body = json_of(r);
    std::vector<std::string> ids;
    for (const auto& item : body["data"]["menu"]) ids.push_back(item["id"]);
    // Checked on each read: the reported count has to match the number of items received.
    EXPECT_EQ(body["data"]["count"], ids.size());
    return ids;
  }
  static bool has(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(AdminRegistries, ModuleComponentsEndpointsAndMenu) {
  demo_module();
  start();
  // The log line says that the menu and pages of modules and plugins are loaded. It has to be
  // there by the time the port is served, since start() waits for nothing else.
  EXPECT_NE(app_->log().find("Меню и страницы из модулей и плагинов загружены"), std::string::npos);

  Json listed = admin_call("GET", "/api/v1/admin/components/module/demo", 200);
  EXPECT_EQ(listed["success"], true);
  // One component although there are two source files, because Card.jsx and Card.vue are folded
  // together by name.
  EXPECT_EQ(listed["data"]["count"], 1);
  Json card = listed["data"]["components"][0];
  EXPECT_EQ(card["name"], "Card");
  EXPECT_EQ(card["type"], "vue");
  EXPECT_EQ(card["path"], "/static/modules/demo/admin/components/Card.vue");
  // The braces build an array of one string, so a second style sheet would fail the comparison
  // too. The assertion is fatal because the next step requests the first element.
  ASSERT_EQ(card["styles"], (Json{"/static/modules/demo/admin/styles/Card.css"}));
  // Sent without a cookie: the module's static files need no session.
  auto style = call("GET", card["styles"][0].get<std::string>());
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.body, ".card { color: teal; }");

  Json endpoints = admin_call("GET", "/api/v1/admin/components/endpoints", 200)["data"];
  EXPECT_EQ(endpoints["count"], 1);
  EXPECT_EQ(endpoints["endpoints"]["/api/demo-module/state"],
            (Json{{"path", "/api/demo-module/state"}, {"method", "GET"}, {"handler", "state"},
                  {"permissions", Json::array()}, {"module", "demo"}, {"plugin", nullptr}}));
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/components/endpoints/module/demo", 200)["data"]["count"], 1);
  // An unknown module is answered with 200 and an empty list, not with 404.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/components/endpoints/module/nobody", 200)["data"],
            (Json{{"module", "nobody"}, {"endpoints", Json::array()}, {"count", 0}}));
  // The demo here is a module, so the plugin listing of the same name stays empty.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/components/plugin/demo", 200)["data"]["count"], 0);

  // "plugin_view" is the operator's, not the auditor's.
  EXPECT_EQ(call("GET", "/api/v1/admin/components/module/demo", as("operator")).status, 200);
  auto refused = call("GET", "/api/v1/admin/components/module/demo", as("auditor"));
  EXPECT_EQ(refused.status, 403);
  Json envelope = json_of(refused);
  EXPECT_EQ(envelope["success"], false);
  EXPECT_EQ(envelope["errors"][0]["code"], "forbidden");
  EXPECT_EQ(envelope["errors"][0]["message"], "Недостаточно прав");
  // Without a session the answer is 401; the 403 above is for a known user who lacks the
  // permission.
  EXPECT_EQ(call("GET", "/api/v1/admin/components/endpoints").status, 401);

  // The module's item from code (demo-main, "plugin_view") and its manifest's item.
  auto admin_menu = menu_ids(as_admin());
  // The total includes the core items, so adding or removing one of those changes this number as
  // well as the demo module does.
  EXPECT_EQ(admin_menu.size(), 17u);
  EXPECT_TRUE(has(admin_menu, "demo-main"));
  EXPECT_TRUE(has(admin_menu, "demo-page"));
  EXPECT_EQ(menu_ids(as("operator")),
            (std::vector<std::string>{"core-db-group", "core-api-explorer", "core-market", "demo-main", "demo-page"}));
  // Against the operator's list, core-market and demo-main are gone. The manifest's demo-page
  // names no permission and stays visible to both roles.
  EXPECT_EQ(menu_ids(as("auditor")),
            (std::vector<std::string>{"core-db-group", "core-api-explorer", "demo-page"}));

  // Disabling takes away the item registered by the module's code, while the one from its manifest
  // remains. Enabling has to bring the first back without a restart.
  admin_call("POST", "/api/v1/admin/modules/demo/disable", 200);
  auto stopped = menu_ids(as_admin());
  EXPECT_FALSE(has(stopped, "demo-main"));
  EXPECT_TRUE(has(stopped, "demo-page"));
  admin_call("POST", "/api/v1/admin/modules/demo/enable", 200);
  EXPECT_TRUE(has(menu_ids(as_admin()), "demo-main"));
}

TEST_F(AdminRegistries, PluginHooksZonesAndMenu) {
  place("routes/plugin.so", "demo/plugin.so");
  write("demo/admin_menu.json",
        R"({"menu_items": [{"id": "demo-plugin", "label": "Demo plugin", "path": "/admin/demo-plugin"}]})");
  write("demo/admin/readme.txt", "plugin asset");
  start();

  Json hooks = admin_call("GET", "/api/v1/admin/hooks", 200);
  EXPECT_EQ(hooks["success"], true);
  // The whole array is compared, so it also proves that the demo plugin is the only one on this
  // hook and that the module field is null for a plugin.
  EXPECT_EQ(hooks["hooks"]["admin_dashboard_widgets"],
            (Json::array({{{"priority", 5}, {"plugin", "demo"}, {"module", nullptr}, {"metadata", Json::object()}}})));
  EXPECT_EQ(hooks["hooks"]["admin_settings_sections"][0]["priority"], 10);
  Json zones = admin_call("GET", "/api/v1/admin/injection-zones", 200)["zones"];
  EXPECT_EQ(zones["admin.dashboard.top"][0]["content"], "<div class=\"demo-zone\">Demo zone</div>");
  EXPECT_EQ(zones["admin.dashboard.top"][0]["plugin"], "demo");
  Json top = admin_call("GET", "/api/v1/admin/injection-zones/admin.dashboard.top", 200);
  EXPECT_EQ(top["zone"], "admin.dashboard.top");
  EXPECT_EQ(top["content"], (Json::array({{{"content", "<div class=\"demo-zone\">Demo zone</div>"},
                                           {"component_path", nullptr}, {"priority", 10}, {"plugin", "demo"},
                                           {"module", nullptr}}})));
  // Reading an unknown zone gives an empty list with 200, whereas registering content for one
  // further down is refused with 400.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/injection-zones/admin.nope", 200)["content"], Json::array());

  // Registering a hook through the API stores nothing.
  Json told = admin_call("POST", "/api/v1/admin/hooks/register", 200, R"({"hook_name": "admin_dashboard_widgets"})");
  EXPECT_EQ(told["message"], "Хук admin_dashboard_widgets должен быть зарегистрирован через код плагина/модуля");
  // Compares the full listing with the one read before the call, so a change to any hook would
  // show, not just to the named one.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/hooks", 200), hooks);
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/hooks/register", 400, "{}")["error"], "Не указано имя хука");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/hooks/register", 400, R"({"hook_name": "nope"})")["error"],
            "Неизвестный хук: nope");
  // The body is valid JSON but an array instead of an object, and that ends in a 500 that still
  // carries the JSON reply.
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/hooks/register", 500, "[1]")["success"], false);

  EXPECT_EQ(admin_call("POST", "/api/v1/admin/injection-zones/register", 400,
                       R"({"zone": "admin.nope", "content": "<p>x</p>"})")["error"],
            "Ошибка регистрации контента для зоны admin.nope");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/injection-zones/register", 400, R"({"zone": "admin.users.list"})")["error"],
            "Не указаны зона или контент");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/injection-zones/register", 200,
                       R"({"zone": "admin.users.list", "content": "<i>users</i>", "permissions": ["market_manage"],
                           "priority": 3})")["message"],
            "Контент зарегистрирован для зоны admin.users.list");
  // The content was registered with a permission, and the administrator's read returns it as the
  // first entry of the zone.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/injection-zones/admin.users.list", 200)["content"][0]["content"],
            "<i>users</i>");

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/hooks"}, {"POST", "/hooks/register"}, {"GET", "/injection-zones"},
           {"GET", "/injection-zones/admin.dashboard.top"}, {"POST", "/injection-zones/register"}}) {
    // The same body goes to both POST routes. It has no zone or content, yet the zone route
    // answers 403 and not 400, so access is decided before the body is looked at.
    std::string body = method == "POST" ? R"({"hook_name": "admin_menu_before"})" : "";
    auto r = call(method, "/api/v1/admin" + path, session(false), body);
    EXPECT_EQ(r.status, 403) << path;
    // These routes report a refusal as a flat error string, unlike the component routes with their
    // errors array.
    EXPECT_EQ(json_of(r), (Json{{"success", false}, {"error", "Недостаточно прав"}})) << path;
    EXPECT_EQ(call(method, "/api/v1/admin" + path, {}, body).status, 401) << path;
  }

  // The plugin's menu item and admin files, through the one directory of the plugin.
  EXPECT_TRUE(has(menu_ids(as_admin()), "demo-plugin"));
  auto asset = call("GET", "/static/plugins/demo/admin/readme.txt");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "plugin asset");
  // Unloading removes the manifest's menu item but leaves the hooks registered; loading again
  // restores the item.
  admin_call("POST", "/api/v1/admin/plugins/demo/unload", 200);
  EXPECT_FALSE(has(menu_ids(as_admin()), "demo-plugin"));
  EXPECT_TRUE(admin_call("GET", "/api/v1/admin/hooks", 200)["hooks"].contains("admin_dashboard_widgets"))
      << "an unloaded plugin's hooks stay";
  admin_call("POST", "/api/v1/admin/plugins/demo/load", 200);
  EXPECT_TRUE(has(menu_ids(as_admin()), "demo-plugin"));
}

}  // namespace
}  // namespace qv::plugintest
