// The admin panel walked through in headless Chromium against the real binary: the sample plugin
// and module demo loaded, two loopback upstreams (one answering 500), a static service on a
// closed port and the private Docker engine running a labelled busybox container. The driver
// (tests/browser/walk_admin_panel.py) signs in through /login and goes through every page of its
// table by the side menu; its screenshots stay in the test output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "containers/docker_test_support.hpp"
#include "extensions/binary_app.hpp"
#include "host/served_app.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "identity/password_hash.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/process_runner.hpp"
#include "support/fake_artifact_registry.hpp"
#include "support/fake_config_service.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

constexpr const char* kPassword = "walk-through pass";

constexpr const char* kDemoMenu = R"({
  "menu_items": [{"id": "demo-page", "label": "Demo page", "path": "/admin/demo/page", "icon": "bi-box"}],
  "routes": [{"path": "/admin/demo", "component": "Card"}],
  "api_endpoints": [{"path": "/api/demo-module/state", "method": "get", "handler": "state"}]})";

// An upstream answering /health with 200 and every other path with `status`.
std::shared_ptr<http::App> upstream(int status) {
  auto app = std::make_shared<http::App>();
  app->before_request([status](http::RequestContext& c) -> std::optional<http::Response> {
    if (c.request().path == "/health") return http::Response::json({{"status", "ok"}});
    return http::Response::json({{"status", status}, {"path", c.request().path}}, status);
  });
  return app;
}

class AdminPanelBrowser : public BinaryApp {
 protected:
  void demo_module() {
    fs::path to = fs::path(app_->dir.file("modules")) / "demo";
    fs::create_directories(to / "admin/components");
    for (const auto& e : fs::directory_iterator(sample("modules/demo")))
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
    test::write_file((to / "module.json").string(), R"({"name": "demo", "version": "1.0.0", "module_type": "functional"})");
    test::write_file((to / "admin_menu.json").string(), kDemoMenu);
    test::write_file((to / "admin/components/Card.html").string(),
                     "<div class=\"demo-card\">Demo card <strong>component</strong></div>");
  }
  void demo_plugin() {
    place("routes/plugin.so", "demo/plugin.so");
    write("demo/admin_menu.json",
          R"({"menu_items": [{"id": "demo-plugin", "label": "Demo plugin", "path": "/admin/demo-plugin", "icon": "bi-plug"}]})");
  }

  hosttest::ServedApp ok_{upstream(200)}, bad_{upstream(500)};
  // A backend service that publishes its database file.
  test::FakeConfigService db_service_;
  // The artifact registry of the market and updates pages: its catalogue and releases from
  // tests/browser/walk_registry.json, where {{REGISTRY}} stands for its base URL.
  test::FakeArtifactRegistry registry_;
  void serve_registry() {
    std::string text = test::read_file(std::string(QV_SOURCE_DIR) + "/tests/browser/walk_registry.json");
    const std::string mark = "{{REGISTRY}}", base = registry_.url("");
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + base.size()))
      text.replace(at, mark.size(), base);
    const Json content = Json::parse(text);
    registry_.set("/registry/v1/catalog", {200, Json{{"items", content["catalog"]}}.dump()});
    for (const auto& [id, releases] : content["releases"].items())
      registry_.set("/registry/v1/releases/" + id, {200, Json{{"releases", releases}}.dump()});
  }
};

