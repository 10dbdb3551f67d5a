// The real binary with modules built out of tree from the installed SDK: start-up of functional
// modules, the modules admin API and module configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "extensions/binary_app.hpp"
#include "support/read_only_dir.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

using test::read_file;

// Drives a running server over HTTP and checks how it handles modules placed in its modules
// directory. The fixture copies sample modules there before the start. The tests then call the
// admin endpoints and compare three things: the reply, the text of config.yml, and the counters
// the demo module keeps of its own loads, starts, stops and upgrades. This manifest gives demo a
// schema, bindings from schema keys to paths in the main configuration, and a hook for applied
// changes, which the configuration test depends on.
constexpr const char* kDemoManifest = R"({"name": "demo", "version": "1.0.0", "module_type": "functional",
  "description": "Demo module", "author": "Tests",
  "config_schema": {"type": "object", "properties": {"settings": {"type": "object"}, "web": {"type": "object"}}},
  "config_bindings": {"settings": "modules.settings.demo", "web": "web"},
  "runtime_config_apply": "apply:on_config"})";

class ModulesApi : public BinaryApp {
 protected:
  // The sample module's files in modules/<dir> of the application root, with the manifest.
  void module(const std::string& which, const std::string& manifest_text, const std::string& dir = {}) {
    // An empty dir means the sample's own name. module("basic", manifest("late"), "late") puts the
    // files of basic into modules/late, so one sample can pose as a module of another name.
    fs::path to = fs::path(app_->dir.file("modules")) / (dir.empty() ? which : dir);
    fs::create_directories(to);
    // The iteration is not recursive and copy_file takes only regular files, so a sample has to be
    // a flat directory.
    for (const auto& e : fs::directory_iterator(sample("modules/" + which)))
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
    // Written after the copy so that the given manifest replaces a module.json the sample may
    // bring along.
    test::write_file((to / "module.json").string(), manifest_text);
  }
  static std::string manifest(const std::string& name, const std::string& extra = "") {
    // extra is spliced in before the closing brace and must therefore begin with a comma. Without
    // it the result has no config_schema, which is why menu_only answers 404 to a configuration
    // read.
    return R"({"name": ")" + name + R"(", "version": "1.0.0", "module_type": "functional")" + extra + "}";
  }
  std::string config_file() { return read_file(app_->dir.file("config.yml")); }
  std::string hook_out() { return app_->dir.file("hook.json"); }
  void start_with_demo() {
    module("demo", kDemoManifest);
    module("menu_only", manifest("menu_only"));
    // Both modules are on disk before the process starts. The environment entry tells demo's hook
    // where to write, and the configuration test reads the same path back.
    start({}, {}, {"DEMO_HOOK_OUT=" + hook_out()});
  }
};

TEST_F(ModulesApi, DemoStartsDisablesAndEnables) {
  start_with_demo();
  EXPECT_EQ(rows("SHOW TABLES FROM `" + name_ + "` LIKE 'demo_module_items'").size(), 1u);
  Json state = admin_call("GET", "/api/demo-module/state", 200);
  EXPECT_EQ(state["loads"], 1);
  EXPECT_EQ(state["starts"], 1);

  Json off = admin_call("POST", "/api/v1/admin/modules/demo/disable", 200);
  EXPECT_EQ(off["message"], "Модуль demo отключен");
  // No session is passed here, and the reply is still the 404 of a disabled module rather than a
  // 401.
  auto r = call("GET", "/api/demo-module/state");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body), (Json{{"success", false}, {"error", "Module demo is disabled"}}));
  // The match includes the line break and indentation, so it pins the saved YAML layout as well as
  // the entry itself.
  EXPECT_NE(config_file().find("disabled:\n    - demo"), std::string::npos) << config_file();

  EXPECT_EQ(admin_call("POST", "/api/v1/admin/modules/demo/enable", 200)["message"], "Модуль demo включен");
  state = admin_call("GET", "/api/demo-module/state", 200);
  // One start at launch, one stop from the disable and a second start from the enable give starts
  // 2 and stops 1. loads stays 1 because enabling starts the module again without loading it
  // again.
  EXPECT_EQ(state, (Json{{"loads", 1}, {"starts", 2}, {"stops", 1}, {"upgrades", 0}}));
  // Once demo leaves the list the whole key goes, rather than staying behind as an empty list.
  EXPECT_EQ(config_file().find("disabled"), std::string::npos);
  // Enabling a started module calls nothing again.
  admin_call("POST", "/api/v1/admin/modules/demo/enable", 200);
  EXPECT_EQ(admin_call("GET", "/api/demo-module/state", 200)["starts"], 2);
  // The module runs its owned migrations itself.
  EXPECT_EQ(admin_call("POST", "/api/demo-module/migrate", 200)["upgrades"], 2);
  // The core's API-key store through the Module SDK: the key is made, stored and checked.
  EXPECT_EQ(admin_call("POST", "/api/demo-module/api-key", 200, R"({"name": "demo-key"})"),
            (Json{{"created", true}, {"checked", "demo-key"}, {"permissions", {"mail:send"}}, {"refused", true},
                  {"token_type", "refresh"}}));
  EXPECT_EQ(rows("SELECT name FROM `" + name_ + "`.api_keys").size(), 1u);
}

