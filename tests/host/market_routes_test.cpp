// The market admin routes served by the real web host over MariaDB, with a loopback artifact
// registry: the guards (permission before the body), the input checks, the publisher and
// source-policy administration, and the operations with their gates, jobs, audit rows and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/admin_host.hpp"
#include "support/fake_artifact_registry.hpp"
#include "support/prom_text.hpp"

namespace qv::host {
namespace {

// Sends requests to the market admin routes of a web host and checks replies, jobs, audit rows and
// metrics. SetUp prepares a scratch database and a loopback registry with three artifacts, but the
// host exists only after start(), which a test must call before call(), metric() or
// finished_job(). The artifacts differ in type and download host: a module served by the registry
// itself, and a module and a plugin from an outside host, which sends them down different policy
// paths. An accepted operation becomes a job that ends later, so finished_job() has to be awaited
// before its counters are compared.
constexpr const char* kSum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The tests pass the same version each time, so releases differ only in `url`. Its host is what
// makes one first-party and another third-party; checksum, signature and publisher are equal for
// all of them.
Json release(const std::string& version, const std::string& url) {
  return {{"version", version},
          {"channel", "stable"},
          {"core_version_min", "1.0.0"},
          {"download_url", url},
          {"metadata",
           {{"checksum_sha256", kSum}, {"signature", "sig"}, {"signature_cert_id", "cert"}, {"publisher_id", "acme"}}}};
}

// Starts from the operator's session and changes only the role, so a different answer for the
// auditor comes from `user_role` alone.
Json auditor_session() {
  Json s = hosttest::operator_session();
  s["user_role"] = "auditor";
  return s;
}

// start() is kept apart from SetUp so that a test can choose its configuration. Until it has run,
// `host_` is null and must not be used.
class MarketRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("market_routes");
    const Json items = Json::array({
        {{"artifact_id", "mkt-first"}, {"artifact_type", "module"}, {"title", "First"}, {"publisher_id", "acme"},
         {"latest_version", "1.0.0"}},
        {{"artifact_id", "mkt-outside"}, {"artifact_type", "module"}, {"title", "Outside"}, {"publisher_id", "acme"},
         {"latest_version", "1.0.0"}},
        {{"artifact_id", "mkt-plugin"}, {"artifact_type", "plugin"}, {"title", "Plugin"}, {"publisher_id", "acme"},
         {"latest_version", "1.0.0"}}});
    registry_.set("/registry/v1/catalog", {200, Json{{"items", items}}.dump()});
    // The only release whose download address lies under the `download_base_url` that start()
    // configures; the other two point to outside.example.
    registry_.set("/registry/v1/releases/mkt-first",
                  {200, Json::array({release("1.0.0", registry_.url("/downloads/mkt-first.tar.gz"))}).dump()});
    registry_.set("/registry/v1/releases/mkt-outside",
                  {200, Json::array({release("1.0.0", "https://outside.example/mkt-outside.tar.gz")}).dump()});
    registry_.set("/registry/v1/releases/mkt-plugin",
                  {200, Json::array({release("1.0.0", "https://outside.example/mkt-plugin.tar.gz")}).dump()});
  }

  // The registry as the first-party source (plain HTTP allowed), unless `updates` says otherwise.
  void start(Json updates = Json::object(), Json extra = Json::object()) {
    Json section{{"registry_url", registry_.url("/registry")},
                 {"download_base_url", registry_.url("/downloads")},
                 {"execution_mode", "dry_run"},
                 {"allow_insecure_sources", true}};
    // Replaces whole top-level keys of the section and leaves the others: passing an empty
    // `registry_url` blanks that one and keeps `execution_mode` at "dry_run".
    section.update(updates);
    Json config{{"updates", section}};
    // With `true`, nested objects are merged rather than replaced, so an `extra` that has its own
    // "updates" object adds to the section above instead of wiping it.
    config.update(extra, true);
    host_ = std::make_unique<hosttest::AdminHost>(*db_, std::vector<std::string>{}, config);
  }

