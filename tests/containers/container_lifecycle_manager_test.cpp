// The container lifecycle manager: tracking without a lock (also under ThreadSanitizer while
// starts and stops replace the tracked set), starts with their settings, drained stops that take
// turns, removal and the clean-up of old stopped containers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "containers/container_lifecycle_manager.hpp"
#include "containers/docker_test_support.hpp"
#include "http/runtime.hpp"
#include "kernel/clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::containers {
namespace {

using namespace std::chrono_literals;
using test::FakeEngine;

EngineSettings missing_engine(qv::test::TempDir& dir) { return test::engine_at("unix://" + dir.file("none/docker.sock")); }

// ---- tracking and configuration, no engine ----

TEST(ContainerLifecycleManager, CountsOnlyTrackedContainersAndNeverBelowZero) {
  qv::test::TempDir dir;
  ContainerLifecycleManager m(Json::object(), missing_engine(dir));
  m.track_request_start("other");
  EXPECT_FALSE(m.is_tracked("other"));
  EXPECT_EQ(m.get_active_requests_count("other"), 0);

  m.track_container("c1");
  m.track_request_start("c1");
  m.track_request_start("c1");
  m.track_request_end("c1");
  EXPECT_EQ(m.get_active_requests_count("c1"), 1);
  m.track_request_end("c1");
  m.track_request_end("c1");
  EXPECT_EQ(m.get_active_requests_count("c1"), 0);
  EXPECT_FALSE(m.is_shutdown_requested("c1"));

  m.untrack_container("c1");
  m.track_request_start("c1");
  EXPECT_EQ(m.get_active_requests_count("c1"), 0);
  EXPECT_FALSE(m.is_tracked("c1"));
}

TEST(ContainerLifecycleManager, RuntimeAndTimeoutFromTheSection) {
  qv::test::TempDir dir;
  struct Case {
    Json section;
    std::string runtime;
    int timeout;
  };
  for (const auto& c : std::vector<Case>{{Json::object(), "docker", 30},
                                         {{{"runtime", "podman"}, {"graceful_timeout", 5}}, "podman", 5},
                                         {{{"runtime", "containerd"}}, "containerd", 30}}) {
    ContainerLifecycleManager m(c.section, missing_engine(dir));
    EXPECT_EQ(m.runtime_name(), c.runtime);
    EXPECT_EQ(m.graceful_timeout(), c.timeout);
  }
  EXPECT_THROW(ContainerLifecycleManager(Json{{"runtime", "rkt"}}, missing_engine(dir)), std::invalid_argument);
}

TEST(ContainerLifecycleManager, UnavailableEngineAnswersEveryOperation) {
  qv::test::TempDir dir;
  ContainerLifecycleManager m(Json{{"runtime", "podman"}}, missing_engine(dir));
  StartOptions o;
  o.image = "x";
  EXPECT_EQ(qv::test::run_here(m.start_container(o)),
            (Json{{"success", false}, {"error", "Container runtime podman недоступен"}}));
  const Json down{{"success", false}, {"error", "Container runtime недоступен"}};
  EXPECT_EQ(qv::test::run_here(m.stop_container("c")), down);
  EXPECT_EQ(qv::test::run_here(m.remove_container("c")), down);
  EXPECT_EQ(m.cleanup_unused_containers(), down);
}

TEST(ContainerLifecycleManager, CreationBody) {
  StartOptions o;
  o.image = "img:1";
  o.command = {"sleep", "1"};
  o.environment = {{"A", "1"}};
  o.labels = {{"k", "v"}};
  o.resource_limits = ResourceLimits{.cpu_quota = 50000, .memory = 64 << 20};  // quota alone: not applied
  o.network_config = NetworkConfig{.network_mode = "none", .ports = Json{{"8080/tcp", "18080"}}};
  o.volumes = {{"/data", {{"bind", "/in"}, {"mode", "ro"}}}};
  Json body = ContainerLifecycleManager::creation_body(o);
  EXPECT_EQ(body, (Json{{"Image", "img:1"},
                        {"Cmd", {"sleep", "1"}},
                        {"Env", {"A=1"}},
                        {"Labels", {{"k", "v"}}},
                        {"ExposedPorts", {{"8080/tcp", Json::object()}}},
                        {"HostConfig",
                         {{"Memory", 64 << 20},
                          {"NetworkMode", "none"},
                          {"PortBindings", {{"8080/tcp", {{{"HostPort", "18080"}}}}}},
                          {"Binds", {"/data:/in:ro"}}}}}));
}

// A fake engine that knows containers c0, c1, ... as running and makes new ones on request.
FakeEngine::Reply fake_engine_reply(std::atomic<int>& made, const std::string& method, const std::string& target) {
  if (target.find("/_ping") != std::string::npos) return {200, "OK", {}};
  if (method == "POST" && target.find("/containers/create") != std::string::npos)
    return {201, Json{{"Id", "c" + std::to_string(made++)}}.dump(), {}};
  auto p = target.find("/containers/");
  if (p != std::string::npos && method == "GET") {
    std::string id = target.substr(p + 12, target.find('/', p + 12) - p - 12);
    return {200, Json{{"Id", id}, {"Name", "/" + id}, {"State", {{"Status", "running"}}}, {"Config", Json::object()}}.dump(), {}};
  }
  return {204, "", {}};
}

// Io threads forward requests to containers while others are started and stopped: the tracked
// set is replaced under them, counts stay exact, and nothing is left tracked after its stop.
TEST(ContainerTracking, ConcurrentStartsStopsAndRequests) {
  std::atomic<int> made{0};
  FakeEngine fake([&](const std::string& m, const std::string& t) { return fake_engine_reply(made, m, t); });
  ContainerLifecycleManager mgr(Json{{"graceful_timeout", 1}}, test::engine_at(fake.host()));
  ASSERT_TRUE(mgr.container_service().available());
  http::Runtime rt(http::RuntimeOptions{.io_threads = 2, .worker_threads = 2});

  constexpr int kContainers = 6;
  std::atomic<bool> done{false};
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t)
    requests.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        std::string id = "c" + std::to_string((i + t) % kContainers);
        mgr.track_request_start(id);
        mgr.track_request_end(id);
      }
    });

  std::vector<std::future<Json>> starts;
  for (int i = 0; i < kContainers; ++i) starts.push_back(std::async(std::launch::async, [&] {
    StartOptions o;
    o.image = "img";
    return qv::test::run_on(rt, mgr.start_container(o));
  }));
  for (auto& f : starts) EXPECT_EQ(f.get()["success"], true);
  std::vector<std::future<Json>> stops;
  for (int i = 0; i < kContainers; ++i)
    stops.push_back(std::async(std::launch::async, [&, i] {
      return qv::test::run_on(rt, mgr.stop_container("c" + std::to_string(i), std::nullopt, i % 2 == 0));
    }));
  for (auto& f : stops) EXPECT_EQ(f.get()["success"], true);
  done = true;
  for (auto& t : requests) t.join();
  for (int i = 0; i < kContainers; ++i) {
    EXPECT_FALSE(mgr.is_tracked("c" + std::to_string(i)));
    EXPECT_FALSE(mgr.is_shutdown_requested("c" + std::to_string(i)));
  }
}

