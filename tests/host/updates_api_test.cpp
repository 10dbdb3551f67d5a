// The updates admin routes served by the real web host over MariaDB, against a loopback
// registry that answers by channel and a scripted update agent: the guards of all twelve routes,
// the install, core-update and rollback refusals in their order, a dry-run install followed to
// its end and into the history, the jobs, the history limits and the agent status by mode.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/admin_host.hpp"
#include "host/composition.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "support/fake_update_agent.hpp"
#include "support/log_capture.hpp"

namespace qv::host {
namespace {

// Calls the updates admin routes on a host whose configuration points at a loopback registry.
// ChannelRegistry answers from two public Json members, which SetUp fills with releases that each
// lead to a known verdict; it has to run before the host is built, because the registry address
// and the download links contain its port. call() adds the route prefix and an administrator's
// session, and finished() polls a queued job until it ends. Some tests change the configuration of
// the running host through config() and expect the next request to follow it.
const std::string kSum(64, 'a');

// A registry over the real wire protocol whose releases depend on the `channel` query: beta
// releases only on the beta channel, as a registry filters them.
class ChannelRegistry {
 public:
  // The handlers capture `this` and read the Json members at request time, so the data can be
  // filled in after the server has started. There is no lock: SetUp finishes filling them before
  // the host sends its first request.
  ChannelRegistry() {
    auto app = std::make_shared<http::App>();
    app->route("/v1/catalog", {"GET"}, [this](http::RequestContext&) { return http::Response::json(catalog); });
    app->route("/v1/releases/<id>", {"GET"}, [this](http::RequestContext& ctx) {
      // Only the exact text "beta" opens the beta releases; no channel, or any other one, reads as
      // stable.
      const bool beta = ctx.request().query.get_opt("channel").value_or("") == "beta";
      Json out = Json::array();
      // An artifact without an entry gives an empty list with status 200, not an error. A release
      // that names no channel counts as stable.
      for (const Json& r : releases.value(ctx.param("id"), Json::array()))
        if (beta || r.value("channel", "stable") == "stable") out.push_back(r);
      return http::Response::json(out);
    });
    served_ = std::make_unique<hosttest::ServedApp>(app);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(served_->port()); }
  // Host and port without a scheme, so that SetUp can build https links to the same authority that
  // the registry address names over http.
  std::string authority() const { return "127.0.0.1:" + std::to_string(served_->port()); }

  Json catalog = Json::array();
  Json releases = Json::object();

 private:
  // Declared after the Json members and so destroyed before them: the server is gone before the
  // data its handlers read.
  std::unique_ptr<hosttest::ServedApp> served_;
};

Json item(const char* id, const char* type) {
  return {{"artifact_id", id}, {"artifact_type", type}, {"title", id}};
}

class UpdatesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    const std::string https = "https://" + registry_.authority() + "/dl/";
    // The version also names the file, so "1.0.0" gives a link ending in /dl/1.0.0.tar.gz. The
    // registry has no /dl/ route and speaks plain HTTP, so the jobs in these tests complete
    // without any download. `extra` is merged last and can replace a standard field, even with
    // null.
    auto release = [&](const char* version, Json metadata, Json extra = Json::object()) {
      Json r{{"version", version}, {"core_version_min", "1.0.0"}, {"download_url", https + version + ".tar.gz"},
             {"metadata", std::move(metadata)}};
      r.update(extra);
      return r;
    };
    // The three fields a release needs to pass the security gate; rows that should fail there
    // leave one out or change the link.
    const Json signed_meta{{"checksum_sha256", kSum}, {"signature", "sig"}, {"signature_cert_id", "cert"}};
    // Works on a copy, so a dependency added for one release does not leak into the next.
    auto with = [&](Json more) {
      Json m = signed_meta;
      m.update(more);
      return m;
    };
    registry_.catalog = Json::array({item("quillvane-core", "core"), item("mod-ok", "module"),
                                     item("mod-deps", "module"), item("mod-sec", "module")});
    // What the releases are for: core 1.0.13 equals the running version and is not an update.
    // mod-ok 1.0.0 installs, its beta shows on one channel only, and its 0.9.0 has no core bounds.
    // mod-deps 1.0.0 needs an absent "x", and its 2.0.0 needs core 9.0.0 while 1.0.13 runs.
    // mod-sec 1.0.0 has no checksum, 2.0.0 links over plain http, and 3.0.0 points at a foreign
    // host.
    registry_.releases = {
        {"quillvane-core", Json::array({release("1.0.13", signed_meta), release("2.0.0", signed_meta)})},
        {"mod-ok", Json::array({release("1.0.0", signed_meta), release("1.1.0-beta.1", signed_meta, {{"channel", "beta"}}),
                                release("0.9.0", signed_meta, {{"core_version_min", nullptr}})})},
        {"mod-deps",
         Json::array({release("1.0.0", with({{"dependencies", Json::array({"x"})}})),
                      release("2.0.0", with({{"dependencies", Json::array({Json{{"artifact_id", "quillvane"},
                                                                                {"artifact_type", "core"},
                                                                                {"min_version", "9.0.0"}}})}}))})},
        {"mod-sec", Json::array({release("1.0.0", Json{{"signature", "sig"}, {"signature_cert_id", "cert"}}),
                                 release("2.0.0", signed_meta, {{"download_url", "http://" + registry_.authority() + "/x.tar.gz"}}),
                                 release("3.0.0", signed_meta, {{"download_url", "https://elsewhere.example/x.tar.gz"}})})},
    };
    db_ = std::make_unique<test::ScratchDatabase>("updates_api");
    // The registry address is given with a trailing slash on purpose: the replies are expected to
    // show it without one.
    host_ = std::make_unique<hosttest::AdminHost>(
        *db_, std::vector<std::string>{},
        Json{{"app", {{"version", "1.0.13"}}}, {"updates", {{"registry_url", registry_.url() + "/"}}}});
  }

