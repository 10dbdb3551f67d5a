// The plugin manager with plugin files built out of tree: loading (built-ins, directories,
// manifests, distribution modes), the lifecycle, configuration, listings, containers and the
// execution order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "extensions/unwired/plugin_listing.hpp"
#include "extensions/plugin_log_ring.hpp"
#include "extensions/plugin_manager.hpp"
#include "extensions/plugin_test_world.hpp"
#include "containers/docker_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/read_only_dir.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

using extensions::PluginManager;

// Finds a prebuilt plugin file in the samples directory. The variable is dereferenced without a
// test, so it must be set, which the fixture's SetUp checks first. Tests copy such files into the
// plugins directory of a fresh world, drive a PluginManager over it and then look at three things:
// its return values and listings, the captured log, and the notes that the plugin code leaves in
// the probe directory when it runs.
fs::path sample(const std::string& name) { return fs::path(*test::env("QV_SAMPLE_PLUGINS_DIR")) / name; }

// The order of calls matters: place() queues files for the next make(), while write() and status()
// need the directory or manager that make() has set up. A test may call make() again to start over
// with a new world.
class PluginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR");
    // The probe directory belongs to the fixture object, so the notes of one test never mix with
    // those of another.
    setenv("PROBE_DIR", probes_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("PROBE_DIR"); }

  // A fresh world and manager over <world>/plugins.
  PluginManager& make(const std::string& yml = "app:\n  distribution: dev\n") {
    // The old manager must go before its world is replaced, since it was created on that world's
    // environment.
    manager_.reset();
    world_ = std::make_unique<PluginWorld>(yml);
    plugins_ = world_->dir.file("plugins");
    fs::create_directories(plugins_ / "builtin");  // so the build's own built-ins stay out
    for (auto& [from, to] : pending_) {
      fs::create_directories(fs::path(plugins_ / to).parent_path());
      fs::copy_file(from, plugins_ / to, fs::copy_options::overwrite_existing);
    }
    // Without this a later make() would copy the files of the earlier world again.
    pending_.clear();
    manager_ = PluginManager::create(world_->env, plugins_);
    // Makes auth a required plugin under either of its two names. Tests that need a plugin which
    // can't be stopped or unloaded place a file as auth_plugin.so.
    manager_->set_required_check([](const std::string& n) { return n == "auth" || n == "quillvane-plugin-auth"; });
    return *manager_;
  }
  // Files to place in the plugins directory of the next world (relative path there).
  void place(const std::string& sample_file, const std::string& as) { pending_.emplace_back(sample(sample_file), as); }
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(plugins_ / relative).parent_path());
    test::write_file((plugins_ / relative).string(), text);
  }
  // A file that doesn't exist gives an empty list, so tests can also use this to show that some
  // code never ran.
  std::vector<std::string> noted(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(probes_.file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The plugin must be loaded: get_plugin gives null for a name that isn't, and the result is
  // dereferenced here.
  std::string status(const std::string& name) { return sdk::to_text(manager_->get_plugin(name)->status()); }
  http::Response get(const std::string& path) { return world_->app->handle(http::Request::make("GET", path)); }

  test::TempDir probes_;
  std::unique_ptr<PluginWorld> world_;
  fs::path plugins_;
  // Declared after world_ and therefore destroyed before it, in the same order that make() keeps.
  std::shared_ptr<PluginManager> manager_;
  std::vector<std::pair<fs::path, std::string>> pending_;
};

TEST_F(PluginManagerTest, BuiltinsLoadInNameOrderAndBrokenFilesAreLeftOut) {
  test::LogCapture logs;
  // Placed before one_plugin.so so that the sorted result can't simply be the order of copying.
  place("builtin/two_plugin.so", "builtin/two_plugin.so");
  place("builtin/one_plugin.so", "builtin/one_plugin.so");
  place("other_abi/plugin.so", "builtin/abi_plugin.so");
  place("throwing/plugin.so", "builtin/throwing_plugin.so");
  // The name is what remains once the ending is cut, and here the ending is doubled:
  // audit_plugin_plugin.so becomes audit.
  place("basic/plugin.so", "builtin/audit_plugin_plugin.so");
  place("unresolved/plugin.so", "builtin/unresolved_plugin.so");
  auto& m = make();
  // Three of the six files fail, each for its own reason, and none of them keeps the others from
  // loading.
  EXPECT_EQ(m.load_builtin_plugins(), 3);
  EXPECT_EQ(m.plugin_names(), (std::vector<std::string>{"audit", "one", "two"}));
  EXPECT_TRUE(logs.contains("Error loading builtin plugin abi: built for plugin ABI " +
                            std::to_string(QV_PLUGIN_ABI_VERSION + 7) + ", the core has " +
                            std::to_string(QV_PLUGIN_ABI_VERSION)));
  EXPECT_TRUE(logs.contains("Error loading builtin plugin throwing: probe constructor refuses"));
  // A file that cannot be linked names the symbol it misses, readable and as linked.
  EXPECT_TRUE(logs.contains("Error loading builtin plugin unresolved: " + (plugins_ / "builtin/unresolved_plugin.so").string() +
                            " needs the symbol probe::missing_from_every_library(int) "
                            "(_ZN5probe26missing_from_every_libraryEi)"))
      << logs.text();
  EXPECT_FALSE(m.load_plugin("one")) << "a built-in name is no plugin directory";
}

TEST_F(PluginManagerTest, ADirectoryLoadBuildsTheInstanceTwiceAndHonoursItsManifest) {
  test::LogCapture logs;
  for (const char* dir : {"plain", "new_core", "near_core", "no_type"}) place("basic/plugin.so", std::string(dir) + "/plugin.so");
  auto& m = make();
  // Manifests can only be written now, since make() sets the directory they go to.
  write("new_core/module.json", R"({"name": "newcore", "version": "1.0.0", "module_type": "functional", "core_version_min": "1.1.0"})");
  write("near_core/module.json", R"({"name": "nearcore", "version": "1.0.0", "module_type": "functional", "core_version_min": "1.0.99"})");
  write("no_type/module.json", R"({"name": "notype", "version": "1.0.0"})");
  struct Case {
    std::string dir;
    bool loads;
    std::string logged;
  };
  // The manifest's minimum decides: 1.1.0 is above the core's version and refuses the load, 1.0.99
  // is not. A manifest without module_type can't be checked; that is logged and the plugin still
  // loads. The name ".." is answered like a missing directory. Only three of the six cases load,
  // which is why six constructor notes follow: the refused plugin was never built.
  for (const Case& c : std::vector<Case>{
           {"plain", true, "Plugin plain loaded successfully"},
           {"new_core", false, "Plugin new_core несовместим с текущей версией ядра: Модуль newcore требует версию ядра 1.1.0, но установлена версия " + std::string(kCoreVersion)},
           {"near_core", true, "Модуль nearcore версии 1.0.0 совместим с ядром"},
           {"no_type", true, "Не удалось проверить метаданные модуля no_type: "},
           {"..", false, "Plugin directory not found: "},
           {"missing", false, "Plugin directory not found: "},
       }) {
    EXPECT_EQ(m.load_plugin(c.dir), c.loads) << c.dir;
    EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
  }
  // Each successful load built a throw-away instance without permissions, then the real one.
  EXPECT_EQ(noted("probe-ctor.log"), (std::vector<std::string>{"bare", "granted", "bare", "granted", "bare", "granted"}));
  EXPECT_FALSE(m.load_plugin("plain"));
  EXPECT_TRUE(logs.contains("Plugin plain is already loaded"));
}

TEST_F(PluginManagerTest, ALoadAfterTheFileWasReplacedRunsTheNewCode) {
  place("marker/plugin.so", "demo/plugin.so");
  auto& m = make();
  ASSERT_TRUE(m.load_plugin("demo"));
  ASSERT_TRUE(m.unload_plugin("demo"));
  ASSERT_TRUE(m.load_plugin("demo"));
  // The static initialiser notes each time the library is loaded afresh. Two loads and one note
  // mean that the second load used the code already in memory.
  EXPECT_EQ(noted("marker-static.log").size(), 1u) << "an unchanged file is not read again";
  ASSERT_TRUE(m.unload_plugin("demo"));

  // An installer replaces the file (the unloaded code stays mapped under the old name).
  fs::remove(plugins_ / "demo" / "plugin.so");
  fs::copy_file(sample("basic/plugin.so"), plugins_ / "demo" / "plugin.so");
  ASSERT_TRUE(m.load_plugin("demo"));
  // The name comes from the code, not the directory: probe belongs to the basic sample and marker
  // to the one it replaced, so this tells which code the manager now has.
  EXPECT_EQ(m.get_entry("demo")->metadata.name, "probe");
  ASSERT_TRUE(m.start_plugin("demo"));
  // The metadata alone could have been read from the file; this note shows that the new code also
  // runs.
  EXPECT_EQ(noted("probe-start.log").size(), 1u);
  ASSERT_TRUE(m.unload_plugin("demo"));
  ASSERT_TRUE(m.load_plugin("demo"));
  EXPECT_EQ(m.get_entry("demo")->metadata.name, "probe");

  // And back to the first content: a new file again, so its code runs afresh.
  fs::remove(plugins_ / "demo" / "plugin.so");
  fs::copy_file(sample("marker/plugin.so"), plugins_ / "demo" / "plugin.so");
  // The file was replaced while demo was still loaded, and the new code is taken up only by this
  // unload and the load after it.
  ASSERT_TRUE(m.unload_plugin("demo"));
  ASSERT_TRUE(m.load_plugin("demo"));
  EXPECT_EQ(m.get_entry("demo")->metadata.name, "marker");
  // The content equals that of the first file, yet the initialiser ran a second time. What counts
  // is that the file is a new one, not whether its bytes are known.
  EXPECT_EQ(noted("marker-static.log").size(), 2u);
}

TEST_F(PluginManagerTest, DistributionModesDecideAboutSourceFiles) {
  struct Case {
    std::string mode, dir;
    bool with_compiled, loads, refusal_logged;
  };
  // A source file is never loaded in either mode, so source_only fails in both. The mode only
  // decides whether the refusal is logged, which binary does even when a compiled file lies beside
  // the source and loads.
  for (const Case& c : std::vector<Case>{{"binary", "both", true, true, true},
                                         {"binary", "source_only", false, false, true},
                                         {"dev", "both", true, true, false},
                                         {"dev", "source_only", false, false, false}}) {
    // Created inside the loop so that a refusal logged for one case can't satisfy the next.
    test::LogCapture logs;
    if (c.with_compiled) place("basic/plugin.so", c.dir + "/plugin.so");
    auto& m = make("app:\n  distribution: " + c.mode + "\n");
    write(c.dir + "/plugin.cpp", "// the source form: never compiled here\n");
    EXPECT_EQ(m.load_plugin(c.dir), c.loads) << c.mode << " " << c.dir;
    EXPECT_EQ(logs.contains("source file " + (plugins_ / c.dir / "plugin.cpp").string() + " refused"), c.refusal_logged)
        << c.mode << " " << c.dir;
  }
}

TEST_F(PluginManagerTest, LifecycleOfADirectoryPlugin) {
  place("basic/plugin.so", "demo/plugin.so");
  place("basic/plugin.so", "builtin/auth_plugin.so");
  auto& m = make();
  // Loads the built-ins and the directories but starts none of them, so demo has to be started
  // below.
  m.load_all_plugins();
  ASSERT_EQ(m.plugin_names(), (std::vector<std::string>{"auth", "demo"}));
  EXPECT_EQ(status("demo"), "loaded");
  EXPECT_TRUE(m.start_plugin("demo"));
  EXPECT_TRUE(m.start_plugin("demo"));  // already started: nothing runs again
  EXPECT_EQ(noted("probe-start.log").size(), 1u);
  EXPECT_EQ(get("/api/plugins/demo/ping").body, "probe");
  // A count of 0 doesn't mean no lines here, and the lines come oldest first, so back() is the
  // latest.
  auto logs = m.get_plugin_logs("demo", 0);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back()["message"], "lifecycle:started");

  // Stopping or unloading a required plugin throws, whereas an unknown name just gives false.
  // Callers have to handle both.
  try {
    m.stop_plugin("auth");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Плагин auth является обязательным и не может быть остановлен");
  }
  try {
    m.unload_plugin("auth");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Плагин auth является обязательным и не может быть выгружен");
  }
  EXPECT_FALSE(m.unload_plugin("nobody"));
  EXPECT_FALSE(m.stop_plugin("nobody"));

  // A line written while started reaches the ring through the bridge, masked.
  Logger("Plugin.demo").info("working with secret=s3");
  // Asking for one line gives the newest, which is the one just logged.
  EXPECT_EQ(m.get_plugin_logs("demo", 1)[0]["message"].get<std::string>().find("s3"), std::string::npos);

  // Raises the count above zero first; otherwise the 0 after the stop would prove nothing.
  m.metrics_collector()->record_request("demo");
  EXPECT_TRUE(m.stop_plugin("demo"));
  EXPECT_EQ(status("demo"), "stopped");
  EXPECT_EQ(m.get_plugin_metrics("demo")["request_count"], 0);  // reset by the stop
  // The plugin is stopped at this point, and the reload leaves it started.
  EXPECT_TRUE(m.reload_plugin("demo"));
  EXPECT_EQ(status("demo"), "started");
  EXPECT_FALSE(m.get_plugin_metrics("demo")["last_reload_at"].is_null());

  EXPECT_TRUE(m.unload_plugin("demo"));
  EXPECT_EQ(m.get_plugin("demo"), nullptr);
  EXPECT_EQ(get("/api/plugins/demo/ping").body, "probe");  // its route stays and still answers
  // The log lines outlive the unload, while the metrics read as zero and the plugin is gone from
  // the overall metrics.
  EXPECT_FALSE(m.get_plugin_logs("demo", 0).empty());
  EXPECT_EQ(m.get_plugin_metrics("demo")["request_count"], 0);
  EXPECT_TRUE(m.get_all_plugin_metrics().contains("auth"));
  EXPECT_FALSE(m.get_all_plugin_metrics().contains("demo"));

  // Reloading a directory that is not loaded loads it, not started.
  EXPECT_TRUE(m.reload_plugin("demo"));
  EXPECT_EQ(status("demo"), "loaded");
}

