// The admin menu: the core items, manifests (refusals with their messages, replacement in place,
// children, routes, endpoints), the manifest cache on a manual clock, visibility, the permission
// rule, groups, the menu hooks, removal, reload, deletion and updates of the wrong kind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "admin/admin_hook_manager.hpp"
#include "admin/menu_manager.hpp"
#include "admin_test_app.hpp"
#include "kernel/clock.hpp"
#include "support/log_capture.hpp"

namespace qv::admin {
namespace {

namespace fs = std::filesystem;
using test_app::occurrences;
using test_app::put;

// Keeps the order of the menu, so a comparison with a plain list of ids checks sorting and
// filtering at once. Each entry must hold a text under "id", or the conversion to string throws.
std::vector<std::string> ids_of(const Json& menu) {
  std::vector<std::string> out;
  for (const auto& m : menu) out.push_back(m["id"]);
  return out;
}

// Label and path are derived from the id: item("crm", ...) gives label "crm" and path
// "/admin/crm". No module or plugin is set, so an item made here has no owner until the test
// assigns one, which the removal tests depend on.
MenuItem item(const std::string& id, MenuItemType type, std::vector<std::string> permissions = {}, int priority = 100) {
  MenuItem i;
  i.id = id;
  i.type = type;
  i.label = id;
  i.path = "/admin/" + id;
  i.priority = priority;
  i.permissions = std::move(permissions);
  return i;
}

// Each test gets its own manager, log, directory and clock, so items, cached manifests and hooks
// do not leak from one test into the next.
class MenuManagerTest : public ::testing::Test {
 protected:
  // Returns the directory, not the manifest's path, since that is what load_module_menu takes. A
  // second call with the same name puts a new manifest in the same place, as the refusal cases do.
  fs::path module_dir(const std::string& name, const std::string& manifest) {
    fs::path dir = fs::path(root_.path()) / "modules" / name;
    put(dir, "admin_menu.json", manifest);
    return dir;
  }
  // The text grows over the whole test and is not reset between steps. A find proves only that a
  // line was written at some time; tests that care how often use occurrences.
  std::string log() const { return logs_.text(); }