// Clean-up over canned engine replies (a real engine is shared by concurrent tests, whose
// stopped containers a clean-up with the clock a day on would take).
TEST(ContainerLifecycleManager, CleanupRemovesOldStoppedContainersOnly) {
  const Json list = Json::array({
      Json{{"Id", "old"}, {"Names", {"/old"}}, {"State", "exited"}, {"Labels", Json::object()}},
      Json{{"Id", "kept"}, {"Names", {"/kept"}}, {"State", "exited"}, {"Labels", {{"keep", "yes"}}}},
      Json{{"Id", "live"}, {"Names", {"/live"}}, {"State", "running"}, {"Labels", Json::object()}},
      Json{{"Id", "young"}, {"Names", {"/young"}}, {"State", "exited"}, {"Labels", Json::object()}},
  });
  auto created = [](const std::string& id) {
    return id == "young" ? "2023-11-15T22:00:00.123Z" : "2023-11-13T10:00:00.5Z";
  };
  FakeEngine fake([&](const std::string& method, const std::string& target) -> FakeEngine::Reply {
    if (target.find("/_ping") != std::string::npos) return {200, "OK", {}};
    if (target.find("/containers/json") != std::string::npos) return {200, list.dump(), {}};
    auto p = target.find("/containers/");
    if (p != std::string::npos && method == "GET") {
      std::string id = target.substr(p + 12, target.find('/', p + 12) - p - 12);
      std::string state = id == "live" ? "running" : "exited";
      Json labels = id == "kept" ? Json{{"keep", "yes"}} : Json::object();
      return {200,
              Json{{"Id", id}, {"Name", "/" + id}, {"Created", created(id)}, {"State", {{"Status", state}}},
                   {"Config", {{"Labels", labels}}}}
                  .dump(),
              {}};
    }
    return {204, "", {}};
  });
  // 2023-11-14T22:13:20Z; "old" is 36 h older, "young" was made a day later.
  auto clock = std::make_shared<ManualClock>();
  ContainerLifecycleManager mgr(Json::object(), test::engine_at(fake.host()), clock);
  clock->advance(25h);
  Json r = mgr.cleanup_unused_containers(24, Json{{"keep", "yes"}});
  EXPECT_EQ(r, (Json{{"success", true}, {"removed_count", 1}, {"errors", nullptr}}));
  std::vector<std::string> deletes;
  for (const auto& q : fake.requests())
    if (q.rfind("DELETE", 0) == 0) deletes.push_back(q);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(deletes[0].find("/containers/old?force=1"), std::string::npos) << deletes[0];
}