TEST_F(ModulesApi, Configuration) {
  start_with_demo();
  Json read = admin_call("GET", "/api/v1/admin/modules/demo/config", 200);
  // The binding leads to modules.settings.demo, which has no value yet and reads as an empty
  // object, while web shows the live section of the main configuration.
  EXPECT_EQ(read["config"]["settings"], Json::object());
  EXPECT_EQ(read["config"]["web"]["port"], port_);
  EXPECT_FALSE(read["config"]["web"].contains("secret_key"));
  EXPECT_EQ(read["has_config"], true);

  Json updated = admin_call("POST", "/api/v1/admin/modules/demo/config", 200, R"({"config": {"settings": {"level": 2}}})");
  EXPECT_EQ(updated["message"], "Module demo configuration updated");
  EXPECT_EQ(updated["runtime_applied"], true);
  EXPECT_EQ(updated["file_saved"], true);
  // The file is written by the module's hook, so this shows what reached the module and not just
  // what the reply claims.
  EXPECT_EQ(Json::parse(read_file(hook_out()))["settings"], (Json{{"level", 2}}));

  // The session key can be neither read nor written through a module.
  std::string before = config_file();
  Json refused = admin_call("POST", "/api/v1/admin/modules/demo/config", 400,
                            R"({"config": {"web": {"secret_key": "mine"}}})");
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(config_file(), before);

  // The schema declares settings as an object, so the number 5 fails with 500. A body without
  // config is answered with 400 instead.
  admin_call("POST", "/api/v1/admin/modules/demo/config", 500, R"({"config": {"settings": 5}})");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/modules/demo/config", 400, R"({"nothing": 1})")["error"],
            "Config data required");
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/menu_only/config", 404)["error"],
            "Module menu_only has no configurable schema");

  // Not started: the hook is not applied.
  admin_call("POST", "/api/v1/admin/modules/demo/disable", 200);
  Json later = admin_call("POST", "/api/v1/admin/modules/demo/config", 200, R"({"config": {"settings": {"level": 3}}})");
  EXPECT_EQ(later["runtime_applied"], false);

  // An unwritable configuration file: saved in memory only.
  test::ReadOnlyDir read_only(app_->dir.path());
  // GTEST_SKIP leaves the test body, so checks that don't need a read-only directory have to stay
  // above this line.
  if (!read_only.ok()) GTEST_SKIP() << "no read-only directories here";
  Json warned = admin_call("POST", "/api/v1/admin/modules/demo/config", 200, R"({"config": {"settings": {"level": 4}}})");
  EXPECT_EQ(warned["file_saved"], false);
  EXPECT_TRUE(warned.value("warning", "").starts_with("Сохранено в runtime, файл config.yml не обновлён: ")) << warned;
  // Level 4 was not saved to the file, so this read shows the value held in memory.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/demo/config", 200)["config"]["settings"]["level"], 4);
}

