// The functional-module runtime with module files built out of tree, module configuration
// (bindings, validation, the process's secrets), owned migrations and the module SDK's version
// functions.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>

#include "admin/menu_manager.hpp"
#include "extensions/module_config.hpp"
#include "extensions/module_metadata.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/module_runtime.hpp"
#include "http/app.hpp"
#include "kernel/capability_registry.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/files_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace qv::extensions {
namespace {

using test::read_file;

// Replaces the whole file. Tests below rely on this to swap config.yml after SetUp has written it
// and to overwrite a hook file that was copied from a sample.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---- SDK --------------------------------------------------------------------------------

TEST(ModuleSdk, CoreCompatibility) {
  // A pre-release sorts before its release, so core 1.0.13 meets a minimum of 1.0.13-rc.1, while
  // core 1.0.13-rc.1 misses a minimum of 1.0.13. The maximum is inclusive: 1.0.13 passes with a
  // maximum of 1.0.13 and fails with 1.0.12.
  struct Case {
    const char* core;
    std::optional<std::string> min, max;
    bool expected;
  } cases[] = {
      {"1.0.13", "1.0.13-rc.1", std::nullopt, true},
      {"1.0.13", std::nullopt, "1.0.12", false},
      {"1.0.13", "1.1.0", std::nullopt, false},
      {"1.0.13", "1.0.0", "1.0.13", true},
      {"1.0.13-rc.1", "1.0.13", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sdk::is_core_compatible("2.0.0", c.core, c.min, c.max), c.expected) << c.core;
  // The first argument is parsed even when no bounds are given, so a malformed one throws and is
  // not reported as incompatible.
  EXPECT_THROW(sdk::is_core_compatible("v2", "1.0.13"), std::invalid_argument);
  EXPECT_THROW(sdk::parse_version("1.0"), std::invalid_argument);
  // The pre-release and build parts survive the round trip through parsing and printing.
  EXPECT_EQ(sdk::parse_version("1.2.3-rc.1+b").to_string(), "1.2.3-rc.1+b");
  EXPECT_EQ(sdk::MODULE_SDK_API_VERSION, "1.1.0");
}

// Keeps messages of the three levels in one list, in order of arrival, with a letter for the
// level, so one string comparison covers both level and text. The list has no lock, so a logger
// belongs to one thread.
class RecordingLogger : public sdk::ModuleLogger {
 public:
  void info(const std::string& m) override { lines.push_back("I " + m); }
  void warning(const std::string& m) override { lines.push_back("W " + m); }
  void error(const std::string& m) override { lines.push_back("E " + m); }
  std::vector<std::string> lines;
};

TEST(ModuleSdk, OwnedMigrationsRunInRevisionOrderAndStopAtAFailure) {
  // The registry is shared by the whole process, and this test removes none of its entries. The
  // closures registered below refer to the local `ran`, so the module names used here must not be
  // applied again once the test has returned.
  auto& registry = sdk::get_module_migration_registry();
  std::vector<std::string> ran;
  // Registered out of order on purpose: the expected run order 001, 002, 010 then has to come from
  // the revisions and not from the order of registration.
  for (const char* rev : {"010", "001", "002"})
    registry.register_migration("order-test", rev, [&ran, rev] { ran.push_back(rev); }, [] {});
  registry.register_migration("order-test", "002", [&ran] { ran.push_back("002b"); }, [] {});  // replaces
  registry.register_migration("other-module", "001", [&ran] { ran.push_back("other"); }, [] {});
  RecordingLogger log;
  EXPECT_TRUE(sdk::apply_owned_migrations("order-test", log));
  EXPECT_EQ(ran, (std::vector<std::string>{"001", "002b", "010"}));
  EXPECT_EQ(log.lines.back(), "I Module migration applied: order-test:010");
  // Four registrations were made for this module, but the second "002" took the place of the
  // first, so three remain.
  EXPECT_EQ(registry.list_for_module("order-test").size(), 3u);

  ran.clear();
  for (const char* rev : {"1", "2", "3"}) {
    // Copied into a string that the closure holds by value, since the closure runs after this loop
    // iteration has ended.
    std::string r = rev;
    registry.register_migration("failing", r, [&ran, r] {
      if (r == "2") throw std::runtime_error("no table");
      ran.push_back(r);
    }, [] {});
  }
  RecordingLogger flog;
  // The inner handler checks the message and rethrows, so the outer macro can check the type.
  // Together they show that the migration's own exception reaches the caller.
  EXPECT_THROW(
      {
        try {
          sdk::apply_owned_migrations("failing", flog);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no table");
          throw;
        }
      },
      std::runtime_error);
  // Revision 1 ran, 2 threw, and 3 was not attempted.
  EXPECT_EQ(ran, (std::vector<std::string>{"1"}));
  EXPECT_EQ(flog.lines.back(), "E Module migration failing:2 failed: no table");

  RecordingLogger quiet;
  // A module with no migrations counts as success and logs nothing.
  EXPECT_TRUE(sdk::apply_owned_migrations("no-migrations", quiet));
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(ModuleSdk, ContextWithoutHostAdapter) {
  sdk::ModuleContext ctx("m", std::make_shared<RecordingLogger>());
  // Looking up a capability without a host adapter gives null, so a module can treat it as absent.
  // The calls below, which need the host to act, throw instead.
  EXPECT_EQ(ctx.get_capability("files"), nullptr);
  try {
    ctx.emit_audit("security", Json::object());
    // FAIL() records the failure and returns from the test. It throws nothing, so the handler
    // below cannot swallow it.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ModuleContext host adapter is not attached");
  }
  EXPECT_THROW(ctx.register_admin_menu_item({}), std::runtime_error);
  EXPECT_THROW(ctx.register_http_blueprint({}), std::runtime_error);
  EXPECT_THROW(ctx.register_capability("x", nullptr), std::runtime_error);
  EXPECT_THROW(ctx.register_owned_migration("1", {}, {}), std::runtime_error);
  EXPECT_THROW(ctx.get_api_key_manager(), std::runtime_error);
}

TEST(ModuleSdk, FilesProviderThatIsNoFilesPort) {
  // A valid capability provider that does not implement the files port. The registry accepts it
  // under "files", so the gateway has to check the type and must report the provider as missing.
  class NotFiles : public CapabilityProvider {};
  auto registry = std::make_shared<CapabilityRegistry>();
  registry->register_module("files", std::make_shared<NotFiles>(), "m");
  FilesGateway gateway(registry);
  EXPECT_EQ(gateway.get_provider(), nullptr);
  EXPECT_EQ(gateway.is_ready(), FilesReadiness::unavailable);
}

// ---- configuration ------------------------------------------------------------------------

TEST(ModuleConfig, Validation) {
  Json schema = Json::parse(R"({"type": "object", "properties": {
      "count": {"type": "integer"}, "ratio": {"type": "number"}, "on": {"type": "boolean"},
      "name": {"type": "string"}, "list": {"type": "array"}, "mode": {"type": "string", "enum": ["a", "b"]},
      "inner": {"type": "object", "properties": {"port": {"type": "integer"}}}}})");
  // An "integer" field is held to being a number, so 1.5 passes and the error for port says
  // "number". Booleans and numbers do not stand in for each other. The type is checked before the
  // enum, so mode 5 gives the type error. A nested error names the inner field alone: "port", not
  // "inner.port". Unknown fields are ignored.
  struct Case {
    const char* payload;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"count": 1.5})", std::nullopt},
      {R"({"ratio": true})", "Field ratio must be a number"},
      {R"({"on": 1})", "Field on must be a boolean"},
      {R"({"name": 3})", "Field name must be a string"},
      {R"({"list": {}})", "Field list must be an array"},
      {R"({"inner": []})", "Field inner must be an object"},
      {R"({"mode": "c"})", "Field mode must be one of ['a', 'b']"},
      {R"({"mode": 5})", "Field mode must be a string"},
      {R"({"inner": {"port": "x"}})", "Field port must be a number"},
      {R"({"unknown": 1, "mode": "a"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_module_config(schema, Json::parse(c.payload)), c.error) << c.payload;
  // A schema whose top type is not "object" puts no restriction on the payload.
  EXPECT_EQ(validate_module_config(Json{{"type", "array"}}, Json{{"x", 1}}), std::nullopt);
}

TEST(ModuleConfig, BindingsReadAndMerge) {
  Json root = Json::parse(R"({"web": {"port": 5000, "host": "0.0.0.0", "secret_key": "s3cret"},
      "unified_auth": {"jwt": {"secret_key": "j", "ttl": 5}}, "database": {"password": "p"},
      "modules": {"settings": {"demo": {"a": 1, "b": 2}}}, "plain": 5})");
  // No bindings, or only unusable ones: modules.settings.<name>.
  EXPECT_EQ(resolve_bindings("demo", Json()), (Json{{"settings", "modules.settings.demo"}}));
  // None of these bindings is usable: one is not a string and two lead into the database section.
  // With nothing left, the default settings path takes over.
  EXPECT_EQ(resolve_bindings("demo", Json{{"x", 1}, {"db", "database"}, {"pw", "database.password"}}),
            (Json{{"settings", "modules.settings.demo"}}));

