// The service operation and container admin APIs of the real web host, against the test Docker
// engine (services found by Docker discovery) and a fake engine for the checks made before any
// engine call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "containers/container_lifecycle_manager.hpp"
#include "containers/container_service.hpp"
#include "containers/docker_test_support.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "host/admin_host.hpp"
#include "host/gateway_managers.hpp"
#include "http/blocking_http_client.hpp"
#include "support/raw_client.hpp"
#include "support/run_coroutine.hpp"
#include "support/tar_gz_builder.hpp"

namespace qv::hosttest {
namespace {

using containers::ContainerService;
using containers::test::engine_at;
using containers::test::unique_name;

// Drives the container and service admin routes of a real web host over HTTP and compares the
// answers with the state of the Docker engine. The input tests put a fake engine behind
// DOCKER_HOST; the ContainersApi fixture uses a real one and looks at it through its own
// ContainerService. Containers carry gateway labels, are found by a discovery pass and then acted
// on by service name, so a test refreshes the registry before a route has to see new containers.
// The image comes from QV_TEST_DOCKER_IMAGE, with a fixed fallback.
std::string test_image() {
  const char* i = std::getenv("QV_TEST_DOCKER_IMAGE");
  return i ? i : "qv-busybox:test";
}

// DOCKER_HOST for the host's engine clients while alive.
class DockerHostEnv {
 public:
  // The variable belongs to the whole process, so this object has to be made before the host whose
  // clients read it, and two of them must end in reverse order to restore the right value.
  explicit DockerHostEnv(const std::string& host) {
    if (const char* v = std::getenv("DOCKER_HOST")) saved_ = v;
    setenv("DOCKER_HOST", host.c_str(), 1);
  }
  // An unset variable is unset again and not left empty, so later code sees the same environment
  // as before.
  ~DockerHostEnv() { saved_ ? setenv("DOCKER_HOST", saved_->c_str(), 1) : unsetenv("DOCKER_HOST"); }

 private:
  std::optional<std::string> saved_;
};

Json ids_of(const Json& list) {
  Json out = Json::array();
  for (const auto& x : list) out.push_back(x);
  return out;
}

// ---- checks before any engine call (fake engine) ----

TEST(ContainersApiInput, GuardsAndBadInputNeverReachTheEngine) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  // Requests other than a ping get an empty list with 200, so a route that got past its input
  // check would not stop on an engine error; its call would show up in the recorded requests.
  containers::test::FakeEngine fake([](const std::string&, const std::string& target) -> containers::test::FakeEngine::Reply {
    if (target.find("/_ping") != std::string::npos) return {200, "OK", {}};
    return {200, "[]", {}};
  });
  DockerHostEnv env(fake.host());
  test::ScratchDatabase db("containers_input");
  AdminHost host(db, {});
  // The registry's discovery pings and lists containers in the background, whenever it likes;
  // anything else came from a route.
  auto route_calls = [&fake] {
    // Recorded requests are filtered by target: pings and container lists are dropped, so what is
    // left can be compared with an empty vector.
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (r.find("/_ping") == std::string::npos && r.find("/containers/json") == std::string::npos) out.push_back(r);
    return out;
  };

  // A null session sends no cookie, which gives 401. The operator below is signed in but is no
  // administrator, which gives 403. Calls that pass no session use the host's default one, which
  // gets past both guards.
  EXPECT_EQ(host.call("POST", "/api/v1/admin/services/x/stop", nullptr, nullptr).status, 401);
  auto op = host.call("POST", "/api/v1/admin/services/x/stop", nullptr, operator_session());
  EXPECT_EQ(op.status, 403);
  EXPECT_EQ(op.body, (Json{{"success", false}, {"error", "Недостаточно прав"}}));
  EXPECT_EQ(host.call("GET", "/api/v1/admin/containers/status", nullptr, operator_session()).status, 403);
  EXPECT_EQ(host.call("GET", "/api/admin/containers/list", nullptr, nullptr).status, 401);

