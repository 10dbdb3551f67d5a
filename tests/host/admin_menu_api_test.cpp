// The admin menu, page, component and menu-editing API on the in-process web host over MariaDB,
// with real logins of an administrator, an operator, an auditor and a user whose role type the
// role map does not know; a module "crm" with a menu manifest, pages and a component.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admin/component_manager.hpp"
#include "admin/menu_manager.hpp"
#include "admin/page_manager.hpp"
#include "host/composition.hpp"
#include "identity/web_host_fixture.hpp"

namespace qv::identitytest {
namespace {

// The top entry has priority 52, which places it among the core entries of the menu. The child
// gives neither icon nor priority, so loading must accept items without them.
constexpr const char* kCrmManifest = R"({
  "menu_items": [{"id": "crm-main", "label": "CRM", "icon": "bi-people", "path": "/admin/crm", "priority": 52,
                  "children": [{"id": "crm-contacts", "label": "Контакты", "path": "/admin/crm/contacts"}]}],
  "routes": [{"path": "/admin/crm", "component": "Contacts.jsx"}]
})";

// Keeps one signed-in browser per user for the whole test, so a table row can name who sends the
// request. The host, the database and the scratch directory come from the base fixture and are
// rebuilt with it, so nothing a test loads or edits reaches the next one through them.
class AdminMenuApi : public WebHostTest {
 protected:
  void SetUp() override {
    // The base goes first: the steps below use its database and its served application.
    WebHostTest::SetUp();
    // A fatal failure or a skip in the base only returns from the base's SetUp(), not from this
    // one. Without this check the inserts and logins would run on a fixture that was not set up.
    if (HasFatalFailure() || IsSkipped()) return;
    // Each role gets an empty permission list, so what its user may do follows from the role type.
    // The role has the same name as the user that holds it.
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"ops", "operator"}, {"audit", "auditor"}, {"odd", "custom"}}) {
      db_->sql("INSERT INTO roles (name, role_type, permissions) VALUES (%s, %s, '[]')", {name, type});
      // The role row has to exist by now, since its id is looked up by name. The last two
      // arguments are pieces of SQL, an extra column and its value, so each brings its own leading
      // comma.
      add_user(name, false, ", role_id", ", " + std::to_string(db_->role_id(name)));
    }
    // "admin" is not added here; it comes from the base fixture. A successful login answers with a
    // redirect, hence 302, and a failed one stops the set-up with the user's name in the message.
    for (const char* who : {"admin", "ops", "audit", "odd"}) {
      browsers_.emplace(who, Browser(*served_));
      ASSERT_EQ(browsers_.at(who).login(who, kPassword).status, 302) << who;
    }
  }

  // Module "crm" as the loading step reads it: menu, pages, components.
  void load_crm(const std::string& manifest) {
    // The files are written before the managers read the directory. The path of the .jsx file
    // matters: the component rows expect the id module:crm:Contacts and a static URL that repeats
    // admin/components/Contacts.jsx.
    const std::string dir = dir_.file("crm");
    std::filesystem::create_directories(dir + "/admin/components");
    test::write_file(dir + "/admin_menu.json", manifest);
    test::write_file(dir + "/admin/components/Contacts.jsx", "export default () => null;");
    auto& s = web_->services();
    // ASSERT leaves load_crm() only, not the test that called it, so after a failed load the
    // caller goes on and its later checks fail as well.
    ASSERT_TRUE(s.menu_manager->load_module_menu("crm", dir));
    s.page_manager->load_module_pages("crm", dir);
    ASSERT_EQ(s.component_manager->load_module_components("crm", dir), 1);
  }

  // "nobody" gets a fresh browser without a login. Any other name must be one that SetUp() signed
  // in, or at() throws.
  Json call(const std::string& who, const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = who == "nobody" ? Browser(*served_).call(method, path, body) : browsers_.at(who).call(method, path, body);
    // Parsing with exceptions off gives a discarded value for text that is not JSON. Such a body
    // is kept as a plain string, so a failing row can still show what came back.
    Json out = Json::parse(r.body, nullptr, false);
    return Json{{"status", r.status}, {"body", out.is_discarded() ? Json(r.body) : out}};
  }

  // The newest audit row of the action: "event_type resource username result details [metadata]".
  std::string last_audit(const std::string& action) {
    Json rows = db_->rows(
        "SELECT result, details, event_type, resource_type, resource_id, username, metadata FROM audit_log "
        "WHERE action = %s ORDER BY id DESC LIMIT 1",
        {action});
    // An action without any row gives a readable marker, so the comparison fails with a clear
    // message and rows[0] is not read on an empty list.
    if (rows.empty()) return "<none>";
    const Json& r = rows[0];
    // The metadata and its leading space are added only when the column is not null, so expected
    // strings for actions without metadata have no trailing space.
    return db::row_text(r, "event_type") + " " + db::row_text(r, "resource_type") + "/" +
           db::row_text(r, "resource_id") + " " + db::row_text(r, "username") + " " + db::row_text(r, "result") +
           " " + db::row_text(r, "details") +
           (r["metadata"].is_null() ? "" : " " + db::row_text(r, "metadata"));
  }

  std::map<std::string, Browser> browsers_;
};

