/*
 * Runs one update job in one of three ways and reports the outcome as a result with replayable
 * steps. UpdateExecutorFactory::build() normalises the mode, reads the settings that mode needs
 * and returns an executor; awaiting its execute() does the work. The agent executor probes,
 * submits and then polls another process, while the in-process one waits for a shared gate and
 * moves its blocking pipeline to a worker thread. Executors are used through execute() as a member
 * coroutine, so the object must stay alive until the awaited call has finished.
 */
#include "market/update_executors.hpp"

#include <chrono>
#include <stdexcept>

#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/number_text.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"
#include "market/in_process_pipeline.hpp"

namespace qv::market {
namespace {

std::string trimmed(std::string_view s) { return std::string(strip_ascii_space(s)); }

// The default applies only when the key is absent or the configuration is no object; an empty text
// stays empty. A value of another type is passed on as its JSON text, so 42 becomes "42".
std::string text_setting(const Json& config, const char* key, const char* def) {
  const Json& v = json_member(config, key);
  if (!config.is_object() || !config.contains(key)) return def;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// `success` keeps its default of false. The single step carries the progress at which the job
// stopped: the agent path uses 10 for the probe, 35 for the submission and 90 for the wait.
UpdateExecutionResult single_step_failure(std::string message, int percent, std::string step, Json details) {
  UpdateExecutionResult r;
  r.final_message = std::move(message);
  r.steps.push_back({std::move(step), percent});
  r.details = std::move(details);
  return r;
}

std::string or_unknown(const std::string& s) { return s.empty() ? "unknown error" : s; }

constexpr const char* kAgentHealthStep = "Проверка доступности Update Agent";
constexpr const char* kAgentSubmitStep = "Отправка задачи в Update Agent";
constexpr const char* kAgentWaitStep = "Ожидание завершения задачи Update Agent";

}  // namespace

// Tests for empty twice, because a text of blanks becomes empty only after trimming: " Agent "
// gives "agent", while "" and "   " both give "dry_run".
std::string normalized_execution_mode(const std::string& mode) {
  std::string m = ascii_lower(trimmed(mode.empty() ? "dry_run" : mode));
  return m.empty() ? "dry_run" : m;
}

// Only an absent key gives the default; a key that is present with null throws. For example true
// reads as 1.0 and "2.5" as 2.5.
double config_seconds(const Json& config, const char* key, double def) {
  if (!config.is_object() || !config.contains(key)) return def;
  // The contains() test above must come first: a const lookup cannot insert a missing key.
  const Json& v = config[key];
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = parse_decimal_number(v.get_ref<const std::string&>())) return *d;
  }
  throw std::invalid_argument(std::string("could not convert ") + key + " to float: " + v.dump());
}

// The writer returns the end of the text, and the string is built from that range, so no
// terminating zero is needed.
std::string seconds_text(double seconds) {
  char buf[kFixedTextRoom];
  char* end = write_fixed_with_point(seconds, buf);
  return std::string(buf, end);
}

// Dry run ------------------------------------------------------------------------------------

boost::asio::awaitable<UpdateExecutionResult> DryRunUpdateExecutor::execute(UpdateJobCommand command) {
  UpdateExecutionResult r;
  r.success = true;
  r.steps = {{"Проверка preflight и условий запуска", 15},
             {"Валидация артефакта и зависимостей", 45},
             {"Построение плана применения обновления", 80}};
  r.final_message = "Dry-run завершен: " + command.operation + " " + command.artifact_type + ":" +
                    command.artifact_id + "@" + command.target_version;
  r.details = {{"mode", "dry_run"}};
  co_return r;
}

// Agent --------------------------------------------------------------------------------------

AgentUpdateExecutor::AgentUpdateExecutor(UpdateAgentClient client, double poll_interval_seconds,
                                         double poll_timeout_seconds, std::shared_ptr<Clock> clock)
    : client_(std::move(client)),
      poll_interval_(poll_interval_seconds),
      poll_timeout_(poll_timeout_seconds),
      clock_(clock ? std::move(clock) : Clock::system()) {}