  // A null session makes the request anonymous; without the argument it comes from an
  // administrator.
  hosttest::AdminHost::Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                                  const Json& session = hosttest::admin_session()) {
    return host_->call(method, "/api/v1/admin/updates" + path, body, session);
  }
  // The configuration object of the running host itself, so a change made here applies without a
  // restart.
  ConfigLoader& config() { return host_->web().services().config; }

  // The job once it has ended (the routes answer while it is queued).
  Json finished(const std::string& id) {
    // After 30 s the last state seen is returned instead of a failure, so a stuck job shows up in
    // the caller's check of the status.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto r = call("GET", "/jobs/" + id);
      const std::string status = r.body["job"].value("status", "");
      if (status == "completed" || status == "failed" || std::chrono::steady_clock::now() > until) return r.body["job"];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The registry is declared first and destroyed last, and the host goes before the database, so
  // the host never outlives what it talks to.
  ChannelRegistry registry_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<hosttest::AdminHost> host_;
};

TEST_F(UpdatesApiTest, EveryRouteIsForSignedInAdministratorsOnly) {
  // The job upd-1 does not exist and the POST bodies are empty, yet the expected answers are 401
  // and 403, not 404 or 400: the guards must run before any lookup or validation.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/config"},  {"GET", "/check"},          {"GET", "/catalog"},           {"GET", "/agent/status"},
      {"GET", "/readiness"}, {"GET", "/jobs/upd-1"},   {"GET", "/jobs"},              {"GET", "/history/installed"},
      {"GET", "/history/rollbacks"}, {"POST", "/install"}, {"POST", "/core"},        {"POST", "/rollback"}};
  for (const auto& [method, path] : routes) {
    const Json body = std::string(method) == "POST" ? Json::object() : Json(nullptr);
    // The two refusals differ in form: a missing sign-in is reported in an `errors` array, a
    // missing right in a flat `error` text.
    auto anonymous = call(method, path, body, nullptr);
    EXPECT_EQ(anonymous.status, 401) << path;
    EXPECT_EQ(anonymous.body["errors"][0]["code"], "unauthorized") << path;
    EXPECT_EQ(anonymous.body["errors"][0]["message"], "Authentication required") << path;
    auto op = call(method, path, body, hosttest::operator_session());
    EXPECT_EQ(op.status, 403) << path;
    EXPECT_EQ(op.body, (Json{{"success", false}, {"error", "Недостаточно прав"}})) << path;
  }
}