// The menu as "id(child,child) id ...".
std::string tree(const Json& menu) {
  // Goes one level down: children are listed but their own children are not. The crm module comes
  // out as "crm-main(crm-contacts)", and an entry without an id shows as "?" instead of throwing.
  std::string out;
  for (const auto& e : menu) {
    out += (out.empty() ? "" : " ") + e.value("id", std::string("?"));
    if (e.contains("children")) {
      std::string kids;
      for (const auto& c : e["children"]) kids += (kids.empty() ? "" : ",") + c.value("id", std::string("?"));
      out += "(" + kids + ")";
    }
  }
  return out;
}

// Joins one field of each element with spaces. An empty list gives an empty string, which is why
// some expected values have two spaces, as in "200  #0".
std::string ids(const Json& list, const char* key) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : " ") + e.value(key, std::string("?"));
  return out;
}

// The reply's status followed by what the row looks at; the method "LOAD crm" loads the module.
struct Row {
  // A null body means that the request carries none. `view` must be set in every row that sends a
  // request; the "LOAD crm" row can leave it null because the loop moves on before calling it.
  std::string who;
  std::string method;
  std::string path;
  Json body;
  std::function<std::string(const Json&)> view;  // of the body
  std::string expected;                          // "<status> <view>"
};

std::string error_of(const Json& b) {
  // value() returns a copy, and binding it to a const reference keeps that copy alive until the
  // function ends. Only the first error is shown; a reply without errors is dumped whole, so an
  // unexpected success is visible in the failure message.
  const Json& e = b.value("errors", Json::array());
  return e.empty() ? b.dump() : e[0].value("code", std::string()) + " " + e[0].value("message", std::string());
}