  // The bindings cover a whole section, a section with a nested secret, a path that is itself a
  // secret, a path that runs through the scalar `plain`, and a path that does not exist.
  Json bindings = {{"web", "web"}, {"auth", "unified_auth"}, {"key", "web.secret_key"}, {"odd", "plain.deeper"},
                   {"missing", "nothing.here"}};
  Json read = read_bound_config(root, "demo", bindings);
  // secret_key is stripped from the copy, and in the next check also from the nested jwt map,
  // where ttl stays.
  EXPECT_EQ(read["web"], (Json{{"port", 5000}, {"host", "0.0.0.0"}}));
  EXPECT_EQ(read["auth"], (Json{{"jwt", {{"ttl", 5}}}}));
  // Binding straight to a secret gives an empty object, the same answer as for a path that does
  // not resolve, so the value is not revealed.
  EXPECT_EQ(read["key"], Json::object());
  EXPECT_EQ(read["odd"], Json::object());
  EXPECT_EQ(read["missing"], Json::object());
  EXPECT_EQ(root["web"]["secret_key"], "s3cret");  // the root is untouched

  // One call shows the merge rules: a map is merged into its bound section, the number given for
  // "missing" is not written, and "stray" has no binding and is dropped.
  apply_bound_config(root, "demo", bindings,
                     Json{{"web", {{"port", 6000}}}, {"odd", {{"x", 1}}}, {"missing", 3}, {"stray", {{"y", 1}}}});
  // Just the port changed. The secret that reading had hidden is still in place, so saving a form
  // built from the filtered copy does not erase it.
  EXPECT_EQ(root["web"], (Json{{"port", 6000}, {"host", "0.0.0.0"}, {"secret_key", "s3cret"}}));
  EXPECT_EQ(root["plain"], (Json{{"deeper", {{"x", 1}}}}));  // the non-map step became a map
  EXPECT_FALSE(root.contains("nothing"));
  EXPECT_FALSE(root.contains("stray"));

