// The updates readiness: the five gates with their messages and details for each mode and
// setting, the agent asked only in agent mode, and the database probe on a scratch MariaDB and
// on a server that is not there.
#include "market/updates_readiness.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "market/updates_config.hpp"
#include "support/fake_update_agent.hpp"
#include "support/test_env.hpp"

namespace qv::market {
namespace {

// An explorer report that passes. It is the default source below, and the explorer-ready case also
// expects its gates to be copied into the details.
Json ready_explorer() { return {{"production_ready", true}, {"gates", Json::array({{{"id", "swagger"}, {"ok", true}}})}}; }

// Sources with which every gate passes under the default settings: the section laid over the
// defaults, a database probe that succeeds and a ready explorer. A case then spoils one thing, so
// a false production_ready comes from that change. The lambda holds its own copy of the section,
// as it runs after this function has returned.
UpdatesReadinessSources sources_over(Json section) {
  UpdatesReadinessSources s;
  s.updates_config = [section] { return resolved_updates_config(section); };
  s.probe_db = [] { return std::pair<bool, std::string>{true, ""}; };
  s.api_explorer_readiness = ready_explorer;
  return s;
}

// Returns a reference into the report, so the report must be a named value that outlives it, not a
// temporary. The value for a gate that is not found is static for the same reason.
const Json& gate_of(const Json& report, const std::string& id) {
  for (const Json& g : report["gates"])
    if (g["id"] == id) return g;
  static const Json none;
  return none;
}

TEST(UpdatesReadiness, GatesForEachModeAndSetting) {
  test::TempDir dir;
  const std::string no_agent = dir.file("none.sock");
  using Edit = std::function<void(UpdatesReadinessSources&)>;
  // section changes the settings and edit changes the sources. production_ready is the verdict of
  // the whole report, not of the gate looked at.
  struct Case {
    const char* name;
    Json section;
    Edit edit;
    std::string gate;     // the gate looked at
    Json expected;        // {ok, message[, details]} of that gate
    bool production_ready;
  };
  // A required key is missing when it is null or an empty text, but false is a real setting and
  // passes. With channel null and download_base_url empty both are listed, and not in the order
  // the section gave them. A gate that the mode does not need passes with a message saying so,
  // which is why the defaults are ready for production with no agent running.
  const Case cases[] = {
      {"defaults", Json::object(), nullptr, "config",
       {{"ok", true}, {"message", "Конфигурация updates задана"}, {"details", {{"missing_keys", Json::array()}}}},
       true},
      {"empty registry URL", {{"registry_url", ""}}, nullptr, "config",
       {{"ok", false}, {"message", "Отсутствуют обязательные ключи updates"},
        {"details", {{"missing_keys", {"registry_url"}}}}},
       false},
      {"false counts as set", {{"require_signed_artifacts", false}, {"anti_rollback", false}}, nullptr, "config",
       {{"ok", true}, {"details", {{"missing_keys", Json::array()}}}}, true},
      {"null channel and base", {{"channel", nullptr}, {"download_base_url", ""}}, nullptr, "config",
       {{"ok", false}, {"details", {{"missing_keys", {"download_base_url", "channel"}}}}}, false},
      {"dry run: agent not needed", Json::object(), nullptr, "agent_health",
       {{"ok", true}, {"message", "Проверка агента не обязательна для текущего режима"}, {"details", Json::object()}},
       true},
      {"dry run: in-process not needed", Json::object(), nullptr, "in_process_config",
       {{"ok", true},
        {"message", "Проверка in_process конфигурации не обязательна для текущего режима"},
        {"details", Json::object()}},
       true},
      {"agent mode, no agent", {{"execution_mode", " Agent "}, {"agent_socket", no_agent}}, nullptr, "agent_health",
       {{"ok", false}, {"message", "Update Agent недоступен"}}, false},
      {"in_process without a state dir", {{"execution_mode", "in_process"}, {"in_process_state_dir", ""}}, nullptr,
       "in_process_config",
       {{"ok", false}, {"message", "Не задана конфигурация in_process"},
        {"details", {{"missing_keys", {"in_process_state_dir"}}}}},
       false},
      {"in_process with its settings", {{"execution_mode", "IN_PROCESS"}}, nullptr, "in_process_config",
       {{"ok", true}, {"message", "Конфигурация in_process задана"}}, true},
      {"database probe fails", Json::object(),
       [](UpdatesReadinessSources& s) { s.probe_db = [] { return std::pair<bool, std::string>{false, "gone away"}; }; },
       "db_tables",
       {{"ok", false}, {"message", "Таблицы аудита обновлений недоступны"}, {"details", {{"error", "gone away"}}}},
       false},
      {"database probe passes", Json::object(), nullptr, "db_tables",
       {{"ok", true},
        {"message", "Таблицы update_jobs/installed_artifacts/rollback_points доступны"},
        {"details", {{"error", ""}}}},
       true},
      {"explorer ready", Json::object(), nullptr, "api_explorer",
       {{"ok", true},
        {"message", "API Explorer готов"},
        {"details", {{"gates", ready_explorer()["gates"]}, {"readiness_url", "/api/v1/admin/openapi/readiness"}}}},
       true},
      {"explorer not ready", Json::object(),
       [](UpdatesReadinessSources& s) {
         // A failed explorer report still has its gates copied into the details, so the reader can
         // see which check stopped it.
         s.api_explorer_readiness = [] {
           return Json{{"production_ready", false}, {"gates", Json::array({{{"id", "assets"}, {"ok", false}}})}};
         };
       },
       "api_explorer",
       {{"ok", false},
        {"message", "API Explorer: проверки не пройдены"},
        {"details", {{"gates", Json::array({{{"id", "assets"}, {"ok", false}}})},
                     {"readiness_url", "/api/v1/admin/openapi/readiness"}}}},
       false},
      {"explorer fails", Json::object(),
       [](UpdatesReadinessSources& s) { s.api_explorer_readiness = []() -> Json { throw std::runtime_error("boom"); }; },
       "api_explorer",
       {{"ok", false}, {"message", "API Explorer readiness check failed"}, {"details", {{"error", "boom"}}}}, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's edit can't leak into the next.
    auto sources = sources_over(c.section);
    // Cases with nullptr hold an empty std::function, and calling one would throw.
    if (c.edit) c.edit(sources);
    const Json report = build_updates_readiness(sources);
    const Json& g = gate_of(report, c.gate);
    // Just the keys named in expected are compared. A case that leaves out message or details says
    // nothing about them.
    for (auto& [k, v] : c.expected.items()) EXPECT_EQ(g[k], v) << c.name << ": " << k << " of " << g.dump();
    EXPECT_EQ(report["production_ready"], c.production_ready) << c.name;
  }

  // The report: the mode trimmed and lower-cased, five gates in order.
  const Json report = build_updates_readiness(sources_over({{"execution_mode", " Agent "}, {"agent_socket", no_agent}}));
  EXPECT_EQ(report["execution_mode"], "agent");
  std::vector<std::string> ids;
  for (const Json& g : report["gates"]) ids.push_back(g["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"config", "db_tables", "agent_health", "in_process_config", "api_explorer"}));
  const Json& agent = gate_of(report, "agent_health");
  EXPECT_EQ(agent["details"]["socket_path"], no_agent);
  // The client's whole result is put in the details, so the reason for the failed connection is
  // kept next to the socket path.
  EXPECT_EQ(agent["details"]["health"]["success"], false);
  EXPECT_FALSE(agent["details"]["health"]["error"].get<std::string>().empty()) << agent.dump();
}

TEST(UpdatesReadiness, AgentModeAsksTheAgentAndRefusesATimeOutThatIsNoNumber) {
  test::TempDir dir;
  // Listens until the end of the test; both reports below that use its socket rely on that.
  test::FakeUpdateAgent agent(dir.file("agent.sock"));
  const Json report =
      build_updates_readiness(sources_over({{"execution_mode", "agent"}, {"agent_socket", agent.socket_path()}}));
  const Json& g = gate_of(report, "agent_health");
  EXPECT_EQ(g["ok"], true) << g.dump();
  EXPECT_EQ(g["message"], "Update Agent доступен");
  EXPECT_EQ(g["details"]["health"]["success"], true);
  EXPECT_EQ(report["production_ready"], true);

  // A time-out that is not a number is thrown to the caller and not turned into a failed gate,
  // unlike an explorer that throws.
  EXPECT_THROW(build_updates_readiness(sources_over({{"execution_mode", "agent"},
                                                     {"agent_socket", agent.socket_path()},
                                                     {"agent_timeout_seconds", "x"}})),
               std::invalid_argument);
  // Outside agent mode the time-out is not read.
  EXPECT_NO_THROW(build_updates_readiness(sources_over({{"agent_timeout_seconds", "x"}})));
}

TEST(UpdatesReadinessProbe, MakesTheTablesAndReadsThemOrGivesTheDatabaseError) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  test::ScratchDatabase db("updready");
  auto engine = db::OrmEngine::from_section(db.section());
  // Twice: each probe makes a store of its own and issues the statements again.
  for (int i = 0; i < 2; ++i) {
    auto [ok, error] = probe_updates_db_tables(engine);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(error, "");
  }
  // The count is 0 and not an error, so the probe made the table and left no row in it.
  EXPECT_EQ(db.rows("SELECT COUNT(*) AS n FROM rollback_points").at(0)["n"], 0);

  Json gone = db.section();
  // Same settings but a port on which nothing listens, so the connection itself fails.
  gone["port"] = test::free_tcp_port();
  auto [ok, error] = probe_updates_db_tables(db::OrmEngine::from_section(gone));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());

  // Through the readiness: the real probe is used when none is handed in.
  db::set_orm_engine(db::OrmEngine::from_section(gone));
  auto sources = sources_over(Json::object());
  sources.probe_db = nullptr;
  const Json report = build_updates_readiness(sources);
  EXPECT_EQ(gate_of(report, "db_tables")["ok"], false);
  // The database error must arrive word for word. error comes from the direct probe above, which
  // used the same settings.
  EXPECT_EQ(gate_of(report, "db_tables")["details"]["error"], error);
  EXPECT_EQ(report["production_ready"], false);
  // The engine is shared by the whole process, and a later test would otherwise inherit one that
  // can't connect. The checks above are EXPECTs, so a failed one still gets here.
  db::set_orm_engine(nullptr);
}

}  // namespace
}  // namespace qv::market