// ---- a real engine ----

std::string image() {
  const char* i = std::getenv("QV_TEST_DOCKER_IMAGE");
  return i ? i : "qv-busybox:test";
}

class LifecycleEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
    mgr_ = std::make_unique<ContainerLifecycleManager>(Json{{"graceful_timeout", 1}},
                                                       test::engine_at(*qv::test::env("QV_TEST_DOCKER_HOST")));
    ASSERT_TRUE(mgr_->container_service().available());
  }
  void TearDown() override {
    for (const auto& id : ids_) {
      try {
        mgr_->container_service().call("DELETE", "/containers/" + id, {{"force", "1"}});
      } catch (const std::exception&) {
      }
    }
  }
  // A tracked container whose main process ignores SIGTERM (busybox sleep as process 1).
  std::string start_sleeper() {
    StartOptions o;
    o.image = image();
    o.name = test::unique_name("drain");
    o.command = {"sleep", "3600"};
    o.network_config = NetworkConfig{.network_mode = "none"};
    Json r = qv::test::run_on(rt_, mgr_->start_container(o));
    EXPECT_EQ(r["success"], true) << r.dump();
    std::string id = r.value("container_id", "");
    ids_.push_back(id);
    return id;
  }
  std::string state(const std::string& id) { return mgr_->container_service().get_container(id).status; }
  Json stop(const std::string& id, std::optional<int> timeout = std::nullopt, bool force = false) {
    return qv::test::run_on(rt_, mgr_->stop_container(id, timeout, force));
  }

  // The log text written since `from` (a size of an earlier text()).
  std::string logged_since(std::size_t from) const { return log_.text().substr(from); }

  // Made before the manager: a logger writes to the capture only when made after it.
  qv::test::LogCapture log_;
  http::Runtime rt_{http::RuntimeOptions{.io_threads = 2, .worker_threads = 4}};
  std::unique_ptr<ContainerLifecycleManager> mgr_;
  std::vector<std::string> ids_;
};

TEST_F(LifecycleEngine, StartAppliesItsSettings) {
  qv::test::TempDir dir;
  StartOptions o;
  o.image = image();
  o.name = test::unique_name("settings");
  o.command = {"sleep", "3600"};
  o.environment = {{"GREETING", "привет"}};
  o.labels = {{"tier", "test"}};
  o.resource_limits = ResourceLimits{.cpu_quota = 50000, .cpu_period = 100000, .memory = 64 << 20};
  o.network_config = NetworkConfig{.network_mode = "none"};
  o.volumes = {{dir.path(), {{"bind", "/data"}, {"mode", "ro"}}}};
  Json r = qv::test::run_on(rt_, mgr_->start_container(o));
  ASSERT_EQ(r["success"], true) << r.dump();
  ids_.push_back(r["container_id"]);
  EXPECT_EQ(r["name"], *o.name);
  EXPECT_EQ(r["status"], "running");
  EXPECT_TRUE(mgr_->is_tracked(r["container_id"]));

  const Json a = mgr_->container_service().get_container(r["container_id"]).attrs;
  EXPECT_EQ(a["Config"]["Cmd"], Json({"sleep", "3600"}));
  EXPECT_NE(std::find(a["Config"]["Env"].begin(), a["Config"]["Env"].end(), Json("GREETING=привет")),
            a["Config"]["Env"].end());
  EXPECT_EQ(a["Config"]["Labels"]["tier"], "test");
  EXPECT_EQ(a["HostConfig"]["Memory"], 64 << 20);
  EXPECT_EQ(a["HostConfig"]["CpuQuota"], 50000);
  EXPECT_EQ(a["HostConfig"]["CpuPeriod"], 100000);
  EXPECT_EQ(a["HostConfig"]["NetworkMode"], "none");
  EXPECT_EQ(a["HostConfig"]["Binds"], Json({dir.path() + ":/data:ro"}));

  // A name in use: the engine's refusal, nothing tracked.
  Json again = qv::test::run_on(rt_, mgr_->start_container(o));
  EXPECT_EQ(again["success"], false);
  EXPECT_NE(again["error"].get<std::string>().find("already in use"), std::string::npos) << again.dump();
}

