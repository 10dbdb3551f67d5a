// Module manifests and the module manager with module files built out of tree: reading and
// writing manifests, loading from the two module directories, compatibility, listings,
// enablement and its persistence, containers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "extensions/container_matches.hpp"
#include "extensions/module_manager.hpp"
#include "containers/container_service.hpp"
#include "containers/docker_test_support.hpp"
#include "kernel/config_loader.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace qv::extensions {
namespace {

using test::read_file;

// Creates the parent directories first, since std::ofstream makes none itself. The stream is a
// temporary that closes at the end of the statement, so the next line already reads the complete
// file. Truncation lets a test rewrite one path many times.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Builds the smallest manifest the tests need by plain concatenation. `extra` is spliced in right
// after the closing quote of module_type, so it must begin with a comma, as in `,
// "core_version_min": "2.0.0"`. Nothing is escaped, so quotes in a name would break the JSON.
std::string manifest(const std::string& name, const std::string& type = "functional", const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "version": "1.0.0", "module_type": ")" + type + "\"" + extra + "}";
}

TEST(ModuleManifest, UnreadableManifests) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"leading v", R"({"name": "m", "version": "v1.0.0", "module_type": "functional"})"},
      {"two numbers", R"({"name": "m", "version": "1.0", "module_type": "functional"})"},
      {"bad minimum", R"({"name": "m", "version": "1.0.0", "module_type": "functional", "core_version_min": "x"})"},
      {"no type", R"({"name": "m", "version": "1.0.0"})"},
      {"schema file not JSON", R"({"name": "m", "version": "1.0.0", "module_type": "functional", "config_schema_file": "s.json"})"},
      {"not JSON", "{"},
  };
  // The schema file exists but does not parse, so that case fails on the file's content and not on
  // its absence.
  write(fs::path(dir.path()) / "s.json", "{not json");
  for (const auto& c : cases) {
    write(fs::path(dir.path()) / "module.json", c.text);
    EXPECT_ANY_THROW(ModuleMetadata::load(fs::path(dir.path()) / "module.json")) << c.what;
  }
  // The loop has already required this text to throw; this block pins the message, which names the
  // offending version in Russian.
  try {
    write(fs::path(dir.path()) / "module.json", cases[0].text);
    ModuleMetadata::load(fs::path(dir.path()) / "module.json");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Неверный формат версии: v1.0.0");
  }
}

// Loads a manifest with optional and unknown keys, then compares what to_json() gives with what
// save() puts on disk.
TEST(ModuleManifest, ExternalFormAndWriteBack) {
  test::TempDir dir;
  fs::path file = fs::path(dir.path()) / "module.json";
  write(fs::path(dir.path()) / "schema.json", R"({"type": "object", "properties": {"a": {"type": "string"}}})");
  // The manifest combines an empty inline schema with a schema file, adds a key the metadata does
  // not know, and leaves the apply hook as an empty string.
  write(file, R"({"name": "m", "version": "1.2.3-rc.1+build.7", "module_type": "integration", "extra": 1,
                  "config_schema": {}, "config_schema_file": "schema.json", "description": "Тест",
                  "config_bindings": {"settings": "modules.settings.m"}, "runtime_config_apply": ""})");
  ModuleMetadata md = ModuleMetadata::load(file);
  EXPECT_TRUE(md.has_config());  // the empty schema takes the file's
  Json out = md.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // The comparison is ordered, so the sequence of keys is part of the check. Unset fields such as
  // core_version_min still appear, while the unknown key, the schema file's name and the empty
  // runtime_config_apply do not.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "module_type", "core_version_required", "core_version_min",
                                            "core_version_max", "dependencies", "description", "author", "created_at",
                                            "config_schema", "config_bindings"}));
  EXPECT_EQ(out["version"], "1.2.3-rc.1+build.7");
  // An author missing from the manifest is written as null, not left out.
  EXPECT_EQ(out["author"], nullptr);
  md.save(file);
  std::string text = read_file(file);
  EXPECT_NE(text.find("\"Тест\""), std::string::npos);  // not escaped
  EXPECT_NE(text.find("\n  \"version\": \"1.2.3-rc.1+build.7\""), std::string::npos);
  Json saved = Json::parse(text);
  EXPECT_FALSE(saved.contains("extra"));
  EXPECT_FALSE(saved.contains("config_schema_file"));
  // The schema read from schema.json is now inline in the saved manifest, which therefore no
  // longer depends on that second file.
  EXPECT_EQ(saved["config_schema"]["properties"]["a"]["type"], "string");
  // The manifest gave no created_at, so the key is removed from both sides and its value cannot
  // decide the comparison.
  saved.erase("created_at");
  Json again = md.to_json();
  again.erase("created_at");
  EXPECT_EQ(saved, again);

  // With neither schema nor file the module has no configuration.
  write(file, manifest("bare"));
  EXPECT_FALSE(ModuleMetadata::load(file).has_config());
}

