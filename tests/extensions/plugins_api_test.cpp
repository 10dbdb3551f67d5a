// The plugins admin API on the real binary with MariaDB and plugins built out of tree: start-up
// loading, the thirteen rules and their guards, listings, configuration and distribution modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "extensions/binary_app.hpp"
#include "support/read_only_dir.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

// Runs the application binary on plugin files laid out by each test and compares its HTTP answers
// with what it leaves in its log, database and configuration file. A test first places libraries
// and sources, since start-up is what scans them, then calls `start` and talks to the admin API.
// The probe plugins write notes into a directory whose path reaches the process through `env()`,
// and `noted` counts their lines. That is how a test can tell how often plugin code really ran
// inside another process.
class PluginsApi : public BinaryApp {
 protected:
  void SetUp() override {
    BinaryApp::SetUp();
    // A skip in the base `SetUp` returns only from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    probes_ = std::make_unique<test::TempDir>();
  }
  std::vector<std::string> env() { return {"PROBE_DIR=" + probes_->path()}; }
  std::size_t noted(const std::string& file) {
    // A file that was never written counts as zero lines, so a test can show that some code did
    // not run at all.
    std::string text = fs::exists(probes_->file(file)) ? test::read_file(probes_->file(file)) : "";
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
  }
  std::unique_ptr<test::TempDir> probes_;
};

TEST_F(PluginsApi, StartUpLoadsBuiltinsInNameOrderAndLeavesBrokenPluginsOut) {
  // `two` is placed before `one`, so the expected load order can come only from the names.
  place("builtin/two_plugin.so", "builtin/two_plugin.so");
  place("builtin/one_plugin.so", "builtin/one_plugin.so");
  place("other_abi/plugin.so", "builtin/abi_plugin.so");
  place("throwing/plugin.so", "builtin/bad_plugin.so");
  place("basic/plugin.so", "demo/plugin.so");
  start({}, {}, env());
  std::string log = app_->log();
  auto one = log.find("Loaded builtin plugin: one");
  auto two = log.find("Loaded builtin plugin: two");
  ASSERT_NE(one, std::string::npos) << log;
  EXPECT_LT(one, two);
  EXPECT_NE(log.find("Error loading builtin plugin abi: built for plugin ABI"), std::string::npos);
  EXPECT_NE(log.find("Error loading builtin plugin bad: probe constructor refuses"), std::string::npos);
  Json listed = admin_call("GET", "/api/v1/admin/plugins", 200)["plugins"];
  std::vector<std::string> names;
  for (auto it = listed.begin(); it != listed.end(); ++it) names.push_back(it.key());
  // The built-in plugins come first and `demo` last, although it sorts before most of them. `auth`
  // and `validation` are present without being placed by the test, and neither broken plugin is
  // listed.
  EXPECT_EQ(names, (std::vector<std::string>{"auth", "one", "two", "validation", "demo"}));
  EXPECT_EQ(listed["demo"]["status"], "started");
  EXPECT_EQ(listed["auth"]["is_required"], true);
  EXPECT_EQ(noted("probe-ctor.log"), 2u);  // the throw-away instance and the real one
}

TEST_F(PluginsApi, WithoutTheValidationPluginTheStartEnds) {
  fs::remove(app_->dir.file("plugins/builtin/validation_plugin.so"));
  // This test calls `run` and not `start`, as the process is expected to exit by itself, so the
  // configuration has to be written by hand.
  app_->config(config_text({}));
  auto r = app_->run({});
  EXPECT_EQ(r.exit_code, 1);
  std::string out = r.out + r.err;
  auto missing = out.find("FR-065: Обязательный плагин quillvane-plugin-validation не загружен");
  auto refused = out.find("Не все обязательные компоненты загружены. Приложение не может быть запущено.");
  // Both positions are checked before they are compared, because `npos` is the largest value and
  // would make a missing second message look like a later one.
  ASSERT_NE(missing, std::string::npos) << out;
  ASSERT_NE(refused, std::string::npos) << out;
  // The line naming the plugin must come before the general refusal.
  EXPECT_LT(missing, refused);
}