// Names sent from outside keep nothing once their operation is over, whether a plugin has them.
TEST_F(PluginManagerTest, OperationsOnAnyNameLeaveNoLockBehind) {
  place("basic/plugin.so", "demo/plugin.so");
  auto& m = make();
  // Each operation fails for these names, and each must still drop the lock it took for the name.
  // With locks left behind, the final count would grow with the number of names asked for.
  for (int i = 0; i < 50; ++i) {
    const std::string name = "nobody-" + std::to_string(i);
    EXPECT_FALSE(m.start_plugin(name));
    EXPECT_FALSE(m.stop_plugin(name));
    EXPECT_FALSE(m.unload_plugin(name));
    EXPECT_FALSE(m.reload_plugin(name));
    EXPECT_FALSE(m.update_plugin_config(name, Json{{"x", 1}}, false)["success"]);
  }
  // The successful path has to release its locks as well, including those of a plugin that is
  // unloaded at the end.
  EXPECT_TRUE(m.load_plugin("demo"));
  EXPECT_TRUE(m.start_plugin("demo"));
  EXPECT_TRUE(m.unload_plugin("demo"));
  EXPECT_EQ(m.operation_lock_count(), 0u);
}

TEST_F(PluginManagerTest, ConfigurationUpdates) {
  place("basic/plugin.so", "demo/plugin.so");
  place("basic/plugin.so", "builtin/auth_plugin.so");
  // The old key shows that an update is merged into the existing section: {"old": 1} and {"x": 1}
  // end up side by side.
  auto& m = make("app:\n  distribution: dev\nplugins:\n  demo:\n    old: 1\n");
  m.load_all_plugins();
  ASSERT_TRUE(m.start_plugin("demo"));
  std::string file = world_->dir.file("config.yml");

  Json outcome = m.update_plugin_config("demo", Json{{"x", 1}});
  EXPECT_EQ(outcome, (Json{{"success", true}, {"runtime_updated", true}, {"file_saved", true}, {"file_error", nullptr}, {"reloaded", true}}));
  // A second loader reads the file from disk, so the check doesn't rest on what the running
  // configuration holds in memory.
  ConfigLoader reread(file);
  reread.load();
  EXPECT_EQ(reread.get("plugins.demo"), (Json{{"old", 1}, {"x", 1}}));
  struct stat st{};
  ::stat(file.c_str(), &st);
  // The mask keeps the permission bits only; the saved file may be read and written by its owner
  // and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool backup = false;
  // The backup's name has a changing part after the prefix, so the directory is searched for the
  // prefix.
  for (const auto& e : fs::directory_iterator(world_->dir.path()))
    backup = backup || e.path().filename().string().rfind("config.yml.bak.", 0) == 0;
  EXPECT_TRUE(backup);
  EXPECT_EQ(noted("probe-start.log").size(), 2u);  // the reload started it again
  EXPECT_EQ(m.get_plugin_logs("demo", 0, "info").size() > 0, true);

  // Refused by the plugin: taken back from the instance and the tree; the file is untouched.
  std::string before = test::read_file(file);
  // The key x is sent along with reject to show that the update is undone as a whole: x is 1 again
  // afterwards, not 2.
  outcome = m.update_plugin_config("demo", Json{{"x", 2}, {"reject", true}});
  EXPECT_EQ(outcome["success"], false);
  EXPECT_EQ(outcome["runtime_updated"], false);
  EXPECT_EQ(test::read_file(file), before);
  EXPECT_EQ(*m.get_plugin_config("demo"), (Json{{"old", 1}, {"x", 1}}));
  EXPECT_EQ(world_->config.get("plugins.demo"), (Json{{"old", 1}, {"x", 1}}));

  // enabled false: a required plugin refuses; another is restarted without its start.
  EXPECT_THROW(m.update_plugin_config("auth", Json{{"enabled", false}}), std::invalid_argument);
  outcome = m.update_plugin_config("demo", Json{{"enabled", false}});
  EXPECT_EQ(outcome["reloaded"], true);
  // The status reads started although the start code did not run: the probe file still has the two
  // notes from before.
  EXPECT_EQ(status("demo"), "started");
  EXPECT_EQ(noted("probe-start.log").size(), 2u);
  EXPECT_EQ(m.update_plugin_config("nobody", Json{{"x", 1}})["success"], false);
}