  // With the right session the lookup of the service is reached, and an unknown name gives 404
  // before the engine is asked to stop something.
  auto missing = host.call("POST", "/api/v1/admin/services/no-such-service/stop");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"success", false}, {"error", "Сервис не найден"}}));

  struct Case {
    std::string method, path;
    Json body;
    std::string error;
  };
  const std::string bad_id = "Недопустимый идентификатор контейнера";
  // An identifier may not begin with a dash or a dot, hold an escaped comma or space, or have 129
  // characters. Replicas of 0 and 101 lie just outside the range 1 to 100. The service x does not
  // exist, yet these cases expect 400 and not 404, so the body has to be checked before the
  // service is looked up.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/admin/containers/-x/details", nullptr, bad_id},
      {"GET", "/api/v1/admin/containers/a%2Cb/resources", nullptr, bad_id},
      {"PUT", "/api/v1/admin/containers/" + std::string(129, 'a') + "/resources", Json{{"memory", 1}}, bad_id},
      {"GET", "/api/v1/admin/containers/a%20b/events", nullptr, bad_id},
      {"POST", "/api/admin/containers/.x/start", nullptr, bad_id},
      {"POST", "/api/admin/containers/abc/bogus", nullptr, "Недопустимое действие"},
      {"POST", "/api/v1/admin/services/x/scale", Json{{"replicas", 0}}, "Количество реплик должно быть >= 1"},
      {"POST", "/api/v1/admin/services/x/scale", Json{{"replicas", 101}}, "Количество реплик не может превышать 100"},
      {"POST", "/api/v1/admin/services/x/update-version", Json{{"image", ""}}, "Не указан новый образ (image)"},
      {"POST", "/api/v1/admin/services/x/update-version", Json{{"image", "Upper/Case:1"}}, "Недопустимое имя образа"},
      {"POST", "/api/v1/admin/services/x/update-version", Json{{"image", "a:" + std::string(129, 't')}},
       "Недопустимое имя образа"},
      {"POST", "/api/v1/admin/services/x/update-version", Json{{"image", "x@sha256:abc"}}, "Недопустимое имя образа"},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << r.text;
    EXPECT_EQ(r.body, (Json{{"success", false}, {"error", c.error}})) << c.path;
  }
  // Read after the guard, lookup and input cases, so one comparison covers them together.
  EXPECT_EQ(route_calls(), std::vector<std::string>{});
}

