// The admin pages on the in-process web host with MariaDB and real logins: who may open which
// page, the catch-all over the page registry, the hooks around rendering, the settings sections'
// order, the core database's type, the mail banners and an engine that cannot be reached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "admin/admin_hook_manager.hpp"
#include "admin/page_manager.hpp"
#include "admin/routes/admin_pages.hpp"
#include "identity/mail_gateway.hpp"
#include "identity/web_host_fixture.hpp"
#include "support/fake_mail_provider.hpp"

namespace qv::identitytest {
namespace {

// What a page asks of its visitor. The operator is expected to pass all of these but `admin`, so
// the loop below treats only that one apart.
enum class PageGuard { login, admin, db_view, api_docs };

struct PageCase {
  const char* path;
  PageGuard guard;
  const char* marker;  // what the page's template shows; empty for a redirect
};

// The fixed routes, and the catch-all on a core page below a fixed one.
const PageCase kPages[] = {
    {"/admin/", PageGuard::login, "id=\"dashboard-summary\""},
    {"/admin/users", PageGuard::admin, "id=\"users-table\""},
    {"/admin/settings", PageGuard::admin, "id=\"settings-sections\""},
    {"/admin/db_check", PageGuard::db_view, ""},
    {"/admin/database", PageGuard::db_view, "id=\"core-db-name\""},
    {"/admin/db-studio", PageGuard::db_view, "id=\"db-studio\""},
    {"/admin/api-explorer", PageGuard::api_docs, "id=\"api-explorer\""},
    {"/admin/containers", PageGuard::admin, "id=\"containers-table\""},
    {"/admin/services", PageGuard::admin, "id=\"services\""},
    {"/admin/plugins", PageGuard::admin, "id=\"plugins\""},
    {"/admin/routing", PageGuard::admin, "id=\"routing\""},
    {"/admin/performance", PageGuard::admin, "id=\"performance\""},
    {"/admin/load-balancing", PageGuard::admin, "id=\"load-balancing\""},
    {"/admin/alerts", PageGuard::admin, "id=\"alerts\""},
    {"/admin/metrics", PageGuard::admin, "id=\"metrics\""},
    {"/admin/monitoring", PageGuard::admin, "id=\"monitoring\""},
    {"/admin/config", PageGuard::admin, "id=\"config\""},
    {"/admin/logs", PageGuard::admin, "id=\"logs\""},
    {"/admin/tracing", PageGuard::admin, "id=\"tracing\""},
    {"/admin/roles", PageGuard::admin, "id=\"roles\""},
    {"/admin/security", PageGuard::admin, "id=\"security\""},
    {"/admin/settings-integrations", PageGuard::admin, "id=\"settings-integrations\""},
    {"/admin/automation", PageGuard::admin, "id=\"automation\""},
    {"/admin/modules", PageGuard::admin, "id=\"modules\""},
    {"/admin/updates", PageGuard::admin, "id=\"updates\""},
    {"/admin/market", PageGuard::login, "id=\"market\""},
};

// Runs the real web host with three separate browsers: an administrator, a plain user whose role
// is operator, and a visitor who never logs in. hooks() and pages() reach the running host's own
// services, so what a test registers there shows up in its next request without a restart.
class AdminPages : public WebHostTest {
 protected:
  void SetUp() override {
    WebHostTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip has to be checked
    // here; otherwise the logins below would run without a host.
    if (IsSkipped()) return;
    add_user("op", false);
    admin_ = std::make_unique<Browser>(*served_);
    op_ = std::make_unique<Browser>(*served_);
    anonymous_ = std::make_unique<Browser>(*served_);
    // A login that works answers with a redirect, so 302 is the success status here.
    ASSERT_EQ(admin_->login("admin", kPassword).status, 302);
    ASSERT_EQ(op_->login("op", kPassword).status, 302);
  }
  admin::AdminHookManager& hooks() { return *web_->services().admin_hook_manager; }
  admin::PageManager& pages() { return *web_->services().page_manager; }
  // Registers a page owned by a module and sets no permissions on it. The title holds angle
  // brackets so that a test can tell whether the template escapes it.
  void module_page(const std::string& path) {
    admin::PageInfo page;
    page.path = path;
    page.page_type = admin::PageType::module;
    page.module = "crm";
    page.component_path = "Contacts";
    page.metadata = {{"title", "CRM <contacts>"}};
    // In a helper, a failing ASSERT leaves only the helper: the test is marked failed but its body
    // goes on.
    ASSERT_TRUE(pages().register_page(page));
  }