TEST_F(UpdatesApiTest, ConfigurationCheckAndCatalogue) {
  auto cfg = call("GET", "/config");
  ASSERT_EQ(cfg.status, 200) << cfg.text;
  // Only the registry address and the core version are configured, so the stable channel and the
  // dry_run mode are the defaults.
  EXPECT_EQ(cfg.body, (Json{{"success", true},
                            {"updates",
                             {{"registry_url", registry_.url()},
                              {"channel", "stable"},
                              {"current_core_version", "1.0.13"},
                              {"execution_mode", "dry_run"}}}}));

  // Keeps the order of the reply, so comparing the result also checks that the newer version is
  // offered first.
  auto versions = [](const Json& reply, const char* list, const char* id) {
    std::vector<std::string> out;
    for (const Json& d : reply["decisions"][list])
      if (d["artifact_id"] == id) out.push_back(d["target_version"]);
    return out;
  };
  // The channel is matched without regard to case, and an unknown or absent one falls back to
  // stable. mod-ok 0.9.0 is offered on neither channel, because it names no range of core
  // versions.
  for (const auto& [query, channel] : {std::pair{"?channel=BETA", "beta"}, {"?channel=nightly", "stable"}, {"", "stable"}}) {
    auto check = call("GET", std::string("/check") + query);
    ASSERT_EQ(check.status, 200) << check.text;
    EXPECT_EQ(check.body["channel"], channel);
    EXPECT_EQ(check.body["execution_mode"], "dry_run");
    EXPECT_EQ(check.body["success"], true);
    const std::vector<std::string> offered = std::string(channel) == "beta"
                                                 ? std::vector<std::string>{"1.1.0-beta.1", "1.0.0"}
                                                 : std::vector<std::string>{"1.0.0"};
    EXPECT_EQ(versions(check.body, "compatible_updates", "mod-ok"), offered);
    // The running core's own version is not offered.
    EXPECT_EQ(versions(check.body, "compatible_updates", "quillvane-core"), std::vector<std::string>{"2.0.0"});
  }
  auto catalog = call("GET", "/catalog?channel=beta");
  ASSERT_EQ(catalog.status, 200) << catalog.text;
  // The expected list is not alphabetical, so the comparison also fixes the order in which the
  // reply writes its keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : catalog.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "registry_url", "channel", "current_core_version", "catalog",
                                            "decisions", "execution_mode"}));
  EXPECT_EQ(catalog.body["channel"], "beta");
  EXPECT_EQ(catalog.body["catalog"].size(), 4u);

  // Without updates.registry_url the check, and so the configuration route, take the module registry.
  config().mutate([&](Json& all) {
    // The key is erased rather than emptied, so this shows the fallback for an absent setting. The
    // address goes back in under another key, again with a slash that the reply must not show.
    all["updates"].erase("registry_url");
    all["app"]["module_registry_url"] = registry_.url() + "/";
  });
  EXPECT_EQ(call("GET", "/config").body["updates"]["registry_url"], registry_.url());
  EXPECT_EQ(call("GET", "/check").body["catalog"].size(), 4u);
}