TEST_F(PluginsApi, EveryRuleNeedsAnAdministrator) {
  start();
  struct Rule {
    std::string method, path;
  };
  // Fifteen method and path pairs on thirteen paths: `config` and `execution-order` each answer
  // both GET and POST.
  std::vector<Rule> rules = {{"GET", "/plugins"},
                             {"GET", "/plugins/auth/info"},
                             {"POST", "/plugins/demo/load"},
                             {"POST", "/plugins/demo/unload"},
                             {"POST", "/plugins/demo/reload"},
                             {"POST", "/plugins/demo/start"},
                             {"POST", "/plugins/demo/stop"},
                             {"GET", "/plugins/auth/config"},
                             {"POST", "/plugins/auth/config"},
                             {"GET", "/plugins/auth/metrics"},
                             {"GET", "/plugins/metrics"},
                             {"GET", "/plugins/auth/logs"},
                             {"GET", "/plugins/execution-order"},
                             {"POST", "/plugins/execution-order"},
                             {"GET", "/plugins/containers"}};
  for (const auto& r : rules) {
    // `session(false)` is a signed-in user without administrator rights, which gives 403, while
    // the call below without a session gives 401. No `demo` plugin was placed, so the refusal must
    // come before the plugin is looked up.
    auto refused = call(r.method, "/api/v1/admin" + r.path, session(false), r.method == "POST" ? "{}" : "");
    EXPECT_EQ(refused.status, 403) << r.method << " " << r.path;
    // With exceptions turned off, a body that is not JSON parses to a discarded value and fails
    // the comparison, without throwing out of the loop.
    EXPECT_EQ(Json::parse(refused.body, nullptr, false), (Json{{"success", false}, {"error", "Недостаточно прав"}}))
        << r.path;
    EXPECT_EQ(call(r.method, "/api/v1/admin" + r.path).status, 401) << r.path;
  }
}

TEST_F(PluginsApi, LifecycleThroughTheApi) {
  place("basic/plugin.so", "demo/plugin.so");
  place("basic/plugin.so", "both/plugin.so");
  write("both/plugin.cpp", "// the source form\n");
  // Only `both` is listed under `enabled`, so it is started with the application while `demo`
  // stays available for the calls below.
  start("  distribution: dev\n", "plugins:\n  enabled: [both]\n", env());
  // Development mode takes the compiled form of "both" and records nothing.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/both/info", 200)["plugin"]["status"], "started");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `" + name_ + "`.audit_log WHERE event_type = 'security'")[0]["n"], 0);

  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/demo/info", 200)["plugin"]["status"], "available");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/load", 200),
            (Json{{"success", true}, {"message", "Plugin demo loaded and started"}}));
  EXPECT_EQ(call("GET", "/api/plugins/demo/ping").body, "probe");
  // Three different reasons end in the same 500: `demo` has just been loaded, `auth` has been
  // loaded since start-up, and `ghost` has no directory.
  for (const char* name : {"demo", "auth", "ghost"})
    EXPECT_EQ(admin_call("POST", std::string("/api/v1/admin/plugins/") + name + "/load", 500)["error"],
              std::string("Failed to load plugin ") + name);

  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/auth/stop", 403)["error"],
            "Плагин auth является обязательным и не может быть остановлен");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/auth/unload", 403)["error"],
            "Плагин auth является обязательным и не может быть выгружен");
  // The refused stop and unload must leave the required plugin running.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/auth/info", 200)["plugin"]["status"], "started");

  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/stop", 200)["message"], "Plugin demo stopped");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/start", 200)["message"], "Plugin demo started");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/reload", 200)["message"], "Plugin demo reloaded");
  // The reload sets this time; after the unload below it is null again.
  EXPECT_FALSE(admin_call("GET", "/api/v1/admin/plugins/demo/metrics", 200)["metrics"]["last_reload_at"].is_null());
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/unload", 200)["message"], "Plugin demo unloaded");

  // After the unload: the route answers, the logs remain, the metrics are zeros.
  EXPECT_EQ(call("GET", "/api/plugins/demo/ping").body, "probe");
  // A limit that is not a number is no error: the call still answers 200 with entries.
  Json logs = admin_call("GET", "/api/v1/admin/plugins/demo/logs?limit=nope", 200)["logs"];
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back()["message"], "lifecycle:stopped");
  // One matching entry is enough. The plugin's start message must appear with `***` in place of
  // the value it logged.
  bool masked = false;
  for (const auto& e : logs)
    masked = masked || e["message"].get<std::string>().find("probe probe started with ***") != std::string::npos;
  EXPECT_TRUE(masked) << logs.dump();
  // An unknown level matches no entry and gives an empty list, even though messages starting with
  // `lifecycle:` exist.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/demo/logs?level=lifecycle", 200)["logs"], Json::array());
  Json metrics = admin_call("GET", "/api/v1/admin/plugins/demo/metrics", 200)["metrics"];
  EXPECT_EQ(metrics["middleware_requests_total"], 0);
  EXPECT_TRUE(metrics["last_reload_at"].is_null());
  // The overall listing drops the unloaded plugin, while the call for that single plugin still
  // answers with zeros.
  EXPECT_FALSE(admin_call("GET", "/api/v1/admin/plugins/metrics", 200)["metrics"].contains("demo"));

  // Reloading an unloaded directory loads it and leaves it "loaded".
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/reload", 200)["message"], "Plugin demo reloaded");
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/demo/info", 200)["plugin"]["status"], "loaded");
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/ghost/info", 404)["error"], "Plugin ghost not found");

  // Execution order: an unknown name changes nothing.
  Json order = admin_call("GET", "/api/v1/admin/plugins/execution-order", 200)["order"];
  // `demo` is known and `ghost` is not, and the whole list is refused: the order read back below
  // equals the one saved above. A body without the `order` key is a 400 instead.
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/execution-order", 500, R"({"order": ["demo", "ghost"]})")["error"],
            "Failed to update execution order");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/execution-order", 400, R"({"ord": []})")["error"], "Order list required");
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/execution-order", 200)["order"], order);
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/execution-order", 200, R"({"order": ["demo"]})")["message"],
            "Execution order updated");
  // The posted list replaces the order as a whole, so the names left out of it are gone.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/execution-order", 200)["order"], (Json{"demo"}));
  EXPECT_TRUE(admin_call("GET", "/api/v1/admin/plugins/containers", 200)["containers"].is_object());
}