  test::LogCapture logs_;  // before the managers, whose loggers it catches
  test::TempDir root_;
  // Time stands still until a test advances it, so cache ages are exact to the second.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AdminHookManager> hooks_ = std::make_shared<AdminHookManager>();
  // Not known to the manager until a test calls bind_app; the tests that skip the call show how
  // the menu behaves with no application.
  std::shared_ptr<test_app::FakeApp> app_ = std::make_shared<test_app::FakeApp>();
  // Must stay below hooks_ and clock_: members are initialized in the order of declaration, and
  // the manager is built from both pointers.
  MenuManager menu_{hooks_, clock_};
};

TEST_F(MenuManagerTest, CoreItemsInPriorityOrder) {
  auto items = menu_.get_menu_items();
  ASSERT_EQ(items.size(), 15u);
  std::size_t children = 0;
  // Children live inside their parents and are not part of the 15, so the core menu holds 28
  // entries in total.
  for (const auto& i : items) children += i.children.size();
  EXPECT_EQ(children, 13u);
  EXPECT_TRUE(log().find("Загружено 15 стандартных пунктов меню ядра") != std::string::npos);

  Json menu = menu_.get_menu();
  ASSERT_EQ(menu.size(), 15u);
  // Last place goes to the settings item, which the threaded test later uses as a sign that a menu
  // is complete.
  EXPECT_EQ(menu.back()["id"], "core-settings");
  EXPECT_EQ(menu.back()["type"], "settings");
  // The whole object is compared, so this also proves which keys are left out: an item without
  // owner, children or condition has no such keys at all, not even as null.
  EXPECT_EQ(menu[0], (Json{{"id", "core-dashboard"}, {"type", "core"}, {"label", "Главная"},
                           {"icon", "bi-house-door-fill"}, {"path", "/admin/"}, {"priority", 10}, {"required", true},
                           {"permissions", {"admin.dashboard.view"}}}));
  EXPECT_EQ(menu[5]["id"], "core-db-group");
  EXPECT_EQ(menu[5]["children"].size(), 3u);
  EXPECT_FALSE(menu[5].contains("module"));
}

// Refused manifests: nothing of them is applied, and the first fault is logged in these words.
TEST_F(MenuManagerTest, RefusedManifests) {
  // One manifest that must be rejected as a whole, with the log text expected for it.
  struct Case {
    const char* manifest;
    const char* message;  // nullptr: refused without a message
  };
  // The messages differ from one another, which matters because the log is shared by all cases: a
  // text found after one case cannot have come from an earlier one.
  const std::vector<Case> cases{
      {"{}", nullptr},
      {"null", nullptr},
      {"[1]", "Метаданные меню crm (module) должны быть объектом JSON"},
      {R"({"menu_items": {}})", "menu_items в crm (module) должны быть массивом"},
      {R"({"menu_items": [{"id": "crm-a", "label": "A", "path": "/a"}, {"id": "crm-b", "path": "/b"}]})",
       "Пункт меню #1 в crm (module) не содержит обязательное поле 'label'"},
      {R"({"menu_items": [5]})", "Пункт меню #0 в crm (module) должен быть объектом"},
      {R"({"menu_items": [{"id": "crm-a", "label": "", "path": "/a"}]})",
       "Поле 'label' в пункте меню #0 в crm (module) должно быть непустой строкой"},
      {R"({"menu_items": [{"id": "crm-a", "label": "A", "path": "/a", "children": {}}]})",
       "Поле 'children' в пункте меню #0 в crm (module) должно быть массивом"},
      {R"({"menu_items": [{"id": "crm-a", "label": "A", "path": "/a", "children": [{"id": "c"}]}]})",
       "Дочерний элемент #0 в пункте меню #0 в crm (module) должен содержать поля 'id', 'label', 'path'"},
      {R"({"menu_items": [{"id": "crm-a", "label": "A", "path": "/a", "children": [[]]}]})",
       "Дочерний элемент #0 в пункте меню #0 в crm (module) должен быть объектом"},
      {R"({"routes": {"path": "/x"}})", "routes в crm (module) должны быть массивом"},
      {R"({"routes": [{"path": "/x"}, 1]})", "Маршрут #1 в crm (module) должен быть объектом"},
      {R"({"routes": [{"component": "X.jsx"}]})", "Маршрут #0 в crm (module) должен содержать поле 'path'"},
      {R"({"menu_items": [)", "Ошибка парсинга JSON в меню "},
  };
  for (const auto& c : cases) {
    fs::path dir = module_dir("crm", c.manifest);
    // Broken JSON, wrong types and empty documents all come back as false; the caller sees no
    // exception.
    EXPECT_FALSE(menu_.load_module_menu("crm", dir)) << c.manifest;
    if (c.message) {
      EXPECT_NE(log().find(c.message), std::string::npos) << c.manifest;
    }
  }
  // In the fifth case crm-a is complete and only crm-b after it lacks a label. Its absence here
  // shows that the whole manifest is checked before the first item is applied.
  EXPECT_FALSE(menu_.get_menu_item("crm-a"));
  // The same holds for routes: one case lists a usable "/x" ahead of the entry 1, and "/x" must
  // not be registered.
  EXPECT_TRUE(menu_.get_all_routes().empty());
  // First and last position being equal means the line occurs once, from the "[1]" case. Both
  // would also be equal if it were missing, but the loop has already found it.
  EXPECT_EQ(log().find("Метаданные меню crm (module) должны быть объектом JSON"),
            log().rfind("Метаданные меню crm (module) должны быть объектом JSON"))
      << "{} and null refuse silently";
  // A directory without a manifest is an ordinary false too, so callers need not test for the file
  // beforehand.
  EXPECT_FALSE(menu_.load_module_menu("crm", fs::path(root_.path()) / "nowhere"));
}

TEST_F(MenuManagerTest, ManifestItemsChildrenRoutesAndEndpoints) {
  menu_.bind_app(app_);
  // Mixes good entries with ones that pass the check of required fields but fail later, when the
  // item, route or endpoint is built. Those are dropped one by one, while a fault in the structure
  // would refuse the whole manifest.
  fs::path dir = module_dir("crm", R"({
    "menu_items": [
      {"id": "core-dashboard", "label": "Панель", "path": "/admin/"},
      {"id": "crm", "label": "CRM", "path": "/admin/crm", "icon": "bi-people", "priority": 55,
       "permissions": ["crm.view"], "visible_if": {"module_enabled": "crm"}, "plugin": "helper", "type": "plugin",
       "children": [{"id": "crm-a", "label": "A", "path": "/admin/crm/a"},
                    {"id": "crm-w", "label": "W", "path": "/admin/crm/w", "type": "widget"},
                    {"id": "crm-p", "label": "P", "path": "/admin/crm/p", "type": "plugin", "plugin": "helper"}]},
      {"id": "crm-bad", "label": "B", "path": "/admin/crm/b", "priority": "high"}],
    "routes": [{"path": "/admin/crm", "component": "Crm.jsx", "permissions": ["crm.view"]}, {"path": 5}],
    "api_endpoints": [{"path": "/api/crm/data", "method": "post", "handler": "data"}, "junk", {"method": "GET"}],
    "extra": true})");
  ASSERT_TRUE(menu_.load_module_menu("crm", dir));