  hosttest::AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                                  const Json& session = hosttest::admin_session()) {
    return host_->call(method, "/api/v1/admin/market" + path, body, session);
  }

  // Goes to the host directly, since `/metrics` lies outside the market prefix, and without a
  // session. Callers clamp their first reading with max(0.0, ...), so a negative value counts as
  // nothing counted yet.
  double metric(const std::string& name) {
    return test::sample_value(host_->call("GET", "/metrics", nullptr, nullptr).text, "quillvane_custom_" + name);
  }

  // The job once it has ended (its record is final only with its rows and counters written).
  Json finished_job(const std::string& id) {
    // A steady clock keeps the 30 seconds independent of changes to the wall clock. When they run
    // out, the last job seen is returned as it is, and the caller's check of `status` reports the
    // failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      Json job = call("GET", "/jobs/" + id).body["job"];
      if (job["status"] == "completed" || job["status"] == "failed") return job;
      if (std::chrono::steady_clock::now() > deadline) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Ordered by id, so back() is the newest row and a comparison of the whole array also checks the
  // order of events.
  Json audit_rows(const std::string& action) {
    return db_->rows("SELECT result, severity, details FROM audit_log WHERE action = %s ORDER BY id", {action});
  }

  // Declared first and therefore destroyed last: the host is gone before the database and the
  // registry it talks to.
  test::FakeArtifactRegistry registry_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<hosttest::AdminHost> host_;
};

TEST_F(MarketRoutes, GuardsComeBeforeTheBody) {
  start();
  struct Case {
    const char* method;
    const char* path;
    Json session;
    int status;
    const char* required;  // the permission a 403 names
  };
  const Json op = hosttest::operator_session();
  const Json auditor = auditor_session();
  // The two roles cover different gaps. The auditor lacks `market_view` yet may read the security
  // events; the operator may read but neither run operations (`market_manage`) nor change trust
  // and source rules (`market_policy_edit`). A null session means nobody is signed in.
  const std::vector<Case> cases{
      {"GET", "/catalog", nullptr, 401, ""},
      {"POST", "/install", nullptr, 401, ""},
      {"GET", "/security-events", nullptr, 401, ""},
      {"GET", "/catalog", auditor, 403, "market_view"},
      {"GET", "/catalog/mkt-first", auditor, 403, "market_view"},
      {"GET", "/jobs", auditor, 403, "market_view"},
      {"GET", "/readiness", auditor, 403, "market_view"},
      {"GET", "/security-events", auditor, 200, ""},
      {"GET", "/security-events", op, 200, ""},
      {"POST", "/dry-run", op, 403, "market_manage"},
      {"POST", "/install", op, 403, "market_manage"},
      {"POST", "/update", op, 403, "market_manage"},
      {"POST", "/rollback", op, 403, "market_manage"},
      {"PUT", "/publishers/acme/trust-profile", op, 403, "market_policy_edit"},
      {"POST", "/source-policies", op, 403, "market_policy_edit"},
      {"GET", "/source-policies", op, 200, ""},
      {"GET", "/publishers/acme", op, 200, ""},
  };
  for (const auto& c : cases) {
    // A body that is no JSON: a refusal must come before anything reads it.
    auto r = call(c.method, c.path, std::string(c.method) == "GET" ? Json() : Json("{not json"), c.session);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.text;
    if (c.status == 401) {
      EXPECT_NE(r.text.find("Authentication required"), std::string::npos) << r.text;
    }
    // The whole body is compared, so a 403 may hold nothing beyond the error and the name of the
    // permission.
    if (c.status == 403) {
      EXPECT_EQ(r.body, (Json{{"success", false}, {"error", "Недостаточно прав"}, {"required_permission", c.required}}))
          << c.path;
    }
  }
  // Past the permission, a body that is no JSON object is a value error.
  auto r = call("POST", "/dry-run", Json("[1]"));
  // The operator got 403 from this same route above; the default administrator passes that guard,
  // so this 400 comes from the check of the body.
  EXPECT_EQ(r.status, 400) << r.text;
}

