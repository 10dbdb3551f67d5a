// Port handlers and port hooks: names, order, refusals and the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "extensions/plugin_port_hook_registry.hpp"
#include "quillvane/errors.hpp"
#include "support/log_capture.hpp"

namespace qv::extensions {
namespace {

TEST(PluginPortHookRegistry, HandlersAreReplacedAndHookNamesChecked) {
  PluginPortHookRegistry r;
  EXPECT_EQ(r.get_handler("p"), nullptr);
  r.register_port_handler("p", [](sdk::PortCall&) -> sdk::PortResult { return std::pair<std::string, int>{"one", 201}; });
  r.register_port_handler("p", [](sdk::PortCall&) -> sdk::PortResult { return std::monostate{}; });
  sdk::Request req;
  sdk::PortCall call{1, "p", "ref", req};
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*r.get_handler("p"))(call)));
  r.unregister_port_handler("p");
  EXPECT_EQ(r.get_handler("p"), nullptr);

  try {
    r.register_hook("p", "on_listener_restart", [](const Json&) {});
    ADD_FAILURE();
  } catch (const sdk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown port hook: on_listener_restart");
  }
  r.run_hooks("on_listener_restart", "p", 1, Json::object());  // runs nothing
}

TEST(PluginPortHookRegistry, RefusalsStopTheRunAndReachTheCaller) {
  test::LogCapture logs;
  PluginPortHookRegistry r;
  std::atomic<int> second{0}, other_plugin{0};
  r.register_hook("p", "validate_listener_metadata", [](const Json& a) {
    if (a["metadata_json"].value("bad", false)) throw sdk::ValueError("metadata refused");
  });
  r.register_hook("p", "validate_listener_metadata", [&](const Json&) { ++second; });
  r.register_hook("q", "validate_listener_metadata", [&](const Json&) { ++other_plugin; });
  EXPECT_THROW(r.validate_metadata("p", Json{{"bad", true}}, 5), sdk::ValueError);
  EXPECT_EQ(second, 0);
  r.validate_metadata("p", Json{{"bad", false}}, 5);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other_plugin, 0);  // hooks of a plugin run for that plugin only

  Json seen;
  r.register_hook("p", "authorize_port_operation", [&](const Json& a) {
    seen = a;
    if (a["user_id"].is_null()) throw std::runtime_error("auto-start not allowed");
  });
  EXPECT_EQ(r.authorize_operation("p", "start", 7, 5), std::nullopt);
  EXPECT_EQ(seen, (Json{{"operation", "start"}, {"user_id", 7}}));
  EXPECT_EQ(r.authorize_operation("p", "start", std::nullopt, 5), "auto-start not allowed");

  // Errors of start and stop hooks are logged and the next one runs.
  std::atomic<int> after{0};
  r.register_hook("p", "on_listener_start", [](const Json&) { throw std::runtime_error("start hook broke"); });
  r.register_hook("p", "on_listener_start", [&](const Json& a) { after += a["port"].get<int>(); });
  r.run_hooks("on_listener_start", "p", 5, Json{{"listener_id", 1}, {"external_ref", "r"}, {"port", 8080}});
  EXPECT_EQ(after, 8080);
  EXPECT_TRUE(logs.contains("Port hook on_listener_start failed for plugin p: start hook broke"));
}

TEST(PluginPortHookRegistry, AHookPastTheTimeOutIsAbandoned) {
  test::LogCapture logs;
  PluginPortHookRegistry r;
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> next_ran{false};
  r.register_hook("p", "on_listener_stop", [release](const Json&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  r.register_hook("p", "on_listener_stop", [&](const Json&) { next_ran = true; });
  auto t0 = std::chrono::steady_clock::now();
  r.run_hooks("on_listener_stop", "p", 0.1, Json::object());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(next_ran);
  EXPECT_TRUE(logs.contains("Port hook on_listener_stop timeout for plugin p (>0s)"));
  release->store(true);
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Hooks that never return tie up the hook pool, not a thread per call: many time-outs later
// the process has at most the pool's threads more, and a hook still queued when its wait ended
// never ran. Once the stuck hooks return, hooks run again.
TEST(PluginPortHookRegistry, TimedOutHooksLeaveNoThreadPerCall) {
  test::LogCapture logs;
  PluginPortHookRegistry r;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<int>>(0);
  r.register_hook("stuck", "on_listener_start", [release, entered](const Json&) {
    ++*entered;
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // A sanitizer runtime starts a helper thread of its own along with the process's first thread.
  std::thread([] {}).join();
  const std::size_t before = process_threads();
  for (int i = 0; i < 40; ++i) r.run_hooks("on_listener_start", "stuck", 0.02, Json::object());
  EXPECT_LE(process_threads(), before + PluginPortHookRegistry::kHookThreads);
  EXPECT_LE(entered->load(), int(PluginPortHookRegistry::kHookThreads));
  EXPECT_TRUE(logs.contains("Port hook on_listener_start timeout for plugin stuck (>0s)"));

  release->store(true);
  std::atomic<bool> ran{false};
  r.register_hook("quick", "on_listener_stop", [&](const Json&) { ran = true; });
  r.run_hooks("on_listener_stop", "quick", 30, Json::object());
  EXPECT_TRUE(ran);
  EXPECT_LE(entered->load(), int(PluginPortHookRegistry::kHookThreads)) << "withdrawn calls never run";
}

}  // namespace
}  // namespace qv::extensions