  auto items = menu_.get_menu_items();
  // 15 core items plus crm. The manifest's core-dashboard takes over an existing id and adds
  // nothing, and crm-bad is dropped for its text priority.
  ASSERT_EQ(items.size(), 16u);
  // get_menu_items gives the order of registration, not of priority: the item is still first
  // although its priority is now 100.
  EXPECT_EQ(items[0].id, "core-dashboard") << "replaced in its place";
  EXPECT_EQ(items[0].label, "Панель");
  // Replacement is complete and not a merge. The core item's required flag, icon and priority 10
  // are gone, and the fields the manifest leaves out take their defaults.
  EXPECT_FALSE(items[0].required);
  EXPECT_EQ(items[0].type, MenuItemType::module);
  EXPECT_EQ(items[0].module, "crm");
  EXPECT_EQ(items[0].icon, "");
  EXPECT_EQ(items[0].priority, 100);

  auto crm = menu_.get_menu_item("crm");
  ASSERT_TRUE(crm);
  EXPECT_EQ(crm->type, MenuItemType::module) << "the source's type, whatever the manifest says";
  EXPECT_EQ(crm->plugin, "helper") << "the other owner key is taken as it is";
  // crm-w is dropped for its unknown type without harm to its parent or siblings, so crm-p moves
  // up to index 1.
  ASSERT_EQ(crm->children.size(), 2u);
  // Only top-level items get the source's type and owner. A child that names neither stays core
  // and has no module.
  EXPECT_EQ(crm->children[0].type, MenuItemType::core);
  EXPECT_FALSE(crm->children[0].module);
  EXPECT_EQ(crm->children[1].id, "crm-p");
  EXPECT_FALSE(menu_.get_menu_item("crm-bad"));
  EXPECT_NE(log().find("Ошибка создания пункта меню: "), std::string::npos);
  // The line counts 2 routes because the one with path 5 is included, though it is skipped;
  // get_all_routes below holds just one.
  EXPECT_NE(log().find("Загружено 2 пунктов меню и 2 маршрутов из модуля crm"), std::string::npos);

  auto route = menu_.get_route("/admin/crm");
  ASSERT_TRUE(route);
  // Exact comparison again: the owner is added by the loader, and a route from a module has no
  // plugin key.
  EXPECT_EQ(route->to_json(), (Json{{"path", "/admin/crm"}, {"permissions", {"crm.view"}}, {"component", "Crm.jsx"},
                                    {"module", "crm"}}));
  EXPECT_EQ(menu_.get_all_routes().size(), 1u);
  EXPECT_NE(log().find("Маршрут #1 в crm (module) пропущен"), std::string::npos);

  auto endpoints = app_->components->get_all_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  // The method is turned to upper case, and missing permissions become an empty list. Unlike a
  // route, an endpoint writes out its absent owner as null.
  EXPECT_EQ(endpoints[0].to_json(), (Json{{"path", "/api/crm/data"}, {"method", "POST"}, {"handler", "data"},
                                          {"permissions", Json::array()}, {"module", "crm"}, {"plugin", nullptr}}));
  // The "#" keeps the success line of a registered endpoint out of the count, as that one names
  // the method in its place.
  EXPECT_EQ(occurrences(log(), "API endpoint #"), 2) << "the two entries without a text path";

