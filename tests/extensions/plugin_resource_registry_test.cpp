// Plugin middleware on a served application (an async route, so hooks run on io threads first):
// blocked passes, one slot per plugin and position, silence after a stop, the enabled flag,
// unload and a new registration, after-middleware, errors; background tasks and scheduled jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "extensions/plugin_test_world.hpp"
#include "host/served_app.hpp"
#include "http/async.hpp"

namespace qv::plugintest {
namespace {

using extensions::PluginResourceRegistry;

// Checks what the registry and the metrics report after requests have really passed through
// registered middleware, and then tests tasks and scheduled jobs on the registry alone. In most
// tests `world.started` builds a plugin whose start lambda registers the function built here;
// `get` then sends an X-Gate header that picks the verdict. The function counts its own runs in a
// shared counter, so a test can compare runs of plugin code with passes counted by the metrics,
// which differ once a plugin is stopped or disabled. The counter is atomic and held by shared
// pointer because the function runs on server threads.
sdk::Middleware gate(std::shared_ptr<std::atomic<int>> runs) {
  return [runs](sdk::Request& r, const sdk::Response*) -> std::optional<sdk::Response> {
    // Counted before the header is read, so a pass that throws is counted too.
    ++*runs;
    auto v = r.header("X-Gate");
    if (v == "block") return sdk::Response::text("blocked", 429);
    if (v == "deny") return sdk::Response::text("denied", 403);
    if (v == "fail") throw std::runtime_error("middleware failure");
    // An absent or unknown X-Gate value ends here, and an empty optional lets the request go on to
    // its route.
    return std::nullopt;
  };
}

class Middleware : public ::testing::Test {
 protected:
  Middleware() {
    // The coroutine route makes hooks run on io threads, while `/sync` below gives a plain handler
    // to compare with; both must pass through the same middleware.
    http::route_async(*world.app, "/api/module/svc/<path:rest>", {"GET"},
                      [](http::RequestContext&) -> http::awaitable<http::Response> { co_return http::Response::text("upstream"); });
    world.app->get("/sync", [](http::RequestContext&) { return http::Response::text("sync"); });
  }
  // An empty `gate` or `tag` sends no header at all, so the middleware sees a missing header and
  // not an empty value.
  http::ClientResponse get(const std::string& path, const std::string& gate = {}, const std::string& tag = {}) {
    http::HeaderList h;
    if (!gate.empty()) h.push_back({"X-Gate", gate});
    if (!tag.empty()) h.push_back({"X-Gate-Tag", tag});
    return served().call("GET", path, h);
  }
  hosttest::ServedApp& served() {
    // The server is created on the first request, after the test has registered its plugin, and
    // then kept, so later stops and registrations act on an application that is already serving.
    if (!served_) served_ = std::make_unique<hosttest::ServedApp>(world.app);
    return *served_;
  }
  Json metrics(const std::string& plugin = "gate") { return world.runtime->metrics_collector()->get_plugin_metrics(plugin); }
  PluginResourceRegistry& registry() { return world.runtime->resource_registry(); }

