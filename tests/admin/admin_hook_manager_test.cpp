// Admin hooks and injection zones: the fixed names, the refusal of others, running handlers in
// priority order past a failing one, zone content by role permissions, removal by owner; plugin
// route records for the OpenAPI document.
#include <gtest/gtest.h>

#include <stdexcept>

#include "admin/admin_hook_manager.hpp"
#include "admin/plugin_route_registry.hpp"
#include "identity/rbac_manager.hpp"
#include "support/log_capture.hpp"

namespace qv::admin {
namespace {

// A handler that ignores its payload and returns n, so a list of results shows which handlers ran
// and in what order.
sdk::HookHandler answering(int n) {
  return [n](const Json&) { return Json(n); };
}

TEST(AdminHookManager, OnlyTheSixHooksAndNineZonesAreAccepted) {
  test::LogCapture logs;
  AdminHookManager m;
  // Goes through the SDK's own name lists, so a name added there but refused by the manager fails
  // here, with the name in the message.
  for (auto name : sdk::AdminHookType::ALL) EXPECT_TRUE(m.register_hook(std::string(name), answering(1))) << name;
  for (auto zone : sdk::InjectionZone::ALL)
    EXPECT_TRUE(m.register_injection_zone_content(std::string(zone), "<p>x</p>")) << zone;

  // Hook names use underscores and zone names use dots. An unknown one is refused with false and a
  // log line, not an exception, and reading or running it afterwards gives an empty result.
  EXPECT_FALSE(m.register_hook("admin_footer", answering(1)));
  EXPECT_FALSE(m.register_injection_zone_content("admin.footer", "<p>x</p>"));
  EXPECT_TRUE(m.get_hooks("admin_footer").empty());
  EXPECT_TRUE(m.execute_hook("admin_footer").empty());
  EXPECT_TRUE(m.get_injection_zone_content("admin.footer").empty());
  EXPECT_TRUE(logs.contains("Неизвестный хук: admin_footer"));
  EXPECT_TRUE(logs.contains("Неизвестная зона вставки: admin.footer"));
  // The loop above gave neither owner nor priority, so this line also pins the defaults: the owner
  // is logged as "core" and the priority is 10.
  EXPECT_TRUE(logs.contains("Зарегистрирован хук admin_menu_before от core с приоритетом 10"));
}

TEST(AdminHookManager, HandlersRunByPriorityPastAFailingOne) {
  test::LogCapture logs;
  AdminHookManager m;
  // Registered out of order on purpose: 20 comes before 5, so running in registration order would
  // fail the comparison below.
  m.register_hook("admin_dashboard_widgets", answering(20), 20, "late");
  m.register_hook("admin_dashboard_widgets", answering(5), 5, "early");
  m.register_hook("admin_dashboard_widgets", answering(10), 10, "middle-a");
  // Sits in the middle of the three handlers at priority 10, so the test sees both the one before
  // it and the one after it still run.
  m.register_hook("admin_dashboard_widgets", [](const Json&) -> Json { throw std::runtime_error("widget broke"); },
                  10, "", "broken-module");
  m.register_hook("admin_dashboard_widgets", [](const Json& p) { return p; }, 10, "middle-c");  // echoes the payload
  m.register_hook("admin_dashboard_widgets", [](const Json&) { return Json(); }, 30, "nothing");
  // Priority 1 would put its 0 at the front of the results if handlers of different hooks were
  // mixed.
  m.register_hook("admin_menu_after", answering(0), 1, "other hook");

  auto results = m.execute_hook("admin_dashboard_widgets", Json{{"page", "/admin/"}});
  // Six handlers give five results. The one that threw leaves no entry, while the one that
  // returned null keeps its place at the end. The middle object is the payload, echoed back
  // unchanged.
  EXPECT_EQ(Json(results), (Json{5, 10, {{"page", "/admin/"}}, 20, nullptr}));
  EXPECT_TRUE(logs.contains("Ошибка выполнения хука admin_dashboard_widgets от broken-module: widget broke"));

  std::vector<std::string> owners;
  // Each handler here has either a plugin or a module and the other is empty, so joining the two
  // gives its owner. The failing handler is still listed: an exception does not unregister it.
  for (const auto& h : m.get_hooks("admin_dashboard_widgets")) owners.push_back(h.plugin + h.module);
  EXPECT_EQ(owners, (std::vector<std::string>{"early", "middle-a", "broken-module", "middle-c", "late", "nothing"}));
  EXPECT_EQ(m.get_hooks_for_module("broken-module").size(), 1u);
  EXPECT_EQ(m.get_hooks_for_plugin("other hook")[0].hook_name, "admin_menu_after");

  Json all = m.get_all_hooks();
  // An owner field registered as empty text is shown as null.
  EXPECT_EQ(all["admin_dashboard_widgets"][0], (Json{{"priority", 5}, {"plugin", "early"}, {"module", nullptr},
                                                     {"metadata", Json::object()}}));
  // Index 2 follows from the order above: 5 is first, then the handlers at 10 in the order they
  // were registered.
  EXPECT_EQ(all["admin_dashboard_widgets"][2]["module"], "broken-module");
}

// Which role's permissions see which content: exact ids, none named reaches everyone, no list
// means no filter, and the dotted menu ids are in no role's list.
TEST(AdminHookManager, ZoneContentByRolePermissions) {
  AdminHookManager m;
  const std::string zone = "admin.dashboard.top";
  // Registered at 20, 10 and 30, so the expected lists below also check that content is sorted by
  // priority and not by registration.
  m.register_injection_zone_content(zone, "<b>market</b>", std::nullopt, 20, "shop", "", {"market_manage"});
  m.register_injection_zone_content(zone, "<b>all</b>", "Widget.vue", 10, "", "crm");
  m.register_injection_zone_content(zone, "<b>dotted</b>", std::nullopt, 30, "menu", "", {"admin.dashboard.view"});

  auto contents = [&](std::optional<std::vector<std::string>> user) {
    std::vector<std::string> out;
    for (const auto& c : m.get_injection_zone_content(zone, user)) out.push_back(c.content);
    return out;
  };
  using identity::RBACManager;
  struct Case {
    const char* who;
    std::optional<std::vector<std::string>> permissions;
    std::vector<std::string> sees;
  };
  // The dotted entry appears only where no filter applies. An empty list behaves like no list, so
  // a user with no permissions named sees more than the operator, whose list has entries but lacks
  // market_manage.
  const std::vector<Case> cases{
      {"admin", RBACManager::get_role_permissions("admin"), {"<b>all</b>", "<b>market</b>"}},
      {"super_admin", RBACManager::get_role_permissions("super_admin"), {"<b>all</b>", "<b>market</b>"}},
      {"operator", RBACManager::get_role_permissions("operator"), {"<b>all</b>"}},
      {"no list", std::nullopt, {"<b>all</b>", "<b>market</b>", "<b>dotted</b>"}},
      {"empty list", std::vector<std::string>{}, {"<b>all</b>", "<b>market</b>", "<b>dotted</b>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(c.permissions), c.sees) << c.who;

  Json zones = m.get_all_injection_zones();
  // The second registration comes first because its priority is 10 against 20. An empty plugin
  // name is shown as null, and absent permissions as an empty array.
  EXPECT_EQ(zones[zone][0], (Json{{"content", "<b>all</b>"}, {"component_path", "Widget.vue"}, {"priority", 10},
                                  {"plugin", nullptr}, {"module", "crm"}, {"permissions", Json::array()}}));
}

TEST(AdminHookManager, RemovingAnOwnersHandlersDropsEmptyHooks) {
  test::LogCapture logs;
  AdminHookManager m;
  m.register_hook("admin_dashboard_widgets", answering(1), 10, "shop");
  m.register_hook("admin_settings_sections", answering(2), 10, "shop");
  m.register_hook("admin_settings_sections", answering(3), 10, "", "crm");
  // Naming no owner removes nothing; it does not mean every owner.
  EXPECT_EQ(m.unregister_hooks(), 0);
  // The count covers all hooks: one handler from each of the two where "shop" registered.
  EXPECT_EQ(m.unregister_hooks("shop"), 2);
  EXPECT_TRUE(logs.contains("Удалено 2 хуков от shop"));
  Json all = m.get_all_hooks();
  // The hook whose last handler went is gone from the listing, while the other keeps the handler
  // of "crm".
  EXPECT_FALSE(all.contains("admin_dashboard_widgets"));
  EXPECT_EQ(all["admin_settings_sections"].size(), 1u);
  EXPECT_EQ(m.unregister_hooks("", "crm"), 1);
  EXPECT_EQ(m.get_all_hooks(), Json::object());

  // Dropping the empty entry does not withdraw the name: the hook can be registered again and runs
  // only the new handler.
  EXPECT_TRUE(m.register_hook("admin_dashboard_widgets", answering(4), 10, "shop"));
  EXPECT_EQ(Json(m.execute_hook("admin_dashboard_widgets")), Json{4});
}

TEST(PluginRouteRegistry, RecordsPathsWithoutApiAndPublicModules) {
  PluginRouteRegistry r;
  // The leading "/api" is cut from the recorded path, and an empty method list is recorded as GET.
  r.register_plugin_route("demo", "/api/plugins/demo/items", {}, std::vector<std::string>{"service_view"}, "List", "List",
                          "plugin");
  r.register_plugin_route("demo", "/api/module/demo/hello", {"GET", "POST"}, std::nullopt, "", "", "public");
  // A second public route of the same module, so that public_modules() below shows the name is
  // listed once.
  r.register_plugin_route("demo", "/api/module/demo/again", {}, std::nullopt, "", "", "public");
  // An unknown kind of route throws and must leave no record behind, which is why the count below
  // is three after four calls.
  EXPECT_THROW(r.register_plugin_route("demo", "/api/x", {}, std::nullopt, "", "", "other"), std::invalid_argument);
  auto routes = r.routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].path, "/plugins/demo/items");
  EXPECT_EQ(routes[0].methods, (std::vector<std::string>{"GET"}));
  EXPECT_EQ(routes[0].permissions, (std::vector<std::string>{"service_view"}));
  EXPECT_EQ(routes[1].methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(r.public_modules(), (std::vector<std::string>{"demo"}));
}

}  // namespace
}  // namespace qv::admin