  Json shown = menu_.get_menu();
  // Looked up by id since get_menu sorts by priority, so the dashboard is no longer at index 0.
  auto dashboard = std::find_if(shown.begin(), shown.end(), [](const Json& m) { return m["id"] == "core-dashboard"; });
  ASSERT_NE(dashboard, shown.end());
  EXPECT_EQ((*dashboard)["module"], "crm");
  EXPECT_EQ(shown.back()["id"], "core-settings") << "the replaced dashboard has the default priority 100";
  // crm, with priority 55, sorts ahead of it, which leaves the dashboard next to last.
  EXPECT_EQ(shown[shown.size() - 2]["id"], "core-dashboard");
}

TEST_F(MenuManagerTest, CacheOnTheClockAndTheModificationTime) {
  menu_.bind_app(app_);
  const std::string manifest =
      R"({"menu_items": [{"id": "crm", "label": "CRM", "path": "/admin/crm"}],
          "api_endpoints": [{"path": "/api/crm/data"}]})";
  fs::path dir = module_dir("crm", manifest);
  // This line is logged when the manifest is really read and not when the cached copy is applied,
  // so its count is the number of reads.
  auto reads = [&] { return occurrences(log(), "Загружено 1 пунктов меню и 0 маршрутов из модуля crm"); };
  // Counts registrations in the same way, to tell whether a cached load registers endpoints again.
  auto endpoints = [&] { return occurrences(log(), "Зарегистрирован API endpoint GET /api/crm/data от crm"); };

  ASSERT_TRUE(menu_.load_module_menu("crm", dir));
  // Without this deletion the item would still be there from the first load, and the check after
  // the cached load would prove nothing.
  menu_.delete_menu_item("crm");
  // The edge of the lifetime: at an age of exactly 3600 seconds the entry is still used, and one
  // second more makes it stale.
  clock_->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(menu_.load_module_menu("crm", dir));
  EXPECT_EQ(reads(), 1);
  // Applying from the cache brings back the menu items but does not register the endpoints a
  // second time.
  EXPECT_EQ(endpoints(), 1);
  EXPECT_TRUE(menu_.get_menu_item("crm")) << "applied from the cache";

  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(menu_.load_module_menu("crm", dir));
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(endpoints(), 2);

  // A newer file is read again at once.
  put(dir, "admin_menu.json", R"({"menu_items": [{"id": "crm", "label": "CRM 2", "path": "/admin/crm"}]})");
  // Two writes in quick succession may carry the same file time, so the time is moved 5 seconds on
  // to make the file newer beyond doubt. The clock stands still here, so age cannot be the cause
  // of the read.
  fs::last_write_time(dir / "admin_menu.json", fs::last_write_time(dir / "admin_menu.json") + std::chrono::seconds(5));
  ASSERT_TRUE(menu_.load_module_menu("crm", dir));
  EXPECT_EQ(menu_.get_menu_item("crm")->label, "CRM 2");
  // Nothing has changed since the last load, so this one is served from the cache and the count
  // stays at 3.
  ASSERT_TRUE(menu_.load_module_menu("crm", dir));
  EXPECT_EQ(reads(), 3);

  // A module's item from code empties the cache.
  menu_.register_dynamic_item(item("late", MenuItemType::module));
  // Neither the clock nor the file has moved since the cached load above, so a fourth read can
  // come only from the emptied cache.
  ASSERT_TRUE(menu_.load_module_menu("crm", dir));
  EXPECT_EQ(reads(), 4);
  EXPECT_NE(log().find("Кэш метаданных меню очищен"), std::string::npos);
}