TEST_F(MarketRoutes, InputChecks) {
  start();
  // A null `error` does not mean success: it marks replies whose text is only searched for
  // "value_error", as with the query parameters that are not whole numbers.
  struct Case {
    const char* method;
    std::string path;
    Json body;
    int status;
    Json error;         // `error` of a plain refusal, or null
    Json block_reason;  // null: none expected
  };
  // The type is trimmed and lower-cased before it is judged: " Module " and "CORE" get past it and
  // fail on the missing fields instead. "core" is valid for a rollback but not for a dry run. The
  // unconfirmed rollback has a long enough reason, so only the confirmation, given as the text
  // "false", can stop it.
  const std::vector<Case> cases{
      {"POST", "/dry-run", {{"artifact_id", "mkt-first"}, {"artifact_type", "core"}, {"version", "1.0.0"}}, 400,
       "artifact_type должен быть module или plugin", nullptr},
      {"POST", "/install", {{"artifact_type", " Module "}, {"version", "1.0.0"}}, 400, "Нужны artifact_id и version",
       nullptr},
      {"POST", "/update", {{"artifact_id", "mkt-first"}, {"artifact_type", "plugin"}}, 400,
       "Нужны artifact_id и version", nullptr},
      {"POST", "/rollback", {{"artifact_id", "x"}, {"artifact_type", "theme"}, {"target_version", "1"}}, 400,
       "artifact_type должен быть core/module/plugin", nullptr},
      {"POST", "/rollback", {{"artifact_id", "x"}, {"artifact_type", "CORE"}}, 400,
       "Нужны artifact_id и target_version", nullptr},
      {"POST", "/rollback",
       {{"artifact_id", "x"}, {"artifact_type", "module"}, {"target_version", "1"}, {"reason", "достаточно длинная причина"},
        {"confirm_rollback", "false"}},
       400, "Rollback требует явного подтверждения", "Передайте confirm_rollback=true"},
      {"GET", "/jobs/upd-000000000000", nullptr, 404, "Задача не найдена", nullptr},
      {"GET", "/catalog?page=x", nullptr, 400, nullptr, nullptr},
      {"GET", "/security-events?per_page=y", nullptr, 400, nullptr, nullptr},
      {"GET", "/history?limit=1.5", nullptr, 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << " " << r.text;
    if (!c.error.is_null()) {
      EXPECT_EQ(r.body["error"], c.error) << r.text;
    }
    if (!c.block_reason.is_null()) {
      EXPECT_EQ(r.body["block_reason"], c.block_reason) << r.text;
    }
    if (c.error.is_null()) {
      EXPECT_NE(r.text.find("value_error"), std::string::npos) << r.text;
    }
  }

  // Clamps: the page sizes as read back in the pagination.
  EXPECT_EQ(call("GET", "/catalog?per_page=0").body["pagination"]["per_page"], 1);
  // The ceilings differ by route: 500 becomes 100 in the catalogue but 200 for security events.
  // The floor is 1 for both.
  EXPECT_EQ(call("GET", "/catalog?per_page=500").body["pagination"]["per_page"], 100);
  EXPECT_EQ(call("GET", "/security-events?per_page=500").body["pagination"]["per_page"], 200);
  // One event so far: the unconfirmed rollback above was written as blocked.
  EXPECT_EQ(call("GET", "/security-events?per_page=0&page=-3").body["pagination"],
            (Json{{"page", 1}, {"per_page", 1}, {"total", 1}, {"pages", 1}}));
  // A limit of 0 is accepted, not refused. No rollback has been carried out in this test, so the
  // list is empty.
  auto history = call("GET", "/history?limit=0");
  EXPECT_EQ(history.status, 200) << history.text;
  EXPECT_EQ(history.body["rollbacks"], Json::array());
}

TEST_F(MarketRoutes, PublishersAndSourcePolicies) {
  start();
  auto added = call("POST", "/source-policies", {{"host", "HTTPS://Mirror.Example:8443/x"}, {"artifact_type", "ANY"}});
  ASSERT_EQ(added.status, 200) << added.text;
  EXPECT_EQ(added.body["policy"],
            (Json{{"host", "mirror.example:8443"}, {"artifact_type", "any"}, {"action", "allow"}, {"enabled", true}}));
  // The text "false" is false; the same rule only changes its flag.
  auto off = call("POST", "/source-policies", {{"host", "https://mirror.example:8443"}, {"artifact_type", "any"},
                                               {"enabled", "false"}});
  EXPECT_EQ(off.body["policy"]["enabled"], false) << off.text;
  auto listed = call("GET", "/source-policies").body["items"];
  // Two posts, one row: both spellings of the address reduce to the same host, so the second one
  // updated the rule instead of adding another.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["host"], "mirror.example:8443");
  EXPECT_EQ(listed[0]["enabled"], false);

  struct Refused {
    Json body;
    const char* error;
  };
  // A bare "mirror.example" without a scheme gets the same error as no host at all, so the value
  // has to be written as a URL.
  for (const auto& c : std::vector<Refused>{{{{"host", "mirror.example"}}, "Нужен host"},
                                            {Json::object(), "Нужен host"},
                                            {{{"host", "https://m.example"}, {"artifact_type", "theme"}}, "Некорректный artifact_type"},
                                            {{{"host", "https://m.example"}, {"action", "block"}}, "Некорректный action"}}) {
    auto r = call("POST", "/source-policies", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.body["error"], c.error) << r.text;
  }

  // Spaces and case are removed before the profile is checked and stored.
  auto trust = call("PUT", "/publishers/acme/trust-profile", {{"trust_profile", " TRUSTED "}});
  ASSERT_EQ(trust.status, 200) << trust.text;
  EXPECT_EQ(trust.body["publisher"]["trust_profile"], "trusted");
  EXPECT_TRUE(trust.body["publisher"]["last_checked_at"].is_string()) << trust.text;
  // Read straight from the table, because the reply alone would not prove that the profile was
  // written.
  EXPECT_EQ(db_->rows("SELECT trust_profile FROM market_publishers WHERE publisher_id = 'acme'")[0]["trust_profile"],
            "trusted");
  for (const Json& body : {Json{{"trust_profile", "x"}}, Json::object()}) {
    auto r = call("PUT", "/publishers/acme/trust-profile", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.body["error"], "Некорректный trust_profile");
  }
  // An unknown publisher is not a 404: it is answered with the `unverified` profile and no check
  // time.
  EXPECT_EQ(call("GET", "/publishers/nobody").body["publisher"],
            (Json{{"publisher_id", "nobody"}, {"trust_profile", "unverified"}, {"last_checked_at", nullptr}}));

  // Writes that fail are reported: the tables give way to views no row can be written into.
  db_->sql("DROP TABLE market_publishers");
  // A view over a constant SELECT can be read but not inserted into, so the name still exists
  // while each write to it fails. This has to stay at the end of the test, since the real tables
  // are gone from here on.
  db_->sql("CREATE VIEW market_publishers AS SELECT 1 AS publisher_id");
  db_->sql("DROP TABLE market_source_policies");
  db_->sql("CREATE VIEW market_source_policies AS SELECT 1 AS host");
  auto trust_down = call("PUT", "/publishers/acme/trust-profile", {{"trust_profile", "blocked"}});
  // The failed write must surface as a 500, not as a success that hides the lost change.
  EXPECT_EQ(trust_down.status, 500) << trust_down.text;
  auto policy_down = call("POST", "/source-policies", {{"host", "https://m.example"}});
  EXPECT_EQ(policy_down.status, 500) << policy_down.text;
}

TEST_F(MarketRoutes, OutsideModuleUnderTheReleasePolicy) {
  start();
  // Allows the outside host in the source policies first, so the refusals below can only come from
  // the release policy and the confirmation gate.
  ASSERT_EQ(call("POST", "/source-policies", {{"host", "https://outside.example"}, {"artifact_type", "any"}}).status,
            200);
  const Json target{{"artifact_id", "mkt-outside"}, {"artifact_type", "module"}, {"version", "1.0.0"}};
  // The first-party hosts are configured, so the release policy trusts only them.
  auto dry = call("POST", "/dry-run", target);
  EXPECT_EQ(dry.status, 400) << dry.text;
  EXPECT_EQ(dry.body["error"], "Релиз отклонен security policy");
  EXPECT_EQ(dry.body["block_reason"], "Релиз отклонен: download_url вне доверенных источников");
  // The confirmation gate comes before the security gate.
  for (const Json& confirm : {Json(), Json("false"), Json(false)}) {
    Json body = target;
    // Null stands for the field being left out. Absent, the text "false" and the boolean false
    // must all count as not confirmed.
    if (!confirm.is_null()) body["confirm_third_party"] = confirm;
    auto r = call("POST", "/install", body);
    EXPECT_EQ(r.status, 409) << confirm.dump() << " " << r.text;
    // The 409 brings the report along, so the caller sees the source host that has to be
    // confirmed.
    EXPECT_EQ(r.body["block_reason"], "dry_run_confirmation_required");
    EXPECT_EQ(r.body["dry_run_report"]["requires_explicit_confirm"], true) << r.text;
    EXPECT_EQ(r.body["dry_run_report"]["source_host"], "outside.example") << r.text;
  }
  // With the confirmation given, the first gate opens and the request reaches the security gate,
  // which turns the 409 into the 400 already seen in the dry run.
  Json confirmed = target;
  confirmed["confirm_third_party"] = true;
  auto r = call("POST", "/install", confirmed);
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_EQ(r.body["error"], "Релиз отклонен security policy");
  // None of the four refused installs may have left a job behind.
  EXPECT_EQ(call("GET", "/jobs").body["jobs"], Json::array());
}

TEST_F(MarketRoutes, OutsideModuleWithoutFirstPartyHosts) {
  // Both first-party addresses are blank, and the registry is named through
  // `app.module_registry_url` instead. With no first-party hosts to hold the release to, the same
  // module as in the previous test can now pass.
  start({{"registry_url", ""}, {"download_base_url", ""}}, {{"app", {{"module_registry_url", registry_.url("/registry")}}}});
  ASSERT_EQ(call("POST", "/source-policies", {{"host", "https://outside.example"}, {"artifact_type", "any"}}).status,
            200);
  const Json target{{"artifact_id", "mkt-outside"}, {"artifact_type", "module"}, {"version", "1.0.0"}};
  auto dry = call("POST", "/dry-run", target);
  ASSERT_EQ(dry.status, 200) << dry.text;
  const Json& report = dry.body["dry_run_report"];
  EXPECT_EQ(report["requires_explicit_confirm"], true);
  EXPECT_EQ(report["source_type"], "third_party");
  // Searches among all notes, so others may be added without breaking the test.
  EXPECT_NE(std::find(report["notes"].begin(), report["notes"].end(),
                      Json("Для third-party модуля требуется явное confirm_third_party=true.")),
            report["notes"].end())
      << report.dump();
  // Keys that begin with an underscore must not reach the caller, so the whole report is scanned
  // for them.
  for (const auto& [key, _] : report.items()) EXPECT_NE(key.front(), '_') << key;
  Json confirmed = target;
  // The text "true" confirms just as the boolean does in the previous test.
  confirmed["confirm_third_party"] = "true";
  auto r = call("POST", "/install", confirmed);
  ASSERT_EQ(r.status, 200) << r.text;
  // Only the queued state is checked here; the test does not wait for the job or look at how it
  // ends.
  EXPECT_EQ(r.body["job"]["status"], "queued");
  // The trust and source found by the checks are stored with the job, compared here as a whole
  // object.
  EXPECT_EQ(r.body["job"]["payload"]["market"],
            (Json{{"publisher_trust", "unverified"}, {"source_host", "outside.example"}, {"source_type", "third_party"}}));
  EXPECT_EQ(r.body["job"]["payload"]["download_url"], "https://outside.example/mkt-outside.tar.gz");
}

TEST_F(MarketRoutes, RefusalsAndOperationsAreAuditedAndCounted) {
  start();
  // A plugin from elsewhere: refused once, audited once, counted once.
  const double blocks = std::max(0.0, metric("market_security_block_total"));
  // Unlike an outside module, an outside plugin gets no offer to confirm: the reply is a 400 at
  // once, not a 409.
  auto plugin = call("POST", "/install", {{"artifact_id", "mkt-plugin"}, {"artifact_type", "plugin"}, {"version", "1.0.0"}});
  EXPECT_EQ(plugin.status, 400) << plugin.text;
  EXPECT_EQ(plugin.body["error"], "Релиз отклонен source/publisher policy");
  EXPECT_EQ(plugin.body["block_reason"], "plugin_third_party_forbidden");
  EXPECT_EQ(audit_rows("market.install"),
            (Json::array({{{"result", "blocked"}, {"severity", "high"}, {"details", "plugin_third_party_forbidden"}}})));
  // Compared with the reading taken before the request, so the test does not depend on what the
  // counter held at the start.
  EXPECT_EQ(metric("market_security_block_total"), blocks + 1);

  // The catalogue knows only version 1.0.0. This refusal is also the single `market.dry_run` row
  // counted further down, because the dry run that succeeds writes none.
  auto missing = call("POST", "/dry-run", {{"artifact_id", "mkt-first"}, {"artifact_type", "module"}, {"version", "9.9.9"}});
  EXPECT_EQ(missing.status, 404) << missing.text;
  EXPECT_EQ(missing.body["error"], "Версия не найдена в каталоге");
  // A version that is not found counts as a block as well, hence the second step on the same
  // counter.
  EXPECT_EQ(metric("market_security_block_total"), blocks + 2);

  // A first-party release passing every gate: a queued job, counted as a success once it ends.
  const double successes = std::max(0.0, metric("market_install_success_total"));
  auto dry = call("POST", "/dry-run", {{"artifact_id", "mkt-first"}, {"artifact_type", "module"}, {"version", "1.0.0"}});
  ASSERT_EQ(dry.status, 200) << dry.text;
  EXPECT_EQ(dry.body["dry_run_report"]["source_type"], "first_party");
  auto install = call("POST", "/install", {{"artifact_id", "mkt-first"}, {"artifact_type", "module"}, {"version", "1.0.0"}});
  ASSERT_EQ(install.status, 200) << install.text;
  EXPECT_EQ(install.body["job"]["status"], "queued");
  EXPECT_EQ(install.body["job"]["requested_by"], 1);
  // The wait has to come before the counter is read: a job that is still queued has not raised it
  // yet.
  EXPECT_EQ(finished_job(install.body["job"]["id"].get<std::string>())["status"], "completed");
  EXPECT_EQ(metric("market_install_success_total"), successes + 1);
  // The last row is taken because the blocked plugin already wrote one under the same action.
  EXPECT_EQ(audit_rows("market.install").back(),
            (Json{{"result", "allowed"}, {"severity", "medium"}, {"details", "install"}}));
  // The dry run wrote no "allowed" event; the auditor reads the install's.
  EXPECT_EQ(audit_rows("market.dry_run").size(), 1u);
  auto events = call("GET", "/security-events?result=allowed", nullptr, auditor_session());
  ASSERT_EQ(events.status, 200) << events.text;
  ASSERT_EQ(events.body["items"].size(), 1u) << events.text;
  EXPECT_EQ(events.body["items"][0]["action"], "market.install");
  EXPECT_EQ(events.body["items"][0]["artifact_id"], "mkt-first");
  auto history = call("GET", "/history?artifact_id=mkt-first");
  // Only the install shows up as a job; the dry runs of the same artifact made none.
  EXPECT_EQ(history.body["jobs"].size(), 1u) << history.text;

  // A rollback reason of 11 characters: refused, counted as a failure.
  const double failures = std::max(0.0, metric("market_install_failed_total"));
  // The limit is 12 and counts characters, not bytes: this reason has 11 Cyrillic letters, which
  // take 22 bytes in UTF-8 and would pass a check of the byte length.
  auto short_reason = call("POST", "/rollback", {{"artifact_id", "mkt-first"}, {"artifact_type", "module"},
                                                 {"target_version", "0.9.0"}, {"reason", "одиннадцать"},
                                                 {"confirm_rollback", true}});
  EXPECT_EQ(short_reason.status, 400) << short_reason.text;
  EXPECT_EQ(short_reason.body["block_reason"], "reason должен содержать не менее 12 символов");
  // A refused rollback raises the failure counter of installs; there is no separate one in this
  // check.
  EXPECT_EQ(metric("market_install_failed_total"), failures + 1);
  auto rollback = call("POST", "/rollback", {{"artifact_id", "mkt-first"}, {"artifact_type", "module"},
                                             {"target_version", "0.9.0"}, {"reason", "откат после проверки"},
                                             {"confirm_rollback", "true"}});
  ASSERT_EQ(rollback.status, 200) << rollback.text;
  EXPECT_EQ(rollback.body["job"]["operation"], "rollback");
  // The text "true" from the request is stored as a boolean, and `market` stays empty for a
  // rollback, whereas the outside module's install filled it with trust and source.
  EXPECT_EQ(rollback.body["job"]["payload"],
            (Json{{"reason", "откат после проверки"}, {"confirm_rollback", true}, {"market", Json::object()}}));
  // The audit row keeps a short code, `rollback_reason_too_short`, where the reply had a sentence.
  // Both attempts are recorded, the refused one first.
  EXPECT_EQ(audit_rows("market.rollback"),
            (Json::array({{{"result", "blocked"}, {"severity", "high"}, {"details", "rollback_reason_too_short"}},
                          {{"result", "allowed"}, {"severity", "medium"}, {"details", "rollback"}}})));
}

}  // namespace
}  // namespace qv::host