TEST_F(UpdatesApiTest, WritesAreRefusedInTheirOrderWithTheirReasons) {
  // Must exist before the first request, because the log is searched for the refusals at the end.
  test::LogCapture log;
  // One refused request and its full expected reply.
  struct Case {
    const char* path;
    Json body;
    int status;
    std::string error;
    Json block_reason;  // null: none
  };
  // The three mod-sec rows share this text; what tells them apart is the block_reason.
  const std::string gate = "Релиз отклонен security policy";
  // The first "Module" is refused for its capital letter: the type is compared exactly, unlike the
  // channel. A version of blanks counts as missing. The beta release is a 404 because no channel
  // is asked for and stable does not list it, and mod-ok as a plugin is a 404 because the type is
  // part of the lookup. The core's running version is likewise absent from what can be chosen.
  const Case cases[] = {
      {"/install", {{"artifact_id", "mod-ok"}, {"artifact_type", "Module"}, {"version", "1.0.0"}}, 400,
       "artifact_type должен быть module или plugin", nullptr},
      {"/install", {{"artifact_id", "mod-ok"}, {"artifact_type", "module"}, {"version", "  "}}, 400,
       "Нужны artifact_id и version", nullptr},
      {"/install", {{"artifact_id", "mod-ok"}, {"artifact_type", "module"}, {"version", "1.1.0-beta.1"}}, 404,
       "Указанная версия не найдена в доступном каталоге", nullptr},
      {"/install", {{"artifact_id", "mod-ok"}, {"artifact_type", "plugin"}, {"version", "1.0.0"}}, 404,
       "Указанная версия не найдена в доступном каталоге", nullptr},
      {"/install", {{"artifact_id", "mod-ok"}, {"artifact_type", "module"}, {"version", "0.9.0"}}, 400,
       "Версия заблокирована политикой совместимости", "Релиз не содержит core_version_min/core_version_max"},
      {"/install", {{"artifact_id", "mod-deps"}, {"artifact_type", "module"}, {"version", "1.0.0"}}, 400,
       "Не выполнены зависимости релиза", "Отсутствуют зависимости: x"},
      {"/install", {{"artifact_id", "mod-deps"}, {"artifact_type", "module"}, {"version", "2.0.0"}}, 400,
       "Не выполнены зависимости релиза", "Неверные версии зависимостей: core:quillvane=1.0.13, требуется >= 9.0.0"},
      {"/install", {{"artifact_id", "mod-sec"}, {"artifact_type", "module"}, {"version", "1.0.0"}}, 400, gate,
       "Релиз отклонен: отсутствует checksum_sha256"},
      {"/install", {{"artifact_id", "mod-sec"}, {"artifact_type", "module"}, {"version", "2.0.0"}}, 400, gate,
       "Релиз отклонен: разрешены только HTTPS источники"},
      {"/install", {{"artifact_id", "mod-sec"}, {"artifact_type", "module"}, {"version", "3.0.0"}}, 400, gate,
       "Релиз отклонен: download_url вне доверенных источников"},
      {"/core", Json::object(), 400, "Нужно указать version", nullptr},
      {"/core", {{"version", "1.0.13"}}, 404, "Указанная версия ядра не найдена в каталоге", nullptr},
      {"/rollback", {{"artifact_id", "mod-ok"}, {"artifact_type", "theme"}, {"target_version", "1.0.0"}}, 400,
       "artifact_type должен быть core/module/plugin", nullptr},
      {"/rollback", {{"artifact_id", "mod-ok"}, {"artifact_type", "module"}}, 400, "Нужны artifact_id и target_version",
       nullptr},
      {"/rollback",
       {{"artifact_id", "mod-ok"}, {"artifact_type", "module"}, {"target_version", "1.0.0"}, {"reason", "ровно 11 зн"},
        {"confirm_rollback", true}},
       400, "Для rollback требуется обоснование", "reason должен содержать не менее 12 символов"},
      {"/rollback",
       {{"artifact_id", "mod-ok"}, {"artifact_type", "module"}, {"target_version", "1.0.0"}, {"reason", "ровно 12 зна"},
        {"confirm_rollback", false}},
       400, "Rollback требует явного подтверждения", "Передайте confirm_rollback=true"},
      {"/rollback",
       {{"artifact_id", "mod-ok"}, {"artifact_type", "module"}, {"target_version", "1.0.0"}, {"reason", "ровно 12 зна"},
        {"confirm_rollback", " False "}},
       400, "Rollback требует явного подтверждения", "Передайте confirm_rollback=true"},
  };
  // The rollback reasons sit on both sides of the limit of 12, counted in characters: the
  // 11-character text already takes 18 bytes in UTF-8, so a count of bytes would let it pass. The
  // 12-character one gets through and is stopped at the confirmation instead, where the text "
  // False " means the same as false.
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body);
    Json expected{{"success", false}, {"error", c.error}};
    // Added only when there is a reason: the whole body is compared, so a reply without a reason
    // must not carry the key at all.
    if (!c.block_reason.is_null()) expected["block_reason"] = c.block_reason;
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, expected) << c.path << " " << c.body;
  }
  // A body that is no object is refused in the `errors` form, before any field is looked at.
  auto not_object = call("POST", "/install", "[1]");
  EXPECT_EQ(not_object.status, 400);
  EXPECT_EQ(not_object.body["errors"][0]["code"], "value_error");
  // Each policy refusal is a security-gate event; nothing became a job.
  EXPECT_TRUE(log.contains("Updates security gate event")) << log.text();
  // The log has to carry the particular reason, not just the fact of a refusal.
  EXPECT_TRUE(log.contains("download_url вне доверенных источников")) << log.text();
  EXPECT_EQ(call("GET", "/jobs").body["jobs"], Json::array());
}