TEST(ModuleManifest, LoadForModuleName) {
  test::TempDir dir;
  fs::path modules = fs::path(dir.path()) / "modules";
  Json defaults = {{"version", "1.0.0"}, {"module_type", "sd_provider"}, {"author", "Quillvane"}};
  // No modules/x/module.json exists yet, so the defaults supply the metadata. They hold no name,
  // and the one passed in is used.
  ModuleMetadata d = ModuleMetadata::load_for_module_name("x", modules, defaults);
  EXPECT_EQ(d.name, "x");
  EXPECT_EQ(d.author, "Quillvane");
  write(modules / "x" / "module.json", manifest("x", "sd_provider"));
  ModuleMetadata m = ModuleMetadata::load_for_module_name("x", modules, defaults);
  EXPECT_EQ(m.author, std::nullopt);  // the manifest replaces the defaults entirely
}

// Files a manifest names resolve inside the module's own directory; anything else makes the
// manifest unreadable, with the field named and nothing of the file read.
TEST(ModuleManifest, NamedFilesStayInsideTheModuleDirectory) {
  test::TempDir dir;
  // The module sits two levels below the temporary directory, so "../../outside.json" in its
  // manifest points exactly at the marker file written next.
  const fs::path mod = fs::path(dir.path()) / "modules" / "m";
  write(fs::path(dir.path()) / "outside.json", R"({"type": "object", "title": "OUTSIDE-MARKER"})");
  write(mod / "sub" / "schema.json", R"({"type": "object", "title": "inside"})");
  fs::create_directories(mod);
  // The link's own path lies inside the module directory and its target lies outside. A check of
  // the path text alone would accept "link.json", so this case needs the link to be followed.
  fs::create_symlink(fs::path(dir.path()) / "outside.json", mod / "link.json");
  struct Case {
    std::string extra;  // manifest keys
    std::string error;  // empty: readable
  } cases[] = {
      {R"(, "config_schema_file": "../../etc/passwd")",
       "config_schema_file must name a file inside the module directory: ../../etc/passwd"},
      {R"(, "config_schema_file": "/etc/passwd")",
       "config_schema_file must name a file inside the module directory: /etc/passwd"},
      {R"(, "config_schema_file": "../../outside.json")",
       "config_schema_file must name a file inside the module directory: ../../outside.json"},
      {R"(, "config_schema_file": "link.json")",
       "config_schema_file must name a file inside the module directory: link.json"},
      {R"(, "config_schema": {"type": "object"}, "config_schema_file": "../../outside.json")",
       "config_schema_file must name a file inside the module directory: ../../outside.json"},
      {R"(, "runtime_config_apply": "../other/apply:run")",
       "runtime_config_apply must name a file inside the module directory: ../other/apply:run"},
      {R"(, "config_schema_file": "sub/../sub/schema.json", "runtime_config_apply": "apply:run")", ""},
  };
  // An inline schema does not excuse a bad config_schema_file, and the hook's file part is held to
  // the same rule. The last row is readable: "sub/../sub/schema.json" contains dots but ends
  // inside the directory, and the apply file it names does not have to exist at load time.
  for (const auto& c : cases) {
    write(mod / "module.json", manifest("m", "functional", c.extra));
    try {
      ModuleMetadata md = ModuleMetadata::load(mod / "module.json");
      // Reached when the manifest loaded, so a row that expects an error fails here with its extra
      // keys printed.
      EXPECT_EQ(c.error, "") << c.extra;
      // value_or turns a missing schema into a null title and a failed comparison, where
      // dereferencing an empty optional would be undefined behaviour.
      EXPECT_EQ(md.config_schema.value_or(Json())["title"], "inside");
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.extra;
    }
  }
}

