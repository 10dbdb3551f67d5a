/*
 * Checks how DockerProvider turns container records into gateway services. The label and port
 * rules are tested on hand-written JSON through the static mapping, without an engine. The other
 * tests run the provider's coroutines to completion with run_on: against a socket that does not
 * exist, against a live engine, and through ServiceRegistry refreshes while the engine's socket
 * appears. The live tests use unique names, so their lookups do not depend on what else the engine
 * is running.
 */
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "containers/container_service.hpp"
#include "gateway/discovery/discovery_providers.hpp"
#include "containers/docker_test_support.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "kernel/config_loader.hpp"
#include "http/runtime.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_on;

// Builds one record in the shape the mapping reads. The id is reused for short_id and the image,
// so expected metadata such as "img:a1" shows which container supplied it. A null exposed port
// stands for a container that exposes none.
Json container(const std::string& id, const std::string& name, const Json& labels, const Json& exposed = nullptr) {
  return Json{{"id", id}, {"short_id", id}, {"name", name}, {"status", "running"}, {"image", "img:" + id},
              {"labels", labels}, {"exposed_port", exposed}};
}

TEST(DockerProvider, ServicesFromContainers) {
  // Each record isolates a rule. a1 and a2 share a service, and a1 comes first, so its version 2.0
  // wins over a2's 9; a2's port "abc" is not a number and ends as 80. d1 shows that the
  // gateway_port spelling works and beats the exposed port 80. s1 and s2 carry an empty service or
  // host label, which drops the container entirely instead of falling back to its name.
  Json containers = Json::array({
      container("a1", "api-1",
                {{"gateway.service", "api"}, {"gateway.port", "8080"}, {"gateway.host", "127.0.0.1"},
                 {"gateway.version", "2.0"}, {"version", "ignored"}, {"environment", "staging"},
                 {"gateway.tags", "a, b,,c"}, {"gateway.health_path", "/ready"}}),
      container("a2", "api-2", {{"gateway.service", "api"}, {"gateway.port", "abc"}, {"gateway.version", "9"}}),
      container("d1", "db", {{"gateway_port", "5432"}}, "80"),
      container("p1", "plain", Json::object(), "9000"),
      container("p2", "bare", Json::object()),
      container("k1", "checked", {{"gateway.health_check_type", "custom"}, {"gateway.tags", ""}}, "6379"),
      container("s1", "skipped", {{"gateway.service", ""}}),
      container("s2", "skipped-host", {{"gateway.host", ""}}),
  });
  // Tags are split on commas only: "a, b,,c" keeps the space in " b" and the empty third item,
  // while an empty label gives [] and not [""]. Port 5432 selects a tcp check, but an explicit
  // gateway.health_check_type, as on k1, is passed through unchanged.
  Json expected = Json::parse(R"({
    "api": {
      "endpoints": [
        {"host": "127.0.0.1", "port": 8080, "health_path": "/ready", "health_check_type": "http", "container_id": "a1", "container_name": "api-1"},
        {"host": "api-2", "port": 80, "health_path": "/health", "health_check_type": "http", "container_id": "a2", "container_name": "api-2"}
      ],
      "metadata": {"version": "2.0", "environment": "staging", "tags": ["a", " b", "", "c"], "container_id": "a1", "container_name": "api-1", "image": "img:a1"}
    },
    "db": {
      "endpoints": [{"host": "db", "port": 5432, "health_path": "/health", "health_check_type": "tcp", "container_id": "d1", "container_name": "db"}],
      "metadata": {"version": "unknown", "environment": "production", "tags": [], "container_id": "d1", "container_name": "db", "image": "img:d1"}
    },
    "plain": {
      "endpoints": [{"host": "plain", "port": 9000, "health_path": "/health", "health_check_type": "http", "container_id": "p1", "container_name": "plain"}],
      "metadata": {"version": "unknown", "environment": "production", "tags": [], "container_id": "p1", "container_name": "plain", "image": "img:p1"}
    },
    "bare": {
      "endpoints": [{"host": "bare", "port": 80, "health_path": "/health", "health_check_type": "http", "container_id": "p2", "container_name": "bare"}],
      "metadata": {"version": "unknown", "environment": "production", "tags": [], "container_id": "p2", "container_name": "bare", "image": "img:p2"}
    },
    "checked": {
      "endpoints": [{"host": "checked", "port": 6379, "health_path": "/health", "health_check_type": "custom", "container_id": "k1", "container_name": "checked"}],
      "metadata": {"version": "unknown", "environment": "production", "tags": [], "container_id": "k1", "container_name": "checked", "image": "img:k1"}
    }
  })");
  EXPECT_EQ(DockerProvider::services_from_containers(containers).dump(), expected.dump());
  // No containers must give an empty object, not null, so callers can look up services without a
  // special case.
  EXPECT_EQ(DockerProvider::services_from_containers(Json::array()), Json::object());
}

TEST(DockerProvider, UnavailableEngine) {
  qv::test::TempDir dir;
  http::Runtime rt(http::RuntimeOptions{1, 1});
  // Nothing creates this socket in the fresh directory, so the connection has to fail. Discovery
  // must then report no services rather than throw.
  DockerProvider p(std::make_shared<containers::ContainerService>(containers::test::engine_at("unix://" + dir.file("none.sock"))));
  EXPECT_EQ(p.get_name(), "docker");
  EXPECT_FALSE(run_on(rt, p.is_available()));
  EXPECT_EQ(run_on(rt, p.discover_services()), Json::object());
}

