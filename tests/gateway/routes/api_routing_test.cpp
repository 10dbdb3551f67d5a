// The routing admin API served by the real web host over loopback, with an admin session and
// the rule history and audit log in a MariaDB database.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "db/schema_test_db.hpp"
#include "host/admin_sessions.hpp"
#include "host/app_container.hpp"
#include "host/served_app.hpp"
#include "host/web_server.hpp"
#include "http/session.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

// The config written in SetUp() and the cookies made in call() use the same value, so the host
// accepts the sessions that the tests make up.
constexpr const char* kSecret = "routing-test-secret";
// call() puts this in front of each path, so the tests name only what follows it.
const std::string kBase = "/api/v1/admin/routing";

// Each test gets its own scratch database, its own config.yml in a temporary directory and its own
// host on loopback. A test changes state through call(), then checks it in up to four places: the
// reply, the file through file(), the running host's slots, and the database tables.
class RoutingApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes first, so nothing is built when the database server is absent. GoogleTest still
    // runs TearDown() after a skip in SetUp(), where resetting the null pointers does nothing.
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("routing");
    hosttest::seed_admin_sessions(*db_);
    // The rule history table has to exist before the first rule is added, since rule changes write
    // their snapshots there.
    db_->sql(std::string(db::core_table_ddl("routing_rule_history")));
    // The engine is shared by the whole process, so it is set to this test's database before the
    // host starts and set to null again in TearDown().
    db::set_orm_engine(db::OrmEngine::from_section(db_->section()));

    // Rules and static services start empty, so the sizes and version numbers in the tests count
    // from nothing: the first rule added becomes version 1.
    Json cfg{{"web", {{"secret_key", kSecret}}},
             {"database", db_->section()},
             {"routing", {{"rules", Json::array()}, {"static_services", Json::object()}}}};
    // The config goes through a real file because the host saves its changes to the same path,
    // where file() reads them back.
    test::write_file(config_path(), to_yaml_text(cfg));
    config_ = std::make_unique<ConfigLoader>(config_path());
    ASSERT_TRUE(config_->load());
    web_ = std::make_unique<host::WebServer>(*config_);
    // The database is attached before the app is served, so no request can arrive without it.
    web_->services().slots->attach_database(std::make_shared<db::DatabaseManager>(db_->section()));
    served_ = std::make_unique<hosttest::ServedApp>(web_->app_ptr());
  }
  void TearDown() override {
    // This is the reverse of SetUp(): serving ends before the host that owns the app goes away,
    // and the shared engine is cleared last, when no request can still need it.
    served_.reset();
    web_.reset();
    db::set_orm_engine(nullptr);
  }

  std::string config_path() const { return dir_.file("config.yml"); }
  // The file is read and parsed afresh on each call, so the result is what is on disk, not what
  // the host holds in memory.
  Json file() const { return parse_yaml_text(test::read_file(config_path())); }

  // The token put into the session equals the X-CSRF-Token header that call() sends. If the two
  // differed, the writes in these tests would be refused.
  static Json admin() {
    Json s = hosttest::admin_session();
    s["csrf_token"] = "tok";
    return s;
  }
  // A null session sends no cookie, and a null body sends neither text nor Content-Type.
  // Json::object() is not null: it sends the two characters {} as JSON. with_csrf set to false
  // leaves out the header while the session keeps its token.
  hosttest::JsonReply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                           const Json& session = admin(), bool with_csrf = true) {
    http::HeaderList h;
    if (!session.is_null()) h.push_back(hosttest::session_cookie(session, kSecret));
    if (with_csrf) h.emplace_back("X-CSRF-Token", "tok");
    std::string text;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    return hosttest::json_reply(served_->call(method, kBase + path, h, text));
  }
  // A rule may only name a known service, so tests call this before add_rule(). A failed ASSERT
  // here leaves this helper, not the test that called it.
  void add_service(const std::string& name) {
    auto r = call("POST", "/static-services", Json{{"name", name}, {"host", "127.0.0.1"}, {"port", 9000}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // EXPECT is used because ASSERT can't be used in a function that returns a value. If the reply
  // has no id, the result is an empty string.
  std::string add_rule(const Json& rule) {
    auto r = call("POST", "/rules", rule);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("id", "");
  }
  // Entries come newest first, so index 0 is the latest change. The limit of 100 is well above the
  // number of versions made by the tests that call this.
  Json history() { return call("GET", "/history?limit=100").body["history"]; }

  // Members are destroyed in reverse order, so the directory goes last, after the objects that
  // work with the file in it. config_ likewise stands before web_, which is built from it.
  test::TempDir dir_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<ConfigLoader> config_;
  std::unique_ptr<host::WebServer> web_;
  std::unique_ptr<hosttest::ServedApp> served_;
};

// Follows one service and one rule from creation to deletion, with refused input in between. The
// later size checks also prove that the refused calls stored nothing.
TEST_F(RoutingApiTest, StaticServiceAndRuleAreStoredNormalisedAndAudited) {
  // The name has spaces around it and the port is text. The stored entry must hold "billing" and
  // the number 8080, with protocol, environment and health_path filled in by default.
  auto up = call("POST", "/static-services", Json{{"name", " billing "}, {"host", "10.0.0.5"}, {"port", "8080"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const Json normal =
      Json::parse(R"({"host":"10.0.0.5","port":8080,"protocol":"http","environment":"production","health_path":"/health"})");
  EXPECT_EQ(up.body, (Json{{"success", true}, {"message", "Сервис сохранён"}, {"name", "billing"}, {"entry", normal}}));
  EXPECT_EQ(file()["routing"]["static_services"]["billing"], normal);
  // The running host must hold the same entry as the file, without a reload.
  EXPECT_EQ(web_->services().slots->static_services()["billing"], normal);
  // The audit log is read here, after exactly one write, because the single expected row would no
  // longer be certain after the calls below.
  Json audit = db_->rows("SELECT event_type, action, user_id, resource_type, details, metadata FROM audit_log");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event_type"], "config_change");
  EXPECT_EQ(audit[0]["details"], "static_services upsert: billing");
  EXPECT_EQ(audit[0]["resource_type"], "config.yml");

  EXPECT_EQ(call("POST", "/static-services", Json{{"name", "1bad"}, {"host", "h"}, {"port", 1}}).body["error"],
            "Имя сервиса: латиница, цифры, дефис/подчёркивание; начинается с буквы");
  // Port 0 is just below the accepted range of 1 to 65535.
  EXPECT_EQ(call("POST", "/static-services", Json{{"name", "ok"}, {"host", "h"}, {"port", 0}}).body["error"],
            "Port должен быть в диапазоне 1–65535");
  // A request without a body gets the missing-name message, not a parse error.
  EXPECT_EQ(call("POST", "/static-services").body["error"], "Имя сервиса обязательно");

  std::string id = add_rule(Json{{"module", "pay"}, {"service", "billing"}, {"methods", {"POST"}}});
  Json stored = file()["routing"]["rules"];
  ASSERT_EQ(stored.size(), 1u);
  // Comparing the text is stricter than comparing with ==, which would take 0 and 0.0 as equal.
  // The fields that the request left out must be stored with their defaults, such as priority 0
  // and hosts null.
  EXPECT_EQ(stored[0].dump(), (Json{{"id", id}, {"module", "pay"}, {"service", "billing"}, {"priority", 0},
                                    {"methods", {"POST"}}, {"hosts", nullptr}, {"headers", Json::object()},
                                    {"path_prefix", ""}})
                                  .dump());
  auto unknown = call("POST", "/rules", Json{{"module", "x"}, {"service", "ghost"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["error"], "Сервис «ghost» не найден в catalog/static_services");
  // A priority that is not a number is refused, not replaced by the default 0.
  EXPECT_EQ(call("POST", "/rules", Json{{"module", "x"}, {"service", "billing"}, {"priority", "high"}}).status, 400);

  auto listed = call("GET", "/rules");
  ASSERT_EQ(listed.body["rules"].size(), 1u);
  EXPECT_EQ(listed.body["rules"][0]["id"], id);
  EXPECT_EQ(call("GET", "/static-services").body["static_services"]["billing"]["port"], 8080);

  // The rule allows POST and the request says "post", so the match has to ignore the case of the
  // method.
  auto test = call("POST", "/test", Json{{"module", "pay"}, {"method", "post"}});
  EXPECT_EQ(test.body["test_result"]["matched_service"], "billing");
  EXPECT_EQ(call("POST", "/preview", Json{{"method", "GET"}}).body,
            (Json{{"success", false}, {"error", "Модуль обязателен"}}));

  auto gone = call("DELETE", "/static-services/billing");
  EXPECT_EQ(gone.body["message"], "Static service удалён");
  // The second deletion finds nothing, which shows that the first one really removed the entry.
  EXPECT_EQ(call("DELETE", "/static-services/billing").status, 404);
  EXPECT_EQ(file()["routing"]["rules"].size(), 1u);  // rules naming it stay
}

// The successful changes make versions 1 to 8: three creations, an update, a reorder, two
// deletions and a restore. The refused calls between them must not use up a number, or the
// expected list would not fit.
TEST_F(RoutingApiTest, EveryRuleChangeIsANumberedSnapshotAndRestoreAddsOne) {
  add_service("svc");
  std::string a = add_rule(Json{{"module", "a"}, {"service", "svc"}});
  std::string b = add_rule(Json{{"module", "b"}, {"service", "svc"}, {"path_prefix", "/p"}});
  add_rule(Json{{"module", "c"}, {"service", "svc"}});
  // A null path_prefix is accepted in an update. The new priority 7 also marks rule a, so that its
  // position can be recognised after the reorder.
  auto upd = call("PUT", "/rules/" + a, Json{{"priority", 7}, {"path_prefix", nullptr}});
  EXPECT_EQ(upd.body["message"], "Правило обновлено");
  EXPECT_EQ(call("PUT", "/rules/nope", Json::object()).status, 404);
  EXPECT_EQ(call("PUT", "/rules/" + a, Json{{"service", "ghost"}}).body["error"], "Сервис «ghost» не найден");
  // Each number is the old index of the rule that moves to that place: [a, b, c] with {2, 0, 1}
  // becomes [c, a, b].
  EXPECT_EQ(call("POST", "/rules/reorder", Json{{"order", {2, 0, 1}}}).body["message"], "Порядок правил обновлен");
  EXPECT_EQ(call("POST", "/rules/reorder", Json{{"order", {0, 1}}}).body["error"], "Неверное количество правил");
  // With three rules, a repeated index and a negative one are answered with 400, while index 3,
  // one past the end, gives 500. None of them changes the order.
  EXPECT_EQ(call("POST", "/rules/reorder", Json{{"order", {0, 0, 1}}}).status, 400);
  EXPECT_EQ(call("POST", "/rules/reorder", Json{{"order", {0, 1, -1}}}).status, 400);
  EXPECT_EQ(call("POST", "/rules/reorder", Json{{"order", {0, 1, 3}}}).status, 500);
  Json rules = file()["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["module"], "c");
  EXPECT_EQ(rules[1]["priority"], 7);
  EXPECT_EQ(call("DELETE", "/rules/" + b).body["message"], "Правило удалено");
  EXPECT_EQ(call("DELETE", "/rules/" + b).status, 404);
  // A number in the path is taken as an index, not as an id. Two rules are left at this point, so
  // 7 is out of range.
  EXPECT_EQ(call("DELETE", "/rules/7").body["error"], "Индекс правила неверен");
  // The list is [c, a] here, so index 0 removes c and leaves a.
  EXPECT_EQ(call("DELETE", "/rules/0").status, 200);
  EXPECT_EQ(file()["routing"]["rules"].size(), 1u);

  // Version 3 was taken after the third creation, so it brings back a, b and c in their first
  // order, with a as it was before the update.
  auto restored = call("POST", "/history/3/restore");
  EXPECT_EQ(restored.body["message"], "Правила восстановлены до версии 3");
  rules = file()["routing"]["rules"];
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(web_->app_ptr() != nullptr, true);
  EXPECT_EQ(call("GET", "/rules").body["rules"].size(), 3u);
  auto missing = call("POST", "/history/42/restore");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"success", false}, {"error", "Version 42 not found"}}));
  EXPECT_EQ(call("GET", "/history/42").body["error"], "Version 42 not found");

  Json h = history();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : h) got.emplace_back(e["change_type"], e["description"]);
  // Newest first, as the API lists them. The restore stands at the top as a change of its own; the
  // versions after 3 are kept.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"update", "Откат к версии 3"},
      {"delete", "Удалено правило по индексу 0"},
      {"delete", "Удалено правило " + b},
      {"reorder", "Изменение порядка правил маршрутизации"},
      {"update", "Обновлено правило " + a + ": a -> svc"},
      {"create", "Добавлено правило: c -> svc"},
      {"create", "Добавлено правило: b -> svc"},
      {"create", "Добавлено правило: a -> svc"},
  };
  EXPECT_EQ(got, expected);
  // With 8 entries, index 0 must be version 8 and index 7 version 1, so the numbers have no gaps.
  for (std::size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(h[i]["version"], static_cast<int>(h.size() - i));
    EXPECT_EQ(h[i]["changed_by"], 1);
  }
  Json v3 = call("GET", "/history/3").body;
  // Index 8 - 3 = 5 holds version 8 - 5 = 3, so the list and the single-version route must show
  // the same snapshot. The file must equal it too after the restore.
  EXPECT_EQ(v3["rules"], h[h.size() - 3]["rules"]);
  EXPECT_EQ(rules, v3["rules"]);
  // Offset 1 skips version 8, so the page holds 7 and 6. The total is the size of this page, 2,
  // not the 8 versions stored.
  auto page = call("GET", "/history?limit=2&offset=1").body;
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["history"][0]["version"], 7);
  EXPECT_EQ(call("GET", "/history?limit=x").status, 500);
}

// A rule written into the file by hand has no id. The reload must give it one and save it, so that
// later reads agree on the same id.
TEST_F(RoutingApiTest, ReloadStoresIdsOfHandAddedRules) {
  add_service("svc");
  add_rule(Json{{"module", "a"}, {"service", "svc"}});
  Json tree = file();
  // The rule goes straight into the file, past the API, so the running host does not know of it
  // until the reload.
  tree["routing"]["rules"].push_back(Json{{"module", "модуль"}, {"service", "svc"}});
  test::write_file(config_path(), to_yaml_text(tree));

  // Before the reload the stored entry shows a different id on every read.
  EXPECT_EQ(call("GET", "/rules").body["rules"].size(), 1u);
  auto r = call("POST", "/reload");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (Json{{"success", true}, {"message", "Правила маршрутизации перезагружены: 2 правил"}, {"rules_count", 2}}));
  // The file is read again because the reload itself writes to it: the second rule now has an id
  // that the test did not put there.
  Json rules = file()["routing"]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  ASSERT_TRUE(rules[1]["id"].is_string());
  EXPECT_EQ(call("GET", "/rules").body["rules"][1]["id"], rules[1]["id"]);
  // The layered model of the composition container sees the same rules.
  auto listed = host::AppContainer(web_->services()).routing_use_cases().list_routes->execute(Json{{"module", "модуль"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(Json(listed[0].id().value()), rules[1]["id"]);
  // Adding the service made no version, so the rule is version 1 and the reload version 2, which
  // the query below relies on.
  Json h = history();
  EXPECT_EQ(h[0]["change_type"], "reload");
  EXPECT_EQ(h[0]["description"], "Hot-reload правил маршрутизации");
  EXPECT_EQ(h[0]["rules"], rules);
  // Cyrillic stays as letters in the stored JSON.
  EXPECT_NE(db_->rows("SELECT rules_json FROM routing_rule_history WHERE version = 2")[0]["rules_json"]
                .get<std::string>()
                .find("модуль"),
            std::string::npos);
}

// A file that can't be parsed must leave the served rules and the history as they were. Restoring
// the file then shows that the failed reload does not block the next one.
TEST_F(RoutingApiTest, AReloadOfAnUnreadableFileIsReportedAndChangesNothing) {
  add_service("svc");
  add_rule(Json{{"module", "a"}, {"service", "svc"}});
  const Json rules_before = call("GET", "/rules").body["rules"];
  const std::size_t versions_before = history().size();
  const std::string good = test::read_file(config_path());

  // The bracket is never closed, so the text is not valid YAML.
  test::write_file(config_path(), "routing: [unclosed\n");
  auto r = call("POST", "/reload");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Не удалось перечитать файл конфигурации: " + config_path()}}));
  EXPECT_EQ(call("GET", "/rules").body["rules"], rules_before);
  EXPECT_EQ(history().size(), versions_before);

  // A readable file again: the reload takes it.
  test::write_file(config_path(), good);
  auto again = call("POST", "/reload");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["rules_count"], 1);
  // A successful reload adds a version even though the rules are the same as before.
  EXPECT_EQ(history().size(), versions_before + 1);
}

// Each write changes memory and the file, so when the file can't be saved, the change in memory
// has to be undone as well. The cases below go through the writing routes for rules, history and
// services.
TEST_F(RoutingApiTest, AWriteTheFileRefusesIsReportedAndTakenBack) {
  add_service("svc");
  std::string a = add_rule(Json{{"module", "a"}, {"service", "svc"}});
  const Json rules_before = call("GET", "/rules").body["rules"];
  const Json services_before = call("GET", "/static-services").body["static_services"];
  const std::size_t versions_before = history().size();

  // A directory where the file goes: every write of the file fails.
  std::filesystem::rename(config_path(), config_path() + ".kept");
  // A directory in the way also stops a process that runs as root, which removed write permissions
  // would not.
  std::filesystem::create_directory(config_path());
  // These requests would succeed with a writable file: rule a, index 0, version 1 and service svc
  // exist, and {0} is a full order for one rule. The 500 therefore comes from saving.
  struct Case {
    std::string method, path;
    Json body;
  } cases[] = {
      {"POST", "/rules", Json{{"module", "b"}, {"service", "svc"}}},
      {"PUT", "/rules/" + a, Json{{"priority", 9}}},
      {"DELETE", "/rules/" + a, nullptr},
      {"DELETE", "/rules/0", nullptr},
      {"POST", "/rules/reorder", Json{{"order", {0}}}},
      {"POST", "/history/1/restore", nullptr},
      {"POST", "/static-services", Json{{"name", "other"}, {"host", "10.0.0.9"}, {"port", 9100}}},
      {"DELETE", "/static-services/svc", nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    // The trace is set after the call so that it can include the reply.
    SCOPED_TRACE(c.method + " " + c.path + " " + r.body.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Не удалось сохранить конфигурацию"}}));
    // The state is compared after each case, not once at the end, so a failure names the request
    // that left something behind.
    EXPECT_EQ(call("GET", "/rules").body["rules"], rules_before);
    EXPECT_EQ(call("GET", "/static-services").body["static_services"], services_before);
    // Module b is the one the first case tries to add. It must not match, so the router itself has
    // forgotten the rule, not just the list.
    EXPECT_EQ(call("POST", "/test", Json{{"module", "b"}}).body["test_result"]["matched_service"], nullptr);
  }
  EXPECT_EQ(history().size(), versions_before);

  // Once the file can be written again, it holds exactly what the router serves.
  std::filesystem::remove(config_path());
  std::filesystem::rename(config_path() + ".kept", config_path());
  // This save writes out what the host holds in memory, so a leftover of a refused change, such as
  // priority 9 or the service "other", would show up in the file now.
  std::string c = add_rule(Json{{"module", "c"}, {"service", "svc"}});
  Json stored = file()["routing"]["rules"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["id"], a);
  EXPECT_EQ(stored[0]["priority"], 0);
  EXPECT_EQ(stored[1]["id"], c);
  EXPECT_EQ(file()["routing"]["static_services"], services_before);
}

// Both refusals of a signed-in operator have status 403, so the bodies are compared to tell
// missing rights from a failed CSRF check.
TEST_F(RoutingApiTest, GuardsRefuseNonAdminsAndWritesWithoutCsrf) {
  Json op = hosttest::operator_session();
  // With a valid token the operator passes the CSRF check, and the refusal that follows is about
  // rights.
  op["csrf_token"] = "tok";
  struct Case {
    std::string method, path;
  };
  // Names such as x do not exist here. A guard that ran after the lookup would let a 404 through
  // instead of 401 or 403.
  const std::vector<Case> routes = {{"GET", "/rules"},           {"POST", "/rules"},         {"PUT", "/rules/x"},
                                    {"DELETE", "/rules/x"},      {"DELETE", "/rules/0"},     {"POST", "/preview"},
                                    {"POST", "/test"},           {"POST", "/rules/reorder"}, {"POST", "/reload"},
                                    {"GET", "/static-services"}, {"POST", "/static-services"}, {"DELETE", "/static-services/x"},
                                    {"GET", "/history"},         {"GET", "/history/1"},      {"POST", "/history/1/restore"}};
  for (const auto& c : routes) {
    auto r = call(c.method, c.path, Json::object(), op);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Недостаточно прав"}})) << c.method << " " << c.path;
    EXPECT_EQ(call(c.method, c.path, Json::object(), nullptr).status, 401) << c.path;
    if (c.method != "GET") {
      // The operator lacks both the rights and the header, and the reply is csrf_failed, so the
      // CSRF check comes before the check of rights.
      auto nc = call(c.method, c.path, Json::object(), op, false);
      EXPECT_EQ(nc.status, 403) << c.path;
      EXPECT_EQ(nc.body["errors"][0]["code"], "csrf_failed") << c.path;
    }
  }
}

// Writers running at once must neither lose a rule nor share a version number. The file shows the
// first kind of failure, the history table the second.
TEST_F(RoutingApiTest, ConcurrentWritesGetDistinctConsecutiveVersions) {
  add_service("svc");
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value, since the loop outside goes on changing it. t * kEach + i gives
      // each rule its own module name, from m0 up to 3 * 5 + 4 = m19.
      for (int i = 0; i < kEach; ++i) add_rule(Json{{"module", "m" + std::to_string(t * kEach + i)}, {"service", "svc"}});
    });
  for (auto& t : threads) t.join();
  // If two writers started from the same old list, one would overwrite the other's rule and fewer
  // than 20 would remain.
  EXPECT_EQ(file()["routing"]["rules"].size(), static_cast<std::size_t>(kThreads * kEach));
  Json versions = db_->rows("SELECT version FROM routing_rule_history ORDER BY version");
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(kThreads * kEach));
  // In sorted order, row i must hold i + 1. A repeated number or a gap would shift the rows after
  // it.
  for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(db::row_int(versions[i], "version"), static_cast<int64_t>(i + 1));
}

}  // namespace
}  // namespace qv::gateway