  // Made once the host serves.
  std::unique_ptr<Browser> admin_, op_, anonymous_;
};

TEST_F(AdminPages, WhoOpensWhichPage) {
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.path);
    auto anon = anonymous_->get(c.path);
    EXPECT_EQ(anon.status, 302);
    // The wanted path travels in `next`, percent-encoded, so the login page can send the visitor
    // back to it.
    EXPECT_EQ(location(anon), "/login?next=" + http::url_encode(c.path));

    auto admin = admin_->get(c.path);
    auto op = op_->get(c.path);
    // The one entry without a marker only redirects. It has no page body to examine, so the loop
    // moves on after checking both users' targets.
    if (std::string(c.marker).empty()) {
      EXPECT_EQ(admin.status, 302);
      EXPECT_EQ(location(admin), "/admin/database");
      EXPECT_EQ(op.status, 302) << "the operator's role holds db_view";
      EXPECT_EQ(location(op), "/admin/database");
      continue;
    }
    EXPECT_EQ(admin.status, 200) << admin.body.substr(0, 300);
    EXPECT_NE(admin.body.find(c.marker), std::string::npos);
    // Two checks that work together: the tag must be there, and the next line makes sure its token
    // is not empty.
    EXPECT_NE(admin.body.find("<meta name=\"csrf-token\" content=\""), std::string::npos);
    EXPECT_EQ(admin.body.find("<meta name=\"csrf-token\" content=\"\""), std::string::npos);
    if (c.guard == PageGuard::admin) {
      // This refusal is plain text and not a rendered page, hence the exact comparison of body and
      // content type.
      EXPECT_EQ(op.status, 403);
      EXPECT_EQ(op.body, "Недостаточно прав");
      EXPECT_EQ(op.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(op.status, 200) << "the operator's role grants it";
      EXPECT_NE(op.body.find(c.marker), std::string::npos);
    }
  }
}

TEST_F(AdminPages, CatchAllServesRegisteredPages) {
  module_page("/admin/crm");

  // A core page under a longer path: its template for an administrator; the operator's role
  // holds none of the page's dotted permissions.
  auto extra = admin_->get("/admin/services/extra");
  EXPECT_EQ(extra.status, 200);
  EXPECT_NE(extra.body.find("id=\"services\""), std::string::npos);
  auto refused = op_->get("/admin/services/extra");
  EXPECT_EQ(refused.status, 403);
  // The wording is longer than the fixed routes' "Недостаточно прав", so this also shows that the
  // refusal came from the catch-all.
  EXPECT_EQ(refused.body, "Недостаточно прав для доступа к этой странице");
  EXPECT_EQ(anonymous_->get("/admin/services/extra").status, 302);

  // The page is registered under the first path only; the second shows that it also serves what
  // lies below it. data-page-path must carry the path that was asked for, not the registered one.
  for (const char* path : {"/admin/crm", "/admin/crm/contacts"}) {
    SCOPED_TRACE(path);
    // The page names no permissions, so the operator gets it just as the administrator does.
    for (Browser* who : {admin_.get(), op_.get()}) {
      auto page = who->get(path);
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.body.find("id=\"dynamic-page\" data-page-path=\"" + std::string(path) + "\""), std::string::npos);
      EXPECT_NE(page.body.find("data-component=\"Contacts\""), std::string::npos);
      EXPECT_NE(page.body.find("data-module=\"crm\""), std::string::npos);
      EXPECT_NE(page.body.find("<title>CRM &lt;contacts&gt; — Quillvane</title>"), std::string::npos) << "escaped";
    }
  }