TEST_F(PluginsApi, ListingFiltersAndPluginsThatAreNotLoaded) {
  place("basic/plugin.so", "demo/plugin.so");
  place("needy/plugin.so", "needy/plugin.so");
  place("marker/plugin.so", "_old/plugin.so");
  place("bad_minimum/plugin.so", "bad_minimum/plugin.so");
  place("short_version/plugin.so", "short_version/plugin.so");
  write("bad_minimum/module.json", R"({"name": "bad_minimum", "version": "1.0.0", "module_type": "functional", "core_version_min": "1.0.0"})");
  start({}, {}, env());
  Json loaded = admin_call("GET", "/api/v1/admin/plugins", 200);
  // A directory whose name starts with an underscore is not loaded at start-up, and plugins that
  // are not loaded appear only when asked for.
  EXPECT_FALSE(loaded["plugins"].contains("_old"));
  // Filters that were not given are echoed as null, so the four keys are always there.
  EXPECT_EQ(loaded["filters_applied"], (Json{{"search", nullptr}, {"status", nullptr}, {"compatible", nullptr}, {"required", nullptr}}));
  EXPECT_EQ(loaded["plugins"]["needy"]["compatibility"]["error"], "Missing dependency: x");
  EXPECT_EQ(loaded["plugins"]["bad_minimum"]["compatibility"]["is_compatible"], true);
  Json short_version = loaded["plugins"]["short_version"]["compatibility"];
  // A version that cannot be checked gives a warning and still counts as compatible; only the
  // fixed beginning of the warning is compared.
  EXPECT_EQ(short_version["is_compatible"], true);
  EXPECT_EQ(short_version["warning"].get<std::string>().rfind("Could not check compatibility: ", 0), 0u) << short_version;

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // `status=available` alone finds nothing because plugins that are not loaded are left out before
  // the filter matters; with `include_available` the same query finds `_old`. The `TRUE` and
  // `PROBE` rows show that letter case does not matter.
  for (const Case& c : std::vector<Case>{
           {"status=available", {}},
           {"status=available&include_available=TRUE", {"_old"}},
           {"search=PROBE%20AUTHOR", {"demo"}},
           {"search=marker%20author&include_available=true", {"_old"}},
           {"compatible=false", {"needy"}},
           {"required=true", {"auth", "validation"}},
       }) {
    Json r = admin_call("GET", "/api/v1/admin/plugins?" + c.query, 200);
    std::vector<std::string> names;
    for (auto it = r["plugins"].begin(); it != r["plugins"].end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, c.names) << c.query;
    // The total counts the plugins left after filtering, not all that exist.
    EXPECT_EQ(r["total"], c.names.size());
  }
  Json marker = admin_call("GET", "/api/v1/admin/plugins/_old/info", 200)["plugin"];
  // The address uses the directory name `_old`, while the reported name comes from the plugin's
  // own metadata.
  EXPECT_EQ(marker["name"], "marker");
  EXPECT_EQ(marker["version"], "2.1.0");
  EXPECT_EQ(marker["status"], "available");
  EXPECT_EQ(marker["is_loaded"], false);
  // Listing it ran none of its code.
  EXPECT_EQ(noted("marker-static.log"), 0u);
  EXPECT_EQ(noted("marker-ctor.log"), 0u);
}