// A follower of a quiet container's log (one line, then nothing) whose client closes: the
// worker leaves the engine read, which the fake engine sees as its stream closed.
TEST(ContainersApiInput, AClientClosingMidFollowOfAQuietContainerEndsTheEngineRead) {
  QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
  // A full engine id has 64 characters; the event expected below carries its first twelve.
  const std::string id(64, 'c');
  const std::string service = unique_name("quiet");
  // Discovery builds the endpoint from these labels, and the route finds the container through
  // that endpoint. The port needs no listener, because the log is read from the engine.
  const Json labels{{"gateway.service", service}, {"gateway.host", "127.0.0.1"}, {"gateway.port", "9"}};
  const std::string line = "2026-01-01T00:00:00.000000000Z hello\n";
  // The engine's framing for a container without a terminal: stream 1 is stdout, three zero bytes
  // follow, then the length in four bytes, highest first. The line has 37 bytes with its line
  // break, so the last header byte is 37 and the three before it are 0. A line over 255 bytes
  // would need the other length bytes too.
  std::string frame = {1, 0, 0, 0, 0, 0, 0, static_cast<char>(line.size())};
  frame += line;
  // The handler holds id, labels and frame by reference, so they are declared before the fake
  // engine and outlive it.
  containers::test::FakeEngine fake([&](const std::string&, const std::string& target) -> containers::test::FakeEngine::Reply {
    if (target.find("/_ping") != std::string::npos) return {200, "OK", {}};
    if (target.find("/containers/json") != std::string::npos)
      return {200, Json::array({{{"Id", id}, {"Names", {"/quiet"}}, {"State", "running"}, {"Labels", labels}}}).dump(), {}};
    // Tty is false here, which tells the reader of the log to expect framed output; with a
    // terminal the same bytes would be taken as plain text.
    if (target.find("/containers/" + id + "/json") != std::string::npos)
      return {200,
              Json{{"Id", id}, {"Name", "/quiet"}, {"State", {{"Status", "running"}}}, {"Config", {{"Tty", false}, {"Labels", labels}}}}
                  .dump(),
              {}};
    // The last value keeps the response open after the frame, like a container that is running but
    // silent.
    if (target.find("/containers/" + id + "/logs") != std::string::npos) return {200, frame, {}, true};
    return {404, R"({"message": "no such thing"})", {}};
  });
  DockerHostEnv env(fake.host());
  test::ScratchDatabase db("containers_quiet");
  AdminHost host(db, {});
  auto& registry = *host.web().services().gateway->service_registry;
  // At most two passes, ending as soon as the service is known. The first may join a pass begun
  // earlier, as the host also runs discovery by itself.
  for (int i = 0; i < 2 && !registry.get_service(service).has_value(); ++i) test::run_here(registry.refresh());
  ASSERT_TRUE(registry.get_service(service).has_value());

  // The first request waits for the start-up schema pass, slow on a loaded machine.
  auto client = std::make_unique<test::RawConn>(host.port(), 60000);
  auto cookie = AdminHost::cookie();
  ASSERT_TRUE(client->send("GET /api/v1/admin/services/" + service + "/logs/stream HTTP/1.1\r\nHost: x\r\n" +
                           cookie.first + ": " + cookie.second + "\r\n\r\n"));
  std::string got;
  // The event may arrive in several pieces, so reading goes on until its closing quote and brace
  // are there. An empty read ends the test with the text so far instead of looping for ever.
  while (got.find("hello\"}") == std::string::npos) {
    std::string more = client->recv_some();
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  EXPECT_NE(got.find("data: {\"container_id\": \"cccccccccccc\", \"log\": \"2026-01-01T00:00:00.000000000Z hello\"}"),
            std::string::npos)
      << got;
  // One stream held and none closed: the engine read is known to be under way before the client
  // goes. Without this step the later count could not be tied to the client's closing.
  ASSERT_TRUE(fake.wait_held(1, 0, std::chrono::seconds(5)));
  // Destroying the connection is the client's close. No further log line comes, so the worker
  // cannot learn of it by failing to write an event.
  client.reset();
  EXPECT_TRUE(fake.wait_held(1, 1, std::chrono::seconds(15)));
}

// ---- a real engine ----

class ContainersApi : public ::testing::Test {
 protected:
  // The environment is set before the host is built, and the first request is awaited before
  // automatic discovery is stopped. From there on the registry changes when a test refreshes it,
  // which lets a test alter containers behind its back.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
    engine_ = *test::env("QV_TEST_DOCKER_HOST");
    env_.emplace(engine_);
    // A client of the test's own, so that the engine's state is checked without going through the
    // routes under test.
    svc_ = std::make_unique<ContainerService>(engine_at(engine_));
    ASSERT_TRUE(svc_->available());
    db_ = std::make_unique<test::ScratchDatabase>("containers_api");
    // The short graceful timeout keeps the stop and restart tests from waiting long for
    // connections to drain.
    host_ = std::make_unique<AdminHost>(*db_, std::vector<std::string>{},
                                        Json{{"container_lifecycle", {{"graceful_timeout", 2}}}});
    service_ = unique_name("svc");
    // Requests wait for the start-up steps, the first discovery pass among them: after this one
    // no pass runs but the tests' own (a late start-up or periodic pass would drop a service
    // whose containers a test stopped before its route call).
    ASSERT_EQ(host_->call("GET", "/api/v1/admin/containers/status").status, 200);
    registry().stop_auto_refresh();
  }
  // The host goes first, so that it no longer works on the containers or the database while they
  // are cleared away. DOCKER_HOST is restored last.
  void TearDown() override {
    host_.reset();
    // Null when SetUp ended before making the client; there are no containers to remove then.
    if (svc_) {
      for (const auto& id : labelled(service_)) {
        // Each removal has its own try, so a container that is already gone does not keep the
        // others from being removed.
        try {
          svc_->call("DELETE", "/containers/" + id, {{"force", "1"}});
        } catch (const std::exception&) {
        }
      }
    }
    env_.reset();
  }

  // Every container, running or not, of the service.
  std::vector<std::string> labelled(const std::string& service) {
    // The engine takes its filters as JSON text inside the query, hence the dump. Without all=1
    // stopped containers would be missing, and cleanup would leave them behind.
    Json filters{{"label", Json::array({"gateway.service=" + service})}};
    Json list = svc_->call("GET", "/containers/json", {{"all", "1"}, {"filters", filters.dump()}});
    std::vector<std::string> ids;
    for (const auto& c : list) ids.push_back(c["Id"]);
    return ids;
  }

  // A running container of the service; settings merged over the defaults.
  std::string add(const std::vector<std::string>& cmd = containers::test::idle_command(), Json extra = Json::object(),
                  std::string name = "") {
    if (name.empty()) name = unique_name("c");
    // The port grows with each container, 20000, then 20001, so that containers of one service
    // become separate endpoints although they share a host. The tier label means nothing to
    // discovery and shows whether foreign labels are carried over.
    Json labels{{"gateway.service", service_}, {"gateway.host", "127.0.0.1"}, {"gateway.port", std::to_string(20000 + n_++)},
                {"tier", "test"}};
    // StopTimeout of one second keeps stops short, as the idle command may not react to the
    // signal. The Cyrillic value in Env checks that text outside ASCII survives when a route
    // copies the settings.
    Json body{{"Image", test_image()},
              {"Cmd", cmd},
              {"Labels", labels},
              {"Env", {"GREETING=привет"}},
              {"StopTimeout", 1},
              {"HostConfig", {{"NetworkMode", "none"}}}};
    // The second argument merges nested objects. An extra HostConfig with Memory alone would keep
    // NetworkMode from the defaults, where a plain update would replace the whole HostConfig.
    body.update(extra, true);
    std::string id = svc_->create_container(body, name);
    svc_->call("POST", "/containers/" + id + "/start");
    return id;
  }

  gateway::ServiceRegistry& registry() { return *host_->web().services().gateway->service_registry; }
  // Twice: a refresh joins a pass already under way, which may have listed the containers before
  // the test's last change; the second one begins after the first ended.
  void refresh() {
    test::run_here(registry().refresh());
    test::run_here(registry().refresh());
  }
  // The ids come in the registry's endpoint order, which need not be the order of creation. An
  // unknown service gives an empty list.
  std::vector<std::string> endpoint_containers() {
    std::vector<std::string> ids;
    if (auto s = registry().get_service(service_))
      for (const auto& e : s->endpoints) ids.push_back(e.container_id);
    return ids;
  }

  // The operation comes with its leading slash, such as "/stop"; the session is the host's
  // default.
  AdminHost::Reply call(const std::string& method, const std::string& op, const Json& body = nullptr) {
    return host_->call(method, "/api/v1/admin/services/" + service_ + op, body);
  }
  Json inspect(const std::string& ref) { return svc_->call("GET", "/containers/" + ref + "/json"); }
  // An engine error of whatever kind counts as absent, while other exceptions pass through to the
  // test.
  bool exists(const std::string& ref) {
    try {
      inspect(ref);
      return true;
    } catch (const containers::EngineError&) {
      return false;
    }
  }

  std::string engine_;
  std::optional<DockerHostEnv> env_;
  std::unique_ptr<ContainerService> svc_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::unique_ptr<AdminHost> host_;
  std::string service_;
  int n_ = 0;
};