  PluginWorld world;
  // Declared after `world`, so it is destroyed first and the server is gone before the runtime and
  // guard host that requests use.
  std::unique_ptr<hosttest::ServedApp> served_;
};

TEST_F(Middleware, OnlyA429CountsAsBlockedAndEveryPassIsCounted) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto b = world.started(metadata("gate", {"register_middleware"}),
                         [runs](TestPlugin& p) { p.context().register_middleware(gate(runs)); });
  struct Case {
    std::string path, gate;
    int status;
    std::string body;
  };
  // Two rows answer 429, one answers 403 and two reach their routes. That gives five passes but
  // two blocked ones: a 403 from the middleware ends the request without counting as blocked.
  for (const Case& c : std::vector<Case>{{"/api/module/svc/a", "block", 429, "blocked"},
                                         {"/api/module/svc/a", "deny", 403, "denied"},
                                         {"/api/module/svc/a", "", 200, "upstream"},
                                         {"/sync", "block", 429, "blocked"},
                                         {"/sync", "", 200, "sync"}}) {
    auto r = get(c.path, c.gate);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.gate;
    EXPECT_EQ(r.body, c.body);
  }
  Json m = metrics();
  EXPECT_EQ(m["middleware_requests_total"], 5);
  EXPECT_EQ(m["middleware_blocked_total"], 2);
  EXPECT_EQ(*runs, 5);
  // Only the sign is checked, as the real latency depends on the machine.
  EXPECT_GE(m["middleware_avg_latency_ms"].get<double>(), 0.0);
}

TEST_F(Middleware, ASecondRegistrationReplacesTheFunctionInTheSameSlot) {
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  std::string id1, id2;
  auto b = world.started(metadata("gate", {"register_middleware"}), [&](TestPlugin& p) {
    p.context().register_middleware(gate(first));
  });
  // Read before the second registration, so the two ids can be compared.
  id1 = registry().entries("gate").at(0).entry_id;
  // Registering through `api()` uses the `sdk::PluginContext` interface, where the position
  // argument has its default.
  b.api().register_middleware(gate(second));
  // The position is the same, so the entry is reused; `at(0)` below relies on there being exactly
  // one.
  ASSERT_EQ(registry().count("gate"), 1u);
  id2 = registry().entries("gate").at(0).entry_id;
  EXPECT_EQ(id1, id2);
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of the
  // id is left open.
  EXPECT_EQ(id1.rfind("middleware_before_", 0), 0u);
  EXPECT_EQ(get("/api/module/svc/x", "block").status, 429);
  EXPECT_EQ(*first, 0);
  // A single request was sent: the replacement ran once and the first function never did.
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(metrics()["middleware_requests_total"], 1);  // one hook on the application
}

TEST_F(Middleware, AStoppedPluginLetsRequestsPassAndTheyAreStillCounted) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto b = world.started(metadata("gate", {"register_middleware"}),
                         [runs](TestPlugin& p) { p.context().register_middleware(gate(runs)); });
  EXPECT_EQ(get("/api/module/svc/a", "block").status, 429);
  // Deactivation silences the slot but keeps its entry, which is what allows the same slot to wake
  // later in this test.
  registry().deactivate_plugin("gate");
  b.plugin->stop();
  EXPECT_EQ(registry().count_active("gate"), 0u);
  // The header still asks for a block, so a 200 shows that the function was not called.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/module/svc/a", "block").status, 200);
  EXPECT_EQ(*runs, 1);
  // One blocked pass before the stop and three silent ones after it make four, while the blocked
  // count and `runs` stay at 1.
  EXPECT_EQ(metrics()["middleware_requests_total"], 4);
  EXPECT_EQ(metrics()["middleware_blocked_total"], 1);

  // The plugin starts again and registers its middleware: the same slot wakes.
  b.plugin->start();
  // `start()` has just run the registering lambda again. `TestPlugin::start` does not touch the
  // status, so it is set by hand, as `PluginWorld::started` does.
  b.plugin->set_status(sdk::PluginStatus::started);
  EXPECT_EQ(registry().count_active("gate"), 1u);
  EXPECT_EQ(get("/api/module/svc/a", "block").status, 429);
}

TEST_F(Middleware, APluginConfiguredDisabledNeverRunsItsMiddleware) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto b = world.started(metadata("gate", {"register_middleware"}),
                         [runs](TestPlugin& p) { p.context().register_middleware(gate(runs)); });
  // The flag changes after the middleware was registered, so it has to take effect on a slot that
  // already exists.
  b.plugin->merge_config(Json{{"enabled", false}});
  EXPECT_EQ(get("/api/module/svc/a", "block").status, 200);
  EXPECT_EQ(*runs, 0);
  // The pass is counted although the plugin's function did not run, as with a stopped plugin.
  EXPECT_EQ(metrics()["middleware_requests_total"], 1);
}

TEST_F(Middleware, AfterAnUnloadANewRegistrationRunsOncePerRequest) {
  auto old_runs = std::make_shared<std::atomic<int>>(0);
  auto new_runs = std::make_shared<std::atomic<int>>(0);
  auto old = world.started(metadata("gate", {"register_middleware"}),
                           [old_runs](TestPlugin& p) { p.context().register_middleware(gate(old_runs)); });
  registry().clear_plugin("gate");
  // A null instance erases the name from the runtime's map. `old` still holds the plugin and its
  // context, so the old function stays silent because its entry was cleared, not because its
  // objects are gone.
  world.runtime->set_instance("gate", nullptr);
  EXPECT_EQ(registry().count("gate"), 0u);
  // Zeroes the counters so that the total at the end covers only the four requests sent to the new
  // registration.
  world.runtime->metrics_collector()->reset_metrics("gate");

  auto fresh = world.started(metadata("gate", {"register_middleware"}),
                             [new_runs](TestPlugin& p) { p.context().register_middleware(gate(new_runs)); });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/api/module/svc/a", "deny").status, 403);
  // Four requests give four runs; a leftover hook that still counted would push the request total
  // below to eight.
  EXPECT_EQ(*new_runs, 4);
  EXPECT_EQ(*old_runs, 0);
  // The old hook stays silent and counts nothing.
  EXPECT_EQ(metrics()["middleware_requests_total"], 4);
}