  // With null bindings the payload's "settings" key goes to modules.settings.demo.
  apply_bound_config(root, "demo", Json(), Json{{"settings", {{"b", 3}}}});
  EXPECT_EQ(root["modules"]["settings"]["demo"], (Json{{"a", 1}, {"b", 3}}));  // nothing is deleted
}

// Prepares a configuration file and three manifests without any code files, and does not call
// load_all_modules(). Reading and updating module configuration therefore has to work from the
// manifests on disk.
class ModuleConfigUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    write(file_, "web:\n  port: 5000\n  secret_key: keep-me\nmodules:\n  settings: {}\n");
    ASSERT_TRUE(loader_.load());
    write(modules_ / "demo" / "module.json", R"({"name": "demo", "version": "1.0.0", "module_type": "functional",
        "config_schema": {"type": "object", "properties": {"web": {"type": "object"},
           "feature": {"type": "object", "properties": {"enabled": {"type": "boolean"}}}}},
        "config_bindings": {"web": "web", "feature": "modules.settings.demo.feature"}})");
    write(modules_ / "dbonly" / "module.json", R"({"name": "dbonly", "version": "1.0.0", "module_type": "functional",
        "config_schema": {"type": "object", "properties": {"settings": {"type": "object"}}},
        "config_bindings": {"db": "database"}})");
    write(modules_ / "noschema" / "module.json", R"({"name": "noschema", "version": "1.0.0", "module_type": "functional"})");
  }
  // The last argument stands in for the background poster and discards what it is given, so what
  // the tests observe was done before update_module_config returned.
  Json update(const std::string& name, const Json& payload, bool required = false) {
    return update_module_config(&loader_, manager_, name, payload, required, [](std::function<void()>) {});
  }
  // Members are initialised in the order of declaration: the two paths need dir_, and the loader
  // and manager need the paths. Reordering them would build objects from members that are not yet
  // initialised.
  test::TempDir dir_;
  fs::path file_ = fs::path(dir_.path()) / "config.yml";
  fs::path modules_ = fs::path(dir_.path()) / "modules";
  ConfigLoader loader_{file_};
  ModuleManager manager_{modules_};
};