// Whose permissions see which top-level items of the core menu.
TEST_F(MenuManagerTest, PermissionRuleAndGroups) {
  struct Case {
    const char* who;
    // Absent means no filtering at all, while an empty list is a caller with no rights who sees
    // nothing. Mixing up the two would open the menu to everyone.
    std::optional<std::vector<std::string>> permissions;
    std::vector<std::string> ids;
  };
  // In order of priority, as get_menu returns them; the expected lists below keep this order too.
  const std::vector<std::string> all{"core-dashboard", "core-services",     "core-routing",    "core-load-balancing",
                                     "core-containers", "core-db-group",    "core-api-explorer", "core-automation",
                                     "core-users",     "core-roles",        "core-modules",    "core-plugins",
                                     "core-system-group", "core-market",    "core-settings"};
  const std::vector<Case> cases{
      {"no filter", std::nullopt, all},
      {"star", std::vector<std::string>{"*"}, all},
      {"empty", std::vector<std::string>{}, {}},
      {"db_view only: the group stays with its two children", std::vector<std::string>{"db_view"}, {"core-db-group"}},
      {"admin.*", std::vector<std::string>{"admin.*"},
       {"core-dashboard", "core-services", "core-routing", "core-load-balancing", "core-containers", "core-db-group",
        "core-automation", "core-users", "core-roles", "core-modules", "core-plugins", "core-system-group",
        "core-settings"}},
      {"admin.users.* and an exact id", std::vector<std::string>{"admin.users.*", "market_view"},
       {"core-users", "core-roles", "core-market"}},
      {"a prefix without .* grants nothing below it", std::vector<std::string>{"admin.users"}, {}},
  };
  // A pattern covers what lies below its prefix: "admin.users.*" lets core-roles through along
  // with core-users, and "market_view" matches by equality. "admin.*" does not reach
  // core-api-explorer or core-market.
  for (const auto& c : cases) EXPECT_EQ(ids_of(menu_.get_menu(c.permissions)), c.ids) << c.who;

  Json db_only = menu_.get_menu(std::vector<std::string>{"db_view"});
  // The filter goes down into the children: one of the group's three is removed, and the remaining
  // two keep their order.
  EXPECT_EQ(ids_of(db_only[0]["children"]), (std::vector<std::string>{"core-db-studio", "core-database"}));
  // A group whose children are all hidden goes, though it names no permission.
  EXPECT_EQ(ids_of(menu_.get_menu(std::vector<std::string>{"admin.services.view"})),
            (std::vector<std::string>{"core-services", "core-db-group"}));
  MenuItem group = item("ops-group", MenuItemType::plugin, {"ops.view"}, 5);
  // ops-a needs a permission of its own and ops-b needs none, so a caller with unrelated rights
  // may see just ops-b.
  group.children = {item("ops-a", MenuItemType::core, {"ops.a"}, 2), item("ops-b", MenuItemType::core, {}, 1)};
  menu_.register_menu_item(group);
  Json ops = menu_.get_menu(std::vector<std::string>{"nothing.else"});
  // A group is judged by its children alone. The caller lacks "ops.view", but ops-b is visible and
  // so holds the group in the menu.
  ASSERT_EQ(ids_of(ops), (std::vector<std::string>{"ops-group"})) << "its own permissions are not tested";
  EXPECT_EQ(ids_of(ops[0]["children"]), (std::vector<std::string>{"ops-b"}));
}

TEST_F(MenuManagerTest, VisibilityConditions) {
  MenuItem by_module = item("by-module", MenuItemType::module);
  by_module.visible_if = Json{{"module_enabled", "crm"}};
  MenuItem by_plugin = item("by-plugin", MenuItemType::plugin);
  by_plugin.visible_if = Json{{"plugin_enabled", "shop"}};
  MenuItem by_both = item("by-both", MenuItemType::plugin);
  // Both known conditions must hold together, and the key "other" is ignored instead of hiding the
  // item.
  by_both.visible_if = Json{{"module_enabled", "crm"}, {"plugin_enabled", "shop"}, {"other", 1}};
  for (const auto& i : {by_module, by_plugin, by_both}) menu_.register_menu_item(i);
  // Leaves out the core items. The three left share priority 100 and come out in the order they
  // were registered.
  auto shown = [&] {
    std::vector<std::string> out;
    for (const auto& id : ids_of(menu_.get_menu()))
      if (id.starts_with("by-")) out.push_back(id);
    return out;
  };
  // With nobody to ask, a condition counts as met, so the items show.
  EXPECT_EQ(shown(), (std::vector<std::string>{"by-module", "by-plugin", "by-both"})) << "no application bound";
  menu_.bind_app(app_);
  EXPECT_EQ(shown(), (std::vector<std::string>{})) << "unknown module and plugin";
  // Known but switched off. A module needs its enabled flag, whereas a plugin counts as enabled by
  // being listed, even with a directory that does not exist.
  app_->modules["crm"] = {false, {}};
  app_->plugins["shop"] = "/nowhere";
  // by-both stays hidden here, since its plugin condition holds but its module condition does not.
  EXPECT_EQ(shown(), (std::vector<std::string>{"by-plugin"})) << "a disabled module";
  app_->modules["crm"].enabled = true;
  EXPECT_EQ(shown(), (std::vector<std::string>{"by-module", "by-plugin", "by-both"}));
  app_->has_plugins = false;
  // The list is emptied as well, to show that the items stay because there is no plugin manager
  // and not because "shop" is still listed.
  app_->plugins.clear();
  EXPECT_EQ(shown(), (std::vector<std::string>{"by-module", "by-plugin", "by-both"})) << "no plugin manager to ask";
}