TEST_F(UpdatesApiTest, JobsRunToTheirEndAndFillTheHistory) {
  // Before any job the history reads empty: the readers make the tables.
  for (const char* path : {"/history/installed", "/history/rollbacks"}) {
    auto empty = call("GET", path);
    EXPECT_EQ(empty.status, 200) << empty.text;
    EXPECT_EQ(empty.body, (Json{{"success", true}, {"items", Json::array()}})) << path;
  }
  // An unknown job is a plain 404 with a flat error text, so a client can tell it from a failed
  // job.
  auto missing = call("GET", "/jobs/upd-000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"success", false}, {"error", "Задача не найдена"}}));

  // The blanks around the id are trimmed before the lookup; the history row further down holds the
  // bare "mod-ok".
  auto install = call("POST", "/install", Json{{"artifact_id", " mod-ok "}, {"artifact_type", "module"}, {"version", "1.0.0"}});
  ASSERT_EQ(install.status, 200) << install.text;
  const Json queued = install.body["job"];
  // The route answers before the work is done: the reply shows the job as queued at 0 percent and
  // without details.
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["progress_percent"], 0);
  EXPECT_FALSE(queued.contains("details"));
  EXPECT_EQ(queued["operation"], "install");
  EXPECT_EQ(queued["requested_by"], 1);
  // The payload holds the link and metadata of the chosen release; the channel is stable because
  // the request named none.
  EXPECT_EQ(queued["payload"], (Json{{"channel", "stable"},
                                     {"download_url", "https://" + registry_.authority() + "/dl/1.0.0.tar.gz"},
                                     {"metadata", {{"checksum_sha256", kSum}, {"signature", "sig"}, {"signature_cert_id", "cert"}}}}));
  // Each job is awaited before the next one is posted, which fixes the order of the jobs and
  // history rows compared below.
  const Json done = finished(queued["id"]);
  EXPECT_EQ(done["status"], "completed") << done;
  EXPECT_EQ(done["progress_percent"], 100);

  auto core = call("POST", "/core", Json{{"version", "2.0.0"}});
  ASSERT_EQ(core.status, 200) << core.text;
  // The request gives only a version; the route itself supplies the artifact id and type of the
  // core.
  EXPECT_EQ(core.body["job"]["artifact_id"], "quillvane-core");
  EXPECT_EQ(core.body["job"]["artifact_type"], "core");
  EXPECT_EQ(core.body["job"]["operation"], "core_update");
  EXPECT_EQ(finished(core.body["job"]["id"])["status"], "completed");

  // Version 0.9.0 is the release that an install refuses for its missing core bounds; a rollback
  // to it is accepted.
  auto rollback = call("POST", "/rollback", Json{{"artifact_id", "mod-ok"}, {"artifact_type", "module"},
                                                 {"target_version", "0.9.0"}, {"reason", "  ровно 12 зна  "},
                                                 {"confirm_rollback", true}});
  ASSERT_EQ(rollback.status, 200) << rollback.text;
  // The blanks around the reason are gone, and the mode is spelled with a hyphen here although the
  // configuration says dry_run.
  EXPECT_EQ(rollback.body["job"]["payload"],
            (Json{{"mode", "dry-run"}, {"reason", "ровно 12 зна"}, {"confirm_rollback", true}}));
  EXPECT_EQ(finished(rollback.body["job"]["id"])["status"], "completed");

  // Newest first.
  std::vector<std::string> ids;
  for (const Json& j : call("GET", "/jobs").body["jobs"]) ids.push_back(j["id"]);
  // Compared by id in the exact order: the rollback came last and is listed first.
  EXPECT_EQ(ids, (std::vector<std::string>{rollback.body["job"]["id"], core.body["job"]["id"], queued["id"]}));

  auto installed = call("GET", "/history/installed");
  ASSERT_EQ(installed.status, 200) << installed.text;
  // Two rows for three jobs: the install and the core update are recorded here, the rollback in
  // its own history.
  ASSERT_EQ(installed.body["items"].size(), 2u) << installed.text;
  // The newest row comes first, so the install, which ran before the core update, is at index 1.
  const Json& first = installed.body["items"][1];
  EXPECT_EQ(first["artifact_id"], "mod-ok");
  EXPECT_EQ(first["version"], "1.0.0");
  EXPECT_EQ(first["source_job_id"], queued["id"]);
  // The metadata comes back as text holding JSON, not as a nested object.
  EXPECT_TRUE(first["metadata_json"].is_string());
  EXPECT_TRUE(first["installed_at"].is_string());
  auto points = call("GET", "/history/rollbacks").body["items"];
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["to_version"], "0.9.0");
  EXPECT_EQ(points[0]["reason"], "ровно 12 зна");
  EXPECT_EQ(points[0]["created_by"], 1);

  // A query string and the number of rows it must return out of the two that exist.
  struct Limit {
    const char* query;
    std::size_t rows;
  };
  // A limit of 0 is raised to 1 instead of returning nothing, and an empty one counts as not
  // given. 501 is accepted and returns both rows; with so few rows this shows only that a large
  // number is no error.
  for (const Limit& l : {Limit{"?limit=0", 1}, {"?limit=501", 2}, {"?limit=", 2}, {"?limit=1", 1}})
    EXPECT_EQ(call("GET", std::string("/history/installed") + l.query).body["items"].size(), l.rows) << l.query;
  // Text and fractions are refused, whereas whole numbers out of range were adjusted above.
  for (const char* path : {"/history/installed?limit=x", "/history/rollbacks?limit=1.5"}) {
    auto bad = call("GET", path);
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(bad.body["errors"][0]["code"], "value_error") << path;
  }
}