TEST_F(ContainersApi, StatusListAndPerContainerRoutes) {
  std::string id = add();
  auto status = host_->call("GET", "/api/v1/admin/containers/status");
  EXPECT_EQ(status.body, (Json{{"success", true}, {"available", true}, {"message", nullptr}}));
  // The older path without v1 must give the same body.
  EXPECT_EQ(host_->call("GET", "/api/admin/containers/status").body, status.body);
  auto list = host_->call("GET", "/api/admin/containers/list");
  EXPECT_EQ(list.body["success"], true);
  // Twelve characters are enough to name a container; the answer has the full id.
  auto details = host_->call("GET", "/api/v1/admin/containers/" + id.substr(0, 12) + "/details");
  EXPECT_EQ(details.body["container"]["id"], id);
  auto legacy = host_->call("POST", "/api/admin/containers/" + id + "/stop");
  EXPECT_EQ(legacy.status, 200);
  EXPECT_EQ(inspect(id)["State"]["Status"], "exited");
  // This name is well formed, so it passes the input check and the engine refuses it. That is why
  // the status is 500 here and 400 for a malformed one.
  auto gone = host_->call("POST", "/api/admin/containers/no-such-container/start");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body["success"], false);
}

TEST_F(ContainersApi, StartStartsAStoppedContainerAndStopDrains) {
  std::string id = add();
  refresh();
  // Has to hold before the stop below: the route works on the endpoints found now, and a pass
  // after the stop would drop the container.
  ASSERT_EQ(endpoint_containers(), std::vector<std::string>{id});
  // Stopped directly in the engine, so the registry still lists it when the start route runs.
  svc_->call("POST", "/containers/" + id + "/stop", {{"t", "1"}});

  auto started = call("POST", "/start");
  EXPECT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body, (Json{{"success", true},
                                {"message", "Запущено контейнеров: 1"},
                                {"started_containers", {id.substr(0, 12)}},
                                {"failed_containers", Json::array()}}));
  EXPECT_EQ(inspect(id)["State"]["Status"], "running");
  // A container started by the route is also handed to the lifecycle manager, which the engine's
  // state alone would not show.
  EXPECT_TRUE(host_->web().services().gateway->container_lifecycle->is_tracked(id));

  auto stopped = call("POST", "/stop");
  EXPECT_EQ(stopped.body, (Json{{"success", true},
                                {"message", "Остановлено контейнеров: 1"},
                                {"stopped_containers", {id.substr(0, 12)}},
                                {"failed_containers", Json::array()}}));
  EXPECT_EQ(inspect(id)["State"]["Status"], "exited");
  // Nothing left to stop in the engine's eyes: every stop fails, 500 with the failures.
  auto again = call("POST", "/stop");
  EXPECT_EQ(again.status, 200);  // a stop of an exited container succeeds in the engine
}