TEST_F(ModuleConfigUpdate, ReadsWritesAndRefuses) {
  auto read = get_module_config(&loader_, manager_, "demo");
  ASSERT_FALSE(read.error);
  // The file also holds web.secret_key, which is missing from what the module is shown.
  EXPECT_EQ(read.config["web"], (Json{{"port", 5000}}));
  // Both refusals come back in the error field, with different texts for an unknown module and for
  // one without a schema.
  EXPECT_EQ(get_module_config(&loader_, manager_, "ghost").error, "Module ghost not found");
  EXPECT_EQ(get_module_config(&loader_, manager_, "noschema").error, "Module noschema has no configurable schema");

  // Switching the feature off is allowed here because `required` is false. The same value is
  // refused for a required module below.
  Json ok = update("demo", Json{{"web", {{"port", 5100}}}, {"feature", {{"enabled", false}}}});
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["file_saved"], true);
  EXPECT_EQ(loader_.get("web.port"), 5100);
  EXPECT_EQ(loader_.get("modules.settings.demo.feature.enabled"), false);

  // A required module may not switch a section off.
  try {
    // The stored value is already false after the first update, yet the call is still refused: the
    // rule looks at what the payload asks for, not at whether it changes anything.
    update("demo", Json{{"feature", {{"enabled", false}}}}, true);
    FAIL();
  } catch (const ModuleConfigValueError& e) {
    EXPECT_STREQ(e.what(), "Module demo is required: feature.enabled=false is not allowed");
  }
  // A payload carrying a secret is refused before anything changes.
  std::string before = read_file(file_);
  // The payload also has a valid port of 1. The checks that follow show that it was not applied
  // either, in the file or in memory.
  EXPECT_THROW(update("demo", Json{{"web", {{"port", 1}, {"secret_key", "mine"}}}}), ModuleConfigValueError);
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(loader_.get("web.port"), 5100);
  EXPECT_EQ(loader_.get("web.secret_key"), "keep-me");

  // A value of the wrong type is reported in the returned object, while the secret and the
  // required-module rule raise ModuleConfigValueError, so a caller has to handle both.
  Json bad = update("demo", Json{{"web", 1}});
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["error"], "Field web must be an object");

  // A module bound only to the database section reads and writes its own settings.
  EXPECT_EQ(get_module_config(&loader_, manager_, "dbonly").config, (Json{{"settings", Json::object()}}));
  // The "db" binding is discarded, so that part of the payload has nowhere to go and no database
  // section is created.
  update("dbonly", Json{{"settings", {{"x", 1}}}, {"db", {{"password", "p"}}}});
  EXPECT_EQ(loader_.get("modules.settings.dbonly"), (Json{{"x", 1}}));
  EXPECT_EQ(loader_.get("database"), nullptr);
  // Blanks around both halves are trimmed. A text without a colon, or with nothing after it, gives
  // no result.
  EXPECT_EQ(parse_runtime_config_apply(" apply : run "), std::make_pair(std::string("apply"), std::string("run")));
  EXPECT_EQ(parse_runtime_config_apply("apply:"), std::nullopt);
  EXPECT_EQ(parse_runtime_config_apply("apply"), std::nullopt);
}

// ---- runtime ------------------------------------------------------------------------------