TEST_F(ModulesApi, ListsTypesRegistryAndInstall) {
  start_with_demo();
  module("basic", manifest("late"), "late");  // copied in while serving
  Json disabled = admin_call("GET", "/api/v1/admin/modules?enabled=false&include_available=true", 200);
  // demo and menu_only are enabled and drop out of the filter, which leaves only late, found on
  // disk after the start.
  EXPECT_EQ(disabled["total"], 1);
  EXPECT_EQ(disabled["modules"]["late"]["status"], "available");
  EXPECT_EQ(disabled["filters_applied"]["enabled"], "false");

  Json mysql = admin_call("GET", "/api/v1/admin/modules?search=MySQL", 200);
  EXPECT_TRUE(mysql["modules"].contains("quillvane-db-mysql"));
  EXPECT_FALSE(mysql["modules"].contains("demo"));

  Json types = admin_call("GET", "/api/v1/admin/modules/types", 200)["types"];
  EXPECT_EQ(types.size(), 7u);
  EXPECT_EQ(types["functional"], "Функциональный модуль");
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/registry/config", 200)["module_registry_url"],
            "https://registry.quillvane.io/modules");
  Json available = admin_call("GET", "/api/v1/admin/modules/registry/available", 200);
  EXPECT_EQ(available["available"], Json::array());
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/by-type/plugin", 400)["error"], "Неизвестный тип модуля: plugin");
  // The two are demo and menu_only. late is functional too, but is not counted without
  // include_available.
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/by-type/functional", 200)["total"], 2);
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/demo", 200)["module"]["type"], "functional");
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/late/info", 200)["module"]["status"], "available");
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/ghost/info", 404)["error"], "Модуль ghost не найден");

  EXPECT_EQ(admin_call("POST", "/api/v1/admin/modules/install", 400, R"({"name": " "})")["error"], "Укажите name модуля");
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/modules/install", 400, R"({"name": "x"})")["error"],
            "Модуль x не найден среди доступных для установки. Внешняя установка с реестра пока не реализована.");

  std::string before = config_file();
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/modules/quillvane-sd-static/disable", 403)["error"],
            "Модуль quillvane-sd-static является обязательным и не может быть отключен");
  EXPECT_EQ(config_file(), before);

  // late was copied in while the server ran, and enabling it needs no restart.
  admin_call("POST", "/api/v1/admin/modules/late/enable", 200);
  EXPECT_EQ(admin_call("GET", "/api/v1/admin/modules/late", 200)["module"]["is_enabled"], true);
  EXPECT_EQ(admin_call("POST", "/api/v1/admin/modules/ghost/enable", 404)["error"],
            "Модуль ghost не найден. Проверьте каталог /opt/quillvane/modules/ или перезапустите сервис.");
}

TEST_F(ModulesApi, EveryRuleNeedsAnAdministrator) {
  start_with_demo();
  std::vector<std::pair<std::string, std::string>> rules = {
      {"GET", "/modules"},          {"GET", "/modules/containers"},        {"GET", "/modules/demo/info"},
      {"GET", "/modules/demo"},     {"POST", "/modules/demo/enable"},      {"POST", "/modules/demo/disable"},
      {"GET", "/modules/types"},    {"GET", "/modules/by-type/functional"}, {"GET", "/modules/registry/config"},
      {"GET", "/modules/registry/available"}, {"POST", "/modules/install"}, {"GET", "/modules/demo/config"},
      {"POST", "/modules/demo/config"}};
  for (const auto& [method, path] : rules) {
    auto anonymous = call(method, "/api/v1/admin" + path);
    EXPECT_EQ(anonymous.status, 401) << path;
    // session(false) is a login without administrator rights, so the expected answer moves from
    // 401 to 403.
    auto r = call(method, "/api/v1/admin" + path, session(false), method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), "Недостаточно прав") << path;
  }
  // The table includes POST /modules/demo/disable. A stop count of 0 shows that neither refused
  // request reached the module.
  EXPECT_EQ(admin_call("GET", "/api/demo-module/state", 200)["stops"], 0);
}

TEST_F(ModulesApi, FailingLoadEndsTheStartFailingStartDoesNot) {
  module("start_fails_once", manifest("start_fails_once"));
  start();
  // The module's first start was refused, yet the server is serving and the module still counts as
  // enabled.
  Json info = admin_call("GET", "/api/v1/admin/modules/start_fails_once", 200)["module"];
  EXPECT_EQ(info["is_enabled"], true);
  EXPECT_NE(app_->log().find("Failed to start functional module start_fails_once: probe start refused"),
            std::string::npos);
  // The sample refuses only its first start, so enabling it again serves as a retry and succeeds.
  admin_call("POST", "/api/v1/admin/modules/start_fails_once/enable", 200);
  EXPECT_NE(app_->log().find("Functional module started: start_fails_once"), std::string::npos);
  app_->stop();

  module("load_fails", manifest("load_fails"));
  app_->config(config_text({}));
  // This run is expected to end by itself, because a module that fails to load ends the whole
  // process with exit code 1.
  auto r = app_->run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("Ошибка при работе приложения: probe load refused"), std::string::npos) << r.out + r.err;
}

}  // namespace
}  // namespace qv::plugintest