TEST_F(PluginManagerTest, AConfigurationFileThatCannotBeWrittenStaysAppliedInMemory) {
  place("basic/plugin.so", "demo/plugin.so");
  auto& m = make();
  ASSERT_TRUE(m.load_plugin("demo"));
  // With the world's directory locked no new file can be created in it, so the save fails while
  // the existing file stays readable.
  test::ReadOnlyDir locked(world_->dir.path());
  if (!locked.ok()) GTEST_SKIP() << "this file system cannot refuse new files to root";
  std::string before = test::read_file(world_->dir.file("config.yml"));
  Json outcome = m.update_plugin_config("demo", Json{{"x", 1}}, false);
  // The update counts as a success because the running plugin accepted it. The failed save is
  // reported separately in file_saved and file_error, and the file keeps its old content.
  EXPECT_EQ(outcome["success"], true);
  EXPECT_EQ(outcome["file_saved"], false);
  EXPECT_TRUE(outcome["file_error"].is_string());
  EXPECT_EQ(m.get_plugin_config("demo")->value("x", 0), 1);
  EXPECT_EQ(test::read_file(world_->dir.file("config.yml")), before);
}

TEST_F(PluginManagerTest, ListingsReadMetadataWithoutRunningPlugins) {
  test::LogCapture logs;
  place("basic/plugin.so", "demo/plugin.so");
  place("needy/plugin.so", "needy/plugin.so");
  place("short_version/plugin.so", "short_version/plugin.so");
  place("bad_minimum/plugin.so", "bad_minimum/plugin.so");
  place("marker/plugin.so", "_old/plugin.so");
  auto& m = make();
  write("bad_minimum/module.json", R"({"name": "bad_minimum", "version": "1.0.0", "module_type": "functional", "core_version_min": "1.0.0"})");
  // A code file without exported metadata: the manifest's record, else none.
  fs::copy_file(sample("other_abi/plugin.so"), plugins_ / "demo" / "unused.so");
  write("from_manifest/module.json", R"({"name": "manifested", "version": "3.0.0", "module_type": "integration", "author": "Manifest Author"})");
  // Text in place of a library can't be loaded, but the listing can still describe the directory
  // from its manifest. The bare directory has the same file and no manifest, so its version is
  // listed as unknown.
  write("from_manifest/plugin.so", "no ELF at all");
  write("bare/plugin.so", "no ELF at all");
  write("source_only/plugin.cpp", "// never compiled here\n");
  std::map<std::string, bool> loaded = m.load_all_plugins();
  // Every directory with an outcome is in the map, failures as false. The one named _old is
  // missing because load_all_plugins passes over it.
  EXPECT_EQ(loaded, (std::map<std::string, bool>{{"bad_minimum", true}, {"bare", false}, {"demo", true},
                                                 {"from_manifest", false}, {"needy", true}, {"short_version", true},
                                                 {"source_only", false}}));

  Json listed = m.get_all_plugins(false);
  EXPECT_FALSE(listed.contains("_old"));
  // Compatibility is reported and not enforced here: needy was loaded although its dependency is
  // missing. A check that can't be carried out counts as compatible and leaves a warning.
  EXPECT_EQ(listed["needy"]["compatibility"], (Json{{"is_compatible", false}, {"error", "Missing dependency: x"}}));
  EXPECT_EQ(listed["short_version"]["compatibility"]["is_compatible"], true);
  EXPECT_EQ(listed["short_version"]["compatibility"]["warning"].get<std::string>().rfind("Could not check compatibility:", 0), 0u);
  EXPECT_EQ(listed["bad_minimum"]["compatibility"]["warning"], "Could not check compatibility: Неверный формат версии: one");
  EXPECT_EQ(listed["demo"]["compatibility"], (Json{{"is_compatible", true}, {"core_version_min", nullptr}}));
  EXPECT_EQ(listed["demo"]["author"], "Probe Author");
  EXPECT_EQ(listed["demo"]["is_loaded"], true);

  // With true the listing also covers directories that aren't loaded. A directory holding nothing
  // but source stays out even then.
  Json all = m.get_all_plugins(true);
  ASSERT_TRUE(all.contains("_old"));
  EXPECT_EQ(all["_old"]["status"], "available");
  // Name, version and author come from the metadata in the library file, read without running it,
  // as the empty marker notes at the end confirm.
  EXPECT_EQ(all["_old"]["name"], "marker");
  EXPECT_EQ(all["_old"]["version"], "2.1.0");
  EXPECT_EQ(all["_old"]["author"], "Marker Author");
  EXPECT_EQ(all["_old"]["compatibility"], (Json{{"is_compatible", false}, {"error", "Unknown"}}));
  EXPECT_EQ(all["_old"]["is_required"], false);
  EXPECT_EQ(all["from_manifest"]["name"], "manifested");
  EXPECT_EQ(all["from_manifest"]["author"], "Manifest Author");
  EXPECT_EQ(all["from_manifest"]["compatibility"]["is_compatible"], true);
  EXPECT_EQ(all["bare"]["version"], "unknown");
  EXPECT_FALSE(all.contains("source_only"));
  // Nothing of the listed plugin ran: no static initialiser, no constructor.
  EXPECT_TRUE(noted("marker-static.log").empty());
  EXPECT_TRUE(noted("marker-ctor.log").empty());
}