TEST(ModuleTypes, TextsAndLabels) {
  EXPECT_EQ(module_type_from_text("db_driver"), ModuleType::db_driver);
  EXPECT_EQ(module_type_from_text("plugin"), std::nullopt);
  EXPECT_EQ(label_of(ModuleType::functional), "Функциональный модуль");
  // Pins the number of types, so adding one to the table fails here until this test is updated
  // with it.
  EXPECT_EQ(std::size(kModuleTypes), 7u);
}

// Gives tests two module roots, app() and res(), under one temporary directory. Neither exists
// until place() or write() puts something in it. SetUp asks for QV_SAMPLE_PLUGINS_DIR because
// code() dereferences that variable without a check of its own.
class ModuleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR"); }
  // Modules made by place() share this one compiled file, so differences in how they load come
  // from the manifest, the directory or the code file's name.
  static fs::path code() { return fs::path(*test::env("QV_SAMPLE_PLUGINS_DIR")) / "modules/basic/module.so"; }
  // A module directory: base/<dir>/ with the manifest text and the basic code as `code_file`.
  fs::path place(const fs::path& base, const std::string& dir, const std::string& manifest_text,
                 const std::string& code_file = "module.so") {
    fs::path d = base / dir;
    write(d / "module.json", manifest_text);
    // An empty `code_file` leaves a directory with a manifest and no code. Overwriting lets a test
    // place the same directory again.
    if (!code_file.empty()) fs::copy_file(code(), d / code_file, fs::copy_options::overwrite_existing);
    return d;
  }
  fs::path app() const { return fs::path(root_.path()) / "app"; }
  fs::path res() const { return fs::path(root_.path()) / "res"; }
  test::TempDir root_;
};