boost::asio::awaitable<UpdateExecutionResult> AgentUpdateExecutor::execute(UpdateJobCommand command) {
  const Json mode_only = {{"mode", "agent"}};
  // Probing first lets an unreachable agent be reported apart from an agent that refuses the job,
  // and nothing has been submitted when this fails.
  AgentCallResult health = co_await client_.health();
  if (!health.success)
    co_return single_step_failure("Update Agent недоступен: " + or_unknown(health.error), 10, kAgentHealthStep,
                                  mode_only);

  Json body = command.to_json();
  AgentCallResult submitted = co_await client_.submit_job(std::move(body));
  if (!submitted.success)
    co_return single_step_failure("Агент отклонил задачу: " + or_unknown(submitted.error), 35, kAgentSubmitStep,
                                  mode_only);
  // The id may come as text or as another JSON value, so 42 is used as "42". Without an id there
  // is nothing to poll, hence the failure below.
  const Json& id_value = json_member(submitted.data, "agent_job_id");
  std::string agent_job_id = id_value.is_string() ? id_value.get<std::string>()
                             : json_truthy(id_value) ? id_value.dump()
                                                     : "";
  if (agent_job_id.empty())
    co_return single_step_failure("Агент не вернул agent_job_id", 35, kAgentSubmitStep, mode_only);

  const Json wait_details = {{"mode", "agent"}, {"agent_job_id", agent_job_id}};
  // Elapsed time comes from the steady clock, so a change of the wall clock neither shortens nor
  // stretches the wait.
  const auto started = clock_->steady_now();
  const auto timeout = std::chrono::duration<double>(poll_timeout_);
  for (;;) {
    // The limit is tested only before a poll, so the real wait can exceed it by one pause plus one
    // agent call. Giving up sends the agent no cancellation; the details carry agent_job_id so
    // that the job can still be identified.
    if (clock_->steady_now() - started > timeout)
      co_return single_step_failure("Таймаут ожидания задачи агента (" + seconds_text(poll_timeout_) + "с)", 90,
                                    kAgentWaitStep, wait_details);
    AgentCallResult polled = co_await client_.get_job(agent_job_id);
    // A single failed poll ends the wait; there is no retry.
    if (!polled.success)
      co_return single_step_failure("Ошибка получения статуса задачи агента: " + polled.error, 90, kAgentWaitStep,
                                    wait_details);
    const Json& job = json_member(polled.data, "job");
    const Json& status_value = json_member(job, "status");
    // A status that is missing, not text or not one of the two final words counts as still
    // running, and the loop goes on until the time-out.
    std::string status = ascii_lower(status_value.is_string() ? status_value.get<std::string>() : "");
    if (status == "completed" || status == "failed") {
      UpdateExecutionResult r;
      r.success = status == "completed";
      const Json& message = json_member(job, "message");
      std::string text = message.is_string() ? message.get<std::string>() : (json_truthy(message) ? message.dump() : "");
      r.final_message = !text.empty() ? text
                        : r.success   ? "Задача агента завершена успешно"
                                      : "Задача агента завершилась ошибкой";
      // These steps are fixed and are handed over only once the agent's job has ended, whether it
      // completed or failed.
      r.steps = {{kAgentHealthStep, 15}, {kAgentSubmitStep, 55}, {"Ожидание завершения задачи агента", 95}};
      r.details = {{"mode", "agent"}, {"agent_job_id", agent_job_id}, {"agent_job_status", status}};
      co_return r;
    }
    // The pause uses the same clock as the deadline, so both advance together when another clock
    // is handed in.
    co_await http::sleep_on(clock_, clamped_nanos(poll_interval_));
  }
}

// In process ---------------------------------------------------------------------------------