TEST(DockerProvider, DiscoversRunningContainers) {
  QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
  auto engine = std::make_shared<containers::ContainerService>(containers::test::engine_at(*qv::test::env("QV_TEST_DOCKER_HOST")));
  ASSERT_TRUE(engine->available()) << engine->error().value_or("");
  // Declared after engine, which it refers to, so it is destroyed first, while the engine still
  // exists.
  containers::test::TestContainers made(*engine);

  std::string svc = containers::test::unique_name("svc");
  std::string first = containers::test::unique_name("first"), second = containers::test::unique_name("second");
  std::string plain = containers::test::unique_name("plain"), stopped = containers::test::unique_name("stopped");
  Json labels{{"gateway.service", svc}, {"gateway.host", "127.0.0.1"}, {"gateway.version", "1.2"}};
  // The copies share service and host but differ in port, so each endpoint can be traced to its
  // container. Only the second changes the version, which lets the metadata checks tell which
  // container led.
  Json l1 = labels, l2 = labels, l3 = labels;
  l1["gateway.port"] = "18081";
  l2["gateway.port"] = "18082";
  l2["gateway.version"] = "other";
  l3["gateway.port"] = "18083";
  std::string id1 = made.create(first, containers::test::idle_command(), l1);
  std::string id2 = made.create(second, containers::test::idle_command(), l2);
  std::string id3 = made.create(plain, containers::test::idle_command());
  // Not started, yet labelled with the same service: if discovery let it in, svc would have a
  // third endpoint on 18083 and the size check would fail.
  made.create(stopped, containers::test::idle_command(), l3, false);

  http::Runtime rt(http::RuntimeOptions{1, 2});
  DockerProvider p(engine);
  EXPECT_TRUE(run_on(rt, p.is_available()));
  Json services = run_on(rt, p.discover_services());

  ASSERT_TRUE(services.contains(svc)) << services;
  const Json& s = services[svc];
  ASSERT_EQ(s["endpoints"].size(), 2u) << s;
  // The engine lists the newest container first; the first listed gives the metadata.
  std::set<std::pair<std::string, int>> endpoints;
  for (const auto& e : s["endpoints"]) {
    endpoints.insert({e["container_name"].get<std::string>(), e["port"].get<int>()});
    EXPECT_EQ(e["host"], "127.0.0.1");
  }
  // Compared as a set because the order of the two endpoints is not fixed by this test.
  EXPECT_EQ(endpoints, (std::set<std::pair<std::string, int>>{{first, 18081}, {second, 18082}}));
  const Json& lead = s["endpoints"][0];
  EXPECT_EQ(s["metadata"]["container_id"], lead["container_id"]);
  // The expected version follows whichever container is listed first: "1.2" if that is first,
  // "other" if it is second.
  EXPECT_EQ(s["metadata"]["version"], lead["container_name"] == first ? "1.2" : "other");
  EXPECT_EQ(s["metadata"]["image"], std::getenv("QV_TEST_DOCKER_IMAGE"));

  ASSERT_TRUE(services.contains(plain)) << services;
  // With no gateway labels, the container's name serves as both service name and host, and the
  // port falls back to 80.
  EXPECT_EQ(services[plain]["endpoints"],
            Json::parse(R"([{"host": ")" + plain + R"(", "port": 80, "health_path": "/health", "health_check_type": "http",
                            "container_id": ")" + id3 + R"(", "container_name": ")" + plain + R"("}])"));
  EXPECT_FALSE(services.contains(stopped));
  (void)id1;
  (void)id2;
}

// Docker discovery set up while the engine is down comes on by itself once the engine answers.
TEST(DockerProvider, EngineThatComesUpLaterIsFoundByTheNextRefresh) {
  QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
  const std::string engine_host = *qv::test::env("QV_TEST_DOCKER_HOST");
  ASSERT_EQ(engine_host.rfind("unix://", 0), 0u);
  auto engine = std::make_shared<containers::ContainerService>(containers::test::engine_at(engine_host));
  ASSERT_TRUE(engine->available()) << engine->error().value_or("");

  qv::test::TempDir dir;
  const std::string socket = dir.file("docker.sock");
  const char* old_host = std::getenv("DOCKER_HOST");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  std::optional<std::string> saved = old_host ? std::optional<std::string>(old_host) : std::nullopt;
  ::setenv("DOCKER_HOST", ("unix://" + socket).c_str(), 1);
  auto provider = std::make_shared<DockerProvider>();  // pings a socket that is not there
  // Put back before anything else runs, whether it was set or unset. The provider must therefore
  // keep the address it read when constructed, since later refreshes no longer see it in the
  // environment.
  saved ? ::setenv("DOCKER_HOST", saved->c_str(), 1) : ::unsetenv("DOCKER_HOST");

  qv::test::TempDir config_dir;
  ConfigLoader config(config_dir.file("config.yml"));
  ServiceRegistry registry(config, {provider});
  http::Runtime rt(http::RuntimeOptions{1, 2});
  run_on(rt, registry.refresh());
  EXPECT_TRUE(registry.services()->order.empty());

  // Containers are created through the engine's real address, so this works while the provider's
  // own socket path is still missing.
  containers::test::TestContainers made(*engine);
  const std::string svc = containers::test::unique_name("late");
  made.create(svc, containers::test::idle_command(), Json{{"gateway.service", svc}, {"gateway.host", "127.0.0.1"}, {"gateway.port", "18090"}});
  std::filesystem::create_symlink(engine_host.substr(7), socket);
  run_on(rt, registry.refresh());
  const ServiceEntry* found = registry.services()->find(svc);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->endpoints.size(), 1u);
  EXPECT_EQ(found->endpoints[0].key, "127.0.0.1:18090");
}

}  // namespace
}  // namespace qv::gateway