TEST_F(AdminPanelBrowser, EveryPageThroughTheMenu) {
  QV_REQUIRE_PROGRAM(test::CHROMIUM);
  QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
  const std::string engine_host = *test::env("QV_TEST_DOCKER_HOST");
  containers::ContainerService engine(containers::test::engine_at(engine_host));
  ASSERT_TRUE(engine.available()) << engine.error().value_or("");
  containers::test::TestContainers made(engine);
  const std::string container = containers::test::unique_name("walk");
  // A service of its own by Docker discovery, whose log has one line; nothing listens on its port.
  const std::string container_service = containers::test::unique_name("walksvc");
  const std::string walk_id = made.create(container, {"sh", "-c", "echo walk-line; trap 'exit 0' TERM; while true; do sleep 1; done"},
              Json{{"qv.walk", "admin-panel"},
                   {"gateway.service", container_service},
                   {"gateway.host", "127.0.0.1"},
                   {"gateway.port", std::to_string(test::free_tcp_port())}});
  // The walk scales that service: its replicas go with the test.
  struct Replicas {
    containers::ContainerService& engine;
    std::string service, keep;
    ~Replicas() {
      Json filters{{"label", Json::array({"gateway.service=" + service})}};
      try {
        for (const auto& c : engine.call("GET", "/containers/json", {{"all", "1"}, {"filters", filters.dump()}}))
          if (c["Id"] != keep) engine.call("DELETE", "/containers/" + c["Id"].get<std::string>(), {{"force", "1"}});
      } catch (const std::exception&) {
      }
    }
  } replicas{engine, container_service, walk_id};

  demo_module();
  demo_plugin();
  const int dead_port = test::free_tcp_port();
  Json sections = {
      {"service_discovery", {{"providers", Json::array({"docker", "static"})}}},
      {"fault_tolerance", {{"retry", {{"max_attempts", 1}}}}},
      {"routing",
       {{"rules", Json::array({{{"module", "ok"}, {"service", "okservice"}}, {{"module", "bad"}, {"service", "badservice"}}})},
        {"static_services",
         {{"okservice", {{"host", "127.0.0.1"}, {"port", ok_.port()}}},
          {"badservice", {{"host", "127.0.0.1"}, {"port", bad_.port()}}},
          {"deadservice", {{"host", "127.0.0.1"}, {"port", dead_port}}},
          {"dbservice", {{"host", "127.0.0.1"}, {"port", db_service_.port()}}}}}}},
      // The fake registry is plain HTTP on loopback; the rest of the updates section keeps its defaults.
      {"updates",
       {{"registry_url", registry_.url("/registry")},
        {"download_base_url", registry_.url("/downloads")},
        {"execution_mode", "dry_run"},
        {"allow_insecure_sources", true}}}};
  serve_registry();
  db_service_.publish("/config/database.json", R"json({"database_configs": [{"type": "mysql", "setup_files": [
      {"order": 2, "content": "INSERT INTO walk_items VALUES (1, 'Привет')"},
      {"order": 1, "content": "CREATE TABLE walk_items (id INT, note VARCHAR(40));"}]}]})json");
  start({}, to_yaml_text(sections), {"DOCKER_HOST=" + engine_host});
  // A database beside the gateway's own for the studio to change (the platform database refuses changes).
  const std::string studio_db = name_ + "_studio";
  admin_->run("CREATE DATABASE `" + studio_db + "` CHARACTER SET utf8mb4");
  struct Drop {
    dbtest::MysqlAdmin& admin;
    std::string name;
    ~Drop() { admin.run("DROP DATABASE IF EXISTS `" + name + "`"); }
  } drop_studio{*admin_, studio_db};
  // The database the walk makes for the fake service through the service-database page.
  const std::string service_db = name_ + "_svcdb";
  Drop drop_service_db{*admin_, service_db};
  const std::string hash = identity::bcrypt_hash(kPassword, 4);
  admin_->run("UPDATE `" + name_ + "`.users SET password = %s", {hash});

  const auto out_dir = hosttest::AppRoot::build_dir() / "test-output";
  fs::create_directories(out_dir);
  Json setup = {{"admin", {"root_admin", kPassword}},
                {"operator", {"op", kPassword}},
                {"operator_menu", {"core-db-group", "core-api-explorer", "core-market", "demo-main", "demo-page",
                                   "demo-plugin"}},
                {"proxied_ok", "/api/module/ok/x"},
                {"proxied_bad", "/api/module/bad/x"},
                {"services", {{"ok", "okservice"}, {"bad", "badservice"}, {"dead", "deadservice"}}},
                {"container", container},
                {"container_service", container_service},
                {"studio_database", studio_db},
                {"db_service", "dbservice"},
                {"service_database", service_db},
                {"platform_database", name_},
                {"registry", registry_.url("/registry")},
                {"market_module", "walk-market"},
                {"updates_module", "walk-updates"}};
  test::write_file(app_->dir.file("walk.json"), setup.dump());

  ProcessSpec spec;
  spec.argv = {"python3", std::string(QV_SOURCE_DIR) + "/tests/browser/walk_admin_panel.py", test::CHROMIUM,
               "http://127.0.0.1:" + std::to_string(port_), app_->dir.file("walk.json"), out_dir.string()};
  spec.timeout = std::chrono::seconds(600);
  ProcessResult r = ProcessRunner::run(spec);
  EXPECT_TRUE(r.ok()) << r.out << r.err << app_->log();
  Json steps = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(steps.is_object()) << r.out;
  for (const auto& step : steps["steps"]) {
    EXPECT_EQ(step.value("ok", false), true) << step.dump();
    if (step.contains("load_ms")) std::cout << step["page"].get<std::string>() << ": " << step["load_ms"] << " ms\n";
  }
  EXPECT_GT(fs::exists(out_dir / "admin_dashboard.png") ? fs::file_size(out_dir / "admin_dashboard.png") : 0, 1000u);
}

}  // namespace
}  // namespace qv::plugintest
