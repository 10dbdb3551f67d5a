// The executors: the dry run's plan, the factory's choice by mode, and the agent executor against
// a scripted agent (success, failure, time-out and each refusal with its text and step).
#include "market/update_executors.hpp"

#include <gtest/gtest.h>

#include "http/async_utils.hpp"
#include "support/fake_update_agent.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_env.hpp"

namespace qv::market {
namespace {

using test::AgentReply;
using test::FakeUpdateAgent;

// Filled by position: operation, artifact id, type, target version, requesting user, payload. The
// submit body checked further down shows the same values under their names, so reordering the
// struct's fields would show there.
UpdateJobCommand install_command() {
  return {"install", "seo", "plugin", "1.2.0", 7, Json{{"channel", "stable"}, {"download_url", "https://d/seo.tgz"}}};
}

// Reduces the steps to pairs of progress and text, so a whole sequence can be compared at once,
// order included.
std::vector<std::pair<int, std::string>> steps_of(const UpdateExecutionResult& r) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& s : r.steps) out.emplace_back(s.progress_percent, s.message);
  return out;
}

// The plan is only reported: the final message is put together from the operation, type, id and
// version of the command, and the steps stop at 80 percent.
TEST(UpdateExecutors, DryRunReportsItsPlan) {
  DryRunUpdateExecutor dry;
  auto r = test::run_here(dry.execute(install_command()));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.final_message, "Dry-run завершен: install plugin:seo@1.2.0");
  EXPECT_EQ(steps_of(r), (std::vector<std::pair<int, std::string>>{{15, "Проверка preflight и условий запуска"},
                                                                   {45, "Валидация артефакта и зависимостей"},
                                                                   {80, "Построение плана применения обновления"}}));
  EXPECT_EQ(r.details, Json({{"mode", "dry_run"}}));
}

TEST(UpdateExecutors, TheFactoryPicksByTrimmedLowerCaseMode) {
  struct Case {
    std::string mode;
    const char* kind;
  };
  // Case and surrounding blanks do not matter. An unknown or empty mode gives the dry run, so a
  // misspelt mode does not start a real update.
  const Case cases[] = {{"Agent", "agent"},       {" in_process ", "in_process"}, {"x", "dry_run"},
                        {"", "dry_run"},          {"DRY_RUN", "dry_run"},         {"agent ", "agent"}};
  for (const auto& c : cases) {
    auto e = UpdateExecutorFactory::build(c.mode, Json::object());
    std::string kind = dynamic_cast<AgentUpdateExecutor*>(e.get())       ? "agent"
                       : dynamic_cast<InProcessUpdateExecutor*>(e.get()) ? "in_process"
                       : dynamic_cast<DryRunUpdateExecutor*>(e.get())    ? "dry_run"
                                                                         : "?";
    EXPECT_EQ(kind, c.kind) << "'" << c.mode << "'";
  }
  // Numbers may come as text ("2.5") or as numbers (0.5). The poll timeout is not given here, so
  // its default of 120 seconds applies.
  auto agent = UpdateExecutorFactory::build("agent", {{"agent_socket", "/tmp/a.sock"},
                                                      {"agent_timeout_seconds", "2.5"},
                                                      {"agent_poll_interval_seconds", 0.5}});
  auto* a = dynamic_cast<AgentUpdateExecutor*>(agent.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->client().socket_path(), "/tmp/a.sock");
  EXPECT_EQ(a->client().timeout_seconds(), 2.5);
  EXPECT_EQ(a->poll_interval_seconds(), 0.5);
  EXPECT_EQ(a->poll_timeout_seconds(), 120.0);
  // A setting that is present but not a number, null included, is refused when the executor is
  // built and does not fall back to the default.
  EXPECT_THROW(UpdateExecutorFactory::build("agent", {{"agent_poll_timeout_seconds", "soon"}}), std::invalid_argument);
  EXPECT_THROW(UpdateExecutorFactory::build("in_process", {{"in_process_download_timeout_seconds", nullptr}}),
               std::invalid_argument);
  // Whole seconds keep one decimal. The time-out message of the agent executor shows its limit in
  // this form.
  EXPECT_EQ(seconds_text(120.0), "120.0");
  EXPECT_EQ(seconds_text(0.3), "0.3");
}

