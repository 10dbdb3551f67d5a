// The UI component registry: the scan of admin/components (patterns, order, styles, ids), the
// lookups by owner, the page data endpoints by path, and the content hash with its cache.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "admin/component_manager.hpp"
#include "admin_test_app.hpp"
#include "support/log_capture.hpp"

namespace qv::admin {
namespace {

namespace fs = std::filesystem;
using test_app::put;

// Keeps the order of the list, so comparing the result checks sorting as well as content.
std::vector<std::string> names(const std::vector<ComponentInfo>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name + ":" + to_text(c.component_type));
  return out;
}

TEST(ComponentManager, ScanOfAModuleFolder) {
  test::LogCapture logs;
  test::TempDir root;
  ComponentManager m;
  fs::path crm = fs::path(root.path()) / "crm";
  // Four of these load: both Cards, List.tsx and Page.html. Plain .js and .ts files are not
  // components, and the scan does not descend into nested.
  for (const char* file : {"admin/components/Card.jsx", "admin/components/Card.vue", "admin/components/List.tsx",
                           "admin/components/Page.html", "admin/components/helper.js", "admin/components/types.ts",
                           "admin/components/nested/Deep.jsx", "admin/styles/Card.css", "admin/styles/Orphan.css"})
    put(crm, file, "content");
  // A folder whose name ends in .jsx must not be counted as a component.
  fs::create_directories(crm / "admin/components/Folder.jsx");
  // This owner's name begins with "crm", so a lookup that matched owners by prefix would wrongly
  // list Extra under crm.
  put(fs::path(root.path()) / "crm-extra", "admin/components/Extra.jsx", "x");

  EXPECT_EQ(m.load_module_components("crm", crm), 4) << "Card twice, List, Page";
  EXPECT_EQ(m.load_module_components("crm-extra", fs::path(root.path()) / "crm-extra"), 1);
  // The root has no admin/components of its own, which gives 0 and not an error.
  EXPECT_EQ(m.load_module_components("bare", root.path()), 0);
  // The same folder loaded as a plugin gets ids that start with "plugin:", so it does not displace
  // the module's entries.
  EXPECT_EQ(m.load_plugin_components("crm", crm), 4);

  auto listed = m.get_module_components("crm");
  // Four loads leave three entries: both Card files share the id module:crm:Card, and the .vue one
  // holds it.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"Card:vue", "List:react", "Page:html"}));
  auto card = m.get_component("module:crm:Card");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->to_json(), (Json{{"name", "Card"}, {"type", "vue"}, {"path", "/static/modules/crm/admin/components/Card.vue"},
                                   {"module", "crm"}, {"plugin", nullptr},
                                   {"styles", {"/static/modules/crm/admin/styles/Card.css"}},
                                   {"dependencies", Json::array()}, {"metadata", Json::object()}}));
  // Styles are paired by component name; there is no List.css, and Orphan.css is not handed to
  // List.
  EXPECT_TRUE(m.get_component("module:crm:List")->styles.empty());
  EXPECT_EQ(m.get_component("plugin:crm:Card")->relative_path, "/static/plugins/crm/admin/components/Card.vue");
  EXPECT_EQ(names(m.get_plugin_components("crm")).size(), 3u);
  EXPECT_EQ(m.get_component_by_path("/static/modules/crm/admin/components/Page.html")->name, "Page");
  EXPECT_FALSE(m.get_component("module:crm:Deep"));
  EXPECT_FALSE(m.get_component("module:crm:helper"));
  // Three from module crm, three from plugin crm and one from crm-extra.
  EXPECT_EQ(m.get_all_components().size(), 7u);
  EXPECT_NE(logs.text().find("Загружен Vue компонент из модуля crm: Card"), std::string::npos);
  EXPECT_NE(logs.text().find("Загружен React компонент из плагина crm: List"), std::string::npos);
}

TEST(ComponentManager, EndpointsByPath) {
  test::LogCapture logs;
  ComponentManager m;
  EXPECT_TRUE(m.register_api_endpoint("/api/crm/data", "get", "read", {}, "crm"));
  // The path alone is the key, so this POST takes the place of the GET registered above it.
  EXPECT_TRUE(m.register_api_endpoint("/api/crm/data", "post", "write", {"crm.edit"}, "crm"));
  EXPECT_TRUE(m.register_api_endpoint("/api/shop/cart", "GET", "cart", {}, std::nullopt, "shop"));
  EXPECT_TRUE(m.register_api_endpoint("/api/core", "GET", "core"));
  // Four registrations, one of them a replacement, leave three endpoints.
  ASSERT_EQ(m.get_all_endpoints().size(), 3u);
  // The method was given as "post" and comes back in upper case.
  EXPECT_EQ(m.get_api_endpoint("/api/crm/data")->to_json(),
            (Json{{"path", "/api/crm/data"}, {"method", "POST"}, {"handler", "write"}, {"permissions", {"crm.edit"}},
                  {"module", "crm"}, {"plugin", nullptr}}));
  EXPECT_EQ(m.get_module_endpoints("crm").size(), 1u);
  EXPECT_EQ(m.get_plugin_endpoints("shop").size(), 1u);
  EXPECT_TRUE(m.get_module_endpoints("nobody").empty());
  // With neither module nor plugin given, the log names the owner as core.
  EXPECT_NE(logs.text().find("Зарегистрирован API endpoint GET /api/core от core"), std::string::npos);
}

TEST(ComponentManager, HashFollowsContentAndModificationTime) {
  test::TempDir root;
  ComponentManager m;
  fs::path file = put(root.path(), "admin/components/Card.jsx", "one");
  m.load_module_components("crm", root.path());
  const std::string id = "module:crm:Card";
  auto first = m.get_component_hash(id);
  ASSERT_TRUE(first);
  // Only the length can be fixed here, because the value depends on the file's modification time.
  EXPECT_EQ(first->size(), 32u);
  // Asking for the hash does not mark the component as cached; only cache_component does that.
  EXPECT_FALSE(m.is_component_cached(id));
  m.cache_component(id);
  EXPECT_TRUE(m.is_component_cached(id));

  // The content stays "one", so the time alone must change the hash. A whole second is enough even
  // for a file system with coarse timestamps.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  EXPECT_NE(m.get_component_hash(id), first) << "a touched file";
  EXPECT_FALSE(m.is_component_cached(id));
  m.cache_component(id);
  // The new text has the same length as the old one, so a comparison of sizes would not notice it.
  test::write_file(file.string(), "two");
  EXPECT_FALSE(m.is_component_cached(id));

  // The component is still registered, but without its file there is nothing to hash.
  fs::remove(file);
  EXPECT_FALSE(m.get_component_hash(id));
  EXPECT_FALSE(m.get_component_hash("module:crm:Ghost"));
  // Caching an unknown id leaves no entry behind.
  m.cache_component("module:crm:Ghost");
  EXPECT_FALSE(m.is_component_cached("module:crm:Ghost"));
}

}  // namespace
}  // namespace qv::admin