  auto missing = admin_->get("/admin/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<code>/admin/nope</code>"), std::string::npos);
  // A visitor without a login is sent to the login page even for a path that does not exist, so
  // the answer does not reveal which pages there are.
  EXPECT_EQ(anonymous_->get("/admin/nope").status, 302);
  // The 404 page repeats the requested path, as checked above. The encoded brackets decode to a
  // script tag, which must not come back as markup.
  auto hostile = admin_->get("/admin/%3Cscript%3Ex");
  EXPECT_EQ(hostile.status, 404);
  EXPECT_EQ(hostile.body.find("<script>x"), std::string::npos);
}

TEST_F(AdminPages, AfterRenderTextReplacesModulePagesOnly) {
  module_page("/admin/crm");
  std::vector<Json> seen;
  // Records each payload for the checks at the end. Its returned text must have no effect, because
  // only the after-render hook can replace a page.
  hooks().register_hook("admin_page_before_render", [&seen](const Json& payload) {
    seen.push_back(payload);
    return Json("ignored");
  });
  // Three handlers at priorities 1, 2 and 3 return a text, another text and null. The expected
  // body is the second: a later text wins over an earlier one, and a null after it does not undo
  // it.
  hooks().register_hook("admin_page_after_render", [](const Json&) { return Json("first text"); }, 1);
  hooks().register_hook("admin_page_after_render", [](const Json&) { return Json("replaced by a hook"); }, 2);
  hooks().register_hook("admin_page_after_render", [](const Json&) { return Json(); }, 3);

  auto module = admin_->get("/admin/crm/x");
  EXPECT_EQ(module.status, 200);
  EXPECT_EQ(module.body, "replaced by a hook");
  // The same handlers are still registered, yet the dashboard keeps its own template: the
  // replacement applies to the module page and not to this core one.
  auto dashboard = admin_->get("/admin/");
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.body.find("id=\"dashboard-summary\""), std::string::npos);

  // One payload for each request, in the order made. The module page passes its registry record as
  // page_info, while the dashboard passes only its path and the type "core".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["page_path"], "/admin/crm/x");
  EXPECT_EQ(seen[0]["page_info"]["module"], "crm");
  EXPECT_EQ(seen[1], (Json{{"page_path", "/admin/"}, {"page_type", "core"}}));
}

