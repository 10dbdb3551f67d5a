// The CI/CD notifications' own rules: the senders' proofs, deployment ids and descriptions.
#include <gtest/gtest.h>

#include "kernel/digest.hpp"
#include "kernel/hex.hpp"
#include "ops/cicd_integration.hpp"
#include "ops/webhook_manager.hpp"

namespace qv::ops {
namespace {

// Runs verify() over three configurations: all secrets set, none set, and set but empty or null.
// An unset, empty or null secret must refuse even a proof that matches it, such as a signature
// made with an empty key.
TEST(CicdIntegration, ProofsOfTheSenders) {
  const std::string body = R"({"ref": "refs/heads/main"})";
  const CICDIntegration none(Json::object(), nullptr);
  const CICDIntegration all({{"github_secret", "g"}, {"gitlab_token", "tok"}, {"jenkins_secret", "j"}}, nullptr);
  const CICDIntegration empty({{"github_secret", ""}, {"gitlab_token", nullptr}}, nullptr);
  struct Case {
    const char* what;
    // Refers to one of the three objects above, which must outlive the table.
    const CICDIntegration& c;
    CicdSender sender;
    std::optional<std::string> proof;
    bool want;
  };
  // The GitLab rows try a trailing space and a shorter prefix, so the token has to match in full
  // length.
  const std::vector<Case> cases = {
      {"github signed", all, CicdSender::github, webhook_signature("g", body), true},
      {"github under another secret", all, CicdSender::github, webhook_signature("j", body), false},
      {"github unconfigured", none, CicdSender::github, webhook_signature("g", body), false},
      {"github empty secret", empty, CicdSender::github, webhook_signature("", body), false},
      {"no header", all, CicdSender::github, std::nullopt, false},
      {"gitlab right", all, CicdSender::gitlab, "tok", true},
      {"gitlab wrong", all, CicdSender::gitlab, "tok ", false},
      {"gitlab prefix", all, CicdSender::gitlab, "to", false},
      {"gitlab unconfigured", none, CicdSender::gitlab, "", false},
      {"gitlab null token", empty, CicdSender::gitlab, "", false},
      {"jenkins signed", all, CicdSender::jenkins, webhook_signature("j", body), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.verify(c.sender, body, c.proof), c.want) << c.what;
}

// The clock starts one second before 2026 in UTC. Adding 900 ms stays in that second and repeats
// the id; 100 ms more makes a full second and rolls the id over to 20260101000000.
TEST(CicdIntegration, DeploymentIdsAndDescription) {
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{1767225599}});
  const CICDIntegration c(Json::object(), nullptr, clock);
  Json first = c.trigger_deployment("api", "v1");
  clock->advance(std::chrono::milliseconds(900));
  Json second = c.trigger_deployment("api", "v2", "staging");
  EXPECT_EQ(first, (Json{{"success", true}, {"message", "Развертывание api:v1 запущено"}, {"deployment_id", "api-20251231235959"}}));
  // Ids are made of the service name and whole seconds, so two deploys of one service within a
  // second share an id.
  EXPECT_EQ(second["deployment_id"], first["deployment_id"]) << "the same second";
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_EQ(c.trigger_deployment("api", "v3")["deployment_id"], "api-20260101000000");
  EXPECT_EQ(c.generate_deployment_config("api", "v1"),
            (Json{{"service_name", "api"}, {"image_tag", "v1"}, {"environment", "production"}, {"replicas", 1},
                  {"resources", {{"cpu", "100m"}, {"memory", "128Mi"}}}, {"created_at", "2026-01-01T00:00:00"}}));
}

TEST(CicdIntegration, ConstantTimeCompareOverTheWholeValue) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // The explicit length 4 keeps the trailing zero byte. A comparison that stopped at a zero would
  // call these equal.
  EXPECT_FALSE(constant_time_equal("abc", std::string("abc\0", 4)));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace qv::ops
