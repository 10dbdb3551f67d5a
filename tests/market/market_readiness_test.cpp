// The market's readiness gates: the release security settings, the registry probe against a
// loopback registry (404, 502, nothing listening), the market tables on a scratch MariaDB, and
// the report that appends them to the updates gates.
#include "market/market_readiness.hpp"

#include <gtest/gtest.h>

#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "market/market_db_store.hpp"
#include "market/updates_config.hpp"
#include "support/fake_artifact_registry.hpp"
#include "support/test_env.hpp"

namespace qv::market {
namespace {

// Lays the given keys over the defaults, so a case states just what differs. A key that is not
// given comes out with its default, which is why the test of an absent setting has to erase it
// afterwards.
Json config_with(Json over) { return resolved_updates_config(over); }

// Each case gives a configuration with the exact issues and hosts expected from it. Keys may be a
// map or a list, and either of the two key settings is enough. Once signing is off, missing keys
// are not reported as a second issue.
TEST(MarketReadiness, SecurityPolicyIssuesInOrder) {
  struct Case {
    const char* label;
    Json config;
    std::vector<std::string> issues;
    std::vector<std::string> hosts;
  } cases[] = {
      {"defaults: no signing key", config_with({}), {"signing_keys_missing"}, {"quillvane.io"}},
      {"a trusted key", config_with({{"trusted_signing_keys", {{"vendor-2026", "MCowBQYDK2VwAyEA"}}}}), {}, {"quillvane.io"}},
      {"the older key list", config_with({{"signing_public_keys", {"MCowBQYDK2VwAyEA"}}}), {}, {"quillvane.io"}},
      {"empty key lists", config_with({{"trusted_signing_keys", Json::array()}, {"signing_public_keys", Json::object()}}),
       {"signing_keys_missing"}, {"quillvane.io"}},
      {"signing off", config_with({{"require_signed_artifacts", false}}), {"require_signed_artifacts=false"}, {"quillvane.io"}},
      {"signing off as text", config_with({{"require_signed_artifacts", " False"}}), {"require_signed_artifacts=false"},
       {"quillvane.io"}},
      {"no first-party host, signing absent",
       [] {
         // The erase must come after the defaults are filled in, or the setting would be put back.
         // An absent require_signed_artifacts then counts as off, while an empty and a null
         // address both leave no host to trust.
         Json c = config_with({{"registry_url", ""}, {"download_base_url", nullptr}});
         c.erase("require_signed_artifacts");
         return c;
       }(),
       {"require_signed_artifacts=false", "first_party_hosts_empty"}, {}},
      {"mirrors sorted",
       config_with({{"registry_url", "https://Z.example/r"}, {"download_base_url", "https://a.example:8443/d"},
                    {"mirror_urls", {"https://m.example/x"}}, {"trusted_signing_keys", {"k"}}}),
       {}, {"a.example:8443", "m.example", "z.example"}},
  };
  // In the last case the hosts come from the registry, download and mirror addresses together.
  // They are put in lower case, so Z.example becomes z.example, they keep an explicit port such as
  // 8443, and they are sorted.
  for (const auto& c : cases) {
    Json g = probe_security_policy_config(c.config);
    // The gate passes exactly when the list of issues is empty, so the expected flag and message
    // are derived from the list and not repeated in the table.
    const bool ok = c.issues.empty();
    EXPECT_EQ(g, (Json{{"id", "security_policy"},
                       {"ok", ok},
                       {"message", ok ? "Security policy настроена" : "Security policy не готова к production"},
                       {"details", {{"issues", c.issues}, {"trusted_hosts", c.hosts}}}}))
        << c.label;
  }
}

TEST(MarketReadiness, CatalogProbeAsksTheRegistryUrlItself) {
  test::FakeArtifactRegistry registry;
  const std::string url = registry.url("/registry");
  // The address is given with a space on both sides, and the trimmed form must be both requested
  // and reported. The fake registry has no reply set for this path and answers 404, which still
  // passes: the gate asks whether a server answers, not whether the page exists.
  Json g = probe_catalog_reachability(config_with({{"registry_url", " " + url + " "}}));
  EXPECT_EQ(g, (Json{{"id", "catalog_reachability"},
                     {"ok", true},
                     {"message", "Каталог доступен"},
                     {"details", {{"registry_url", url}, {"status", 404}}}}));
  // One request, to the path as configured: nothing is appended to it and there is no second
  // attempt.
  EXPECT_EQ(registry.targets(), std::vector<std::string>{"/registry"});

  // A 502 does fail the gate, unlike the 404 above. The status is put in the message as well as in
  // the details.
  registry.set("/registry", test::RegistryReply{502, "bad gateway", "text/plain"});
  g = probe_catalog_reachability(config_with({{"registry_url", url}}));
  EXPECT_EQ(g["ok"], false);
  EXPECT_EQ(g["message"], "Каталог недоступен (HTTP 502)");
  EXPECT_EQ(g["details"], (Json{{"registry_url", url}, {"status", 502}}));

  registry.set("/registry", test::RegistryReply{302, "", "text/plain"});
  EXPECT_EQ(probe_catalog_reachability(config_with({{"registry_url", url}}))["ok"], true) << "redirects not followed";

  // A free port has no listener, so the connection itself fails and there is no HTTP status. The
  // timeout is given as the text "2", which the probe has to accept like a number.
  const std::string down = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/registry";
  g = probe_catalog_reachability(config_with({{"registry_url", down}, {"catalog_probe_timeout_seconds", "2"}}));
  EXPECT_EQ(g["ok"], false);
  EXPECT_EQ(g["message"], "Каталог недоступен");
  EXPECT_EQ(g["details"]["registry_url"], down);
  EXPECT_FALSE(g["details"]["error"].get<std::string>().empty());
  // A failed connection is reported under error and leaves status out, so a reader can tell "no
  // answer" from "a bad answer" by which key is present.
  EXPECT_FALSE(g["details"].contains("status"));

  // Empty, blank and null addresses end the same way: the gate fails with its own message, and the
  // details show an empty string in place of the blank or null value.
  for (const Json& none : {Json(""), Json("  "), Json()}) {
    g = probe_catalog_reachability(config_with({{"registry_url", none}}));
    EXPECT_EQ(g, (Json{{"id", "catalog_reachability"},
                       {"ok", false},
                       {"message", "registry_url не задан"},
                       {"details", {{"registry_url", ""}}}}));
  }
}

TEST(MarketReadiness, ReportAppendsTheMarketGatesToTheUpdatesGates) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  test::ScratchDatabase d("mkt_ready");
  test::FakeArtifactRegistry registry;
  // With a signing key and a registry that answers, the first two market gates pass. The result
  // then hangs on the table gate alone, so the change made further down can be seen.
  Json config = config_with({{"registry_url", registry.url("/registry")}, {"trusted_signing_keys", {"k"}}});
  Json updates{{"execution_mode", "agent"},
               {"production_ready", true},
               {"gates", {{{"id", "config"}, {"ok", true}, {"message", "m"}, {"details", Json::object()}},
                          {{"id", "db_tables"}, {"ok", true}, {"message", "m"}, {"details", Json::object()}}}}};