class ModuleRuntimeTest : public ::testing::Test {
 protected:
  // PROBE_DIR names the directory from which probe_log() reads the modules' traces, so it is set
  // before a test can load one. The audit settings turn the database off and send events to a file
  // that a test can read back.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR");
    setenv("PROBE_DIR", probes_.path().c_str(), 1);
    write(file_, "audit:\n  database:\n    enabled: false\n  file:\n    enabled: true\n    path: " +
                     (fs::path(dir_.path()) / "audit.log").string() + "\n");
    ASSERT_TRUE(loader_.load());
  }
  // The environment belongs to the whole process, so the variable is removed before another
  // fixture runs.
  void TearDown() override { unsetenv("PROBE_DIR"); }
  // Installs a sample under its own name with a generated manifest and copies the files of its
  // directory, so a hook library next to module.so comes along. `extra` must start with a comma,
  // because it is appended to the last manifest field.
  void place(const std::string& sample, const std::string& extra = "") {
    fs::path d = modules_ / sample;
    write(d / "module.json", R"({"name": ")" + sample + R"(", "version": "1.0.0", "module_type": "functional")" +
                                 extra + "}");
    for (const auto& e : fs::directory_iterator(fs::path(*test::env("QV_SAMPLE_PLUGINS_DIR")) / "modules" / sample))
      fs::copy_file(e.path(), d / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  // Built on first use, and the modules are loaded at that moment. Tests must therefore place
  // modules and change the configuration before the first call; a module placed later would not be
  // picked up by later calls.
  ModuleRuntime& runtime() {
    if (!runtime_) {
      manager_->load_all_modules();
      ModuleHostServices s;
      s.config = &loader_;
      s.modules = manager_;
      s.capabilities = capabilities_;
      s.app = [this] { return app_; };
      s.menus = menus_;
      // Background work runs inline, so its effects are complete when the runtime call that posted
      // it returns.
      s.post_background = [](std::function<void()> fn) { fn(); };
      s.web_present = [] { return true; };
      runtime_ = std::make_unique<ModuleRuntime>(std::move(s));
    }
    return *runtime_;
  }
  // Reads the trace of one sample, with one line for each hook call, which lets tests compare the
  // exact sequence of loads, starts and stops.
  std::string probe_log(const std::string& mode) { return read_file(fs::path(probes_.path()) / (mode + ".log")); }

  test::TempDir dir_, probes_;
  fs::path file_ = fs::path(dir_.path()) / "config.yml";
  fs::path modules_ = fs::path(dir_.path()) / "modules";
  ConfigLoader loader_{file_};
  std::shared_ptr<ModuleManager> manager_ = std::make_shared<ModuleManager>(modules_);
  std::shared_ptr<CapabilityRegistry> capabilities_ = std::make_shared<CapabilityRegistry>();
  std::shared_ptr<http::App> app_ = std::make_shared<http::App>();
  std::shared_ptr<admin::MenuManager> menus_ = std::make_shared<admin::MenuManager>();
  // Declared last so that it is destroyed first, while the loader it reaches through a raw pointer
  // and the app behind a lambda that captures the fixture still exist.
  std::unique_ptr<ModuleRuntime> runtime_;
};

TEST_F(ModuleRuntimeTest, StartStopAndMenuItemsComeBack) {
  place("menu_only");
  place("basic");
  // A registration without code. It must be missing from the list of started modules and must not
  // make the start fail.
  manager_->register_module("record-only", ModuleType::functional, nullptr);
  auto& rt = runtime();
  auto started = rt.start_functional_modules();  // in directory listing order, which the filesystem picks
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"basic", "menu_only"}));
  ASSERT_TRUE(menus_->get_menu_item("probe-menu"));
  EXPECT_EQ(menus_->get_menu_item("probe-menu")->module, "menu_only");
  EXPECT_TRUE(rt.start_functional_module("menu_only"));  // already started: nothing called
  // One load and one start, although two start calls have been made by now.
  EXPECT_EQ(probe_log("menu_only"), "load\nstart\n");

  EXPECT_TRUE(rt.stop_functional_module("menu_only"));
  EXPECT_FALSE(menus_->get_menu_item("probe-menu"));
  // Stopping removes the menu item but keeps the runtime entry, now marked as not started.
  EXPECT_FALSE(rt.get_runtime("menu_only")->started);
  // The items come back with the next start, although the module mounted no routes.
  EXPECT_TRUE(rt.start_functional_module("menu_only"));
  EXPECT_TRUE(menus_->get_menu_item("probe-menu"));
  // The second start adds "start" without another "load", so the instance created the first time
  // is used again.
  EXPECT_EQ(probe_log("menu_only"), "load\nstart\nstop\nstart\n");
  // Stopping a name that has no runtime counts as success, since there is nothing left to stop.
  EXPECT_TRUE(rt.stop_functional_module("never-loaded"));
}

