// The admin page registry: the core pages, lookups by prefix, pages from a module's manifest
// routes, the exact-text permission test, component files and template names.
#include <gtest/gtest.h>

#include <filesystem>

#include "admin/menu_manager.hpp"
#include "admin/page_manager.hpp"
#include "admin_test_app.hpp"
#include "support/log_capture.hpp"

namespace qv::admin {
namespace {

namespace fs = std::filesystem;
using test_app::put;

// Each test gets a fresh registry. `load_module` writes a manifest to disk, loads it into the menu
// and only then asks for the pages; `found` reduces a lookup to a comparable path.
class PageManagerTest : public ::testing::Test {
 protected:
  // The module's manifest loaded into the menu, then its pages.
  void load_module(const std::string& name, const std::string& routes) {
    fs::path dir = fs::path(root_.path()) / name;
    // `routes` is pasted in as raw JSON text, so it has to be a complete array.
    put(dir, "admin_menu.json", R"({"routes": )" + routes + "}");
    // An ASSERT here returns from this helper only: a manifest that fails to load skips the page
    // loading, but the calling test runs on.
    ASSERT_TRUE(menus_->load_module_menu(name, dir));
    pages_.load_module_pages(name, dir);
  }
  std::optional<std::string> found(const std::string& path) {
    auto p = pages_.get_page(path);
    return p ? std::optional(p->path) : std::nullopt;
  }

  // Members are built in this order, so the log capture stands before the managers that write to
  // it, and `menus_` has to stay above `pages_`, which is initialised from it.
  test::LogCapture logs_;
  test::TempDir root_;
  std::shared_ptr<MenuManager> menus_ = std::make_shared<MenuManager>();
  PageManager pages_{menus_};
};

TEST_F(PageManagerTest, CorePagesAndLookups) {
  auto all = pages_.get_all_pages();
  // Fatal, because the index 12 below would read past the end of a shorter list.
  ASSERT_EQ(all.size(), 22u);
  EXPECT_NE(logs_.text().find("Загружено 22 статических страниц ядра"), std::string::npos);
  EXPECT_EQ(all[12].to_json(), (Json{{"path", "/admin/monitoring"}, {"page_type", "core"},
                                     {"permissions", {"admin.monitoring.view"}}, {"lazy_load", false},
                                     {"metadata", Json::object()}, {"template_path", "admin/dashboards.html"}}));
  struct Case {
    const char* path;
    std::optional<std::string> page;
  };
  // A page also answers for paths below it, but only at a slash: "/admin/services/detail" falls
  // back to "/admin/services", while "/admin/services-extra" shares the same leading text and
  // finds nothing. "/admin/" answers for itself alone, or "/admin/nothing-here" would land on it.
  // A missing leading slash is supplied.
  const std::vector<Case> cases{
      {"/admin/services/detail", "/admin/services"},
      {"admin/logs", "/admin/logs"},
      {"/admin/", "/admin/"},
      {"/admin/nothing-here", std::nullopt},
      {"/admin/services-extra", std::nullopt},
      {"/admin", std::nullopt},
      {"/admin/settings-integrations/x", "/admin/settings-integrations"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.path), c.page) << c.path;
}

TEST_F(PageManagerTest, PagesFromManifestRoutes) {
  load_module("crm", R"([{"path": "/admin/crm", "component": "Crm.jsx", "permissions": ["crm.view"]},
                          {"path": "/admin/crm-plain", "template": "views/a.html"},
                          {"path": "/admin/services", "template": "/shared/services.html"}])");
  load_module("other", R"([{"path": "/admin/other"}])");
  auto crm = pages_.get_page("/admin/crm/contacts");
  ASSERT_TRUE(crm);
  EXPECT_EQ(crm->to_json(), (Json{{"path", "/admin/crm"}, {"page_type", "module"}, {"permissions", {"crm.view"}},
                                  {"lazy_load", true}, {"metadata", Json::object()}, {"component_format", "react"},
                                  {"component_path", "Crm.jsx"}, {"module", "crm"}}));
  // "/admin/crm" is a textual prefix of this path too, so the result also shows that the plain
  // page is not taken for a child of it. The format follows from the route: a .jsx component gave
  // react above, an .html template gives html.
  EXPECT_EQ(pages_.get_page("/admin/crm-plain")->component_format, ComponentFormat::html);
  auto services = pages_.get_page("/admin/services");
  EXPECT_EQ(services->page_type, PageType::module) << "a core page replaced";
  // Four routes were loaded, but the one for "/admin/services" took over a core entry, so only
  // crm, crm-plain and other add to the 22.
  EXPECT_EQ(pages_.get_all_pages().size(), 22u + 3u);
  EXPECT_EQ(pages_.get_all_pages()[1].path, "/admin/services") << "in its place";
  EXPECT_NE(logs_.text().find("Загружена страница из модуля crm: /admin/crm"), std::string::npos);
  EXPECT_FALSE(pages_.load_module_pages("nobody", root_.path()));

