// The sample plugins, built out of tree against the installed SDK, loaded with dlopen: their
// SDK types are the core's own (a "files" provider is a FilesPort, an SDK error is caught by
// type), and on the real binary with MariaDB their routes answer behind the host's own checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "extensions/binary_app.hpp"
#include "kernel/process_runner.hpp"
#include "extensions/plugin_manager.hpp"
#include "extensions/plugin_test_world.hpp"
#include "kernel/files_gateway.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

fs::path sample(const std::string& name) { return fs::path(*test::env("QV_SAMPLE_PLUGINS_DIR")) / name / "plugin.so"; }

void install(const fs::path& plugins_dir, const std::string& sample_name, const std::string& as) {
  fs::create_directories(plugins_dir / as);
  fs::copy_file(sample(sample_name), plugins_dir / as / "plugin.so", fs::copy_options::overwrite_existing);
}

TEST(SamplePlugins, TheirSdkTypesAreTheCores) {
  QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR");
  PluginWorld w;
  install(w.dir.file("plugins"), "routes", "demo");
  auto manager = extensions::PluginManager::create(w.env, w.dir.file("plugins"));
  ASSERT_TRUE(manager->load_plugin("demo"));
  ASSERT_TRUE(manager->start_plugin("demo"));

  FilesGateway files(w.capabilities);
  auto provider = files.get_provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->resolve_delivery_url("f1").value_or(""), "/files/f1");

  auto failed = w.app->handle(http::Request::make("GET", "/api/plugins/demo/fail"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body)["errors"][0]["code"], "database_error");
  auto items = w.app->handle(http::Request::make("GET", "/api/plugins/demo/items"));
  EXPECT_EQ(Json::parse(items.body)["data"]["items"], (Json{"a", "b"}));
  EXPECT_EQ(w.app->handle(http::Request::make("GET", "/api/module/demo/hello?name=sdk")).body, "hello sdk");
}

// The SDK package asks for exactly the JSON library it was built with: an author whose
// nlohmann_json is another release gets a CMake error, not a plugin that fails to load.
TEST(SdkPackage, RequiresTheJsonLibraryItWasBuiltWith) {
  QV_REQUIRE_SERVER("QV_SDK_PREFIX");
  test::TempDir dir;
  const fs::path project = fs::path(dir.path()) / "project", fake = fs::path(dir.path()) / "other-json";
  fs::create_directories(project);
  test::write_file((project / "CMakeLists.txt").string(),
                   "cmake_minimum_required(VERSION 3.25)\nproject(author LANGUAGES NONE)\n"
                   "find_package(QuillvaneSDK 1.0 REQUIRED)\n");
  const std::string built = std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                            std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                            std::to_string(NLOHMANN_JSON_VERSION_PATCH);
  const std::string other = std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                            std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                            std::to_string(NLOHMANN_JSON_VERSION_PATCH + 1);
  fs::create_directories(fake);
  test::write_file((fake / "nlohmann_jsonConfig.cmake").string(), "add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n");
  test::write_file((fake / "nlohmann_jsonConfigVersion.cmake").string(),
                   "set(PACKAGE_VERSION \"" + other + "\")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
                   "if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)\n  set(PACKAGE_VERSION_EXACT TRUE)\nendif()\n");
  auto configure = [&](const std::string& build, std::vector<std::string> extra) {
    ProcessSpec spec;
    spec.argv = {"cmake", "-S", project.string(), "-B", (fs::path(dir.path()) / build).string(),
                 "-DCMAKE_PREFIX_PATH=" + *test::env("QV_SDK_PREFIX")};
    for (auto& e : extra) spec.argv.push_back(std::move(e));
    spec.timeout = std::chrono::seconds(60);
    return ProcessRunner::run(spec);
  };
  ProcessResult same = configure("same", {});
  EXPECT_TRUE(same.ok()) << same.out << same.err;
  // The author's only nlohmann_json is the other release.
  ProcessResult refused =
      configure("other", {"-Dnlohmann_json_DIR=" + fake.string(), "-DCMAKE_IGNORE_PREFIX_PATH=/usr;/usr/local"});
  EXPECT_FALSE(refused.ok()) << refused.out;
  EXPECT_NE(refused.err.find("nlohmann_json"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(built), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(other), std::string::npos) << refused.err;
}

using SamplePluginsOnTheBinary = BinaryApp;

TEST_F(SamplePluginsOnTheBinary, RoutesPluginAnswersBehindTheHostsChecks) {
  place("routes/plugin.so", "demo/plugin.so");
  place("data/plugin.so", "notes/plugin.so");
  start();
  auto get = [&](const std::string& path, http::HeaderList h = {}) { return call("GET", path, std::move(h)); };
  auto items = get("/api/plugins/demo/items");
  ASSERT_EQ(items.status, 200) << items.body << app_->log();
  EXPECT_EQ(Json::parse(items.body)["data"]["kind"], "plugin");

  struct Case {
    std::string path;
    std::optional<bool> admin;  // the signed-in user, none without a session
    int status;
    Json expect;  // a member of the body to compare
  };
  Json unauthorized = {{"success", false}, {"data", Json::object()}, {"meta", Json::object()},
                       {"errors", {{{"code", "unauthorized"}, {"message", "Authentication required"}}}}};
  for (const Case& c : std::vector<Case>{
           {"/api/v1/admin/demo/items", std::nullopt, 401, unauthorized},
           {"/api/v1/admin/demo/items", true, 200, Json{{"kind", "admin"}}},
           {"/api/v1/admin/demo/secure", false, 403, Json("Недостаточно прав")},
           {"/api/v1/admin/demo/secure", true, 200, Json{{"secret", "for administrators"}}},
       }) {
    auto r = get(c.path, c.admin ? session(*c.admin) : http::HeaderList{});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    Json got = c.status == 401 ? body : c.status == 403 ? body["errors"][0]["message"] : body["data"];
    EXPECT_EQ(got, c.expect) << c.path;
  }
  auto failed = get("/api/plugins/demo/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body)["errors"][0]["code"], "database_error");
  EXPECT_EQ(get("/api/module/demo/hello?name=binary").body, "hello binary");
  EXPECT_EQ(get("/api/plugins/demo/items").status, 200);  // still serving after the failure

  // The data plugin's table came from its schema migration; rows go through its data access.
  auto added = call("POST", "/api/plugins/notes/notes", {}, R"({"title": "first", "tags": ["a", "b"]})");
  ASSERT_EQ(added.status, 201) << added.body;
  Json notes = Json::parse(get("/api/plugins/notes/notes").body)["data"];
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  EXPECT_EQ(notes[0]["title"], "first");
  EXPECT_EQ(notes[0]["tags"], "[\"a\", \"b\"]");
  EXPECT_EQ(rows("SELECT tags FROM `" + name_ + "`.demo_notes")[0]["tags"], "[\"a\", \"b\"]");

  // The server's data encryption, reached through the plugin's context: a value round-trips.
  auto sealed = call("POST", "/api/plugins/notes/sealed", {}, R"({"text": "секрет 42"})");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  Json s = Json::parse(sealed.body)["data"];
  EXPECT_EQ(s["opened"], "секрет 42");
  EXPECT_EQ(s["sealed"].get<std::string>().find("секрет"), std::string::npos);
}

}  // namespace
}  // namespace qv::plugintest