TEST_F(PluginsApi, ConfigurationChanges) {
  place("basic/plugin.so", "demo/plugin.so");
  start({}, "plugins:\n  demo:\n    old: 1\n", env());
  std::string file = app_->dir.file("config.yml");

  Json updated = admin_call("POST", "/api/v1/admin/plugins/demo/config", 200, R"({"config": {"x": 1}})");
  EXPECT_EQ(updated, (Json{{"success", true}, {"message", "Plugin demo configuration updated"}, {"reloaded", true}, {"file_saved", true}}));
  EXPECT_NE(test::read_file(file).find("x: 1"), std::string::npos);
  struct stat st{};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions: the rewritten file may be read
  // and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool backup = false;
  for (const auto& e : fs::directory_iterator(app_->dir.path()))
    backup = backup || e.path().filename().string().rfind("config.yml.bak.", 0) == 0;
  EXPECT_TRUE(backup);
  Json audit = rows("SELECT action, severity, metadata FROM `" + name_ + "`.audit_log WHERE event_type = 'config_change'");
  ASSERT_EQ(audit.size(), 1u) << audit.dump();
  EXPECT_EQ(audit[0]["action"], "Plugin configuration updated: demo");
  // The audit record names the changed keys but not their values. The column arrives as text, so
  // it is parsed before comparing.
  EXPECT_EQ(Json::parse(audit[0]["metadata"].get<std::string>()), (Json{{"plugin", "demo"}, {"keys", {"x"}}}));
  // One start with the application and one from the reload that followed the update.
  EXPECT_EQ(noted("probe-start.log"), 2u);

  // Refused by the plugin: 500, the file as it was, the old values.
  std::string before = test::read_file(file);
  // `x` is sent as 2 next to the key the plugin rejects, so the later read of `x` as 1 shows that
  // the refused change was undone as a whole. `old` is still there because an accepted update is
  // merged into the existing values.
  Json refused = admin_call("POST", "/api/v1/admin/plugins/demo/config", 500, R"({"config": {"x": 2, "reject": true}})");
  EXPECT_EQ(refused, (Json{{"success", false}, {"error", "Failed to update plugin demo configuration"}, {"file_error", nullptr}}));
  EXPECT_EQ(test::read_file(file), before);
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/demo/config", 200),
            (Json{{"success", true}, {"config", {{"old", 1}, {"x", 1}}}, {"config_schema", nullptr}}));

  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/config", 400, R"({"settings": {}})")["error"], "Config data required");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/auth/config", 400, R"({"config": {"enabled": false}})")["error"],
            "Плагин auth обязательный: enabled=false запрещён");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/plugins/demo/config", 200, R"({"config": {"enabled": false}})")["reloaded"], true);
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/plugins/demo/info", 200)["plugin"]["status"], "started");
  EXPECT_EQ(noted("probe-start.log"), 2u);  // started without its start

  // With its directory locked the configuration file cannot be replaced, so saving fails while the
  // running plugin can still take the change. The guard has to stay alive until the call below is
  // done.
  test::ReadOnlyDir locked(app_->dir.path());
  // This case stands last so that a skip here does not drop the checks above.
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot refuse new files to root";
  // A failed save is reported as a warning on a 200, since the new value is already in use.
  Json unsaved = admin_call("POST", "/api/v1/admin/plugins/demo/config", 200, R"({"config": {"y": 2}})");
  EXPECT_EQ(unsaved["file_saved"], false);
  EXPECT_EQ(unsaved["warning"].get<std::string>().rfind("Сохранено в runtime, файл config.yml не обновлён: ", 0), 0u);
}

TEST_F(PluginsApi, BinaryModeRefusesSourceFilesAndRecordsIt) {
  place("basic/plugin.so", "both/plugin.so");
  write("both/plugin.cpp", "// the source form\n");
  write("source/plugin.cpp", "// the source form alone\n");
  start("  distribution: binary\n", {}, env());
  // `both` is listed through its compiled library although its source is refused; `source` has
  // nothing else to load and is missing.
  Json listed = admin_call("GET", "/api/v1/admin/plugins", 200)["plugins"];
  EXPECT_TRUE(listed.contains("both"));
  EXPECT_FALSE(listed.contains("source"));
  Json audit = rows("SELECT severity, metadata FROM `" + name_ + "`.audit_log WHERE event_type = 'security' ORDER BY id");
  ASSERT_EQ(audit.size(), 2u) << audit.dump() << app_->log();
  // A set, so the check does not depend on which of the two directories was visited first.
  std::set<std::string> refused;
  for (const auto& row : audit) {
    EXPECT_EQ(row["severity"], "high");
    refused.insert(Json::parse(row["metadata"].get<std::string>())["plugin"].get<std::string>());
  }
  EXPECT_EQ(refused, (std::set<std::string>{"both", "source"}));
}

}  // namespace
}  // namespace qv::plugintest