TEST_F(LifecycleEngine, StopWaitsForTrackedRequestsThenForTheEngine) {
  std::string id = start_sleeper();
  mgr_->track_request_start(id);
  std::thread ender([&] {
    std::this_thread::sleep_for(1s);
    mgr_->track_request_end(id);
  });
  auto t0 = std::chrono::steady_clock::now();
  const std::size_t mark = log_.text().size();
  // The time-out well past the request's end: ending together with it would be a race.
  Json r = stop(id, 3);
  ender.join();
  // The request's second, then the engine's grace of 3 s before it kills the sleeper.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(r, (Json{{"success", true}, {"container_id", id}}));
  EXPECT_EQ(logged_since(mark).find("Таймаут graceful shutdown"), std::string::npos);
  EXPECT_EQ(state(id), "exited");
  EXPECT_FALSE(mgr_->is_tracked(id));
  EXPECT_FALSE(mgr_->is_shutdown_requested(id));
  mgr_->track_request_start(id);
  EXPECT_EQ(mgr_->get_active_requests_count(id), 0);
}

TEST_F(LifecycleEngine, OpenRequestTimesOutZeroMeansGracefulForceSkipsTheDrain) {
  // timeout 0 means graceful_timeout (1 s): the warning, then the stop.
  std::string a = start_sleeper();
  mgr_->track_request_start(a);
  {
    const std::size_t mark = log_.text().size();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(a, 0)["success"], true);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_NE(logged_since(mark).find("Таймаут graceful shutdown для контейнера " + a + " (timeout=1)"),
              std::string::npos);
    EXPECT_EQ(state(a), "exited");
  }
  // force: no drain, no warning, though a request is open.
  std::string b = start_sleeper();
  mgr_->track_request_start(b);
  {
    const std::size_t mark = log_.text().size();
    EXPECT_EQ(stop(b, 30, true)["success"], true);
    EXPECT_EQ(logged_since(mark).find("Таймаут graceful shutdown"), std::string::npos);
    EXPECT_EQ(state(b), "exited");
  }
}

TEST_F(LifecycleEngine, UntrackedStopsAtOnceAndStopsTakeTurns) {
  // Not started by this manager: no wait, the shutdown flag goes with the stop.
  test::TestContainers others(mgr_->container_service());
  std::string outside = others.create(test::unique_name("outside"), test::idle_command());
  EXPECT_EQ(stop(outside, 5)["success"], true);
  EXPECT_FALSE(mgr_->is_shutdown_requested(outside));

  // The first stop drains an open request; the second waits for the lock, so it has not even
  // raised its container's flag until the first is done. The time-out bounds the drain and then
  // the engine's grace for the sleeper, which ignores SIGTERM: well past the half second the
  // request stays open, and no longer.
  std::string a = start_sleeper(), b = start_sleeper();
  mgr_->track_request_start(a);
  auto first = std::async(std::launch::async, [&] { return stop(a, 5); });
  while (!mgr_->is_shutdown_requested(a)) std::this_thread::sleep_for(10ms);
  auto second = std::async(std::launch::async, [&] { return stop(b, 1); });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(mgr_->is_shutdown_requested(b));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  mgr_->track_request_end(a);
  EXPECT_EQ(first.get()["success"], true);
  EXPECT_EQ(second.get()["success"], true);
  EXPECT_EQ(state(b), "exited");
}

TEST_F(LifecycleEngine, RemoveEndsTracking) {
  std::string id = start_sleeper();
  Json refused = qv::test::run_on(rt_, mgr_->remove_container(id));  // running, not forced
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(mgr_->is_tracked(id));
  EXPECT_EQ(qv::test::run_on(rt_, mgr_->remove_container(id, true)), (Json{{"success", true}, {"container_id", id}}));
  EXPECT_FALSE(mgr_->is_tracked(id));
  EXPECT_THROW(mgr_->container_service().get_container(id), EngineError);
}

}  // namespace
}  // namespace qv::containers
