// Admin hooks and injection zones: the fixed names, the refusal of others, the order by
// priority; plugin route records for the OpenAPI document.
#include <gtest/gtest.h>

#include "admin/admin_hook_manager.hpp"
#include "admin/plugin_route_registry.hpp"
#include "support/log_capture.hpp"

namespace qv::admin {
namespace {

sdk::HookHandler answering(int n) {
  return [n](const Json&) { return Json(n); };
}

TEST(AdminHookManager, OnlyTheSixHooksAndNineZonesAreAccepted) {
  test::LogCapture logs;
  AdminHookManager m;
  for (auto name : sdk::AdminHookType::ALL) EXPECT_TRUE(m.register_hook(std::string(name), answering(1))) << name;
  for (auto zone : sdk::InjectionZone::ALL)
    EXPECT_TRUE(m.register_injection_zone_content(std::string(zone), "<p>x</p>")) << zone;

  EXPECT_FALSE(m.register_hook("admin_footer", answering(1)));
  EXPECT_FALSE(m.register_injection_zone_content("admin.footer", "<p>x</p>"));
  EXPECT_TRUE(m.get_hooks("admin_footer").empty());
  EXPECT_TRUE(logs.contains("Неизвестный хук: admin_footer"));
  EXPECT_TRUE(logs.contains("Неизвестная зона вставки: admin.footer"));
}

TEST(AdminHookManager, HandlersAndContentsAreOrderedByAscendingPriority) {
  AdminHookManager m;
  m.register_hook("admin_menu_before", answering(20), 20, "late");
  m.register_hook("admin_menu_before", answering(5), 5, "early");
  m.register_hook("admin_menu_before", answering(10), 10, "middle-a");
  m.register_hook("admin_menu_before", answering(11), 10, "middle-b");  // equal priority: registration order
  m.register_hook("admin_menu_after", answering(0), 1, "other hook");
  std::vector<std::string> owners;
  std::vector<int> answers;
  for (const auto& h : m.get_hooks("admin_menu_before")) {
    owners.push_back(h.plugin);
    answers.push_back(h.handler(Json::object()).get<int>());
  }
  EXPECT_EQ(owners, (std::vector<std::string>{"early", "middle-a", "middle-b", "late"}));
  EXPECT_EQ(answers, (std::vector<int>{5, 10, 11, 20}));

  m.register_injection_zone_content("admin.dashboard.top", "b", "comp/b.js", 30, "p2", "", {"x"});
  m.register_injection_zone_content("admin.dashboard.top", "a", std::nullopt, 3, "p1");
  auto zone = m.get_injection_zone_content("admin.dashboard.top");
  ASSERT_EQ(zone.size(), 2u);
  EXPECT_EQ(zone[0].content, "a");
  EXPECT_EQ(zone[1].component_path, "comp/b.js");
  EXPECT_EQ(zone[1].permissions, (std::vector<std::string>{"x"}));
}

TEST(PluginRouteRegistry, RecordsPathsWithoutApiAndPublicModules) {
  PluginRouteRegistry r;
  r.register_plugin_route("demo", "/api/plugins/demo/items", {}, std::vector<std::string>{"service_view"}, "List", "List",
                          "plugin");
  r.register_plugin_route("demo", "/api/module/demo/hello", {"GET", "POST"}, std::nullopt, "", "", "public");
  r.register_plugin_route("demo", "/api/module/demo/again", {}, std::nullopt, "", "", "public");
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