TEST_F(MenuManagerTest, MenuHooks) {
  EXPECT_EQ(menu_.get_menu().size(), 15u);
  // A null result means that the hook has nothing to change; it must not be taken for an empty
  // menu.
  hooks_->register_hook("admin_menu_before", [](const Json&) { return Json(); }, 1, "quiet");
  EXPECT_EQ(menu_.get_menu().size(), 15u) << "nothing returned: unchanged";

  Json seen;
  hooks_->register_hook(
      "admin_menu_before",
      [&seen](const Json& payload) {
        // The hook receives the whole menu, and the array it returns takes the place of that menu
        // instead of being added to it.
        seen = payload["menu_items"];
        return Json::array({{{"id", "only"}, {"label", "Only"}, {"path", "/admin/only"}, {"priority", 3}},
                            {{"id", "broken"}, {"label", 5}}});
      },
      2, "rewriter");
  Json menu = menu_.get_menu();
  EXPECT_EQ(seen.size(), 15u);
  // "broken" has a number for a label and is logged and left out; the good entry beside it
  // survives.
  EXPECT_EQ(ids_of(menu), (std::vector<std::string>{"only"}));
  EXPECT_EQ(menu[0]["type"], "core");
  EXPECT_NE(log().find("Ошибка при обработке пункта меню broken: "), std::string::npos);

  // This hook works on the finished list, and its result is served as it is: the appended entry
  // has neither label nor path and still comes through. An entry from the earlier hook must be a
  // valid item.
  hooks_->register_hook("admin_menu_after", [](const Json& payload) {
    Json list = payload["menu_items"];
    list.push_back({{"id", "appended"}});
    return list;
  });
  EXPECT_EQ(ids_of(menu_.get_menu()), (std::vector<std::string>{"only", "appended"}));
}