// Puts one directory on disk for each loading rule, runs a single load, and then reads the outcome
// from the result table, the registry and the log.
TEST_F(ModuleManagerTest, LoaderTable) {
  // Two directories declare the same module name, which must end up as one entry in the results.
  place(app(), "a", manifest("same"));
  place(app(), "b", manifest("same"));
  // The directory is called "broken" but its manifest says "shadowed", and results are keyed by
  // the manifest's name. A minimum of 2.0.0 is above the core's 1.0.13, so it fails and collides
  // with the resource root's module of that name.
  place(app(), "broken", manifest("shadowed", "functional", R"(, "core_version_min": "2.0.0")"));
  place(res(), "shadowed", manifest("shadowed"));
  place(res(), "fine", manifest("from-resources"));
  // The code file may be named after the module: here with the dash turned into an underscore, and
  // in the next line with the name unchanged.
  place(app(), "named", manifest("files-s3"), "files_s3.so");
  place(app(), "own", manifest("own-name"), "own-name.so");
  place(app(), "nocode", manifest("nocode"), "");
  place(app(), "plugin", manifest("plugin-typed", "plugin"));
  place(app(), "minor", manifest("newer-patch", "functional", R"(, "core_version_min": "1.0.20")"));
  place(app(), "major", manifest("newer-minor", "functional", R"(, "core_version_min": "1.1.0")"));
  place(app(), "quillvane-sd-static", manifest("quillvane-sd-static", "sd_provider"));
  // This directory has no code file either, but "nocode" shows that such a module still gets a
  // false entry. The missing entry checked below therefore comes from skipping the dot directory.
  write(app() / ".hidden" / "module.json", manifest("hidden"));
  place(app(), "escapes", manifest("escapes", "functional", R"(, "config_schema_file": "../../../etc/passwd")"));

  // The capture must exist before the load, because the messages checked at the end are written
  // during it.
  test::LogCapture logs;
  ModuleManager m(app(), res());
  ModuleMetadata builtin("quillvane-sd-static", "1.0.0", "sd_provider", "1.0.0");
  // The built-in is registered as required before the load, so the directory module of the same
  // name meets an existing entry and has to replace it.
  ASSERT_TRUE(m.register_module("quillvane-sd-static", ModuleType::sd_provider, nullptr, builtin, {}, true));
  Json results = m.load_all_modules();

  // The default passed to value() is the opposite of the expected result in these checks, so a
  // name missing from the table fails instead of passing unnoticed.
  EXPECT_EQ(results.value("same", false), true);
  EXPECT_EQ(results.value("shadowed", true), false);  // the failing app-root module hides the resource root's
  EXPECT_EQ(results.value("from-resources", false), true);
  EXPECT_EQ(results.value("files-s3", false), true);
  EXPECT_EQ(results.value("own-name", false), true);
  EXPECT_EQ(results.value("nocode", true), false);
  EXPECT_EQ(results.value("plugin-typed", true), false);
  // With core 1.0.13, a minimum of 1.0.20 differs in the patch number alone and is accepted, while
  // 1.1.0 needs a newer minor version and is refused.
  EXPECT_EQ(results.value("newer-patch", false), true);
  EXPECT_EQ(results.value("newer-minor", true), false);
  EXPECT_FALSE(results.contains("hidden"));
  EXPECT_EQ(results.value("escapes", true), false);
  // Fourteen directories give eleven names: "same" and "shadowed" are each declared twice and
  // count once, and "hidden" is not scanned.
  std::size_t expected = 11;
  EXPECT_EQ(results.size(), expected) << results.dump();
  EXPECT_FALSE(m.get_module("shadowed"));

  auto sd = m.get_module("quillvane-sd-static");
  ASSERT_TRUE(sd);
  EXPECT_FALSE(sd->is_required);  // the directory module replaced the built-in
  EXPECT_EQ(sd->module_path, app() / "quillvane-sd-static");
  EXPECT_EQ(m.module_names_of_type(ModuleType::sd_provider),
            (std::vector<std::string>{"quillvane-sd-static", "quillvane-sd-static"}));
  EXPECT_EQ(m.get_modules_by_type(ModuleType::sd_provider).size(), 2u);

  EXPECT_TRUE(logs.contains("Неизвестный тип модуля: plugin"));
  // The refusal is logged in Russian and names the module, the version it requires and the
  // installed one.
  EXPECT_TRUE(logs.contains("Модуль newer-minor несовместим: Модуль newer-minor требует версию ядра 1.1.0, но "
                            "установлена версия 1.0.13"));
  EXPECT_TRUE(logs.contains("Главный файл модуля не найден в " + (app() / "nocode").string()));
  EXPECT_FALSE(m.get_module("escapes"));
  EXPECT_TRUE(logs.contains("config_schema_file must name a file inside the module directory: ../../../etc/passwd"));
  // A Unix password file has a line starting with "root:", so finding that text in the log would
  // mean the file's content had been read and echoed.
  EXPECT_FALSE(logs.contains("root:")) << "nothing of the named file is read";

  // Discovery lists what is not registered, from the application root only.
  Json available = m.discover_available_modules();
  // A module that failed to load is not registered, so discovery still offers it. Its unknown type
  // text "plugin" is reported as "functional", and a missing description as an empty string.
  EXPECT_TRUE(available.contains("plugin-typed"));
  EXPECT_EQ(available["plugin-typed"]["type"], "functional");
  EXPECT_EQ(available["plugin-typed"]["description"], "");
  EXPECT_FALSE(available.contains("same"));
  EXPECT_FALSE(available.contains("from-resources"));
}