TEST_F(ModuleRuntimeTest, DisabledModulesAndFailingStarts) {
  place("basic");
  place("start_fails_once");
  place("load_fails");
  // Replaces the file that SetUp wrote, audit section included. It has to be reloaded before
  // runtime() hands the loader to the runtime.
  write(file_, "modules:\n  disabled: [basic]\n");
  ASSERT_TRUE(loader_.load());
  auto& rt = runtime();
  EXPECT_THROW(rt.start_functional_modules(), std::runtime_error);  // load_fails
  // A failed load leaves no runtime entry behind, which is why the next attempt starts from the
  // beginning with a new load.
  EXPECT_FALSE(rt.get_runtime("load_fails"));
  EXPECT_FALSE(rt.get_runtime("basic"));
  // The outcomes differ by cause: a disabled module gives false, a failing load throws, and a
  // failing start gives false but keeps its runtime entry.
  EXPECT_FALSE(rt.start_functional_module("basic"));  // listed as disabled
  EXPECT_THROW(rt.start_functional_module("load_fails"), std::runtime_error);  // tried again, fails again
  // Depending on the listing order the loop may not have reached it.
  if (!rt.get_runtime("start_fails_once")) {
    EXPECT_FALSE(rt.start_functional_module("start_fails_once"));
  }
  ASSERT_TRUE(rt.get_runtime("start_fails_once"));
  EXPECT_FALSE(rt.get_runtime("start_fails_once")->started);
  EXPECT_TRUE(rt.start_functional_module("start_fails_once"));  // same instance, no second on_load
  // Two loads: one from the call that starts the modules and one from the direct retry.
  EXPECT_EQ(probe_log("load_fails"), "load\nload\n");
  // The trace is the same for either listing order. The first start fails, whether the loop or the
  // direct call made it, and the second succeeds.
  EXPECT_EQ(probe_log("start_fails_once"), "load\nstart\nstart\n");
}

TEST_F(ModuleRuntimeTest, DemoModuleCapabilitiesAuditAndHook) {
  place("demo", R"(, "config_schema": {"type": "object", "properties": {"settings": {"type": "object"}}},
                   "runtime_config_apply": "apply:on_config")");
  fs::path hook_out = fs::path(dir_.path()) / "hook.json";
  // Tells the demo module's hook where to write the configuration it receives, so the test can
  // compare it.
  setenv("DEMO_HOOK_OUT", hook_out.c_str(), 1);
  auto& rt = runtime();
  EXPECT_FALSE(rt.apply_runtime_config("demo"));  // not started yet
  ASSERT_TRUE(rt.start_functional_module("demo"));
  // Starting the module is what fills in its routes, capability and migrations; the checks here
  // look at each of the three.
  EXPECT_EQ(rt.get_runtime("demo")->blueprint_names, (std::vector<std::string>{"demo_module"}));
  EXPECT_EQ(capabilities_->get_entry("demo-marker")->owner_name, "demo");
  EXPECT_EQ(sdk::get_module_migration_registry().list_for_module("demo").size(), 2u);

  loader_.set("modules.settings.demo", Json{{"level", 3}});
  EXPECT_TRUE(rt.apply_runtime_config("demo"));
  // The manifest has no config_bindings, so the hook receives the default shape: the values from
  // modules.settings.demo under the key "settings".
  EXPECT_EQ(Json::parse(read_file(hook_out)), (Json{{"settings", {{"level", 3}}}}));
  unsetenv("DEMO_HOOK_OUT");

  auto adapter = rt.get_runtime("demo")->adapter;
  // The numeric file_id must come out as the text resource_id "7", and the content field must not
  // reach the log at all.
  adapter->emit_audit("security", Json{{"action", "scan"}, {"file_id", 7}, {"content", "secret bytes"}});
  // "upload" is recorded under the general type file_operation with medium severity, and since no
  // action is given, file_event is filled in.
  adapter->emit_audit("upload", Json{{"scope", "x"}});
  std::string audit = read_file(fs::path(dir_.path()) / "audit.log");
  EXPECT_NE(audit.find("\"event_type\": \"security\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"resource_id\": \"7\""), std::string::npos);
  EXPECT_NE(audit.find("\"action\": \"scan\""), std::string::npos);
  EXPECT_EQ(audit.find("secret bytes"), std::string::npos);
  EXPECT_NE(audit.find("\"event_type\": \"file_operation\", \"severity\": \"medium\""), std::string::npos);
  EXPECT_NE(audit.find("\"action\": \"file_event\""), std::string::npos);

  rt.stop_functional_module("demo");
  // Stopping withdraws what the module had registered, its capability as well as its menu item.
  EXPECT_FALSE(capabilities_->get("demo-marker"));
  EXPECT_FALSE(menus_->get_menu_item("demo-main"));
  EXPECT_FALSE(rt.apply_runtime_config("demo"));  // stopped
}

