/*
 * Exercises the service that turns Docker Engine API replies into the JSON answers used by
 * callers, at three levels: pure functions fed literal data, a fake engine with canned replies for
 * failures that are hard to provoke, and a real engine named by QV_TEST_DOCKER_HOST. Most
 * operations report trouble inside their answer, as a false success flag with an error text, while
 * `get_container` throws. The real-engine tests share a fixture that connects first, creates its
 * containers through that connection and drops them before it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "containers/container_service.hpp"
#include "containers/docker_test_support.hpp"
#include "support/test_env.hpp"

namespace qv::containers {
namespace {

using test::FakeEngine;
using test::TestContainers;

// Dereferenced without a check, so call it only once QV_REQUIRE_SERVER has dealt with an unset
// variable, as SetUp does.
std::string engine_host() { return *qv::test::env("QV_TEST_DOCKER_HOST"); }

// ---- without an engine ----

TEST(ContainerService, UnavailableEngine) {
  qv::test::TempDir dir;
  // The "missing" directory is not created, so no socket can be there. The constructor must not
  // throw: it keeps the reason, which `error()` then hands out.
  ContainerService svc(test::engine_at("unix://" + dir.file("missing/docker.sock")));
  ASSERT_FALSE(svc.available());
  ASSERT_TRUE(svc.error().has_value());
  EXPECT_FALSE(svc.error()->empty());

  Json list = svc.list_containers();
  // Listing appends the reason to its message, while the operations on a single container below
  // answer with the fixed text alone.
  EXPECT_EQ(list, (Json{{"success", false}, {"error", "Docker API недоступен: " + *svc.error()}, {"containers", Json::array()}}));
  const Json plain{{"success", false}, {"error", "Docker API недоступен"}};
  EXPECT_EQ(svc.start_container("x"), plain);
  EXPECT_EQ(svc.stop_container("x"), plain);
  EXPECT_EQ(svc.get_container_details("x"), plain);
  EXPECT_EQ(svc.update_container_resources("x"), plain);
  EXPECT_EQ(svc.get_container_logs("x")["logs"], Json::array());
  EXPECT_EQ(svc.get_container_events("x")["events"], Json::array());
  // A handle has no place for an error text, so this one throws instead of answering with JSON.
  EXPECT_THROW(svc.get_container("x"), std::runtime_error);

  ContainerService bad(test::engine_at("ssh://somewhere"));
  EXPECT_FALSE(bad.available());
  EXPECT_NE(bad.error()->find("ssh://somewhere"), std::string::npos);
}

TEST(ContainerService, SettingsFromEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string host;
    bool tls, verify;
    std::string ca;
  };
  // A certificate directory alone turns TLS on but leaves verification off, as the third case
  // shows; the second sets the verify variable as well and gets both.
  const std::vector<Case> cases = {
      {{}, "unix:///var/run/docker.sock", false, false, ""},
      {{{"DOCKER_HOST", "tcp://10.0.0.1:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/certs"}},
       "tcp://10.0.0.1:2376", true, true, "/certs/ca.pem"},
      {{{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_CERT_PATH", "/c"}}, "tcp://h:2376", true, false, "/c/ca.pem"},
      {{{"DOCKER_TLS_VERIFY", ""}}, "unix:///var/run/docker.sock", false, false, ""},
  };
  const char* names[] = {"DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_TLS"};
  std::vector<std::optional<std::string>> saved;
  // The environment belongs to the whole process, so the values found are kept for the tests that
  // follow. An optional keeps "not set" apart from "set to an empty text".
  for (auto* n : names) saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
  for (const auto& c : cases) {
    // All four names are cleared before each case, DOCKER_TLS too although no case sets it, so
    // that neither the machine's settings nor the previous case leak in.
    for (auto* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    auto s = EngineSettings::from_environment();
    // These checks are EXPECT and not ASSERT: a fatal failure would leave the function before the
    // loop that restores the environment.
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.tls, c.tls) << c.host;
    EXPECT_EQ(s.tls_verify, c.verify) << c.host;
    EXPECT_EQ(s.ca_file, c.ca) << c.host;
    if (c.tls) {
      // "ca.pem" has 6 characters, so cutting them from "/certs/ca.pem" leaves "/certs/", and the
      // other two files are expected in the same directory.
      EXPECT_EQ(s.cert_file, c.ca.substr(0, c.ca.size() - 6) + "cert.pem");
      EXPECT_EQ(s.key_file, c.ca.substr(0, c.ca.size() - 6) + "key.pem");
    }
  }
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

// ---- pure parts ----

TEST(ContainerService, ComputeResources) {
  // CPU: the container used 123456789 ns more than in the earlier sample while the system counter
  // rose by 1000000000; 0.123456789 times 4 cores times 100 gives 49.38. Network sums both
  // interfaces: 10 + 5 and 20 + 7. Disk sums "Read" entries to 100 + 1; the lower-case "read" of
  // 1000 and the "Total" are not counted.
  Json stats = Json::parse(R"({
    "cpu_stats": {"cpu_usage": {"total_usage": 1123456789, "percpu_usage": [1, 2, 3, 4]}, "system_cpu_usage": 21000000000},
    "precpu_stats": {"cpu_usage": {"total_usage": 1000000000}, "system_cpu_usage": 20000000000},
    "memory_stats": {"usage": 100},
    "networks": {"eth0": {"rx_bytes": 10, "tx_bytes": 20}, "eth1": {"rx_bytes": 5, "tx_bytes": 7}},
    "blkio_stats": {"io_service_bytes_recursive": [
      {"op": "Read", "value": 100}, {"op": "Write", "value": 50}, {"op": "read", "value": 1000},
      {"op": "Read", "value": 1}, {"op": "Total", "value": 151}]}
  })");
  // The sample has no memory limit, so the configured 300 is used: 100 of 300 is 33.33 per cent.
  Json inspect = Json::parse(
      R"({"HostConfig": {"CpuQuota": 50000, "CpuPeriod": 100000, "CpuShares": 512, "Memory": 300, "MemorySwap": -1}})");
  Json expected = Json::parse(R"({
    "cpu": {"usage_percent": 49.38, "quota": 50000, "period": 100000, "shares": 512, "cores": 4},
    "memory": {"usage": 100, "limit": 300, "usage_percent": 33.33, "swap": -1},
    "network": {"rx_bytes": 15, "tx_bytes": 27},
    "disk": {"read_bytes": 101, "write_bytes": 50}
  })");
  // Comparing the dumped text checks the order of the keys and the rounding as well as the values.
  EXPECT_EQ(ContainerService::compute_resources(stats, inspect).dump(), expected.dump());

  // The sample's own limit wins over the configured one.
  stats["memory_stats"]["limit"] = 400;
  EXPECT_EQ(ContainerService::compute_resources(stats, inspect)["memory"]["usage_percent"], 25.0);

  // No per-CPU entries: no cores and no CPU figure; no limit anywhere: no memory figure.
  Json bare = Json::parse(R"({"cpu_stats": {"cpu_usage": {"total_usage": 9}, "system_cpu_usage": 9},
                              "memory_stats": {"usage": 5}})");
  // With `cores` and the memory limit both 0, the percentages must come out as 0.0 rather than
  // from a division by zero.
  Json r = ContainerService::compute_resources(bare, Json::object());
  EXPECT_EQ(r["cpu"]["cores"], 0);
  EXPECT_EQ(r["cpu"]["usage_percent"], 0.0);
  EXPECT_EQ(r["memory"]["usage_percent"], 0.0);
  EXPECT_EQ(r["memory"]["limit"], 0);
  EXPECT_EQ(ContainerService::compute_resources(Json::object(), Json::object())["disk"], (Json{{"read_bytes", 0}, {"write_bytes", 0}}));
}

TEST(ContainerService, Demultiplex) {
  using namespace std::string_literals;
  struct Case {
    std::string raw, plain;
  };
  // Each frame has an 8-byte header: the stream (1 stdout, 2 stderr), three zero bytes and a
  // big-endian length. The first case joins 4 and 2 bytes from the two streams in order of
  // arrival; the last announces 10 bytes and brings 3. The literals are split after the length
  // because "abc" would otherwise be read as more hex digits, and the `s` suffix keeps the zero
  // bytes.
  const std::vector<Case> cases = {
      {"\x01\0\0\0\0\0\0\x04" "abc\n"s "\x02\0\0\0\0\0\0\x02" "d\n"s, "abc\nd\n"},
      {"", ""},
      {"plain text, no frames\n", "plain text, no frames\n"},
      {"\x01\0\0\0\0\0\0\x0a" "cut"s, "cut"},  // truncated last frame keeps what came
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerService::demultiplex(c.raw), c.plain);
}

// ---- a fake engine for what a real one will not do ----

FakeEngine::Reply engine_reply(int status, const Json& body) { return {status, body.dump(), {}}; }

// The "-listed" suffix shows in the results whether a name came from the list or from the
// inspection. `extra` overrides the defaults.
Json record(const std::string& id, const Json& extra) {
  Json r{{"Id", id}, {"Names", {"/" + id + "-listed"}}, {"State", "running"}};
  r.update(extra);
  return r;
}

TEST(ContainerService, SummaryRulesOnCannedRecords) {
  const std::string digest = "sha256:" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  Json list = Json::array({
      record("c1", {{"ImageID", digest}}),
      record("c2", {{"Image", "  app:1.0 "}, {"ImageID", digest}}),
      record("c3", Json::object()),
      record("c4", Json::object()),
      record("c5", Json::object()),
      record("c6", {{"Image", "x"}}),
  });
  // Each record leads to another source for the image text. c1 has only the digest, cut to 12
  // digits; c2 takes the listed image, trimmed, ahead of its digest; c3 takes the trimmed image
  // from its inspected configuration. c4 and c5 have only an image reference whose lookup fails.
  // c1 also shows that an inspected name wins over the listed one, and that a port with no host
  // binding still counts as exposed.
  std::map<std::string, Json> inspected = {
      {"c1", {{"Id", "c1"}, {"Name", "/first"}, {"State", {{"Status", "running"}}},
              {"Config", {{"Labels", {{"gateway.service", "svc"}}}}},
              {"NetworkSettings", {{"Ports", {{"5432/tcp", nullptr}, {"80/tcp", nullptr}}}}}}},
      {"c2", {{"Id", "c2"}, {"State", Json::object()}}},
      {"c3", {{"Id", "c3"}, {"Config", {{"Image", " cfg:2 "}}}}},
      {"c4", {{"Id", "c4"}, {"Image", "sha256:gone"}}},
      {"c5", {{"Id", "c5"}, {"Image", "sha256:broken"}}},
  };
  FakeEngine fake([&](const std::string& method, const std::string& target) -> FakeEngine::Reply {
    if (target == "/_ping") return {200, "OK", {}};
    if (method == "GET" && target.rfind("/v1.41/containers/json", 0) == 0) return engine_reply(200, list);
    for (const auto& [id, rec] : inspected)
      if (target == "/v1.41/containers/" + id + "/json") return engine_reply(200, rec);
    if (target == "/v1.41/containers/c6/json") return engine_reply(500, {{"message", "inspect failed"}});
    // The colon of the image id reaches the engine percent-encoded. This 404 yields the text for a
    // deleted image, while the image of c5 drops through to the 500 below and yields the text for
    // an unavailable one.
    if (target.find("/images/sha256%3Agone/json") != std::string::npos) return engine_reply(404, {{"message", "No such image"}});
    return engine_reply(500, {{"message", "engine trouble"}});
  });
  ContainerService svc(test::engine_at(fake.host()));
  ASSERT_TRUE(svc.available()) << svc.error().value_or("");
  Json r = svc.list_containers();
  ASSERT_TRUE(r["success"].get<bool>()) << r;
  Json expected = Json::parse(R"([
    {"id": "c1", "short_id": "c1", "name": "first", "status": "running", "image": "sha256:0123456789ab",
     "labels": {"gateway.service": "svc"}, "exposed_port": "5432"},
    {"id": "c2", "short_id": "c2", "name": "c2-listed", "status": "running", "image": "app:1.0", "labels": {}, "exposed_port": null},
    {"id": "c3", "short_id": "c3", "name": "c3-listed", "status": "running", "image": "cfg:2", "labels": {}, "exposed_port": null},
    {"id": "c4", "short_id": "c4", "name": "c4-listed", "status": "running", "image": "образ удалён", "labels": {}, "exposed_port": null},
    {"id": "c5", "short_id": "c5", "name": "c5-listed", "status": "running", "image": "образ недоступен", "labels": {}, "exposed_port": null}
  ])");
  EXPECT_EQ(r["containers"].dump(), expected.dump());  // c6 could not be inspected: left out
}

TEST(ContainerService, EngineFailuresAndUnsafeIds) {
  FakeEngine fake([](const std::string& method, const std::string& target) -> FakeEngine::Reply {
    if (target == "/_ping") return {200, "OK", {}};
    // Three kinds of failure by id: "boom" is a proper engine error, "broken" a 200 whose JSON
    // breaks off, "moved" a redirect to another container. The list is cut short too, and other
    // targets get a 404.
    if (target == "/v1.41/containers/boom/json") return engine_reply(500, {{"message", "engine exploded"}});
    if (target == "/v1.41/containers/broken/json") return {200, "{\"Id\": \"broken\", ", {}};
    if (target == "/v1.41/containers/moved/json") return {301, "", {{"Location", "/v1.41/containers/victim/json"}}};
    if (method == "GET" && target.rfind("/v1.41/containers/json", 0) == 0) return {200, "[{\"Id\":", {}};
    return engine_reply(404, {{"message", "No such container: whatever"}});
  });
  ContainerService svc(test::engine_at(fake.host()));
  ASSERT_TRUE(svc.available());

  struct Case {
    std::function<Json(const std::string&)> op;
    std::string prefix;
  };
  // Start, stop and restart put their own prefix before the engine's message; the reading
  // operations pass it on bare.
  const std::vector<Case> ops = {
      {[&](const std::string& id) { return svc.start_container(id); }, "Ошибка запуска: "},
      {[&](const std::string& id) { return svc.stop_container(id); }, "Ошибка остановки: "},
      {[&](const std::string& id) { return svc.restart_container(id); }, "Ошибка рестарта: "},
      {[&](const std::string& id) { return svc.get_container_details(id); }, ""},
      {[&](const std::string& id) { return svc.get_container_resources(id); }, ""},
      {[&](const std::string& id) { return svc.get_container_logs(id); }, ""},
  };
  for (const auto& c : ops) {
    EXPECT_EQ(c.op("boom")["error"], c.prefix + "engine exploded");
    std::string unexpected = c.op("broken")["error"];
    // A reply that can't be parsed gets this one prefix whichever operation ran; `rfind` with
    // position 0 tests only the beginning of the text.
    EXPECT_EQ(unexpected.rfind("Непредвиденная ошибка: ", 0), 0u) << unexpected;
    EXPECT_FALSE(c.op("moved")["success"].get<bool>());
  }
  Json logs = svc.get_container_logs("boom");
  EXPECT_EQ(logs, (Json{{"success", false}, {"error", "engine exploded"}, {"logs", Json::array()}}));

  Json list = svc.list_containers();
  EXPECT_FALSE(list["success"].get<bool>());
  EXPECT_EQ(list["containers"], Json::array());

  // An id cannot leave its path segment, and redirects are not followed.
  svc.start_container("../../images/x?force=1");
  for (const auto& req : fake.requests()) EXPECT_EQ(req.find("victim"), std::string::npos) << req;
  // Dots, slashes, the question mark and the equals sign all arrive encoded. That the last request
  // is a GET also shows that a start looks the container up first and sends nothing more after the
  // 404.
  EXPECT_EQ(fake.requests().back(), "GET /v1.41/containers/%2E%2E%2F%2E%2E%2Fimages%2Fx%3Fforce%3D1/json");

  // Nothing to change: answered without asking the engine.
  std::size_t before = fake.requests().size();
  EXPECT_EQ(svc.update_container_resources("anything"), (Json{{"success", true}, {"message", "Ресурсы обновлены"}}));
  EXPECT_EQ(fake.requests().size(), before);
}

// ---- a real engine ----

class ContainerServiceEngine : public ::testing::Test {
 protected:
  // If an ASSERT fails here, the test body is skipped but TearDown still runs, where resetting an
  // empty pointer does nothing.
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_DOCKER_HOST");
    svc_ = std::make_unique<ContainerService>(test::engine_at(engine_host()));
    ASSERT_TRUE(svc_->available()) << svc_->error().value_or("");
    containers_ = std::make_unique<TestContainers>(*svc_);
  }
  // The test containers refer to `*svc_`, so they have to go while the service still exists. The
  // order of the members below gives the same result on destruction.
  void TearDown() override { containers_.reset(); }

  // The result points into `list` and is valid only as long as that list; it is null when the id
  // is absent.
  const Json* find(const Json& list, const std::string& id) {
    for (const auto& c : list["containers"])
      if (c["id"] == id) return &c;
    return nullptr;
  }

  std::unique_ptr<ContainerService> svc_;
  std::unique_ptr<TestContainers> containers_;
};

TEST_F(ContainerServiceEngine, LifecycleListAndDetails) {
  std::string name = test::unique_name("life");
  // The last argument leaves the container created but not started, so the first start below does
  // real work.
  std::string id = containers_->create(name, test::idle_command(), {{"gateway.service", "svc"}, {"tier", "x"}}, false);

  EXPECT_EQ(svc_->start_container(name), (Json{{"success", true}}));
  EXPECT_EQ(svc_->start_container(name), (Json{{"success", true}}));  // already running
  ContainerHandle h = svc_->get_container(name);
  EXPECT_EQ(h.id, id);
  EXPECT_EQ(h.status, "running");
  EXPECT_EQ(h.image["tags"], Json::array({std::getenv("QV_TEST_DOCKER_IMAGE")}));

  Json list = svc_->list_containers(false);
  ASSERT_TRUE(list["success"].get<bool>()) << list;
  const Json* summary = find(list, id);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->dump(), (Json{{"id", id},
                                   {"short_id", id.substr(0, 12)},
                                   {"name", name},
                                   {"status", "running"},
                                   {"image", std::getenv("QV_TEST_DOCKER_IMAGE")},
                                   {"labels", {{"gateway.service", "svc"}, {"tier", "x"}}},
                                   {"exposed_port", nullptr}})
                                .dump());

  // An id's first 12 characters are enough to find the container, as its name was above.
  Json details = svc_->get_container_details(id.substr(0, 12));
  ASSERT_TRUE(details["success"].get<bool>()) << details;
  const Json& d = details["container"];
  std::vector<std::string> keys;
  for (const auto& [k, _] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "short_id", "name", "status", "image", "image_id", "created",
                                            "started_at", "finished_at", "labels", "ports", "network", "mounts",
                                            "env", "command", "entrypoint", "working_dir", "host_config"}));
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["name"], name);
  EXPECT_EQ(d["status"], "running");
  EXPECT_EQ(d["image"], std::getenv("QV_TEST_DOCKER_IMAGE"));
  EXPECT_EQ(d["image_id"].get<std::string>().rfind("sha256:", 0), 0u);
  EXPECT_EQ(d["command"], Json(test::idle_command()));
  EXPECT_EQ(d["entrypoint"], Json::array());
  EXPECT_EQ(d["host_config"]["NetworkMode"], "none");
  // Kept to prove further down that a restart really began a new run.
  std::string started = d["started_at"];

  EXPECT_EQ(svc_->stop_container(id), (Json{{"success", true}}));
  EXPECT_EQ(svc_->get_container(id).status, "exited");
  // A stopped container still exists: it is missing from the list of running ones and present, as
  // exited, when all are asked for.
  EXPECT_EQ(find(svc_->list_containers(false), id), nullptr);
  ASSERT_NE(find(svc_->list_containers(true), id), nullptr);
  // The list is a temporary that lives to the end of this statement, so the pointer is used at
  // once and not stored.
  EXPECT_EQ((*find(svc_->list_containers(true), id))["status"], "exited");

  EXPECT_EQ(svc_->restart_container(id), (Json{{"success", true}}));
  EXPECT_EQ(svc_->get_container(id).status, "running");
  EXPECT_NE(svc_->get_container_details(id)["container"]["started_at"], started);

  std::string missing = test::unique_name("missing");
  EXPECT_EQ(svc_->start_container(missing),
            (Json{{"success", false}, {"error", "Ошибка запуска: No such container: " + missing}}));
  // EXPECT_THROW would check only the type; the exception itself is needed to ask whether it means
  // "not found".
  try {
    svc_->get_container(missing);
    ADD_FAILURE() << "no error for a missing container";
  } catch (const EngineError& e) {
    EXPECT_TRUE(e.not_found());
  }
}

TEST_F(ContainerServiceEngine, LogsOfNonTtyContainer) {
  // The shell's printf turns \377 into the byte 0xFF, which is not valid UTF-8 and has to come
  // back as the replacement character U+FFFD.
  std::string id = containers_->create(test::unique_name("logs"),
                                       {"sh", "-c", "echo one; echo two >&2; printf 'три\\n'; printf 'bad \\377\\n'"});
  // Waiting for the exit makes sure that all output is written before the logs are read.
  containers_->wait(id);

  Json r = svc_->get_container_logs(id);
  ASSERT_TRUE(r["success"].get<bool>()) << r;
  EXPECT_EQ(r["follow"], false);
  const Json& lines = r["logs"];
  // Four printed lines and the empty piece after the last newline; the loop below stops before
  // that piece.
  ASSERT_EQ(lines.size(), 5u) << lines;
  EXPECT_EQ(lines.back(), "");
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z (.*)$)");
  // A multiset, because stdout and stderr are separate pipes and the order of their lines is not
  // certain.
  std::multiset<std::string> texts;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    // A copy is needed: the match holds iterators into the string, so it can't be run on a
    // temporary.
    std::string line = lines[i];
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    texts.insert(m[2]);
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{"one", "two", "три", "bad \xEF\xBF\xBD"}));

  Json tail = svc_->get_container_logs(id, 2);
  // The last two lines plus the same empty piece make 3.
  EXPECT_EQ(tail["logs"].size(), 3u) << tail;

  std::unique_ptr<LogStream> stream;
  // When following, the answer carries no lines; the stream handed out through the last argument
  // delivers them.
  Json followed = svc_->get_container_logs(id, 100, true, std::nullopt, &stream);
  ASSERT_EQ(followed, (Json{{"success", true}, {"follow", true}}));
  ASSERT_NE(stream, nullptr);
  std::string all;
  while (auto chunk = stream->read()) all += *chunk;  // the container has exited: the stream ends
  // The leading space is the one after the timestamp. The next two checks show that the frame
  // headers, which begin with byte 1 or 2, are removed from a followed stream too.
  EXPECT_NE(all.find(" one\n"), std::string::npos) << all;
  EXPECT_EQ(all.find('\x01'), std::string::npos);
  EXPECT_EQ(all.find('\x02'), std::string::npos);
}

TEST_F(ContainerServiceEngine, Events) {
  // Times are cut to whole seconds, so the window opens one second early, and closes one second
  // late, to be sure to hold both events.
  long long before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 1;
  std::string id = containers_->create(test::unique_name("events"), test::idle_command());

  // A closed window: the engine replays it and ends the stream.
  std::string until = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() + 1);
  Json past = svc_->get_container_events(id, std::to_string(before), until);
  ASSERT_TRUE(past["success"].get<bool>()) << past;
  std::vector<std::string> actions;
  for (const auto& e : past["events"]) {
    actions.push_back(e["action"]);
    EXPECT_EQ(e["id"], id);
    EXPECT_EQ(e["type"], "container");
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "start"}));

  // A quiet container: nothing arrives, and the read ends after its window.
  auto t0 = std::chrono::steady_clock::now();
  Json quiet = svc_->get_container_events(id);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(quiet, (Json{{"success", true}, {"events", Json::array()}}));
  // The lower bound proves that the call really waited for events, the upper one that it ends by
  // itself on a silent stream.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(10));

  EXPECT_EQ(svc_->get_container_events(test::unique_name("nothing"))["events"], Json::array());
}

TEST_F(ContainerServiceEngine, ResourcesAndLimits) {
  std::string id = containers_->create(test::unique_name("res"), test::idle_command());
  Json r = svc_->get_container_resources(id);
  ASSERT_TRUE(r["success"].get<bool>()) << r;
  const Json& res = r["resources"];
  EXPECT_GT(res["memory"]["usage"].get<long long>(), 0);
  EXPECT_GT(res["memory"]["limit"].get<long long>(), 0);
  double mem = res["memory"]["usage_percent"];
  EXPECT_GE(mem, 0.0);
  EXPECT_LE(mem, 100.0);
  double cpu = res["cpu"]["usage_percent"];
  EXPECT_GE(cpu, 0.0);
  // One fully used core counts as 100 per cent, so the ceiling grows with the cores. `cores` is 0
  // when the engine sends no per-CPU entries, hence the minimum of 1.
  EXPECT_LE(cpu, 100.0 * std::max<long long>(1, res["cpu"]["cores"].get<long long>()));
  EXPECT_EQ(res["network"], (Json{{"rx_bytes", 0}, {"tx_bytes", 0}}));  // no network

  // A quota of 50000 in a period of 100000 is half a CPU. The memory limit is 64 MiB, and the 128
  // MiB are memory and swap together, as Docker counts them.
  Json upd = svc_->update_container_resources(id, 50000, 100000, 64LL << 20, 128LL << 20);
  ASSERT_EQ(upd, (Json{{"success", true}, {"message", "Ресурсы обновлены"}}));
  // Read back from the running container, so the limits must have taken effect without a restart.
  Json after = svc_->get_container_resources(id)["resources"];
  EXPECT_EQ(after["cpu"]["quota"], 50000);
  EXPECT_EQ(after["cpu"]["period"], 100000);
  EXPECT_EQ(after["memory"]["limit"], 64LL << 20);
  EXPECT_EQ(after["memory"]["swap"], 128LL << 20);

  std::string missing = test::unique_name("missing");
  EXPECT_EQ(svc_->get_container_resources(missing)["error"], "No such container: " + missing);
}

}  // namespace
}  // namespace qv::containers