// A module built against the SDK whose menu items had a title and a url.
TEST_F(ModuleManagerTest, ModuleOfTheFirstAbiIsRefused) {
  fs::path d = place(app(), "old", manifest("old-abi"), "");
  // The manifest alone is acceptable, so the refusal has to come from what the core finds in this
  // code file.
  fs::copy_file(fs::path(*test::env("QV_SAMPLE_PLUGINS_DIR")) / "modules/old_abi/module.so", d / "module.so");
  test::LogCapture logs;
  ModuleManager m(app(), res());
  Json results = m.load_all_modules();
  EXPECT_EQ(results.value("old-abi", true), false);
  EXPECT_FALSE(m.get_module("old-abi"));
  EXPECT_TRUE(logs.contains("built for module ABI 1, the core has 2")) << logs.text();
}

TEST_F(ModuleManagerTest, SummariesEnablementAndLateInstall) {
  place(app(), "one", manifest("one", "functional", R"(, "config_schema": {"type": "object"})"));
  // The empty second path means there is no resource root; modules come from the application root.
  ModuleManager m(app(), {});
  // Registered without metadata or a directory, which is why its summary below shows version
  // "unknown" and path ".".
  m.register_module("bare", ModuleType::integration, nullptr);
  m.load_all_modules();

  Json all = m.get_all_modules_info(false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : all["one"].items()) keys.push_back(k);
  // The order of the summary's keys is checked as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "type", "description", "author", "is_loaded", "is_enabled",
                                            "is_required", "module_path", "metadata", "compatibility", "has_config"}));
  EXPECT_EQ(all["one"]["has_config"], true);
  EXPECT_EQ(all["bare"]["version"], "unknown");
  EXPECT_EQ(all["bare"]["module_path"], ".");
  EXPECT_EQ(all["bare"]["compatibility"], (Json{{"is_compatible", true}}));
  // With metadata, the compatibility entry spells out a null error and a null minimum; without it,
  // as for "bare", the flag stands alone.
  EXPECT_EQ(all["one"]["compatibility"], (Json{{"is_compatible", true}, {"error", nullptr}, {"core_version_min", nullptr}}));

  EXPECT_FALSE(m.is_module_enabled("ghost"));
  // Enabling an unknown name returns false and does not throw, which differs from the required
  // module below.
  EXPECT_FALSE(m.enable_module("ghost"));
  EXPECT_TRUE(m.disable_module("one"));
  EXPECT_FALSE(m.is_module_enabled("one"));
  // Disabling keeps the module registered but makes creation return null; enabling it again is
  // enough to get an instance, with no second load.
  EXPECT_EQ(m.create_module_instance("one"), nullptr);  // disabled
  EXPECT_TRUE(m.enable_module("one"));
  auto instance = m.create_module_instance("one");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->status(), sdk::ModuleStatus::loaded);

  m.register_module("must", ModuleType::sd_provider, nullptr, std::nullopt, {}, true);
  // Refusing to disable a required module is an exception, and the module is still enabled
  // afterwards.
  EXPECT_THROW(m.disable_module("must"), RequiredModuleError);
  EXPECT_TRUE(m.is_module_enabled("must"));

  // A module copied in while serving.
  EXPECT_FALSE(m.try_load_installed_module("late"));
  // The directory name differs from the module's name, so the late lookup has to match the name
  // inside the manifest.
  place(app(), "late-dir", manifest("late"));
  // Passing true adds modules that are on disk but not registered, marked "available", and listing
  // them does not load them.
  EXPECT_TRUE(m.get_all_modules_info(true).contains("late"));
  EXPECT_EQ(m.get_all_modules_info(true)["late"]["status"], "available");
  EXPECT_TRUE(m.try_load_installed_module("late"));
  EXPECT_TRUE(m.is_module_loaded("late"));
}