TEST_F(Middleware, AfterMiddlewareReplacesTheReply) {
  auto b = world.started(metadata("gate", {"register_middleware"}), [](TestPlugin& p) {
    p.context().register_middleware(
        [](sdk::Request& r, const sdk::Response* reply) -> std::optional<sdk::Response> {
          // Without a reply or a tag there is nothing to change, and the empty optional keeps the
          // route's reply as it is.
          if (!reply || !r.header("X-Gate-Tag")) return std::nullopt;
          // The reply arrives as a pointer to const, so a copy is edited and returned in its
          // place.
          sdk::Response out = *reply;
          out.set_header("X-Gated", *r.header("X-Gate-Tag"));
          out.body += "+tagged";
          return out;
        },
        "after");
  });
  auto tagged = get("/api/module/svc/a", "", "t1");
  EXPECT_EQ(tagged.body, "upstream+tagged");
  EXPECT_EQ(tagged.header("X-Gated").value_or(""), "t1");
  EXPECT_EQ(get("/api/module/svc/a").body, "upstream");
  EXPECT_EQ(get("/sync", "", "t2").body, "sync+tagged");
  // The slot's position is kept in the entry's metadata, where a reader of the registry can see
  // it.
  EXPECT_EQ(registry().entries("gate").at(0).metadata, (Json{{"position", "after"}}));
}

TEST_F(Middleware, AFailingMiddlewareFailsTheRequestAndCountsALifecycleError) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto b = world.started(metadata("gate", {"register_middleware"}),
                         [runs](TestPlugin& p) { p.context().register_middleware(gate(runs)); });
  EXPECT_EQ(get("/api/module/svc/a", "fail").status, 500);
  // The exception costs only its own request: the next one passes through the same middleware
  // normally, so the error count stays at 1.
  EXPECT_EQ(get("/api/module/svc/a").status, 200);
  EXPECT_EQ(metrics()["lifecycle_errors_total"], 1);
}

TEST(PluginResourceRegistry, TasksAreAskedToStopWithThePlugin) {
  PluginWorld world;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto b = world.started(metadata("worker"), [&](TestPlugin& p) {
    // The flags are captured as shared pointers by value because the task runs outside the test's
    // thread and must not depend on its local variables.
    p.context().register_background_task([started, saw_stop](std::stop_token stop) {
      started->store(true);
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      saw_stop->store(true);
    });
  });
  auto& registry = world.runtime->resource_registry();
  auto entries = registry.entries("worker");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].resource_type, "task");
  EXPECT_EQ(entries[0].entry_id.rfind("task_", 0), 0u);
  // Waits up to 500 × 2 ms, about one second, for the task to be running, so that the stop request
  // reaches a live loop.
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  registry.deactivate_plugin("worker");
  // Stopping is cooperative: the task notices the token at its next 2 ms check, so the flag is
  // polled for up to about two seconds.
  for (int i = 0; i < 1000 && !saw_stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(saw_stop->load());
  EXPECT_EQ(registry.count_active("worker"), 0u);
  // A task entry stays inactive; a new task adds an entry.
  b.api().register_background_task([](std::stop_token) {});
  EXPECT_EQ(registry.count("worker"), 2u);
  EXPECT_EQ(registry.count_active("worker"), 1u);
}

TEST(PluginResourceRegistry, ScheduledJobEntries) {
  PluginResourceRegistry r;
  // The entry id is built from the job id, so registering the same job twice meets the same entry.
  EXPECT_EQ(r.register_scheduled_job("p", "sync_a"), "scheduled_job_sync_a");
  r.register_scheduled_job("p", "sync_b");
  r.register_scheduled_job("p", "cleanup");
  r.register_scheduled_job("p", "j1");
  r.register_scheduled_job("p", "j1");
  // Five registrations leave four entries, because the second `j1` falls on the first.
  EXPECT_EQ(r.count("p"), 4u);
  // The prefix picks `sync_a` and `sync_b`; `cleanup` and `j1` stay active.
  EXPECT_EQ(r.deactivate_scheduled_jobs("p", "sync_"), 2);
  EXPECT_EQ(r.count_active("p"), 2u);
  EXPECT_EQ(r.deactivate_scheduled_jobs("p", "sync_"), 2);  // already off, counted again
  r.register_scheduled_job("p", "sync_a");
  // Registering `sync_a` again wakes its entry: it joins `cleanup` and `j1`, while `sync_b` is
  // still off.
  EXPECT_EQ(r.count_active("p"), 3u);
  // Without a prefix every job of the plugin matches, and the result counts all four although
  // `sync_b` was already inactive.
  EXPECT_EQ(r.deactivate_scheduled_jobs("p"), 4);
  r.clear_plugin("p");
  EXPECT_EQ(r.count("p"), 0u);
}

}  // namespace
}  // namespace qv::plugintest
