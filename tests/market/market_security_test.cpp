// The market's permission test against the role map, its counters, the audit of its security
// gates (a scratch MariaDB behind the audit logger) and the dry-run report per execution mode
// and artifact type.
#include "market/market_security.hpp"

#include <gtest/gtest.h>

#include "db/audit_logger.hpp"
#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "market/market_dry_run.hpp"
#include "market/market_metrics.hpp"
#include "monitoring/metrics_collector.hpp"
#include "support/test_env.hpp"

namespace qv::market {
namespace {

// Reads one sample from the Prometheus text. The leading line break keeps the search at the start
// of a line, away from comment lines that mention the name, and the trailing space keeps it from
// matching a longer name that begins the same way. A missing metric gives -1, which cannot be
// mistaken for a counter at 0.
double custom_value(monitoring::MetricsCollector& metrics, const std::string& name) {
  std::string text = metrics.get_metrics_prometheus();
  std::string key = "\nquillvane_custom_" + name + " ";
  auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

// Checks the four permissions for each session. is_admin grants them all, while the role named
// admin gets viewing and managing but neither audit nor policy editing. An unknown role gets
// nothing, whereas a missing or empty one is treated as operator and may view.
TEST(MarketPermissions, RoleMapDecidesAndStoredListsDoNot) {
  const std::vector<std::string> ids = {"market_view", "market_manage", "market_audit", "market_policy_edit"};
  struct Case {
    const char* label;
    Json session;
    std::vector<bool> granted;  // in the order of ids
  } cases[] = {
      {"administrator without role", {{"is_admin", true}}, {true, true, true, true}},
      {"no role reads as operator", {{"user_id", 5}}, {true, false, false, false}},
      {"empty role reads as operator", {{"user_role", ""}}, {true, false, false, false}},
      {"operator", {{"user_role", "operator"}}, {true, false, false, false}},
      {"auditor", {{"user_role", "auditor"}}, {false, false, true, false}},
      {"admin role", {{"user_role", "admin"}, {"is_admin", false}}, {true, true, false, false}},
      {"super_admin", {{"user_role", "super_admin"}}, {true, true, true, true}},
      {"unknown role", {{"user_role", "guest"}}, {false, false, false, false}},
      {"stored list ignored",
       {{"user_role", "operator"}, {"permissions", {"market_manage", "*"}}},
       {true, false, false, false}},
      {"is_admin must be true itself", {{"is_admin", "true"}, {"user_role", "auditor"}}, {false, false, true, false}},
  };
  // Each session is tried with each permission, forty checks in all, so a right granted by mistake
  // is caught as well as one that is missing. The label and the id in the message show which pair
  // failed.
  for (const auto& c : cases)
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(has_market_permission(c.session, ids[i]), c.granted[i]) << c.label << " / " << ids[i];
}

// Recording must never disturb the work it measures: a null collector, a job of another kind and a
// clash of names are each passed over quietly.
TEST(MarketMetrics, CountOnlyWithACollectorAndOnlyMarketJobs) {
  // Nothing bound: no effect, no throw.
  increment_market_metric(nullptr, market_metric::security_block);
  observe_market_catalog_latency(nullptr, 0.5);
  record_market_job_failed(nullptr, Json{{"market", Json::object()}});

  monitoring::MetricsCollector metrics;  // market metrics not registered: made on first use
  increment_market_metric(&metrics, market_metric::security_block);
  increment_market_metric(&metrics, market_metric::security_block);
  // Two calls give 2, so the first one creates the counter and counts as well, and the second one
  // reuses it.
  EXPECT_EQ(custom_value(metrics, market_metric::security_block), 2);

  const Json market_job{{"channel", "stable"}, {"market", Json::object()}};
  // A job belongs to the market when its "market" key holds an object. Null, a missing key, text
  // and an array are each refused, and an empty object is enough.
  for (const Json& not_market : {Json(), Json::object(), Json{{"market", "yes"}}, Json{{"market", Json::array()}}}) {
    EXPECT_FALSE(is_market_job(not_market)) << not_market.dump();
    record_market_job_failed(&metrics, not_market);
    record_market_job_succeeded(&metrics, not_market);
  }
  EXPECT_TRUE(is_market_job(market_job));
  record_market_job_failed(&metrics, market_job);
  record_market_job_succeeded(&metrics, market_job);
  record_market_job_succeeded(&metrics, market_job);
  // The four jobs refused above were recorded as failed and as succeeded too. Had they counted,
  // these values would be 5 and 6 instead of 1 and 2.
  EXPECT_EQ(custom_value(metrics, market_metric::install_failed), 1);
  EXPECT_EQ(custom_value(metrics, market_metric::install_success), 2);

  // The time is given in seconds and kept in milliseconds, so 0.25 becomes a sum of 250 with a
  // count of 1.
  observe_market_catalog_latency(&metrics, 0.25);
  std::string text = metrics.get_metrics_prometheus();
  EXPECT_NE(text.find("quillvane_custom_market_catalog_latency_ms_sum 250"), std::string::npos) << text;
  EXPECT_NE(text.find("quillvane_custom_market_catalog_latency_ms_count 1"), std::string::npos);

  // A name taken by another type is left alone rather than failing the caller.
  metrics.register_custom_metric("market_odd", "gauge", "x");
  EXPECT_NO_THROW(increment_market_metric(&metrics, "market_odd"));
}

TEST(MarketAudit, EventsAreAuditedAndEachRefusalCountedOnce) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  test::ScratchDatabase d("mkt_audit");
  db::AuditLogger audit(Json::object(), db::OrmEngine::from_section(d.section()));
  monitoring::MetricsCollector metrics;
  metrics.ensure_market_metrics();
  // The scope bundles what the audit calls share: the two sinks, the session that names the user,
  // and the client address. Both sinks are passed as pointers and may be null, as other tests here
  // show.
  MarketAuditScope scope{&audit, &metrics, Json{{"user_id", 3}, {"username", "ivan"}, {"is_admin", true}}, "10.0.0.9"};

  // This call does two things: it writes the audit row with the result "blocked" and raises the
  // refusal counter. The plain logging call below does just the first.
  audit_blocked(scope, "install", "seo", "plugin", "1.2.0", "plugin_third_party_forbidden", "cdn.example:8443");
  EXPECT_EQ(custom_value(metrics, market_metric::security_block), 1);
  MarketGateEvent allowed{"rollback", "allowed", "seo", "module", "1.0.0", "", "", ""};
  log_market_security_event(scope, allowed);
  // An empty session and no address stand for an event without a known user. The artifact fields
  // are empty as well, as happens when no version was found.
  log_market_security_event(MarketAuditScope{&audit, &metrics, Json::object(), std::nullopt},
                            MarketGateEvent{"dry_run", "blocked", "", "", "", "version_not_found", "", ""});
  // This event was logged as blocked too, yet the counter stays at 1. Counting in both calls would
  // count a refusal twice, because audit_blocked also leaves a log row.
  EXPECT_EQ(custom_value(metrics, market_metric::security_block), 1) << "only audit_blocked counts";

  // Sorting by id gives the rows in the order they were written, which the fixed indexes below
  // rely on.
  Json rows = d.rows("SELECT event_type, action, result, user_id, username, ip_address, resource_type, resource_id, "
                     "severity, details, metadata FROM audit_log ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["event_type"], "security");
  EXPECT_EQ(rows[0]["action"], "market.install");
  EXPECT_EQ(rows[0]["result"], "blocked");
  EXPECT_EQ(rows[0]["user_id"], 3);
  EXPECT_EQ(rows[0]["username"], "ivan");
  EXPECT_EQ(rows[0]["ip_address"], "10.0.0.9");
  EXPECT_EQ(rows[0]["resource_type"], "market_artifact");
  EXPECT_EQ(rows[0]["resource_id"], "seo");
  // Severity follows the result: the blocked install is high, while the allowed rollback further
  // down is medium.
  EXPECT_EQ(rows[0]["severity"], "high");
  EXPECT_EQ(rows[0]["details"], "plugin_third_party_forbidden");
  // The metadata is compared as text after being parsed and dumped again. Spacing in the column
  // then does not matter, but the order of the keys does. The publisher is kept as an empty string
  // when it is not known.
  EXPECT_EQ(Json::parse(rows[0]["metadata"].get<std::string>()).dump(),
            R"({"artifact_id":"seo","artifact_type":"plugin","target_version":"1.2.0",)"
            R"("reason":"plugin_third_party_forbidden","publisher_id":"","source_host":"cdn.example:8443",)"
            R"("event_type":"market_security_gate"})");

  EXPECT_EQ(rows[1]["action"], "market.rollback");
  EXPECT_EQ(rows[1]["severity"], "medium");
  EXPECT_EQ(rows[1]["details"], "rollback") << "no reason: the action";

  EXPECT_TRUE(rows[2]["resource_id"].is_null()) << "an empty artifact id is no resource";
  // Unknown values are stored as NULL and not as 0 or an empty string, so a query for a given user
  // or address does not pick up such events.
  EXPECT_TRUE(rows[2]["user_id"].is_null());
  EXPECT_TRUE(rows[2]["ip_address"].is_null());
}

// The counter does not depend on the audit log: with a null logger the refusal is still counted
// and nothing is thrown.
TEST(MarketAudit, WithoutAuditLoggerStillCounts) {
  monitoring::MetricsCollector metrics;
  audit_blocked(MarketAuditScope{nullptr, &metrics, Json::object(), std::nullopt}, "update", "a", "module", "1",
                "publisher_blocked");
  EXPECT_EQ(custom_value(metrics, market_metric::security_block), 1);
}

// Builds the outcome of a version lookup for the report tests. The reason is filled in when the
// decision is blocked and is null otherwise, so the two fields cannot contradict each other.
Json decision(const std::string& type, Json metadata = Json::object(), bool blocked = false) {
  return Json{{"found", true},
              {"is_blocked", blocked},
              {"block_reason", blocked ? Json("Требуется ядро >= 9.0.0") : Json()},
              {"entry",
               {{"artifact_id", "seo"}, {"artifact_type", type}, {"target_version", "1.2.0"}, {"metadata", metadata}}}};
}

// Builds a source policy in which one flag moves three fields together: the reason, the source
// type and the need for confirmation. A case therefore cannot end up with a first-party source
// that asks for consent.
Json policy(bool confirm) {
  return Json{{"allowed", true},
              {"reason", confirm ? "third_party_module_allowed_with_confirm" : "ok"},
              {"requires_explicit_confirm", confirm},
              {"source_host", "mirror.example"},
              {"source_type", confirm ? "third_party" : "first_party"},
              {"publisher_trust", "unverified"}};
}

// Covers how the execution mode and the artifact type set the level, the restart flag and the
// notes. Dry run gives "none" even for core, because nothing is applied.
TEST(MarketDryRunReport, ImpactAndNotesPerModeAndType) {
  const std::string assess = "Выполнена предварительная оценка влияния установки.";
  const std::string confirm_note = "Для third-party модуля требуется явное confirm_third_party=true.";
  const std::string restart_note = "Операция может потребовать перезапуска затронутых компонентов.";
  const std::string dry = "Режим dry_run: изменения среды не применяются.";
  const std::string agent = "Update Agent выполнит установку; возможен перезапуск затронутых сервисов.";
  const std::string inproc = "Режим in_process: установка может потребовать перезапуска компонентов.";
  // The confirm flag is the policy's input and also decides whether the second note is expected.
  // It does not change the level or the restart flag.
  struct Case {
    Json config;
    std::string type;
    bool confirm;
    std::string level;
    bool restart;
    std::string message;
    std::vector<std::string> notes;
  } cases[] = {
      {nullptr, "module", false, "none", false, dry, {assess}},
      {{{"execution_mode", " DRY_RUN "}}, "core", true, "none", false, dry, {assess, confirm_note}},
      {{{"execution_mode", "agent"}}, "module", false, "medium", true, agent, {assess, restart_note}},
      {{{"execution_mode", "Agent"}}, "theme", true, "low", false, agent, {assess, confirm_note}},
      {{{"execution_mode", "in_process"}}, "plugin", true, "high", true, inproc, {assess, confirm_note, restart_note}},
      {{{"execution_mode", "whatever"}}, "theme", false, "medium", false, inproc, {assess}},
  };
  // The mode is trimmed and compared without regard to case. No configuration reads as dry run,
  // and an unknown mode is handled like in_process. A theme needs no restart in either mode, but
  // its level is low under the agent and medium in process.
  for (const auto& c : cases) {
    Json r = build_market_dry_run_report(decision(c.type), policy(c.confirm), nullptr, nullptr, c.config);
    EXPECT_EQ(r["restart_impact"], (Json{{"level", c.level}, {"requires_restart", c.restart}, {"message", c.message}}))
        << c.config.dump() << " " << c.type;
    // Comparing the whole list also checks the order: the assessment first, then the confirmation,
    // then the restart. The restart note appears just when requires_restart is true.
    EXPECT_EQ(r["notes"], Json(c.notes)) << c.config.dump() << " " << c.type;
    EXPECT_EQ(r["requires_explicit_confirm"], c.confirm);
  }
}

// Passes failing results for both checks and verifies where each value in the report comes from.
// The key order is part of the expected output, so the JSON type has to keep insertion order.
TEST(MarketDryRunReport, KeysInOrderWithResultsAndDefaults) {
  // One dependency is a bare name and the other an object with a minimum version. The report hands
  // both on unchanged, without bringing them to one form.
  Json deps = Json::array({"auth", Json{{"artifact_id", "db"}, {"min_version", "2.0.0"}}});
  Json r = build_market_dry_run_report(decision("module", {{"dependencies", deps}}, true), policy(true),
                                       Json{{"ok", false}, {"missing", {"auth"}}, {"invalid_versions", {"db=1.0, требуется >= 2.0.0"}}, {"message", "x"}},
                                       Json{{"ok", false}, {"error", "Релиз отклонен: нет checksum_sha256"}},
                                       Json{{"execution_mode", "agent"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"artifact_id", "artifact_type", "target_version", "source_host",
                                            "source_type", "publisher_trust", "dependencies", "dependency_check",
                                            "security_check", "compatibility", "restart_impact", "version_conflicts",
                                            "requires_explicit_confirm", "notes"}));
  EXPECT_EQ(r["artifact_id"], "seo");
  EXPECT_EQ(r["target_version"], "1.2.0");
  EXPECT_EQ(r["source_host"], "mirror.example");
  EXPECT_EQ(r["source_type"], "third_party");
  EXPECT_EQ(r["publisher_trust"], "unverified");
  EXPECT_EQ(r["dependencies"], deps);
  // The dependency result passed in also had a "message" key, which is gone here: the report
  // copies the three known keys and drops the rest.
  EXPECT_EQ(r["dependency_check"].dump(),
            R"({"ok":false,"missing":["auth"],"invalid_versions":["db=1.0, требуется >= 2.0.0"]})");
  EXPECT_EQ(r["security_check"], (Json{{"ok", false}, {"error", "Релиз отклонен: нет checksum_sha256"}}));
  // Compatibility is the decision turned round: is_blocked true becomes is_compatible false, with
  // the same reason carried over.
  EXPECT_EQ(r["compatibility"], (Json{{"is_compatible", false}, {"block_reason", "Требуется ядро >= 9.0.0"}}));
  // The conflicts repeat the invalid_versions of the dependency check. The missing "auth" is not
  // listed here, since an absent dependency has no version to conflict.
  EXPECT_EQ(r["version_conflicts"], Json({"db=1.0, требуется >= 2.0.0"}));

  // No results, no entry: ok checks, empty lists, compatible.
  Json bare = build_market_dry_run_report(Json::object(), Json::object());
  EXPECT_EQ(bare["dependencies"], Json::array());
  EXPECT_EQ(bare["dependency_check"].dump(), R"({"ok":true,"missing":[],"invalid_versions":[]})");
  EXPECT_EQ(bare["security_check"].dump(), R"({"ok":true,"error":""})");
  EXPECT_EQ(bare["compatibility"].dump(), R"({"is_compatible":true,"block_reason":null})");
  EXPECT_EQ(bare["requires_explicit_confirm"], false);
}

}  // namespace
}  // namespace qv::market