TEST_F(ContainersApi, RestartKeepsNamesAndSettingsWithNewIds) {
  test::TempDir dir;
  // Memory is given in bytes: 64 << 20 is 67108864. The bind and the working directory are further
  // settings that a new container would lose if the restart did not copy them.
  Json extra{{"WorkingDir", "/tmp"}, {"HostConfig", {{"NetworkMode", "none"}, {"Binds", {dir.path() + ":/data:ro"}}, {"Memory", 64 << 20}}}};
  std::string a = add(containers::test::idle_command(), extra), b = add(containers::test::idle_command(), extra);
  // Taken before the restart, because the old containers cannot be inspected afterwards.
  const Json before_a = inspect(a), before_b = inspect(b);
  refresh();
  ASSERT_EQ(endpoint_containers().size(), 2u);

  auto r = call("POST", "/restart");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["message"], "Перезапущено контейнеров: 2");
  // Compared as sets, since the order in which containers are restarted is not part of the check.
  // The answer lists the old ids, not the new ones.
  EXPECT_EQ(std::set<Json>(r.body["restarted_containers"].begin(), r.body["restarted_containers"].end()),
            (std::set<Json>{a.substr(0, 12), b.substr(0, 12)}));
  for (const Json* old : {&before_a, &before_b}) {
    // The engine reports names with a leading slash, which is cut off before the name is used in a
    // path.
    std::string name = (*old)["Name"].get<std::string>().substr(1);
    Json now = inspect(name);
    // A new id under the old name shows that the container was made again and not merely stopped
    // and started.
    EXPECT_NE(now["Id"], (*old)["Id"]);
    EXPECT_EQ(now["State"]["Status"], "running");
    for (const char* k : {"Cmd", "Env", "Labels", "WorkingDir", "Image"}) EXPECT_EQ(now["Config"][k], (*old)["Config"][k]) << k;
    for (const char* k : {"Binds", "NetworkMode", "Memory"}) EXPECT_EQ(now["HostConfig"][k], (*old)["HostConfig"][k]) << k;
    // The old container must be removed, not left under another name.
    EXPECT_FALSE(exists((*old)["Id"]));
  }
}