  MarketDbStore store(db::OrmEngine::from_section(d.section()));
  // The report takes the probe's result as a value and does not touch the database itself. That
  // lets the last check below pass in a made-up {true, ""}.
  Json r = build_market_readiness(updates, config, store.probe_market_tables());
  std::vector<std::string> ids;
  for (const auto& g : r["gates"]) ids.push_back(g["id"]);
  // The updates gates come first and keep their order, followed by the three market gates. The
  // checks on gates[4] rely on this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"config", "db_tables", "security_policy", "catalog_reachability",
                                           "market_db_tables"}));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["execution_mode"], "agent");
  EXPECT_EQ(r["gates"][4], (Json{{"id", "market_db_tables"},
                                 {"ok", true},
                                 {"message", "Таблицы market доступны"},
                                 {"details", {{"error", ""}}}}));
  EXPECT_EQ(r["production_ready"], true);

  // Tables that do not answer: the gate fails with the database's text, and so does the report.
  d.sql("DROP TABLE market_publishers");
  d.sql("CREATE TABLE gone (x INT)");
  // A view over a dropped table keeps the name market_publishers in use while reads from it fail.
  // This gives a table that is present but does not answer, which is a different state from one
  // that is missing.
  d.sql("CREATE VIEW market_publishers AS SELECT x FROM gone");
  d.sql("DROP TABLE gone");
  // A new engine and store run the probe, so nothing learned while the tables were still whole can
  // affect the answer.
  auto probe = MarketDbStore(db::OrmEngine::from_section(d.section())).probe_market_tables();
  r = build_market_readiness(updates, config, probe);
  EXPECT_EQ(r["gates"][4]["ok"], false);
  EXPECT_EQ(r["gates"][4]["message"], "Таблицы market недоступны");
  EXPECT_EQ(r["gates"][4]["details"]["error"], probe.second);
  EXPECT_FALSE(probe.second.empty());
  EXPECT_EQ(r["production_ready"], false);

  // One failing updates gate is enough too.
  updates["gates"][0]["ok"] = false;
  // The updates report still says production_ready is true and just its first gate was turned to
  // false. The result is false, so the gates are looked at and the ready flag passed in is not
  // simply trusted.
  EXPECT_EQ(build_market_readiness(updates, config, {true, ""})["production_ready"], false);
}

}  // namespace
}  // namespace qv::market