TEST_F(PluginManagerTest, TheListingUseCaseGivesTheDomainFormOfLoadedPlugins) {
  place("basic/plugin.so", "demo/plugin.so");
  place("basic/plugin.so", "builtin/auth_plugin.so");
  place("marker/plugin.so", "_old/plugin.so");
  auto& m = make();
  m.load_all_plugins();
  ASSERT_TRUE(m.start_plugin("demo"));
  extensions::model::ListPluginsUseCase list(manager_);
  Json all = list.execute();
  ASSERT_EQ(all["success"], true);
  // Two and not three: the plugin in _old was never loaded and this listing has loaded plugins
  // only.
  ASSERT_EQ(all["plugins"].size(), 2u);
  // The outer name is the one the plugin was loaded under, auth; the name inside metadata is what
  // its code declares, probe.
  EXPECT_EQ(all["plugins"][0], (Json{{"name", "auth"},
                                     {"status", "loaded"},
                                     {"metadata",
                                      {{"name", "probe"},
                                       {"version", "1.2.0"},
                                       {"description", "Probe plugin"},
                                       {"author", "Probe Author"},
                                       {"dependencies", Json::array()},
                                       {"permissions", {"register_routes"}},
                                       {"core_version_min", nullptr}}},
                                     {"is_required", true},
                                     {"is_enabled", true}}));
  struct Case {
    std::string status;
    std::vector<std::string> names;
  };
  // A known status that no plugin has gives an empty list, whereas an unknown one such as asleep
  // is ignored and gives them all.
  for (const Case& c : std::vector<Case>{{"started", {"demo"}}, {"loaded", {"auth"}}, {"stopped", {}}, {"asleep", {"auth", "demo"}}}) {
    std::vector<std::string> names;
    // Held in a variable because the loop below refers into it; a temporary result could be
    // destroyed before the first pass.
    Json kept = list.execute(c.status);
    for (const auto& p : kept["plugins"]) names.push_back(p["name"].get<std::string>());
    EXPECT_EQ(names, c.names) << c.status;
  }
}