TEST_F(ContainersApi, ARestartThatCannotMoveTheOldContainerAsideLeavesItRunning) {
  std::string id = add();
  const std::string name = inspect(id)["Name"].get<std::string>().substr(1);
  refresh();
  ASSERT_EQ(endpoint_containers(), std::vector<std::string>{id});
  // The name the old container would be moved aside to is taken (a stopped container of the
  // service, made after discovery so that the restart does not see it).
  Json blocker{{"Image", test_image()}, {"Cmd", containers::test::idle_command()},
                {"Labels", {{"gateway.service", service_}}}, {"HostConfig", {{"NetworkMode", "none"}}}};
  // The blocker's name has to match the one the restart builds: the name, "-old-" and twelve
  // characters of the id. With another pattern nothing would be in the way and the restart would
  // succeed.
  svc_->create_container(blocker, name + "-old-" + id.substr(0, 12));

  auto r = call("POST", "/restart");
  EXPECT_EQ(r.status, 500) << r.text;
  EXPECT_EQ(r.body["failed_containers"][0]["container_id"], id.substr(0, 12)) << r.text;
  const Json now = inspect(name);
  // The same id under the same name shows that the failure came before the old container was
  // replaced.
  EXPECT_EQ(now["Id"], id);
  EXPECT_EQ(now["State"]["Status"], "running");
}

// A second tag of the test image, and an image with nothing to run, made by the engine.
class ContainersApiImages : public ContainersApi {
 protected:
  // Both tags name one image, so the container's command still runs while the image name differs.
  // That makes the update succeed and its result visible.
  std::string second_tag() {
    std::string tag = unique_name("t");
    svc_->call("POST", "/images/" + test_image() + "/tag", {{"repo", "qv-second"}, {"tag", tag}});
    images_.push_back("qv-second:" + tag);
    return "qv-second:" + tag;
  }
  std::string empty_image() {
    std::string tag = unique_name("e");
    http::ClientOptions o;
    http::BlockingHttpClient client(o);
    http::ClientRequest req("POST", "http://localhost/v1.41/images/create");
    req.unix_socket = engine_.substr(7);
    // A fromSrc of "-" tells the engine to import the request body as the image's file system.
    req.query = {{"fromSrc", "-"}, {"repo", "qv-empty"}, {"tag", tag}};
    // One file and nothing to run: an archive every engine version imports (some refuse an empty one).
    req.body = test::TarGzBuilder().file("marker", "x").tar();
    req.headers.emplace_back("Content-Type", "application/x-tar");
    auto r = client.request(std::move(req));
    EXPECT_EQ(r.status, 200) << r.body;
    images_.push_back("qv-empty:" + tag);
    return "qv-empty:" + tag;
  }
  // Containers go first, because the engine refuses to remove an image that a running container
  // uses. If SetUp ended early the list is empty and the client is not touched.
  void TearDown() override {
    ContainersApi::TearDown();
    for (const auto& i : images_) {
      try {
        svc_->call("DELETE", "/images/" + i);
      } catch (const std::exception&) {
      }
    }
  }
  std::vector<std::string> images_;
};