// The rows run in order against one host and share its state: loading crm, registering p1,
// updating it and the reload each change what later rows see. Moving or removing a row can
// therefore break the ones after it.
TEST_F(AdminMenuApi, EdgeCasesByRole) {
  // This is the unfiltered menu in display order: 15 top-level entries, with the children in
  // brackets. The count in the reply covers the top level only, so the children of the two groups
  // are not part of the 15.
  const std::string full =
      "core-dashboard core-services core-routing core-load-balancing core-containers "
      "core-db-group(core-db-studio,core-database,core-service-databases) core-api-explorer core-automation "
      "core-users core-roles core-modules core-plugins core-system-group(core-updates,core-logs,core-monitoring,"
      "core-security,core-alerts,core-metrics,core-config,core-tracing,core-performance,core-settings-integrations) "
      "core-market core-settings";
  auto menu = [](const Json& b) { return std::to_string(b["data"]["count"].get<int>()) + " " + tree(b["data"]["menu"]); };
  auto list = [](const char* key, const char* id) {
    // The lambda captures the two pointers by value because it outlives the call that made it;
    // they point to string literals, so they stay valid. A reply without a count shows #-1, as the
    // routes row expects.
    return [key, id](const Json& b) { return ids(b["data"][key], id) + " #" + b["data"].value("count", Json(-1)).dump(); };
  };
  // A path that is missing from the reply throws, and the loop below turns that into text. Strings
  // are shown without quotes and anything else is dumped, so for objects the order of the keys
  // counts in the expected text.
  auto at = [](const char* pointer) {
    return [pointer](const Json& b) {
      const Json& v = b.at(Json::json_pointer(pointer));
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
  };
  auto err = [](const Json& b) { return error_of(b); };
  auto source = [](const Json& b) { return tree(b["data"]["menu"]); };

  // The role type unknown to the role map sees the same 15 entries as the administrator, the
  // operator sees 3 and the auditor 2. Filtering reaches into groups: both lower roles keep the DB
  // group but lose its third child.
  const std::vector<Row> rows = {
      {"admin", "GET", "/api/v1/admin/menu", nullptr, menu, "200 15 " + full},
      {"odd", "GET", "/api/v1/admin/menu", nullptr, menu, "200 15 " + full},
      {"ops", "GET", "/api/v1/admin/menu", nullptr, menu,
       "200 3 core-db-group(core-db-studio,core-database) core-api-explorer core-market"},
      {"audit", "GET", "/api/v1/admin/menu", nullptr, menu, "200 2 core-db-group(core-db-studio,core-database) core-api-explorer"},
      {"nobody", "GET", "/api/v1/admin/menu", nullptr, err, "401 unauthorized Authentication required"},
      {"", "LOAD crm", "", nullptr, nullptr, ""},
      // The module's entry, between the containers (50) and the DB studio (54).
      {"admin", "GET", "/api/v1/admin/menu", nullptr,
       [](const Json& b) {
         // The cut is made at the space before the DB group, so the text ends with the entry just
         // ahead of it. The expected prefix of `full` keeps its trailing space, which separates
         // the containers from crm-main.
         std::string t = tree(b["data"]["menu"]);
         return t.substr(0, t.find(" core-db-group"));
       },
       "200 " + full.substr(0, full.find("core-db-group")) + "crm-main(crm-contacts)"},
      // Pages: by type, lookups by URL tail; the tail "template" is the template route's.
      {"ops", "GET", "/api/v1/admin/pages?type=module", nullptr, list("pages", "path"), "200 /admin/crm #1"},
      {"ops", "GET", "/api/v1/admin/pages?type=dynamic", nullptr, list("pages", "path"), "200  #0"},
      {"ops", "GET", "/api/v1/admin/pages/users", nullptr, err, "404 page_not_found Page not found"},
      {"ops", "GET", "/api/v1/admin/pages/admin/users", nullptr, at("/data/path"), "200 /admin/users"},
      {"ops", "GET", "/api/v1/admin/pages/admin/crm/contacts", nullptr, at("/data/module"), "200 crm"},
      {"admin", "GET", "/api/v1/admin/pages/template", nullptr, err, "400 template_path_required Не указан путь к шаблону"},
      {"audit", "GET", "/api/v1/admin/pages", nullptr, at("/errors/0/details"),
       R"(403 {"required_permission":"service_view","user_role":"auditor"})"},
      // Components.
      {"ops", "GET", "/api/v1/admin/components?type=react", nullptr, list("components", "name"), "200 Contacts #1"},
      {"ops", "GET", "/api/v1/admin/components?type=vue", nullptr, list("components", "name"), "200  #0"},
      {"ops", "GET", "/api/v1/admin/components/module:crm:Contacts", nullptr, at("/data/path"),
       "200 /static/modules/crm/admin/components/Contacts.jsx"},
      {"ops", "GET", "/api/v1/admin/components/Contacts", nullptr, err, "404 component_not_found Component not found"},
      // The menu by source: no permission filter; the settings item is in none of the three.
      {"admin", "GET", "/api/v1/admin/menu/modules", nullptr, source, "200 crm-main(crm-contacts)"},
      {"admin", "GET", "/api/v1/admin/menu/plugins", nullptr, source, "200 "},
      {"admin", "GET", "/api/v1/admin/menu/core", nullptr, [](const Json& b) {
         // The 14 are the 15 core entries without the settings item. The first 28 characters are
         // exactly "core-dashboard core-services" (14 + 1 + 13), enough to check the order without
         // repeating the whole list.
         return std::to_string(b["data"]["menu"].size()) + " " + tree(b["data"]["menu"]).substr(0, 28);
       }, "200 14 core-dashboard core-services"},
      {"ops", "GET", "/api/v1/admin/menu/core", nullptr, err, "403 forbidden Недостаточно прав"},
      {"admin", "GET", "/api/v1/admin/menu/crm-contacts", nullptr, err, "404 menu_item_not_found Пункт меню не найден"},
      {"admin", "GET", "/api/v1/admin/menu/crm-main", nullptr, at("/data/menu_item/module"), "200 crm"},
      // Only POST is defined on the fixed path: a GET looks up the id "register".
      {"admin", "GET", "/api/v1/admin/menu/register", nullptr, err, "404 menu_item_not_found Пункт меню не найден"},
      {"admin", "GET", "/api/v1/admin/routes", nullptr, list("routes", "path"), "200 /admin/crm #-1"},
      {"admin", "GET", "/api/v1/admin/routes/admin/crm", nullptr, at("/data/route/component"), "200 Contacts.jsx"},
      {"admin", "GET", "/api/v1/admin/routes/admin/nope", nullptr, err, "404 route_not_found Маршрут не найден"},
      // Editing.
      {"admin", "DELETE", "/api/v1/admin/menu/core-users", nullptr, err,
       "404 menu_delete_failed Пункт меню не найден или не может быть удален"},
      {"admin", "POST", "/api/v1/admin/menu/register", Json{{"id", "w"}, {"type", "widget"}, {"label", "W"}, {"path", "/w"}},
       err, "500 menu_register_internal_error 'widget' is not a valid MenuItemType"},
      {"admin", "POST", "/api/v1/admin/menu/register", Json::array({Json{{"id", "y"}}}), err,
       "500 menu_register_internal_error Тело запроса должно быть JSON-объектом"},
      {"admin", "POST", "/api/v1/admin/menu/register", Json{{"id", "x"}}, err,
       "400 value_error MenuItem label cannot be empty"},
      {"admin", "POST", "/api/v1/admin/menu/register", Json{{"id", "x"}, {"label", "X"}, {"path", "/x"}, {"priority", "high"}},
       err, "400 value_error Поле 'priority' пункта меню должно быть целым числом"},
      {"admin", "GET", "/api/v1/admin/menu", nullptr, at("/data/count"), "200 16"},
      {"admin", "POST", "/api/v1/admin/menu/register",
       Json{{"id", "p1"}, {"label", "P1"}, {"path", "/admin/p1"}, {"priority", 1}}, at("/data/menu_item"),
       R"(200 {"id":"p1","type":"plugin","label":"P1","icon":"","path":"/admin/p1","priority":1,"required":false,"permissions":[]})"},
      {"admin", "GET", "/api/v1/admin/menu", nullptr, [](const Json& b) { return tree(b["data"]["menu"]).substr(0, 17); },
       "200 p1 core-dashboard"},
      {"admin", "PUT", "/api/v1/admin/menu/p1", Json{{"label", ""}}, err, "400 value_error MenuItem label cannot be empty"},
      {"admin", "PUT", "/api/v1/admin/menu/p1", Json{{"children", Json::array({Json{{"id", "k"}, {"label", ""}, {"path", "/k"}}})}},
       err, "400 value_error MenuItem label cannot be empty"},
      {"admin", "PUT", "/api/v1/admin/menu/p1", Json::array(), err,
       "500 menu_update_internal_error Тело запроса должно быть JSON-объектом"},
      {"admin", "PUT", "/api/v1/admin/menu/p1", Json{{"label", "P2"}, {"priority", 99}}, at("/data/menu_item/label"), "200 P2"},
      {"admin", "PUT", "/api/v1/admin/menu/nope", Json{{"label", "N"}}, err,
       "404 menu_update_failed Пункт меню не найден или не может быть обновлен"},
      {"ops", "POST", "/api/v1/admin/menu/reload", nullptr, err, "403 forbidden Недостаточно прав"},
      // A reload drops the registered item and the manifest's (nothing here rebinds them).
      {"admin", "POST", "/api/v1/admin/menu/reload", nullptr, at("/data/message"), "200 Меню перезагружено"},
      {"admin", "GET", "/api/v1/admin/menu/p1", nullptr, err, "404 menu_item_not_found Пункт меню не найден"},
      {"admin", "GET", "/api/v1/admin/menu", nullptr, menu, "200 15 " + full},
      {"admin", "GET", "/api/v1/admin/pages/template?path=../../etc/passwd", nullptr, at("/errors/0/code"),
       "500 template_render_failed"},
      {"admin", "GET", "/api/v1/admin/pages/template?path=login.html", nullptr,
       [](const Json& b) { return std::to_string(b["data"]["html"].get<std::string>().find("<form") != std::string::npos); },
       "200 1"},
  };
  // Some rows check the state left by earlier ones. After three refused registrations with the
  // administrator's menu still at 16 entries (15 core plus crm), none of them was stored.
  // Registering p1 with priority 1 then puts it ahead of the dashboard.
  for (const auto& row : rows) {
    // The module is loaded in the middle of the table so that the menu is seen both before and
    // after it; no request is sent for this row.
    if (row.method == "LOAD crm") {
      load_crm(kCrmManifest);
      continue;
    }
    Json r = call(row.who, row.method, row.path, row.body);
    std::string got = r["status"].dump() + " ";
    try {
      // A view throws when the reply lacks the field it reads. Catching that here puts the message
      // and the body into `got`, so the row fails with the real reply shown and the remaining rows
      // still run.
      got += row.view(r["body"]);
    } catch (const std::exception& e) {
      got += std::string("<") + e.what() + "> " + r["body"].dump();
    }
    // EXPECT and not ASSERT, so one wrong row does not hide the results of the others. When
    // several fail, look at the first one, since later rows may only suffer from its effect on the
    // menu.
    EXPECT_EQ(got, row.expected) << row.who << " " << row.method << " " << row.path;
  }

  // Every edit's outcome is in the audit log.
  EXPECT_EQ(last_audit("menu.delete"),
            "security admin_menu/menu admin failure Пункт меню не найден или не может быть удален");
  // The successful registration came after the refused ones, so it is the newest row. Its metadata
  // holds id, path and type, while refused attempts record the id alone.
  EXPECT_EQ(last_audit("menu.register"),
            R"(security admin_menu/menu admin success Пункт меню зарегистрирован {"menu_id": "p1", "path": "/admin/p1", "type": "plugin"})");
  // All attempts in the order they were made, four refused and one accepted. The array body has no
  // id to read, so its menu_id is empty. Validation failures are stored as "error", unlike the
  // "failure" of an item that is not found.
  EXPECT_EQ(db_->rows("SELECT result, details, metadata FROM audit_log WHERE action = 'menu.register' ORDER BY id"),
            Json::parse(R"([
      {"result": "error", "details": "'widget' is not a valid MenuItemType", "metadata": "{\"menu_id\": \"w\"}"},
      {"result": "error", "details": "Тело запроса должно быть JSON-объектом", "metadata": "{\"menu_id\": \"\"}"},
      {"result": "error", "details": "MenuItem label cannot be empty", "metadata": "{\"menu_id\": \"x\"}"},
      {"result": "error", "details": "Поле 'priority' пункта меню должно быть целым числом", "metadata": "{\"menu_id\": \"x\"}"},
      {"result": "success", "details": "Пункт меню зарегистрирован", "metadata": "{\"menu_id\": \"p1\", \"path\": \"/admin/p1\", \"type\": \"plugin\"}"}
    ])"));
  // The newest update is the one for the unknown id "nope", so the earlier success for p1 does not
  // show here.
  EXPECT_EQ(last_audit("menu.update"), R"(security admin_menu/menu admin failure Пункт меню не найден или не может быть обновлен)");
  // Five PUT rows ran: an empty label, a child with an empty label, an array body, the accepted
  // change to P2 and the unknown id. Each one leaves a row, whatever its outcome.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM audit_log WHERE action = 'menu.update'")[0]["n"], 5);
  EXPECT_EQ(last_audit("menu.reload"), "security admin_menu/menu admin success Меню перезагружено");
  // Two reloads were requested but one row exists: the operator's was refused with 403 and left no
  // entry under this action.
  EXPECT_EQ(db_->rows("SELECT COUNT(*) AS n FROM audit_log WHERE action = 'menu.reload'")[0]["n"], 1);
}

// One empty label anywhere in the menu fails the menu reply for everyone, administrators too.
TEST_F(AdminMenuApi, AnEmptyManifestLabelFailsTheMenuForEveryone) {
  // The empty label sits on the child, not on the top entry. Loading such a manifest still
  // succeeds, as load_crm() asserts, so the fault first shows when the menu is requested.
  load_crm(R"({"menu_items": [{"id": "crm-main", "label": "CRM", "path": "/admin/crm",
                               "children": [{"id": "crm-contacts", "label": "", "path": "/admin/crm/contacts"}]}]})");
  for (const char* who : {"admin", "ops", "audit", "odd"}) {
    Json r = call(who, "GET", "/api/v1/admin/menu");
    EXPECT_EQ(r["status"].dump() + " " + error_of(r["body"]), "500 menu_get_internal_error MenuItem label cannot be empty")
        << who;
  }
  // The cause has to reach the log as well as the reply, with the same label message after the
  // prefix.
  EXPECT_TRUE(logs_->contains("Ошибка при получении меню: MenuItem label cannot be empty"));
}

}  // namespace
}  // namespace qv::identitytest