TEST(PluginDomain, RecordsRefuseEmptyNamesAndVersionsAndUnknownStatuses) {
  using extensions::model::Plugin;
  using extensions::model::PluginMetadata;
  struct Case {
    std::function<void()> build;
    std::string error;
  };
  // The records check themselves when built, so an invalid one can't exist. Unlike the list
  // filter, the constructor rejects the status asleep.
  for (const Case& c : std::vector<Case>{
           {[] { PluginMetadata("", "1.0.0"); }, "Plugin name cannot be empty"},
           {[] { PluginMetadata("a", ""); }, "Plugin version cannot be empty"},
           {[] { Plugin("a", "asleep", PluginMetadata("a", "1.0.0")); }, "'asleep' is not a valid PluginStatus"},
       }) {
    try {
      c.build();
      ADD_FAILURE() << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(Plugin("a", "disabled", PluginMetadata("a", "1.0.0")).to_json()["status"], "disabled");
}

TEST_F(PluginManagerTest, ExecutionOrder) {
  place("basic/plugin.so", "a/plugin.so");
  place("basic/plugin.so", "b/plugin.so");
  auto& m = make();
  m.load_all_plugins();
  EXPECT_EQ(m.get_execution_order(), (std::vector<std::string>{"a", "b"}));
  // Repeated names are accepted and kept as given.
  EXPECT_TRUE(m.set_execution_order({"b", "a", "b"}));
  // One unknown name refuses the whole list, and the order set before remains in force.
  EXPECT_FALSE(m.set_execution_order({"b", "ghost"}));
  EXPECT_EQ(m.get_execution_order(), (std::vector<std::string>{"b", "a", "b"}));
}

TEST_F(PluginManagerTest, ContainersOfAPlugin) {
  QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
  place("basic/plugin.so", "myplugin/plugin.so");
  place("basic/plugin.so", "quietplugin/plugin.so");  // a name no test container carries
  auto& m = make();
  m.load_all_plugins();
  // Set before the service is constructed, so that it connects to the test engine and not to a
  // default one.
  setenv("DOCKER_HOST", test::env("QV_TEST_DOCKER_HOST")->c_str(), 1);
  containers::ContainerService engine;
  ASSERT_TRUE(engine.available());
  containers::test::TestContainers containers(engine);
  // One container matches by its name and the other only by a label value. Both spell the plugin
  // in a different letter case, so the search must ignore case.
  std::string named = containers::test::unique_name("web-MyPlugin-1");
  containers.create(named, {"sleep", "30"});
  std::string labelled = containers::test::unique_name("labelled");
  containers.create(labelled, {"sleep", "30"}, Json{{"owner", "The-MYPLUGIN-team"}}, false);
  Json found = m.check_plugin_containers();
  ASSERT_TRUE(found.contains("myplugin")) << found.dump();
  // Collected in a set because the order in which the engine lists containers is not part of the
  // check.
  std::set<std::string> names;
  for (const auto& c : found["myplugin"]) names.insert(c["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{named, labelled}));
  EXPECT_EQ(found["myplugin"][0].size(), 6u);
  EXPECT_FALSE(found.contains("quietplugin"));

  // With a socket that doesn't exist the search gives an empty object instead of throwing, so the
  // result is the same as when no container matches.
  setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  EXPECT_EQ(m.check_plugin_containers(), Json::object());
  unsetenv("DOCKER_HOST");
}

}  // namespace
}  // namespace qv::plugintest