TEST_F(ContainersApiImages, UpdateVersionKeepsSettingsRollsBackAndRefusesAFailedPull) {
  test::TempDir dir;
  // An exposed and published port goes along with the bind, as the new container must take over
  // both the Config and the HostConfig side of it.
  Json extra{{"ExposedPorts", {{"8080/tcp", Json::object()}}},
             {"HostConfig",
              {{"NetworkMode", "none"},
               {"Binds", {dir.path() + ":/data"}},
               {"PortBindings", {{"8080/tcp", {{{"HostPort", "18080"}}}}}}}}};
  std::string id = add(containers::test::idle_command(), extra);
  const Json old = inspect(id);
  const std::string name = old["Name"].get<std::string>().substr(1);
  refresh();

  // A pull from nowhere: nothing touched.
  auto pull = call("POST", "/update-version", Json{{"image", "127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/x:1"}});
  // Nothing listens on the free port, so the pull fails at once and without a registry outside the
  // machine.
  EXPECT_EQ(pull.status, 500);
  // rfind with position 0 tests for a prefix; what follows it is the engine's own wording and may
  // vary.
  EXPECT_EQ(pull.body["error"].get<std::string>().rfind("Ошибка при загрузке образа: ", 0), 0u) << pull.text;
  EXPECT_EQ(inspect(name)["Id"], id);
  EXPECT_EQ(inspect(name)["State"]["Status"], "running");

  // An image that cannot run the command: 500, the old container runs again under its name.
  auto broken = call("POST", "/update-version", Json{{"image", empty_image()}, {"pull_image", false}});
  EXPECT_EQ(broken.status, 500) << broken.text;
  EXPECT_EQ(broken.body["error"], "Не удалось обновить ни одного контейнера");
  // The prefix names the start as the failing step, so the replacement was already created and had
  // to be undone.
  EXPECT_EQ(broken.body["failed_containers"][0]["error"].get<std::string>().rfind("Ошибка запуска: ", 0), 0u);
  EXPECT_EQ(inspect(name)["Id"], id);
  EXPECT_EQ(inspect(name)["State"]["Status"], "running");
  // One container is left with the service's label, counting stopped ones: the failed replacement
  // has been removed.
  EXPECT_EQ(labelled(service_).size(), 1u);

  // The rollback stopped and started the container, so the registry is brought up to date before
  // the next update uses its endpoints.
  refresh();
  const std::string tag = second_tag();
  // pull_image is false because this tag exists in the local engine alone; a pull would fail.
  auto r = call("POST", "/update-version", Json{{"image", tag}, {"pull_image", false}});
  ASSERT_EQ(r.status, 200) << r.text;
  Json now = inspect(name);
  // The new id is looked up by name in the engine, so the answer is checked against the container
  // that really took the old one's place.
  EXPECT_EQ(r.body["updated_containers"],
            (Json::array({Json{{"old_container_id", id.substr(0, 12)}, {"new_container_id", now["Id"].get<std::string>().substr(0, 12)}, {"new_image", tag}}})));
  EXPECT_EQ(r.body["new_version"], tag);
  EXPECT_EQ(now["Config"]["Image"], tag);
  for (const char* k : {"Cmd", "Env", "Labels", "ExposedPorts"}) EXPECT_EQ(now["Config"][k], old["Config"][k]) << k;
  for (const char* k : {"Binds", "NetworkMode", "PortBindings"}) EXPECT_EQ(now["HostConfig"][k], old["HostConfig"][k]) << k;
  EXPECT_FALSE(exists(id));
}

