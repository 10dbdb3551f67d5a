// The registry client against a loopback registry and the agent client against a scripted agent
// on a Unix socket: what each reply, refusal and failure gives, and what was asked.
#include <gtest/gtest.h>

#include "market/update_agent_client.hpp"
#include "market/updates_registry_client.hpp"
#include "support/fake_artifact_registry.hpp"
#include "support/fake_update_agent.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::market {
namespace {

using test::AgentReply;
using test::RegistryReply;

// The base URL ends in a slash and the recorded target has a single one before v1, so joining must
// not double it. The second item has no latest_version and is dropped with a warning, while the
// good one beside it is kept.
TEST(UpdatesRegistryClient, ReadsTheCatalogueAndAsksWithCoreVersionAndChannel) {
  test::FakeArtifactRegistry registry;
  registry.set("/registry/v1/catalog", {200, R"({"items": [{"artifact_id": "core", "artifact_type": "core", "latest_version": "2.0"},
                                     {"artifact_id": "bad", "artifact_type": "theme"}]})"});
  test::LogCapture log;
  UpdatesRegistryClient client(registry.url("/registry/"));
  Json items = test::run_here(client.fetch_catalog("1.5.0", "beta"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["artifact_id"], "core");
  // Comparing the whole list also proves that one fetch makes exactly one request. The query order
  // is part of what is fixed here.
  EXPECT_EQ(registry.targets(), std::vector<std::string>{"/registry/v1/catalog?core_version=1.5.0&channel=beta"});
  EXPECT_TRUE(log.contains("Skip invalid catalog item"));
}

TEST(UpdatesRegistryClient, AskedReleasesOfAnIdAsOneSegment) {
  test::FakeArtifactRegistry registry;
  // The slash and the question mark must be escaped, since a raw slash would add a path segment
  // and a raw question mark would start the query. The reply is set by path alone; the channel
  // appears just in the recorded target.
  registry.set("/v1/releases/a%2Fb%3Fc", {200, R"([{"version": "1.0", "url": "https://d/a.tgz"}])"});
  UpdatesRegistryClient client(registry.url());
  Json releases = test::run_here(client.fetch_releases("a/b?c"));
  ASSERT_EQ(releases.size(), 1u);
  // The registry sent the key as url and the client hands it on as download_url, so callers read
  // one name. The releases came as a bare array, where the catalogue came under items.
  EXPECT_EQ(releases[0]["download_url"], "https://d/a.tgz");
  EXPECT_EQ(registry.targets(), std::vector<std::string>{"/v1/releases/a%2Fb%3Fc?channel=stable"});
}

TEST(UpdatesRegistryClient, FailuresGiveEmptyListsWithTheirWarnings) {
  test::FakeArtifactRegistry registry;
  struct Case {
    RegistryReply reply;
    const char* warning;
  };
  // In order: an error status, a body that is not JSON, a reply held back 1500 ms against a
  // time-out of 0.3 s, and a body 10 bytes over the limit. A refused status has a warning of its
  // own; the other three share the second one.
  const Case cases[] = {
      {{404, R"({"error": "x"})"}, "Registry request failed"},
      {{200, "<html>nope</html>", "text/html"}, "Registry request error: "},
      {{200, R"([{"version": "1"}])", "application/json", std::chrono::milliseconds(1500)}, "Registry request error: "},
      {{200, std::string(UpdatesRegistryClient::kMaxReplyBytes + 10, ' ')}, "Registry request error: "},
  };
  for (const auto& c : cases) {
    registry.set("/v1/releases/core", c.reply);
    // A new capture for each case, because three of them expect the same warning and an earlier
    // one would otherwise satisfy a later check.
    test::LogCapture log;
    UpdatesRegistryClient client(registry.url(), 0.3);
    EXPECT_EQ(test::run_here(client.fetch_releases("core")), Json::array()) << c.warning;
    EXPECT_TRUE(log.contains(c.warning)) << log.text();
  }
  // No base URL: nothing is asked.
  std::size_t before = registry.request_count();
  EXPECT_EQ(test::run_here(UpdatesRegistryClient("").fetch_catalog("1.0")), Json::array());
  EXPECT_EQ(registry.request_count(), before);
}

class AgentClientTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Must stay below dir_: members are initialised in the order they are declared, and this one
  // calls dir_.file().
  std::string socket_ = dir_.file("agent.sock");
};

TEST_F(AgentClientTest, CallsAreHttpOnTheSocketEachOnAConnectionOfItsOwn) {
  test::FakeUpdateAgent agent(socket_);
  UpdateAgentClient client(socket_, 2.0);
  auto health = test::run_here(client.health());
  EXPECT_TRUE(health.success) << health.error;
  EXPECT_EQ(health.data["status"], "ok");
  auto submitted = test::run_here(client.submit_job({{"operation", "install"}}));
  ASSERT_TRUE(submitted.success) << submitted.error;
  EXPECT_EQ(submitted.data["agent_job_id"], "agent-1");
  // The space and the slash in the id have to reach the agent as %20 and %2F, or the id would end
  // at the slash.
  auto job = test::run_here(client.get_job("agent 1/x"));
  ASSERT_TRUE(job.success) << job.error;
  EXPECT_EQ(job.data["job"]["status"], "completed");
  auto seen = agent.seen();
  // ASSERT and not EXPECT, since the lines below index into the list and would read past its end
  // if a request were missing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/jobs");
  EXPECT_EQ(Json::parse(seen[1].body), Json({{"operation", "install"}}));
  EXPECT_EQ(seen[2].target, "/v1/jobs/agent%201%2Fx");
  EXPECT_EQ(agent.connections(), 3);
}

TEST_F(AgentClientTest, ErrorAnswersGiveTheirErrorAndStatusOnlyWhenJson) {
  test::FakeUpdateAgent agent(socket_);
  UpdateAgentClient client(socket_, 2.0);
  // A JSON error body gives its own text as the error, with the HTTP status beside it.
  agent.set_submit({500, R"({"error": "disk full"})"});
  auto json_500 = test::run_here(client.submit_job(Json::object()));
  EXPECT_EQ(json_500.to_json(), Json({{"success", false}, {"error", "disk full"}, {"status", 500}}));

  // JSON without an error key still counts as an answer: the status is kept and the text is made
  // from it, here "HTTP 503".
  agent.set_submit({503, R"({"detail": "x"})"});
  auto no_error_key = test::run_here(client.submit_job(Json::object()));
  EXPECT_EQ(no_error_key.error, "HTTP 503");
  EXPECT_EQ(no_error_key.status, 503);

  test::LogCapture log;
  // A body that is not JSON is treated like a failed call, so status stays empty even though the
  // agent did send 500. A caller can't count on a status being there whenever success is false.
  agent.set_submit({500, "<h1>boom</h1>", "text/html"});
  auto html_500 = test::run_here(client.submit_job(Json::object()));
  EXPECT_FALSE(html_500.success);
  EXPECT_FALSE(html_500.status.has_value());
  EXPECT_FALSE(html_500.error.empty());
  EXPECT_TRUE(log.contains("UpdateAgent submit failed: ")) << log.text();

  agent.set_job_replies({{404, R"({"error": "unknown job"})"}});
  auto missing = test::run_here(client.get_job("j"));
  EXPECT_EQ(missing.error, "unknown job");
  EXPECT_EQ(missing.status, 404);

  // health words its failure in its own way, "Agent health HTTP 503", where submit_job gives just
  // "HTTP 503".
  agent.set_health({503, R"({"ok": false})"});
  EXPECT_EQ(test::run_here(client.health()).error, "Agent health HTTP 503");
}

// No fake agent is started, so nothing listens at the path. With no HTTP answer there is an error
// text but no status.
TEST_F(AgentClientTest, NoAgentListeningIsAFailureWithTheConnectionError) {
  UpdateAgentClient client(socket_, 1.0);
  auto r = test::run_here(client.health());
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r.status.has_value());
}

}  // namespace
}  // namespace qv::market
