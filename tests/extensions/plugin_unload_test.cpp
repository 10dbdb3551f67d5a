// Unloading and loading plugins again while clients keep calling their routes and passing
// their middleware: every request is answered and nothing crashes (also run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "extensions/plugin_manager.hpp"
#include "extensions/plugin_test_world.hpp"
#include "host/served_app.hpp"
#include "http/async.hpp"

namespace fs = std::filesystem;

namespace qv::plugintest {
namespace {

// Four client threads keep requesting a plugin route and a route behind plugin middleware while
// the main thread unloads, loads, starts and reloads both plugins in four rounds. Both plugins are
// started before the server and the clients, so every request from the first one on must get a
// 200. The threads share only the served application, a stop flag and two atomic counters, which
// are judged after all clients have been joined.
TEST(PluginUnloadUnderLoad, RequestsKeepBeingAnsweredWhilePluginsComeAndGo) {
  QV_REQUIRE_SERVER("QV_SAMPLE_PLUGINS_DIR");
  PluginWorld world;
  fs::path samples(*test::env("QV_SAMPLE_PLUGINS_DIR"));
  fs::path plugins = world.dir.file("plugins");
  // The sample libraries are copied under new directory names, and those names, `demo` and `gate`,
  // are what the manager calls below use.
  for (auto [sample, as] : std::vector<std::pair<std::string, std::string>>{{"routes", "demo"}, {"middleware", "gate"}}) {
    fs::create_directories(plugins / as);
    fs::copy_file(samples / sample / "plugin.so", plugins / as / "plugin.so");
  }
  fs::create_directories(plugins / "builtin");
  http::route_async(*world.app, "/api/module/svc/<path:rest>", {"GET"},
                    [](http::RequestContext&) -> http::awaitable<http::Response> { co_return http::Response::text("up"); });
  auto manager = extensions::PluginManager::create(world.env, plugins);
  // Loading does not start a plugin, so each one is started separately afterwards.
  ASSERT_EQ(manager->load_all_plugins(), (std::map<std::string, bool>{{"demo", true}, {"gate", true}}));
  ASSERT_TRUE(manager->start_plugin("demo"));
  ASSERT_TRUE(manager->start_plugin("gate"));
  hosttest::ServedApp served(world.app);

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      while (!stop.load()) {
        // Threads 1 and 3 call the route of `demo`; threads 0 and 2 call the core's route with a
        // tag for `gate`.
        auto r = t % 2 ? served.call("GET", "/api/plugins/demo/items")
                       : served.call("GET", "/api/module/svc/x", {{"X-Gate-Tag", "t"}});
        (r.status == 200 ? answered : failed)++;
      }
    });
  }
  // The pauses let requests arrive in each state: running, unloaded and started again.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(40)); };
  for (int round = 0; round < 4; ++round) {
    pause();
    EXPECT_TRUE(manager->unload_plugin("demo"));
    EXPECT_TRUE(manager->unload_plugin("gate"));
    pause();
    EXPECT_TRUE(manager->load_plugin("demo"));
    EXPECT_TRUE(manager->load_plugin("gate"));
    EXPECT_TRUE(manager->start_plugin("demo"));
    EXPECT_TRUE(manager->start_plugin("gate"));
    pause();
    EXPECT_TRUE(manager->reload_plugin("gate"));
  }
  // The clients loop until this flag is set, so it must come before the joins.
  stop = true;
  for (auto& c : clients) c.join();
  // Requests sent while `demo` was unloaded count here too, so its route must answer 200 even
  // then.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 0);
  // The gate plugin now loaded still tags replies; its unloaded slots stay silent.
  auto tagged = served.call("GET", "/api/module/svc/x", {{"X-Gate-Tag", "once"}});
  EXPECT_EQ(tagged.header("X-Gated").value_or(""), "once");
}

}  // namespace
}  // namespace qv::plugintest