TEST_F(MenuManagerTest, RemovalReloadAndDeletion) {
  menu_.bind_app(app_);
  fs::path crm = module_dir("crm", R"({"menu_items": [{"id": "crm", "label": "CRM", "path": "/admin/crm"}]})");
  fs::path off = module_dir("off", R"({"menu_items": [{"id": "off", "label": "Off", "path": "/admin/off"}]})");
  fs::path shop = fs::path(root_.path()) / "plugins" / "shop";
  put(shop, "admin_menu.json", R"({"menu_items": [{"id": "shop", "label": "Shop", "path": "/admin/shop",
                                    "required": true}]})");
  // One module to load, one disabled, and one enabled whose directory is missing. Like the plugin
  // "bare" below, the last must not stop the reload.
  app_->modules = {{"crm", {true, crm}}, {"off", {false, off}}, {"gone", {true, fs::path(root_.path()) / "none"}}};
  app_->plugins = {{"shop", shop}, {"bare", fs::path(root_.path()) / "bare"}};

  menu_.register_dynamic_item(item("a1", MenuItemType::module));
  menu_.register_dynamic_item(item("a2", MenuItemType::module));
  menu_.register_dynamic_item(item("b1", MenuItemType::module));
  for (auto id : {"a1", "a2"}) {
    // A copy: changing it has no effect on the menu until it is registered again, which replaces
    // the item with the same id and gives it an owner.
    MenuItem i = *menu_.get_menu_item(id);
    i.module = "alpha";
    menu_.register_dynamic_item(i);
  }
  MenuItem b1 = *menu_.get_menu_item("b1");
  b1.module = "beta";
  menu_.register_dynamic_item(b1);
  // With a list of ids only those are removed, so a1, which has the same owner, must remain.
  menu_.remove_module_menu_items("alpha", {"a2"});
  EXPECT_TRUE(menu_.get_menu_item("a1"));
  EXPECT_FALSE(menu_.get_menu_item("a2"));
  // Without the list, everything the module owns goes.
  menu_.remove_module_menu_items("alpha");
  EXPECT_FALSE(menu_.get_menu_item("a1"));
  EXPECT_TRUE(menu_.get_menu_item("b1")) << "another module's item stays";
  EXPECT_NE(log().find("Menu items removed for module alpha"), std::string::npos);

  menu_.register_menu_item(item("posted", MenuItemType::plugin));
  // Items added from code are dropped, and the manifests of enabled modules and of plugins are
  // applied anew. The core items survive.
  menu_.reload_all_menus();
  EXPECT_FALSE(menu_.get_menu_item("b1")) << "until its module starts again";
  EXPECT_FALSE(menu_.get_menu_item("posted"));
  EXPECT_FALSE(menu_.get_menu_item("off"));
  EXPECT_TRUE(menu_.get_menu_item("crm"));
  EXPECT_TRUE(menu_.get_menu_item("shop"));
  for (auto id : {"core-db-group", "core-api-explorer", "core-automation"}) EXPECT_TRUE(menu_.get_menu_item(id)) << id;
  // The plugin goes away: its required item stays, the others go.
  app_->plugins.erase("shop");
  app_->modules.erase("crm");
  // The manifest of shop is no longer read, so its item can only have been kept from before, by
  // its required flag.
  menu_.reload_all_menus();
  EXPECT_FALSE(menu_.get_menu_item("crm"));
  EXPECT_TRUE(menu_.get_menu_item("shop"));

  // Being a core item does not decide this: core-automation, also from the core menu, can be
  // deleted, and a second attempt returns false because it is gone.
  EXPECT_FALSE(menu_.delete_menu_item("core-users"));
  EXPECT_TRUE(menu_.delete_menu_item("core-automation"));
  EXPECT_FALSE(menu_.delete_menu_item("core-automation"));
  EXPECT_FALSE(menu_.get_menu_item("core-automation"));
}

