// Every change to the installed core, modules and plugins runs as an update job: the manager
// answers at once with the queued record and runs the job in a task of its own on an io thread,
// through the executor its execution mode selects. Records live in memory and, unless the store
// is off, in `update_jobs`; a completed job also leaves an `installed_artifacts` or
// `rollback_points` row.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/json.hpp"
#include "market/update_executors.hpp"
#include "market/update_job_record.hpp"

namespace qv {
class Clock;
class ConfigLoader;
}
namespace qv::db {
class OrmEngine;
}
namespace qv::http {
class AsyncSemaphore;
class Runtime;
}
namespace qv::monitoring {
class MetricsCollector;
}

namespace qv::market {

class UpdatesDbStore;

// The message and error of a job that a process left queued or running when it ended.
inline constexpr const char* kAbandonedJobMessage = "Задача прервана перезапуском процесса";

struct UpdateJobManagerOptions {
  std::string mode = "dry_run";
  Json executor_config = Json::object();  // the resolved `updates` section
  bool use_db_store = true;
  std::shared_ptr<db::OrmEngine> engine;  // null: the process's core database
  std::shared_ptr<Clock> clock;           // null: the system clock
  // The market's counters (market_install_success_total / _failed_total); null: none counted.
  std::shared_ptr<monitoring::MetricsCollector> metrics;
  // The in-process mode's pipeline (tests lower its bounds or trust their CA); null: the default.
  InProcessPipeline in_process_pipeline;
};

class UpdateJobManager : public std::enable_shared_from_this<UpdateJobManager> {
 public:
  // Blocking (database): with the store on, rows a previous process left queued or running are
  // marked failed first.
  static std::shared_ptr<UpdateJobManager> create(UpdateJobManagerOptions options);
  ~UpdateJobManager();

  // The new record, queued; the job runs in a task on an io thread of `runtime`.
  UpdateJobRecord create_job(const UpdateJobCommand& command, http::Runtime& runtime);
  // A copy of the record: a job of this process that is still running first, then the memory
  // map, then the table. Blocking (database).
  std::optional<UpdateJobRecord> get_job(const std::string& job_id);
  // The newest 500 rows of the table when it gives any (they replace the memory map; running
  // jobs of this process keep their live record), else the memory map; copies, in map order.
  // Blocking (database).
  std::vector<UpdateJobRecord> list_jobs();

  const std::string& mode() const { return options_.mode; }
  const Json& executor_config() const { return options_.executor_config; }
  bool use_db_store() const { return store_ != nullptr; }

  // The task of one job (public so that a test can run one step on its own).
  boost::asio::awaitable<void> run_job(std::string job_id, http::Runtime* runtime);

 private:
  explicit UpdateJobManager(UpdateJobManagerOptions options);

  struct Change {
    std::optional<std::string> status, message;
    std::optional<int> progress_percent;
    bool started = false, finished = false;
    std::optional<std::string> error;
    std::optional<Json> details;
  };
  // Applies the change to the record in memory, stamps updated_at and gives the copy to persist.
  // `publish_now` false: the record in memory stays as it is (the final state is published last, once
  // its rows and counters are written, so whoever sees it finished also finds them).
  std::optional<UpdateJobRecord> apply(const std::string& job_id, const Change& change, bool publish_now = true);
  void publish(const UpdateJobRecord& record);
  boost::asio::awaitable<void> update_job(const std::string& job_id, const Change& change, http::Runtime* runtime);
  boost::asio::awaitable<void> persist(UpdateJobRecord record, http::Runtime* runtime);
  boost::asio::awaitable<void> record_artifact_events(UpdateJobRecord record, http::Runtime* runtime);
  std::string now_iso() const;

  UpdateJobManagerOptions options_;
  std::shared_ptr<UpdatesDbStore> store_;
  std::shared_ptr<http::AsyncSemaphore> in_process_gate_;
  std::shared_ptr<Clock> clock_;

  std::mutex mu_;
  std::unordered_map<std::string, UpdateJobRecord> jobs_;
  std::vector<std::string> order_;            // ids of jobs_, in map order
  std::unordered_set<std::string> running_;   // jobs whose task has not ended
};

// The web server's one manager, made on first use from the configuration as it is then.
class UpdateJobManagerSlot {
 public:
  using Factory = std::function<std::shared_ptr<UpdateJobManager>()>;
  explicit UpdateJobManagerSlot(Factory factory);
  std::shared_ptr<UpdateJobManager> get();

 private:
  Factory factory_;
  std::once_flag once_;
  std::shared_ptr<UpdateJobManager> manager_;
};

// The options the web server's manager is made with: the resolved `updates` section read once
// (execution_mode, use_db_store and the executor settings stay as they were until a restart).
UpdateJobManagerOptions update_job_manager_options(const ConfigLoader* config);

}  // namespace qv::market