  // A page can also be registered directly, with no module or manifest behind it, and is then
  // found by the same prefix lookup.
  PageInfo posted;
  posted.path = "/admin/posted";
  posted.page_type = PageType::dynamic;
  EXPECT_TRUE(pages_.register_page(posted));
  EXPECT_EQ(found("/admin/posted/x"), "/admin/posted");
}

TEST_F(PageManagerTest, PermissionsComponentsAndTemplates) {
  PageInfo page;
  page.path = "/admin/db";
  page.permissions = {"db_view", "db_edit"};
  EXPECT_FALSE(PageManager::check_page_permissions(page, {"*"})) << "no grants, exact texts only";
  EXPECT_FALSE(PageManager::check_page_permissions(page, {"db_*", "db.*"}));
  // One matching permission is enough: "db_view" is missing here and access is still given. A page
  // that lists no permissions, as on the next line, opens even to a user who has none.
  EXPECT_TRUE(PageManager::check_page_permissions(page, {"x", "db_edit"}));
  EXPECT_TRUE(PageManager::check_page_permissions(PageInfo{}, {}));

  fs::path dir = fs::path(root_.path()) / "crm";
  put(dir, "views/a.html", "<p>a</p>");
  put(dir, "admin/components/Card.jsx", "x");
  put(dir, "static/js/Late.js", "x");
  put(dir, "Top.vue", "x");
  page.page_type = PageType::module;
  page.module = "crm";
  struct TemplateCase {
    std::optional<std::string> template_name;
    std::optional<std::string> resolved;
  };
  // A leading slash means a shared template: the slash is dropped and no module folder is added. A
  // file that exists under `dir` gets the "modules/crm/" prefix, and one that doesn't comes back
  // unchanged.
  for (const auto& c : std::vector<TemplateCase>{{"/shared/x.html", "shared/x.html"},
                                                 {"views/a.html", "modules/crm/views/a.html"},
                                                 {"views/missing.html", "views/missing.html"},
                                                 {std::nullopt, std::nullopt}}) {
    page.template_path = c.template_name;
    EXPECT_EQ(PageManager::get_template_path(page, dir), c.resolved) << c.template_name.value_or("none");
  }
  // The page type picks the prefix: `module` is still "crm" here, yet the plugin's folder and name
  // are used.
  page.page_type = PageType::plugin;
  page.plugin = "shop";
  page.template_path = "views/a.html";
  EXPECT_EQ(PageManager::get_template_path(page, dir), "plugins/shop/views/a.html");

  struct ComponentCase {
    std::optional<std::string> component;
    std::optional<fs::path> resolved;
  };
  // An absolute path is returned without its file existing. A relative name is looked for in the
  // module's folder, then found in admin/components or static/js; unlike a template, a name found
  // nowhere gives no value.
  for (const auto& c : std::vector<ComponentCase>{{"/abs/Thing.jsx", fs::path("/abs/Thing.jsx")},
                                                  {"Top.vue", dir / "Top.vue"},
                                                  {"Card.jsx", dir / "admin/components/Card.jsx"},
                                                  {"Late.js", dir / "static/js/Late.js"},
                                                  {"Nowhere.jsx", std::nullopt},
                                                  {std::nullopt, std::nullopt}}) {
    page.component_path = c.component;
    EXPECT_EQ(PageManager::get_component_path(page, dir), c.resolved) << c.component.value_or("none");
  }
}

}  // namespace
}  // namespace qv::admin
