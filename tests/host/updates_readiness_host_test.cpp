// The updates readiness of the real web host: built over the live `updates` section, the core
// database and the API Explorer's checks, and listed by the bell as its failed gates.
#include <gtest/gtest.h>

#include <set>

#include "host/admin_host.hpp"
#include "host/composition.hpp"
#include "kernel/config_loader.hpp"

namespace qv::hosttest {
namespace {

std::set<std::string> updates_items(AdminHost& host) {
  auto r = host.call("GET", "/api/v1/admin/notifications");
  EXPECT_EQ(r.status, 200) << r.text;
  std::set<std::string> out;
  for (const Json& n : r.body["data"]["notifications"]) {
    const std::string id = n["id"];
    if (id.rfind("readiness:updates:", 0) == 0) out.insert(id.substr(18));
  }
  return out;
}

TEST(UpdatesReadinessHost, TheBellListsTheFailedGatesOfTheLiveReport) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  test::ScratchDatabase db("updready_host");
  AdminHost host(db, {},
                 {{"updates", {{"registry_url", ""}, {"execution_mode", "in_process"}, {"in_process_state_dir", ""}}}});
  host::Services& s = host.web().services();
  ASSERT_TRUE(s.updates_readiness);

  const Json report = s.updates_readiness();
  EXPECT_EQ(report["execution_mode"], "in_process");
  EXPECT_EQ(report["production_ready"], false);
  std::set<std::string> failed;
  for (const Json& g : report["gates"])
    if (g["ok"] != true) failed.insert(g["id"].get<std::string>());
  EXPECT_TRUE(failed.count("config") && failed.count("in_process_config")) << report.dump();
  EXPECT_FALSE(failed.count("db_tables")) << report.dump();
  EXPECT_EQ(report["gates"][0]["details"]["missing_keys"], Json::array({"registry_url"}));
  // The probe made the tables in the core database.
  EXPECT_EQ(db.rows("SELECT COUNT(*) AS n FROM update_jobs").at(0)["n"], 0);

  EXPECT_EQ(updates_items(host), failed);

  // The live section is read at each run: fixed settings leave no item of theirs.
  s.config.set("updates", Json{{"execution_mode", "dry_run"}});
  const std::set<std::string> after = updates_items(host);
  EXPECT_FALSE(after.count("config") || after.count("in_process_config") || after.count("agent_health"));

  // A time-out that is no number fails the whole report: the bell shows nothing of it.
  s.config.set("updates", Json{{"execution_mode", "Agent"}, {"agent_timeout_seconds", "x"}});
  EXPECT_THROW(s.updates_readiness(), std::invalid_argument);
  EXPECT_TRUE(updates_items(host).empty());
}

}  // namespace
}  // namespace qv::hosttest