TEST_F(UpdatesApiTest, AgentStatusAsksTheAgentOnlyInAgentMode) {
  test::TempDir dir;
  // The agent's socket lies in the temporary directory, which is declared first and so outlives
  // the agent.
  test::FakeUpdateAgent agent(dir.file("agent.sock"));
  agent.set_health({200, R"({"status": "ok"})"});
  // The socket is configured while the mode is still dry_run, so the silence checked below is due
  // to the mode and not to a missing address.
  config().set("updates.agent_socket", agent.socket_path());

  auto dry = call("GET", "/agent/status");
  ASSERT_EQ(dry.status, 200) << dry.text;
  EXPECT_EQ(dry.body, (Json{{"success", true},
                            {"execution_mode", "dry_run"},
                            {"socket_path", agent.socket_path()},
                            {"agent", {{"success", true}, {"message", "Agent check is optional for non-agent mode"}}}}));
  // The fake records what it is asked; an empty record proves that the reply was made without
  // contacting it.
  EXPECT_EQ(agent.seen().size(), 0u);
  auto ready = call("GET", "/readiness");
  ASSERT_EQ(ready.status, 200) << ready.text;
  EXPECT_EQ(ready.body["success"], true);
  EXPECT_EQ(ready.body["execution_mode"], "dry_run");
  EXPECT_TRUE(ready.body["gates"].is_array());

  // The capital letter is deliberate: the mode is recognised regardless of case, but the reply
  // repeats it as it was written.
  config().set("updates.execution_mode", "Agent");
  auto asked = call("GET", "/agent/status");
  ASSERT_EQ(asked.status, 200) << asked.text;
  EXPECT_EQ(asked.body["execution_mode"], "Agent");
  // The agent's own JSON is passed on under `data`, inside the route's success wrapper.
  EXPECT_EQ(asked.body["agent"], (Json{{"success", true}, {"data", {{"status", "ok"}}}}));
  // A fatal check, because the next line reads the first entry. Exactly one request also shows
  // that the dry-run calls above sent none.
  ASSERT_EQ(agent.seen().size(), 1u);
  EXPECT_EQ(agent.seen()[0].target, "/health");

  // A time-out that is no number is a value error of both agent-reading routes.
  config().set("updates.agent_timeout_seconds", "x");
  // The mode is still "Agent" from above, so both routes get as far as reading the time-out.
  for (const char* path : {"/agent/status", "/readiness"}) {
    auto bad = call("GET", path);
    EXPECT_EQ(bad.status, 400) << path << bad.text;
    EXPECT_EQ(bad.body["errors"][0]["code"], "value_error") << path;
  }
}

}  // namespace
}  // namespace qv::host