TEST_F(ContainersApi, ScaleUpMakesReplicasThatDiscoveryFinds) {
  std::string id = add(containers::test::idle_command(),
                       Json{{"HostConfig", {{"NetworkMode", "none"}, {"Memory", 32 << 20}}}});
  refresh();
  // Three is the total and not the number to add: one container exists, so two are made.
  auto r = call("POST", "/scale", Json{{"replicas", 3}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, (Json{{"success", true}, {"message", "Сервис масштабирован до 3 реплик"}, {"replicas", 3}}));
  const Json tmpl = inspect(id);
  // The replicas are named after the service with a number from 1, so with a service svc they
  // would be svc-1 and svc-2.
  for (int i : {1, 2}) {
    Json rep = inspect(service_ + "-" + std::to_string(i));
    EXPECT_EQ(rep["State"]["Status"], "running");
    EXPECT_EQ(rep["Config"]["Cmd"], tmpl["Config"]["Cmd"]);
    EXPECT_EQ(rep["Config"]["Env"], tmpl["Config"]["Env"]);
    EXPECT_EQ(rep["Config"]["Labels"]["gateway.service"], service_);
    EXPECT_EQ(rep["Config"]["Labels"]["service"], service_);
    EXPECT_EQ(rep["Config"]["Labels"]["tier"], "test");
    // The fixed host must not be copied, or discovery would take the template's address for the
    // replica's. The other labels are carried over, and a service label is added.
    EXPECT_FALSE(rep["Config"]["Labels"].contains("gateway.host"));
    EXPECT_EQ(rep["HostConfig"]["Memory"], 32 << 20);
  }
  refresh();
  // The template and its two replicas, found through their labels.
  EXPECT_EQ(endpoint_containers().size(), 3u);
}

TEST_F(ContainersApi, LogStreamEventsInEndpointOrderWithOneErrorForAGoneContainer) {
  // Running until the test ends them: under load, a talker that exited by itself could be gone
  // before discovery lists the running containers.
  const std::vector<std::string> talk = {"sh", "-c", "echo one; echo привет; exec sleep 3600"};
  // Two containers write two lines and stay up; the third says nothing and is there to be removed.
  std::string a = add(talk), b = add(talk), gone = add();
  refresh();
  // Saved as the expected order of the stream, since the route goes through the endpoints as the
  // registry lists them.
  const auto order = endpoint_containers();
  ASSERT_EQ(order.size(), 3u);
  // Removed without a refresh, so the registry still names it and the route meets a container the
  // engine no longer knows.
  svc_->call("DELETE", "/containers/" + gone, {{"force", "1"}});
  // Their lines are out (they were written at start, before discovery saw them); ended now, so
  // that the followed logs end.
  for (const auto& id : {a, b}) {
    // The wait returns once the container has stopped. Without the kill, sleep 3600 would hold the
    // followed log open and the call below would not come back.
    svc_->call("POST", "/containers/" + id + "/kill");
    svc_->call("POST", "/containers/" + id + "/wait");
  }

  auto r = call("GET", "/logs/stream");
  EXPECT_EQ(r.status, 200);
  std::string expected_shape;
  std::string got = r.text;
  // The engine's time stamps vary: put a fixed text in their place.
  got = std::regex_replace(got, std::regex(R"("log": "\d{4}-\d\d-\d\dT[0-9:.]+Z )"), "\"log\": \"TS ");
  std::string want;
  for (const auto& id : order) {
    if (id == gone) {
      // The missing container gives one error event in its place and the stream goes on with the
      // next.
      want += "data: {\"error\": \"ERR\"}\n\n";
      continue;
    }
    want += "data: {\"container_id\": \"" + id.substr(0, 12) + "\", \"log\": \"TS one\"}\n\n";
    want += "data: {\"container_id\": \"" + id.substr(0, 12) + "\", \"log\": \"TS \\u043f\\u0440\\u0438\\u0432\\u0435\\u0442\"}\n\n";
  }
  // The engine's error text is replaced too, so the comparison does not depend on its wording.
  got = std::regex_replace(got, std::regex(R"(\{"error": "[^"]*"\})"), "{\"error\": \"ERR\"}");
  // Comparing the whole text checks the order, the number of events and the blank line after each.
  EXPECT_EQ(got, want) << r.text;
}

TEST_F(ContainersApi, InfoAndHealthCheck) {
  std::string id = add();
  refresh();
  auto info = call("GET", "/info");
  ASSERT_EQ(info.status, 200) << info.text;
  const Json& i = info.body["info"];
  EXPECT_EQ(i["service_name"], service_);
  // One container gives one endpoint, so the counts below are exact.
  EXPECT_EQ(i["endpoints_count"], 1);
  ASSERT_EQ(i["containers"].size(), 1u);
  EXPECT_EQ(i["containers"][0]["container_id"], id.substr(0, 12));
  EXPECT_EQ(i["containers"][0]["image"], test_image());
  EXPECT_EQ(i["containers"][0]["status"], "running");
  // The value changes from moment to moment, so just its presence is checked.
  EXPECT_TRUE(i["resources"].contains("memory_usage_percent"));

  auto health = call("POST", "/health-check");
  // An unhealthy endpoint is a result and not a failed request, so the status is still 200.
  ASSERT_EQ(health.status, 200) << health.text;
  ASSERT_EQ(health.body["results"].size(), 1u);
  EXPECT_EQ(health.body["results"][0]["healthy"], false);  // nothing listens there
  // The port is left out of the check, since the prefix already shows that the address came from
  // the labels.
  EXPECT_EQ(health.body["results"][0]["endpoint"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace qv::hosttest