// Starts and stops of two modules from several threads at once, while requests reach the
// module's routes and readers list the runtimes: each module's lifecycle runs one call at a
// time, it is loaded once, and the last start leaves it running.
TEST_F(ModuleRuntimeTest, ConcurrentStartsStopsAndRequests) {
  place("demo");
  place("menu_only");
  auto& rt = runtime();
  // Started once up front, so the demo routes are mounted before the request thread begins.
  ASSERT_TRUE(rt.start_functional_module("demo"));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Two threads compete for the same module while a third works on another one, so the run covers
  // both contention on one lifecycle and two lifecycles side by side.
  for (const char* name : {"demo", "demo", "menu_only"})
    threads.emplace_back([&rt, name] {
      for (int i = 0; i < 20; ++i) {
        // The results are ignored, because another thread may start or stop the module between
        // these two calls.
        rt.start_functional_module(name);
        rt.stop_functional_module(name);
      }
    });
  std::atomic<int> answered{0};
  threads.emplace_back([&] {
    while (!done) {
      // A request may arrive while the module is stopped, so other statuses are tolerated and the
      // 200 answers are counted.
      auto r = app_->handle(http::Request::make("GET", "/api/demo-module/state"));
      if (r.status == 200) ++answered;
      for (const auto& name : rt.runtime_names()) (void)rt.get_runtime(name);
      (void)menus_->get_menu_item("probe-menu");
    }
  });
  // The three lifecycle threads are joined before `done` is set, which keeps requests and readers
  // running for as long as starts and stops do. The reader is the last thread and is joined after
  // the flag, since it would otherwise loop forever.
  for (std::size_t i = 0; i < 3; ++i) threads[i].join();
  done = true;
  threads.back().join();

  for (const char* name : {"demo", "menu_only"}) {
    // The race may leave the modules in either state, so one more start fixes the state that the
    // final checks rely on.
    ASSERT_TRUE(rt.start_functional_module(name)) << name;
    EXPECT_TRUE(rt.get_runtime(name)->started) << name;
  }
  EXPECT_TRUE(menus_->get_menu_item("probe-menu"));
  // The count comes from the module itself through its route, so a second load during the race
  // would show up here.
  Json state = Json::parse(app_->handle(http::Request::make("GET", "/api/demo-module/state")).body);
  EXPECT_EQ(state["loads"], 1) << "loaded once whatever the interleaving";
  EXPECT_GT(answered, 0);
}

// A hook file that cannot be loaded leaves the configuration unapplied: false and logged, nothing
// thrown (the configuration route has saved the values by then).
TEST_F(ModuleRuntimeTest, AHookFileThatCannotBeLoadedIsNoApply) {
  place("demo", R"(, "config_schema": {"type": "object"}, "runtime_config_apply": "apply:on_config")");
  // Written after place(), which would otherwise overwrite this text with the sample's working
  // library.
  write(modules_ / "demo" / "apply.so", "not a shared object");
  test::LogCapture logs;
  auto& rt = runtime();
  // The start succeeds with the broken hook file in place, so the failure is confined to applying
  // the configuration.
  ASSERT_TRUE(rt.start_functional_module("demo"));
  EXPECT_FALSE(rt.apply_runtime_config("demo"));
  EXPECT_TRUE(logs.contains("Failed to apply runtime config for demo")) << logs.text();
}

TEST_F(ModuleRuntimeTest, MissingHookFileOrSymbol) {
  place("basic");
  test::LogCapture logs;
  // "apply:run" means the symbol `run` in apply.so inside the module directory. The basic sample
  // has no such file, so the result is null with a warning that gives the full path.
  EXPECT_EQ(load_runtime_apply_callable((modules_ / "basic").string(), "apply:run"), nullptr);
  EXPECT_TRUE(logs.contains("runtime_config_apply file not found: " + (modules_ / "basic" / "apply.so").string()));
  // Here the file exists and the symbol does not, which gives null as well but logs a different
  // message.
  EXPECT_EQ(load_runtime_apply_callable((modules_ / "basic").string(), "module:nothing_here"), nullptr);
  EXPECT_TRUE(logs.contains("runtime_config_apply callable missing: nothing_here"));
  // A file part containing ".." also yields null and no exception, even though this one leads back
  // to the same directory.
  EXPECT_EQ(load_runtime_apply_callable((modules_ / "basic").string(), "../basic/module:x"), nullptr);
}

}  // namespace
}  // namespace qv::extensions
