// Required components, built-in module registration and the plugin loader with the real
// built-in plugin files.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/builtin_registration.hpp"
#include "extensions/module_manager.hpp"
#include "extensions/plugin_environment.hpp"
#include "extensions/plugin_loader.hpp"
#include "extensions/plugin_manager.hpp"
#include "kernel/capability_registry.hpp"
#include "host/required_components_manager.hpp"
#include "kernel/config_loader.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace qv::host {
namespace {

// Checks the chain that decides whether an installation has what it needs.
// RequiredComponentsManager derives the required modules and plugins, register_builtin_modules
// fills a ModuleManager with the built-in records, a PluginManager loads shared objects from
// plugins/builtin, and check_required_components holds both managers against the requirements.
// Plugins must be loaded before that check. The plugin files are copied from beside the binary
// into a scratch root, so a test can remove one without touching the build.
const fs::path kBuiltinDir = fs::path(QV_BINARY_PATH).parent_path() / "plugins" / "builtin";

TEST(RequiredComponents, DriverChoiceAndChecks) {
  struct Case {
    Json config;
    bool mysql_required, pg_required;
  };
  // The driver follows from type or from the scheme of connection_string. A driver key alone
  // settles nothing here, so the third case reports both drivers as required.
  for (const Case& c : std::vector<Case>{{{{"database", {{"type", "MariaDB"}}}}, true, false},
                                         {{{"database", {{"connection_string", "postgresql://x"}}}}, false, true},
                                         {{{"database", {{"driver", "mysql"}}}}, true, true}}) {
    RequiredComponentsManager m(c.config);
    EXPECT_EQ(m.is_module_required("quillvane-db-mysql"), c.mysql_required) << c.config.dump();
    EXPECT_EQ(m.is_module_required("quillvane-db-postgresql"), c.pg_required) << c.config.dump();
    EXPECT_TRUE(m.is_module_required("quillvane-sd-static"));
  }
  RequiredComponentsManager maria(Json{{"database", {{"type", "MariaDB"}}}});
  // The PostgreSQL driver does not satisfy a MariaDB installation.
  auto [ok, errors] = maria.check_required_modules({{"quillvane-sd-static", true}, {"quillvane-db-postgresql", true}},
                                                   {{"quillvane-sd-static", true}, {"quillvane-db-postgresql", true}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Необходим хотя бы один драйвер БД (quillvane-db-mysql или quillvane-db-postgresql)"}));
  // Without a configuration either driver will do: the first call offers PostgreSQL alone, and the
  // missing static discovery module is its one error.
  RequiredComponentsManager any;
  std::tie(ok, errors) = any.check_required_modules({{"quillvane-db-postgresql", true}}, {{"quillvane-db-postgresql", true}});
  EXPECT_EQ(errors, (std::vector<std::string>{"Обязательный модуль quillvane-sd-static не зарегистрирован"}));
  // The first map says what is registered, the second what is enabled. A registered module marked
  // false therefore gets the message for a disabled module, not the one for an unregistered
  // module.
  std::tie(ok, errors) = any.check_required_modules({{"quillvane-sd-static", true}, {"quillvane-db-mysql", true}},
                                                    {{"quillvane-sd-static", false}, {"quillvane-db-mysql", true}});
  EXPECT_EQ(errors, (std::vector<std::string>{"Обязательный модуль quillvane-sd-static отключен"}));

  // Plugins may be given by short or by full name, while the error uses the full name. The second
  // map holds readiness, so a plugin that is loaded but not ready has a message of its own.
  std::tie(ok, errors) = any.check_required_plugins({{"auth", true}, {"validation", true}}, {{"auth", false}, {"validation", true}});
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Обязательный плагин quillvane-plugin-auth не готов (ожидается loaded/started, сейчас недоступен)"}));
  std::tie(ok, errors) = any.check_required_plugins({{"quillvane-plugin-validation", true}}, {{"quillvane-plugin-validation", true}});
  EXPECT_EQ(errors, (std::vector<std::string>{"Обязательный плагин quillvane-plugin-auth не загружен"}));
  EXPECT_TRUE(any.is_plugin_required("auth"));
  EXPECT_FALSE(any.is_plugin_required("mail"));
  // The message repeats the name in the form the caller used, unlike the check's errors above.
  EXPECT_EQ(any.can_disable_plugin("validation").second, "Плагин validation является обязательным и не может быть отключен");
  EXPECT_TRUE(any.can_disable_module("quillvane-sd-docker").first);
}

TEST(BuiltinRegistration, SevenModulesAndManifestOverride) {
  test::TempDir root;
  fs::create_directories(root.file("modules/quillvane-db-mysql"));
  test::write_file(root.file("modules/quillvane-db-mysql/module.json"),
                   R"({"name": "quillvane-db-mysql", "version": "2.0.0", "module_type": "db_driver", "description": "own", "core_version_min": "1.0.0"})");
  ModuleManager modules(root.file("modules"), {});
  RequiredComponentsManager required(Json{{"database", {{"type", "mysql"}}}});
  // Registration reads the manifest directory itself, so the override is in place before
  // load_all_modules runs.
  register_builtin_modules(modules, required, root.file("modules"));
  auto all = modules.modules();
  // The checks by index below rely on the order of registration: 0 is the MySQL driver, 2 static
  // discovery and 6 etcd.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].name, "quillvane-db-mysql");
  EXPECT_EQ(all[0].metadata.description, "own");
  EXPECT_EQ(all[0].metadata.author, std::nullopt);  // the manifest replaces the built-in metadata entirely
  EXPECT_TRUE(all[0].is_required);
  EXPECT_EQ(all[2].name, "quillvane-sd-static");
  EXPECT_EQ(all[2].metadata.author, "Quillvane");
  // With type mysql the second entry is not needed, so its flag stays false.
  EXPECT_FALSE(all[1].is_required);
  EXPECT_EQ(all[6].name, "quillvane-sd-etcd");
  // A directory without code counts as tried and not loaded; the built-in record stays.
  EXPECT_EQ(modules.load_all_modules(), (Json{{"quillvane-db-mysql", false}}));
  // The failed load has not reset the version that came from the manifest.
  EXPECT_EQ(modules.get_module("quillvane-db-mysql")->version, "2.0.0");
}

TEST(Plugins, BuiltinsLoadStartAndSatisfyTheCheck) {
  test::TempDir root;
  fs::create_directories(root.file("plugins/builtin"));
  for (const char* f : {"auth_plugin.so", "validation_plugin.so"})
    fs::copy_file(kBuiltinDir / f, root.file(std::string("plugins/builtin/") + f));
  // A stray file must be passed over, without an entry in the list or a failure.
  test::write_file(root.file("plugins/builtin/notes.txt"), "not a plugin");
  test::write_file(root.file("config.yml"), "plugins:\n  validation:\n    enabled: false\n");
  ConfigLoader config(root.file("config.yml"));
  ASSERT_TRUE(config.load());
  auto env = std::make_shared<extensions::PluginEnvironment>(config, std::make_shared<CapabilityRegistry>());
  auto manager = extensions::PluginManager::create(env, root.file("plugins"));
  auto& plugins = *manager;
  // The returned value is empty although two plugins are then listed, so the loaded set has to be
  // read from plugins().
  EXPECT_TRUE(plugins.load_all_plugins().empty());
  auto list = plugins.plugins();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name, "auth");
  EXPECT_EQ(list[0]->metadata.description, "Встроенный плагин аутентификации");
  EXPECT_EQ(list[1]->name, "validation");

  ModuleManager modules({}, {});
  RequiredComponentsManager required;
  // This root has no modules directory, so the records come from the built-in metadata alone.
  register_builtin_modules(modules, required, root.file("modules"));
  // The check already passes with the plugins loaded and not yet started.
  EXPECT_TRUE(check_required_components(&modules, &plugins, required));
  EXPECT_TRUE(plugins.start_plugin("auth"));
  EXPECT_TRUE(plugins.start_plugin("validation"));  // disabled in the configuration: marked started only
  EXPECT_EQ(plugins.get_plugin("validation")->status(), sdk::PluginStatus::started);
  EXPECT_FALSE(plugins.start_plugin("nope"));

  // A second manager scans the directory anew, finds validation alone and must fail the check; the
  // first manager is not consulted again.
  fs::remove(root.file("plugins/builtin/auth_plugin.so"));
  auto without_auth = extensions::PluginManager::create(env, root.file("plugins"));
  without_auth->load_all_plugins();
  EXPECT_FALSE(check_required_components(&modules, without_auth.get(), required));
}

TEST(Plugins, LoaderRefusesFilesThatAreNotPlugins) {
  test::TempDir root;
  fs::create_directories(root.file("plugins/builtin"));
  // The name has the form of a built-in plugin's, so the refusal has to come from the content.
  test::write_file(root.file("plugins/builtin/broken_plugin.so"), "not an ELF file");
  // A real shared object without the entry points.
  for (const char* lib : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                          "/lib/aarch64-linux-gnu/libz.so.1", "/usr/lib/aarch64-linux-gnu/libz.so.1"})
    if (fs::exists(lib)) {
      fs::copy_file(lib, root.file("plugins/builtin/z_plugin.so"));
      // One copy is enough, and a second copy_file onto the existing target would throw. Where
      // none of the paths exists, the test goes on with the broken file alone.
      break;
    }
  test::write_file(root.file("config.yml"), "app:\n  name: t\n");
  ConfigLoader config(root.file("config.yml"));
  ASSERT_TRUE(config.load());
  auto env = std::make_shared<extensions::PluginEnvironment>(config, std::make_shared<CapabilityRegistry>());
  auto manager = extensions::PluginManager::create(env, root.file("plugins"));
  EXPECT_EQ(manager->load_builtin_plugins(), 0);
  EXPECT_TRUE(manager->plugins().empty());
  // The directory and the _plugin.so ending are dropped from the path to get the name.
  EXPECT_EQ(extensions::builtin_plugin_name("/x/auth_plugin.so"), "auth");
}

}  // namespace
}  // namespace qv::host
