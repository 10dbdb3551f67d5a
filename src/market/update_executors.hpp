// The executors of update jobs: dry run (a fixed plan, changes nothing), agent (hands the job to
// the update agent and polls it) and in-process (download, check, stage and maybe switch a
// release). The job manager builds one per job from its execution mode, awaits execute() and
// replays the steps into the job record.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/json.hpp"
#include "market/update_agent_client.hpp"
#include "market/update_job_record.hpp"

namespace qv {
class Clock;
}
namespace qv::http {
class AsyncSemaphore;
}

namespace qv::market {

struct UpdateExecutionStep {
  std::string message;
  int progress_percent = 0;
};

struct UpdateExecutionResult {
  bool success = false;
  std::string final_message;
  std::vector<UpdateExecutionStep> steps;
  Json details = Json::object();
};

class BaseUpdateExecutor {
 public:
  virtual ~BaseUpdateExecutor() = default;
  // Expected failures are a result with `success` false; the in-process pipeline's errors throw.
  virtual boost::asio::awaitable<UpdateExecutionResult> execute(UpdateJobCommand command) = 0;
};

class DryRunUpdateExecutor : public BaseUpdateExecutor {
 public:
  boost::asio::awaitable<UpdateExecutionResult> execute(UpdateJobCommand command) override;
};

class AgentUpdateExecutor : public BaseUpdateExecutor {
 public:
  // `clock` measures the poll time-out and the pauses between polls (null: the system clock).
  AgentUpdateExecutor(UpdateAgentClient client, double poll_interval_seconds = 1.0,
                      double poll_timeout_seconds = 120.0, std::shared_ptr<Clock> clock = nullptr);
  boost::asio::awaitable<UpdateExecutionResult> execute(UpdateJobCommand command) override;

  const UpdateAgentClient& client() const { return client_; }
  double poll_interval_seconds() const { return poll_interval_; }
  double poll_timeout_seconds() const { return poll_timeout_; }

 private:
  UpdateAgentClient client_;
  double poll_interval_;
  double poll_timeout_;
  std::shared_ptr<Clock> clock_;
};

// The blocking pipeline of the in-process mode: (job as UpdateJobCommand::to_json(), the resolved
// updates section) -> {success, final_message, steps: [{message, progress_percent}], details};
// throws with the text the failed job shows.
using InProcessPipeline = std::function<Json(const Json& job, const Json& updates_config)>;
// run_in_process_pipeline with its usual bounds and the system's trusted CAs.
InProcessPipeline default_in_process_pipeline();

class InProcessUpdateExecutor : public BaseUpdateExecutor {
 public:
  // `gate`: one in-process job at a time (they share downloads and release directories); the
  // waiting job holds no thread. The pipeline runs on the worker pool of the calling io thread's
  // runtime (in place when there is none). `pipeline` null: default_in_process_pipeline().
  InProcessUpdateExecutor(Json updates_config, InProcessPipeline pipeline, std::shared_ptr<http::AsyncSemaphore> gate);
  boost::asio::awaitable<UpdateExecutionResult> execute(UpdateJobCommand command) override;

 private:
  Json config_;
  InProcessPipeline pipeline_;
  std::shared_ptr<http::AsyncSemaphore> gate_;
};

// What the factory hands the executors besides the configuration.
struct ExecutorEnvironment {
  std::shared_ptr<Clock> clock;                 // null: the system clock
  InProcessPipeline in_process_pipeline;        // null: default_in_process_pipeline()
  std::shared_ptr<http::AsyncSemaphore> in_process_gate;  // null: a gate of the executor's own
};

struct UpdateExecutorFactory {
  // The mode ("dry_run" when empty) trimmed and lower-cased: "agent", "in_process", anything else
  // dry run. A setting that is no number where one is needed throws std::invalid_argument.
  static std::unique_ptr<BaseUpdateExecutor> build(const std::string& mode = "dry_run", const Json& config = nullptr,
                                                   const ExecutorEnvironment& env = {});
};

// The execution mode as the factory reads it: trimmed, lower case, "dry_run" when empty.
std::string normalized_execution_mode(const std::string& mode);
// A setting read as a floating-point number: `def` when absent; a number, a boolean or a text
// that spells a number; throws std::invalid_argument for anything else.
double config_seconds(const Json& config, const char* key, double def);
// Seconds as the shortest decimal text with a digit after the point ("120.0", "0.3").
std::string seconds_text(double seconds);

}  // namespace qv::market