TEST_F(AdminPages, DashboardZonesAndWidgets) {
  hooks().register_injection_zone_content("admin.dashboard.top", "<div class=\"zone-top\">top</div>");
  hooks().register_injection_zone_content("admin.dashboard.bottom", "<b>for auditors</b>", std::nullopt, 10, "p", "",
                                          {"audit.view"});
  // Handlers may return a list of widgets, a single widget or something else. The list is spread
  // out in place, so the page should show w1, w2 and then w3, and the plain text of the last
  // handler is dropped.
  hooks().register_hook("admin_dashboard_widgets", [](const Json&) {
    return Json::array({{{"id", "w1"}, {"title", "One <b>"}}, {{"id", "w2"}, {"title", "Two"}}});
  });
  hooks().register_hook("admin_dashboard_widgets", [](const Json&) { return Json{{"id", "w3"}, {"title", "Three"}}; });
  hooks().register_hook("admin_dashboard_widgets", [](const Json&) { return Json("not a widget"); });

  auto page = op_->get("/admin/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<div class=\"zone-top\">top</div>"), std::string::npos) << "zone content is HTML";
  EXPECT_EQ(page.body.find("for auditors"), std::string::npos) << "the operator's role does not name it";
  const auto w1 = page.body.find("data-widget-id=\"w1\""), w2 = page.body.find("data-widget-id=\"w2\""),
             w3 = page.body.find("data-widget-id=\"w3\"");
  // Checking w3 alone is enough. find() gives npos, the largest value, for a missing widget, so a
  // missing w1 or w2 would fail one of the comparisons below.
  ASSERT_NE(w3, std::string::npos);
  EXPECT_LT(w1, w2);
  EXPECT_LT(w2, w3);
  // Widget titles are escaped, unlike zone content, which goes into the page as it is.
  EXPECT_NE(page.body.find("One &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("not a widget"), std::string::npos);
}

TEST(AdminSettingsSections, OrderPriorityAndPermissions) {
  // A section sorts by its `order`, else by its `priority`, else by a default: 0, 6 and 7 come
  // first, then the two without a usable number, then 100. "halves" counts as unnumbered because
  // 2.5 is not whole and "3" is text, whereas 6.0 is accepted as 6. "order7" shows that `order`
  // beats its priority of 1. Entries that are not objects are dropped.
  const std::vector<Json> results = {
      Json::array({{{"id", "none"}},
                    {{"id", "order0"}, {"order", 0}, {"priority", 5}},
                    {{"id", "order7"}, {"order", 7}, {"priority", 1}},
                    "not a map",
                    {{"id", "halves"}, {"order", 2.5}, {"priority", "3"}},
                    {{"id", "locked"}, {"order", 1}, {"permissions", {"config_view", "secret.view"}}}}),
      Json{{"id", "single"}, {"priority", 100}},
      Json{{"id", "granted"}, {"priority", 6.0}, {"permissions", {"config_view"}}},
      nullptr};
  // The callback grants config_view only. "granted" needs just that and stays; "locked" also needs
  // secret.view and disappears, so every listed permission must be held.
  Json sorted = admin::settings_sections(results, [](const std::string& p) { return p == "config_view"; });
  std::vector<std::string> ids;
  for (const auto& s : sorted) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"order0", "granted", "order7", "none", "halves", "single"}));
}

TEST_F(AdminPages, SettingsPageSortsTheHookSections) {
  // "late" is returned first and has no number, so only sorting can put "early", with order 0,
  // ahead of it on the page.
  hooks().register_hook("admin_settings_sections", [](const Json&) {
    return Json::array({{{"id", "late"}, {"title", "Late"}}, {{"id", "early"}, {"title", "Early"}, {"order", 0}, {"priority", 5}}});
  });
  auto page = admin_->get("/admin/settings");
  ASSERT_EQ(page.status, 200);
  const auto early = page.body.find("data-section-id=\"early\""), late = page.body.find("data-section-id=\"late\"");
  // As npos is the largest value, finding "late" and then requiring early < late also proves that
  // "early" is on the page.
  ASSERT_NE(late, std::string::npos);
  EXPECT_LT(early, late);
  EXPECT_NE(page.body.find("data-can-manage-mail-templates=\"true\""), std::string::npos);
}

TEST_F(AdminPages, CoreDatabaseType) {
  // Both spellings of the PostgreSQL driver show as "postgresql", and a null driver falls back to
  // "mysql".
  for (auto [driver, shown] : std::vector<std::pair<Json, std::string>>{
           {"psql", "postgresql"}, {"postgresql", "postgresql"}, {"mysql", "mysql"}, {nullptr, "mysql"}}) {
    SCOPED_TRACE(driver.dump());
    // Changed while the host is running: the next request must already show the new type, so the
    // page cannot keep the one it showed before.
    config_->set("database.driver", driver);
    auto page = admin_->get("/admin/database");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-datasource=\"core\" data-db-type=\"" + shown + "\""), std::string::npos);
  }
}