InProcessUpdateExecutor::InProcessUpdateExecutor(Json updates_config, InProcessPipeline pipeline,
                                                 std::shared_ptr<http::AsyncSemaphore> gate)
    : config_(std::move(updates_config)),
      pipeline_(pipeline ? std::move(pipeline) : default_in_process_pipeline()),
      gate_(gate ? std::move(gate) : std::make_shared<http::AsyncSemaphore>(1)) {}

// Jobs sharing the gate run one after another. The permit is created right after acquire() and
// gives the place back when the coroutine's scope ends, also when the pipeline throws; otherwise
// later jobs would wait for ever.
boost::asio::awaitable<UpdateExecutionResult> InProcessUpdateExecutor::execute(UpdateJobCommand command) {
  co_await gate_->acquire();
  http::AsyncSemaphore::Permit permit(gate_.get());
  Json job = command.to_json();
  // The closure owns copies of the pipeline, job and configuration, so the worker thread does not
  // touch this object's members.
  auto run = [pipeline = pipeline_, job = std::move(job), config = config_] { return pipeline(job, config); };
  Json out;
  if (auto* rt = http::Runtime::current()) {
    out = co_await rt->run_blocking(std::move(run));
  } else {
    out = run();
  }
  UpdateExecutionResult r;
  // Only a JSON true is success; a missing value, 1 or "true" is a failure. The type test also
  // keeps get<bool>() from throwing.
  r.success = json_member(out, "success").is_boolean() && out["success"].get<bool>();
  const Json& message = json_member(out, "final_message");
  r.final_message = message.is_string() ? message.get<std::string>() : "";
  if (const Json& steps = json_member(out, "steps"); steps.is_array()) {
    for (const Json& s : steps) {
      const Json& m = json_member(s, "message");
      // A step whose percentage is not a whole number is kept, with 0.
      auto pct = json_whole_number(json_member(s, "progress_percent"));
      r.steps.push_back({m.is_string() ? m.get<std::string>() : "", static_cast<int>(pct.value_or(0))});
    }
  }
  if (const Json& details = json_member(out, "details"); details.is_object()) r.details = details;
  co_return r;
}

InProcessPipeline default_in_process_pipeline() {
  return [](const Json& job, const Json& config) { return run_in_process_pipeline(job, config, nullptr); };
}

// Factory ------------------------------------------------------------------------------------

std::unique_ptr<BaseUpdateExecutor> UpdateExecutorFactory::build(const std::string& mode, const Json& config,
                                                                  const ExecutorEnvironment& env) {
  // The default argument is null; with an empty object instead, each setting below falls back to
  // its own default.
  const Json cfg = config.is_object() ? config : Json::object();
  const std::string m = normalized_execution_mode(mode);
  if (m == "agent") {
    // A setting that is no number throws here, before an executor exists, so the job has not
    // reached the agent.
    UpdateAgentClient client(text_setting(cfg, "agent_socket", "/run/quillvane-update-agent.sock"),
                             config_seconds(cfg, "agent_timeout_seconds", 10.0));
    return std::make_unique<AgentUpdateExecutor>(std::move(client),
                                                 config_seconds(cfg, "agent_poll_interval_seconds", 1.0),
                                                 config_seconds(cfg, "agent_poll_timeout_seconds", 120.0), env.clock);
  }
  if (m == "in_process") {
    // Read now, so that a setting that is no number fails the job before anything runs.
    config_seconds(cfg, "in_process_download_timeout_seconds", 180.0);
    // Jobs exclude each other only if the caller passes the same gate to every build; a null gate
    // gives each executor one of its own.
    return std::make_unique<InProcessUpdateExecutor>(cfg, env.in_process_pipeline, env.in_process_gate);
  }
  // Any unrecognised mode ends here as well, so a misspelt "agnet" changes nothing.
  return std::make_unique<DryRunUpdateExecutor>();
}

}  // namespace qv::market