// Each test gets its own socket path in a temporary directory. Nothing listens there until the
// test creates a FakeUpdateAgent on it. `dir_` has to be declared before `socket_`, whose
// initialiser uses it.
class AgentExecutorTest : public ::testing::Test {
 protected:
  UpdateExecutionResult run(double poll_timeout = 5.0) {
    AgentUpdateExecutor e(UpdateAgentClient(socket_, 2.0), 0.01, poll_timeout);
    return test::run_here(e.execute(install_command()));
  }
  test::TempDir dir_;
  std::string socket_ = dir_.file("agent.sock");
};

TEST_F(AgentExecutorTest, PollsUntilTheAgentJobEndsAndTakesItsMessage) {
  FakeUpdateAgent agent(socket_);
  // A state the executor does not know, like "queued-by-agent", counts as still running and is
  // polled again. The end states are matched without regard to case, and the details carry the
  // lower-case form.
  agent.set_job_replies({FakeUpdateAgent::job_state("running"), FakeUpdateAgent::job_state("queued-by-agent"),
                         FakeUpdateAgent::job_state("FAILED", "disk full")});
  auto r = run();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.final_message, "disk full");
  // All three steps are reported even though the job failed: the executor did its part to the end,
  // and only the agent's verdict was negative.
  EXPECT_EQ(steps_of(r), (std::vector<std::pair<int, std::string>>{{15, "Проверка доступности Update Agent"},
                                                                   {55, "Отправка задачи в Update Agent"},
                                                                   {95, "Ожидание завершения задачи агента"}}));
  EXPECT_EQ(r.details, Json({{"mode", "agent"}, {"agent_job_id", "agent-1"}, {"agent_job_status", "failed"}}));
  auto seen = agent.seen();
  ASSERT_EQ(seen.size(), 5u);  // health, submit, three polls
  Json body = Json::parse(seen[1].body);
  EXPECT_EQ(body, Json({{"operation", "install"},
                        {"artifact_id", "seo"},
                        {"artifact_type", "plugin"},
                        {"target_version", "1.2.0"},
                        {"requested_by", 7},
                        {"payload", {{"channel", "stable"}, {"download_url", "https://d/seo.tgz"}}}}));

  // With no message from the agent, the executor supplies its own success text.
  agent.set_job_replies({FakeUpdateAgent::job_state("Completed")});
  auto ok = run();
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.final_message, "Задача агента завершена успешно");
}

TEST_F(AgentExecutorTest, EachRefusalEndsWithItsTextAndStep) {
  FakeUpdateAgent agent(socket_);
  struct Case {
    std::function<void()> script;
    std::string message;
    int step;
  };
  // The rows build on each other, because the agent keeps what an earlier row set. Row two has to
  // restore the health reply before it can reach the submit, and the last row still uses the "a2"
  // submit of the row before it. Reordering them changes what is tested.
  const Case cases[] = {
      {[&] { agent.set_health({503, "{}"}); }, "Update Agent недоступен: Agent health HTTP 503", 10},
      {[&] {
         agent.set_health({200, "{}"});
         agent.set_submit({409, R"({"error": "busy"})"});
       },
       "Агент отклонил задачу: busy", 35},
      {[&] { agent.set_submit({200, R"({"agent_job_id": ""})"}); }, "Агент не вернул agent_job_id", 35},
      {[&] {
         agent.set_submit({200, R"({"agent_job_id": "a2"})"});
         agent.set_job_replies({{500, R"({"error": "lost"})"}});
       },
       "Ошибка получения статуса задачи агента: lost", 90},
      {[&] { agent.set_job_replies({FakeUpdateAgent::job_state("running")}); }, "Таймаут ожидания задачи агента (0.3с)",
       90},
  };
  for (const auto& c : cases) {
    c.script();
    // Short because the last row waits it out in full; the same 0.3 appears in its expected
    // message.
    auto r = run(0.3);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.final_message, c.message);
    // A refusal reports just the step at which it stopped, not the ones passed before it.
    ASSERT_EQ(r.steps.size(), 1u) << c.message;
    EXPECT_EQ(r.steps[0].progress_percent, c.step) << c.message;
  }
}

TEST_F(AgentExecutorTest, NoAgentIsAFailureNotAnError) {
  auto r = run();
  EXPECT_FALSE(r.success);
  // Only the start is compared, since the rest is the connection error's own text.
  EXPECT_EQ(r.final_message.rfind("Update Agent недоступен: ", 0), 0u) << r.final_message;
  EXPECT_EQ(r.details, Json({{"mode", "agent"}}));
}

}  // namespace
}  // namespace qv::market