// Update takes values of the right kind only; a refused one names its field, leaves the item as
// it was, and the menu keeps building.
TEST_F(MenuManagerTest, UpdatesOfTheWrongKindAreRefused) {
  // One field with a value its kind does not allow.
  struct Case {
    const char* field;
    Json value;
  };
  // The numbers mark the limits for priority: 1.5 is not whole, 1e12 does not fit a 32-bit int,
  // and 1e42 does not fit a 64-bit one either. There is no loose conversion: 1 does not count as
  // true.
  const std::vector<Case> refused{
      {"type", "widget"},
      {"type", 1},
      {"priority", "high"},
      {"priority", 1.5},
      {"priority", 1e12},
      {"priority", 1e42},
      {"required", "yes"},
      {"required", 1},
      {"permissions", "admin.users.view"},
      {"permissions", Json::array({"a", 2})},
      {"children", Json::array({"plain"})},
      {"children", Json::array({{{"id", "c"}, {"label", "C"}}})},
      {"children", Json::array({{{"id", 1}, {"label", "C"}, {"path", "/c"}}})},
      {"icon", Json::array()},
      {"visible_if", "crm"},
      {"module", 3},
  };
  for (const auto& c : refused) {
    try {
      // The valid label travels with the bad field on purpose. It must not be applied either,
      // which the check of the label below confirms.
      menu_.update_menu_item("core-users", Json{{"label", "Changed"}, {c.field, c.value}});
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << c.field << " " << c.value.dump() << " accepted";
    } catch (const MenuItemValueError& e) {
      EXPECT_EQ(e.field(), c.field);
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.field + "'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(menu_.get_menu_item("core-users")->label, "Пользователи") << c.field;
    EXPECT_EQ(menu_.get_menu().size(), 15u);
  }
  // An update that is no object has no field to name, hence the general exception type.
  EXPECT_THROW(menu_.update_menu_item("core-users", Json::array()), std::invalid_argument);
  // An unknown id is reported by the return value, not by an exception.
  EXPECT_FALSE(menu_.update_menu_item("ghost", Json{{"label", "x"}}));

  // The accepting side of the rules: 5.0 passes as a whole number, null is allowed for visible_if,
  // and both the id and the unknown key are ignored without refusing the rest.
  ASSERT_TRUE(menu_.update_menu_item(
      "core-users", Json{{"id", "ignored"}, {"label", "Люди"}, {"type", "settings"}, {"priority", 5.0},
                         {"children", {{{"id", "c"}, {"label", "C"}, {"path", "/admin/c"}, {"priority", 2}}}},
                         {"visible_if", nullptr}, {"unknown", 1}}));
  auto users = *menu_.get_menu_item("core-users");
  EXPECT_EQ(users.id, "core-users");
  EXPECT_EQ(users.type, MenuItemType::settings);
  EXPECT_EQ(users.priority, 5);
  EXPECT_EQ(users.children[0].type, MenuItemType::core);
  // Priority 5 comes before the dashboard's 10, so the updated item is now first.
  EXPECT_EQ(menu_.get_menu()[0]["children"][0]["id"], "c");
}

// Menus built on several threads while items come and go, manifests reload and hooks register:
// a reader never sees a reload half done (the manifest's item is always there).
TEST_F(MenuManagerTest, ConcurrentReadersAndWriters) {
  menu_.bind_app(app_);
  fs::path crm = module_dir("crm", R"({"menu_items": [{"id": "crm", "label": "CRM", "path": "/admin/crm"}],
                                       "api_endpoints": [{"path": "/api/crm/data"}]})");
  app_->modules = {{"crm", {true, crm}}};
  // Done before the threads start, since the readers demand the crm item from their first menu on.
  ASSERT_TRUE(menu_.load_module_menu("crm", crm));
  hooks_->register_hook("admin_menu_after", [](const Json& p) { return p["menu_items"]; });

  // Must equal the number of writer threads below, each of which takes one off at its end. If it
  // were higher, the readers would never stop.
  std::atomic<int> writers{3};
  std::atomic<int> torn{0}, built{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (writers > 0) {
        auto ids = ids_of(menu_.get_menu(std::vector<std::string>{"*"}));
        // Exactly one crm: zero would be a reload seen between removal and loading, two an item
        // applied twice. Readers only count, and the verdict comes after the join.
        if (std::count(ids.begin(), ids.end(), "crm") != 1 || ids.back() != "core-settings") ++torn;
        ++built;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      // Five ids used over and over, so registration both adds items and replaces existing ones
      // while the removals run.
      MenuItem dynamic = item("dyn-" + std::to_string(i % 5), MenuItemType::module);
      dynamic.module = "m";
      menu_.register_dynamic_item(dynamic);
      if (i % 3 == 0) menu_.remove_module_menu_items("m");
    }
    --writers;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) menu_.reload_all_menus();
    --writers;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      menu_.update_menu_item("core-users", Json{{"label", "Users " + std::to_string(i)}});
      // Ten registrations in 200 rounds, while readers may be running the same hooks. Returning
      // nothing keeps the menu unchanged.
      if (i % 20 == 0) hooks_->register_hook("admin_menu_before", [](const Json&) { return Json(); });
      (void)menu_.get_route("/admin/crm");
    }
    --writers;
  });
  // The threads use local variables by reference, so all must end before the results are read and
  // the function returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(built, 0);
  // The last update must survive whatever reload ran alongside or after it: reloading does not put
  // a core item back to its first state.
  EXPECT_EQ(menu_.get_menu_item("core-users")->label, "Users 199");
  // The endpoint is registered again and again by the reloads but is held once.
  EXPECT_EQ(app_->components->get_all_endpoints().size(), 1u);
}

}  // namespace
}  // namespace qv::admin