TEST_F(AdminPages, MailBanners) {
  auto registry = identity::get_mail_gateway()->registry();
  // Removes the provider when the test ends, on an early exit too, so that it does not stay
  // registered. It holds its own shared pointer to the registry.
  struct Unregister {
    std::shared_ptr<CapabilityRegistry> r;
    ~Unregister() { r->unregister("pages-test-mail"); }
  } cleanup{registry};
  // Cuts the banner out of the page: from the id back to the start of its <div, then up to the
  // closing tag, which is left out. This lets the checks compare level, readiness and text in one
  // string.
  auto banner = [&] {
    auto page = admin_->get("/admin/settings-integrations");
    EXPECT_EQ(page.status, 200);
    auto at = page.body.find("id=\"mail-banner\"");
    if (at == std::string::npos) return std::string("none");
    auto start = page.body.rfind("<div", at);
    return page.body.substr(start, page.body.find("</div>", at) - start);
  };
  // Asked before a provider is registered, so this is the banner for a missing mail plugin.
  EXPECT_EQ(banner(), "<div class=\"qv-banner danger\" id=\"mail-banner\" data-mail-readiness=\"unavailable\">"
                      "Плагин почты недоступен. Email-алерты не будут доставляться.");

  auto provider = std::make_shared<test::FakeMailProvider>();
  registry->register_capability("mail", provider, "pages-test-mail");
  EXPECT_EQ(banner(), "none");
  // The registry was given this same shared object, so the new health is seen on the next request
  // without registering again.
  provider->health = Json{{"status", "degraded"}};
  EXPECT_EQ(banner(), "<div class=\"qv-banner warning\" id=\"mail-banner\" data-mail-readiness=\"degraded\">"
                      "Почта не настроена полностью. Настройте транспорт в разделе «Почта».");

  // With no status at all, readiness is also "unavailable", but the text says that the status
  // could not be determined, not that the plugin is missing.
  EXPECT_EQ(admin::mail_banner_context(std::nullopt),
            (Json{{"mail_readiness", "unavailable"},
                  {"mail_banner", {{"level", "danger"}, {"text", "Не удалось определить статус почтового контура."}}}}));
}

TEST_F(AdminPages, StoppedEngineGivesTheMessage) {
  const char* old = std::getenv("DOCKER_HOST");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // A socket path inside the test's own directory where no engine listens, so the connection fails
  // whether or not Docker runs on the machine.
  setenv("DOCKER_HOST", ("unix://" + dir_.file("no-engine.sock")).c_str(), 1);
  auto page = admin_->get("/admin/containers");
  // Put back before the first ASSERT, which would leave the test on failure and let the false
  // address reach later tests. A variable that was not set is removed again, not left empty.
  old ? setenv("DOCKER_HOST", saved.c_str(), 1) : unsetenv("DOCKER_HOST");
  ASSERT_EQ(page.status, 200);
  // The page still answers 200 and shows the message in its body. The check stops at the colon
  // because the error text after it depends on the system.
  EXPECT_NE(page.body.find("id=\"containers-message\">Docker API недоступен: "), std::string::npos) << page.body;
}

TEST_F(AdminPages, UsersPageListsUsersWithoutSecrets) {
  // The two extra texts extend the column list and the value list of the inserted row, so their
  // entries must match one for one.
  add_user("zed", false, ", mfa_enabled, mfa_secret, email", ", 1, 'JBSWY3DPEHPK3PXP', 'z@example.com'");
  auto page = admin_->get("/admin/users");
  ASSERT_EQ(page.status, 200);
  const auto a = page.body.find("data-username=\"admin\""), o = page.body.find("data-username=\"op\""),
             z = page.body.find("data-username=\"zed\"");
  // Finding "zed" and then comparing positions proves that all three users are listed, in
  // alphabetical order.
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(a, o);
  EXPECT_LT(o, z);
  // Shows that the extra columns really reached the page's data, so the missing MFA secret below
  // is not just a row that was never filled.
  EXPECT_NE(page.body.find("z@example.com"), std::string::npos);
  EXPECT_EQ(page.body.find("JBSWY3DPEHPK3PXP"), std::string::npos);
  EXPECT_EQ(page.body.find(password_hash()), std::string::npos);
  // The prefix of bcrypt hashes: this catches any user's hash, not only the shared one checked
  // above.
  EXPECT_EQ(page.body.find("$2b$"), std::string::npos);
}

}  // namespace
}  // namespace qv::identitytest