TEST(ModuleEnablement, DisabledListInTheFile) {
  test::TempDir dir;
  fs::path file = fs::path(dir.path()) / "config.yml";
  // The list is unsorted and holds an empty name. Reading it gives the set {a, b}, with the empty
  // entry dropped.
  write(file, "modules:\n  disabled: [b, '', a]\nother: 1\n");
  ConfigLoader loader(file);
  ASSERT_TRUE(loader.load());
  EXPECT_EQ(get_disabled_module_names(loader.get_all()), (std::set<std::string>{"a", "b"}));
  // A plain string where a list is expected counts as nothing disabled; it is not taken as a
  // single name.
  EXPECT_EQ(get_disabled_module_names(Json{{"modules", {{"disabled", "a"}}}}), std::set<std::string>{});

  ModuleManager m({}, {});
  m.register_module("a", ModuleType::functional, nullptr);
  apply_disabled_from_config(m, loader.get_all());  // b is not registered: ignored
  EXPECT_FALSE(m.is_module_enabled("a"));

  // Adding "c" rewrites the list as a, b, c: sorted, and without the empty entry the file had
  // before.
  auto [saved, error] = persist_module_disabled(loader, "c");
  EXPECT_TRUE(saved) << error.value_or("");
  {
    // A fresh loader reads the file again, which shows that the change reached the disk and not
    // just the first loader's memory.
    ConfigLoader written(file);
    ASSERT_TRUE(written.load());
    EXPECT_EQ(written.get("modules.disabled"), (Json{"a", "b", "c"}));
  }
  persist_module_enabled(loader, "a");
  persist_module_enabled(loader, "b");
  persist_module_enabled(loader, "c");
  ConfigLoader reread(file);
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("modules"), Json::object());  // the key goes with its last name
  EXPECT_EQ(reread.get("other"), 1);

  // A scalar at "modules" does not stop the write; it is replaced by a map that holds the disabled
  // list.
  loader.set("modules", "not a map");
  persist_module_disabled(loader, "x");
  EXPECT_EQ(loader.get("modules"), (Json{{"disabled", {"x"}}}));
}

// Matching ignores case and accepts a part of the text: "MyMod" is found in the name "web-mymod-1"
// and in the label value "team-MYMOD". The third container has a numeric label, which must neither
// match nor throw.
TEST(ModuleContainers, NameOrLabelValueHoldsTheModule) {
  Json listing = Json::array({Json{{"name", "web-mymod-1"}, {"id", "1"}},
                              Json{{"name", "other"}, {"labels", {{"owner", "team-MYMOD"}}}, {"id", "2"}},
                              Json{{"name", "third"}, {"labels", {{"n", 5}}}, {"id", "3"}}});
  Json found = containers_of(listing, "MyMod");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["name"], "web-mymod-1");
  EXPECT_EQ(found[1]["id"], "2");
  // The listing gave this container two fields, yet the result has six, so the output has a fixed
  // shape that does not depend on which fields were present.
  EXPECT_EQ(found[0].size(), 6u);
}

TEST_F(ModuleManagerTest, ContainersOfTheEngine) {
  QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
  ModuleManager m({}, {});
  m.register_module("MyMod", ModuleType::functional, nullptr);
  m.register_module("absent", ModuleType::functional, nullptr);
  // Set before the ContainerService is constructed, so that the service and the module manager's
  // own check below use the same test engine.
  setenv("DOCKER_HOST", test::env("QV_TEST_DOCKER_HOST")->c_str(), 1);
  containers::ContainerService engine;
  ASSERT_TRUE(engine.available());
  containers::test::TestContainers containers(engine);
  std::string named = containers::test::unique_name("web-mymod-1");
  containers.create(named, {"sleep", "30"});
  Json found = m.check_module_containers();
  ASSERT_TRUE(found.contains("MyMod")) << found.dump();
  EXPECT_EQ(found["MyMod"][0]["name"], named);
  // A module without containers is left out of the result and does not get an empty list.
  EXPECT_FALSE(found.contains("absent"));

  // Changed after the container checks are finished. An engine that cannot be reached must give an
  // empty object and no exception.
  setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  EXPECT_EQ(m.check_module_containers(), Json::object());
  unsetenv("DOCKER_HOST");
}

}  // namespace
}  // namespace qv::extensions
