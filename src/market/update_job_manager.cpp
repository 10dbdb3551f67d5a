/*
 * Accepts update jobs, runs each as a coroutine on the runtime and keeps its record in memory and,
 * when enabled, in a database. create_job() registers the record and spawns a task, which saves it
 * and enters run_job(); that builds an executor, awaits it, replays its steps and stores the
 * outcome. The job map, its order list and the set of running ids share one mutex, which is
 * released before any await or store call. Record changes go through apply(), and database writes
 * run on the worker pool when a runtime is given.
 */
#include "market/update_job_manager.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/clock.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"
#include "market/market_metrics.hpp"
#include "market/updates_config.hpp"
#include "market/updates_db_store.hpp"
#include "monitoring/metrics_collector.hpp"

namespace qv::market {
namespace {

Logger log() {
  return Logger("quillvane.updates.jobs");
}

// The error message is the general text shown when a job ends by an exception; the exception's own
// text goes into the record's `error`.
constexpr const char* kQueuedMessage = "Задача поставлена в очередь";
constexpr const char* kStartMessage = "Запуск пайплайна обновления";
constexpr const char* kErrorMessage = "Ошибка выполнения операции обновления";
constexpr int kListLimit = 500;

std::string text_member(const Json& payload, const char* key) {
  const Json& v = json_member(payload, key);
  return v.is_string() ? v.get<std::string>() : (json_truthy(v) ? v.dump() : "");
}

}  // namespace

// The manager must be owned by a shared_ptr, since create_job() calls shared_from_this(). Old rows
// are failed before the manager is handed out, when it has no jobs of its own yet.
std::shared_ptr<UpdateJobManager> UpdateJobManager::create(UpdateJobManagerOptions options) {
  std::shared_ptr<UpdateJobManager> m(new UpdateJobManager(std::move(options)));
  // A process that ended while jobs ran left their rows queued or running for ever.
  if (m->store_) {
    auto n = m->store_->fail_abandoned_jobs(kAbandonedJobMessage);
    if (n > 0) log().warning("Marked " + std::to_string(n) + " interrupted update jobs as failed");
  }
  return m;
}

UpdateJobManager::UpdateJobManager(UpdateJobManagerOptions options)
    : options_(std::move(options)),
      in_process_gate_(std::make_shared<http::AsyncSemaphore>(1)),
      clock_(options_.clock ? options_.clock : Clock::system()) {
  if (!options_.executor_config.is_object()) options_.executor_config = Json::object();
  // Without a store persist() and record_artifact_events() return at once, and jobs live in memory
  // only.
  if (options_.use_db_store) store_ = std::make_shared<UpdatesDbStore>(options_.engine, clock_);
}

UpdateJobManager::~UpdateJobManager() = default;

std::string UpdateJobManager::now_iso() const { return isoformat(DateTime::aware_utc(utc_now(*clock_))); }

// Returns the queued record without waiting for the task or the database. The record is in the map
// before the task is spawned, so both the task and get_job() can find it.
UpdateJobRecord UpdateJobManager::create_job(const UpdateJobCommand& command, http::Runtime& runtime) {
  UpdateJobRecord record;
  {
    std::lock_guard lk(mu_);
    // The id is compared with the jobs in memory only, under the same lock as the insertion, so
    // two concurrent calls cannot take the same one.
    do {
      record.id = new_update_job_id();
    } while (jobs_.count(record.id) != 0);
    record.operation = command.operation;
    record.artifact_id = command.artifact_id;
    record.artifact_type = command.artifact_type;
    record.target_version = command.target_version;
    record.status = job_status::queued;
    record.message = kQueuedMessage;
    record.requested_by = command.requested_by;
    record.payload = command.payload.is_object() ? command.payload : Json::object();
    record.progress_percent = 0;
    record.created_at = record.updated_at = now_iso();
    jobs_.emplace(record.id, record);
    order_.push_back(record.id);
    // Marked from the moment of queueing, so that list_jobs() does not drop the job or replace it
    // with a row read from the store.
    running_.insert(record.id);
  }
  // The lambda captures nothing on purpose: its object dies when create_job() returns, whereas
  // parameters are kept in the coroutine's frame. `self` keeps the manager alive for the whole
  // task; the runtime is a plain pointer and must outlive it.
  auto task = [](std::shared_ptr<UpdateJobManager> self, UpdateJobRecord queued,
                 http::Runtime* rt) -> boost::asio::awaitable<void> {
    const std::string id = queued.id;
    try {
      // Awaited before run_job(), so the queued row cannot be written over a later state.
      co_await self->persist(std::move(queued), rt);
      co_await self->run_job(id, rt);
    } catch (...) {
      log().error("Update job task ended: " + exception_text(std::current_exception()), field("job_id", id));
    }
    // Comes after the last write, on success and failure alike; from here on list_jobs() takes the
    // stored row for this job.
    std::lock_guard lk(self->mu_);
    self->running_.erase(id);
  };
  runtime.spawn(runtime.io_executor(), task(shared_from_this(), record, &runtime), "update job");
  return record;
}

// With publish_now the record in the map is edited and a copy returned. Without it only the copy
// changes, and readers see the old state until publish(). An unknown id gives no value.
std::optional<UpdateJobRecord> UpdateJobManager::apply(const std::string& job_id, const Change& c, bool publish_now) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  UpdateJobRecord copy;
  if (!publish_now) copy = it->second;
  UpdateJobRecord& r = publish_now ? it->second : copy;
  // Taken once, so started_at or finished_at equals updated_at for the same change.
  const std::string now = now_iso();
  if (c.status) r.status = *c.status;
  if (c.message) r.message = *c.message;
  if (c.progress_percent) r.progress_percent = *c.progress_percent;
  if (c.started) r.started_at = now;
  if (c.finished) r.finished_at = now;
  if (c.error) r.error = *c.error;
  if (c.details) r.details = *c.details;
  r.updated_at = now;
  return r;
}

// Replaces the whole record, so a change made between apply() and this call would be lost. A job
// that has left the map is not put back.
void UpdateJobManager::publish(const UpdateJobRecord& record) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(record.id);
  if (it != jobs_.end()) it->second = record;
}

boost::asio::awaitable<void> UpdateJobManager::persist(UpdateJobRecord record, http::Runtime* runtime) {
  if (!store_) co_return;
  // The closure shares ownership of the store and owns the record, so the write does not depend on
  // the manager or the map.
  auto write = [store = store_, record = std::move(record)] { store->upsert_job(record); };
  if (runtime) {
    co_await runtime->run_blocking(std::move(write));
  } else {
    write();
  }
}

// Memory changes first and the database second, so get_job() can show a state that is not stored
// yet. If the write throws, the change in memory stays.
boost::asio::awaitable<void> UpdateJobManager::update_job(const std::string& job_id, const Change& change,
                                                          http::Runtime* runtime) {
  auto copy = apply(job_id, change);
  if (copy) co_await persist(std::move(*copy), runtime);
}


boost::asio::awaitable<void> UpdateJobManager::run_job(std::string job_id, http::Runtime* runtime) {
  UpdateJobCommand command;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) co_return;
    // The command is copied out under the lock, because list_jobs() may replace the whole map
    // while the executor is awaited.
    command = it->second.command();
  }
  // Declared outside the try block because co_await is not allowed in a catch handler: the
  // handlers only keep the text, and the failure is recorded after them.
  std::string error;
  try {
    Change running;
    running.status = job_status::running;
    running.message = kStartMessage;
    running.progress_percent = 5;
    running.started = true;
    co_await update_job(job_id, running, runtime);

    // Every job gets this manager's gate, so its in-process jobs run one at a time.
    ExecutorEnvironment env{options_.clock, options_.in_process_pipeline, in_process_gate_};
    auto executor = UpdateExecutorFactory::build(options_.mode, options_.executor_config, env);
    UpdateExecutionResult result = co_await executor->execute(command);

    // The steps arrive only after the executor has finished, so progress stays at 5 during the
    // work. A dry run then goes through 15, 45 and 80 before 100.
    for (const auto& step : result.steps) {
      Change c;
      c.message = step.message;
      c.progress_percent = step.progress_percent;
      co_await update_job(job_id, c, runtime);
      // The zero pause gives other coroutines a turn between steps, even when there is no store to
      // wait for.
      co_await http::async_sleep(std::chrono::nanoseconds(0));
    }
    // An expected failure arrives as a result, not an exception, so its own text is shown as both
    // message and error. Progress stays at the last step replayed.
    if (!result.success) {
      Change failed;
      failed.status = job_status::failed;
      failed.message = result.final_message;
      failed.error = result.final_message;
      failed.finished = true;
      record_market_job_failed(options_.metrics.get(), command.payload);
      co_await update_job(job_id, failed, runtime);
      co_return;
    }
    Change done;
    done.status = job_status::completed;
    done.message = result.final_message;
    done.progress_percent = 100;
    done.finished = true;
    done.details = result.details;
    // Completion is prepared on a copy and published only after the row and the artifact event are
    // written. A caller who sees "completed" in memory can thus rely on both writes having
    // returned; if one throws, the job goes to the handlers below and ends as failed.
    auto completed = apply(job_id, done, false);
    if (completed) {
      co_await persist(*completed, runtime);
      co_await record_artifact_events(*completed, runtime);
    }
    // Counted after the writes, so a job whose write throws is counted as failed only, and before
    // publish(), so the count is made by the time the job shows as completed.
    record_market_job_succeeded(options_.metrics.get(), command.payload);
    if (completed) publish(*completed);
    co_return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  // Reached only from the handlers, since every path through the try block returns.
  log().error("Update job failed: " + error, field("job_id", job_id));
  Change failed;
  failed.status = job_status::failed;
  failed.message = kErrorMessage;
  failed.error = error;
  failed.finished = true;
  record_market_job_failed(options_.metrics.get(), command.payload);
  // Should this write throw as well, the record in memory is already failed, and the task in
  // create_job() logs the exception.
  co_await update_job(job_id, failed, runtime);
}

// An install, update or core_update adds an installed artifact and a rollback adds a rollback
// point; any other operation leaves no event. The operation is compared in lower case but stored
// in the metadata as given.
boost::asio::awaitable<void> UpdateJobManager::record_artifact_events(UpdateJobRecord r, http::Runtime* runtime) {
  if (!store_) co_return;
  const std::string op = ascii_lower(r.operation);
  const Json details = r.details && r.details->is_object() ? *r.details : Json::object();
  std::function<void()> write;
  if (op == "install" || op == "update" || op == "core_update") {
    const Json& channel = json_member(r.payload, "channel");
    Json metadata = {{"operation", r.operation}, {"channel", channel}, {"details", details}};
    write = [store = store_, r, metadata] {
      store->add_installed_artifact(r.artifact_id, r.artifact_type, r.target_version, r.id, metadata);
    };
  } else if (op == "rollback") {
    std::string reason = text_member(r.payload, "reason");
    if (reason.empty()) reason = "manual rollback";
    Json metadata = {{"details", details}};
    // A missing from_version is passed as an empty text. All values are captured by copy because
    // the write may run on a worker thread.
    write = [store = store_, r, reason, metadata] {
      store->add_rollback_point(r.artifact_id, r.artifact_type, text_member(r.payload, "from_version"),
                                r.target_version, reason, r.requested_by, r.id, metadata);
    };
  } else {
    co_return;
  }
  if (runtime) {
    co_await runtime->run_blocking(std::move(write));
  } else {
    write();
  }
}

// Memory is asked first; for an unknown id the store is read in place, which blocks the calling
// thread.
std::optional<UpdateJobRecord> UpdateJobManager::get_job(const std::string& job_id) {
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(job_id);
    if (it != jobs_.end()) return it->second;
  }
  if (!store_) return std::nullopt;
  auto row = store_->fetch_job(job_id);
  if (!row) return std::nullopt;
  std::lock_guard lk(mu_);
  // The lock was free during the read, so another call may have added the job meanwhile. emplace()
  // then keeps that entry, and the order list gets the id only once.
  auto [it, inserted] = jobs_.emplace(job_id, *row);
  if (inserted) order_.push_back(job_id);
  return it->second;
}

// Stored rows replace the map, except for jobs still running. With no store, or no rows, the
// records in memory are returned as they are. A finished job outside the 500 rows read leaves
// memory, and get_job() fetches it again when asked.
std::vector<UpdateJobRecord> UpdateJobManager::list_jobs() {
  std::vector<UpdateJobRecord> rows;
  if (store_) rows = store_->fetch_jobs(kListLimit);
  std::lock_guard lk(mu_);
  if (!rows.empty()) {
    std::unordered_map<std::string, UpdateJobRecord> fresh;
    std::vector<std::string> order;
    for (auto& row : rows) {
      std::string id = row.id;
      if (fresh.count(id) != 0) continue;
      order.push_back(id);
      fresh.emplace(std::move(id), std::move(row));
    }
    // A job this process still runs changes its own record: its live state wins over the row read.
    for (const auto& id : running_) {
      auto live = jobs_.find(id);
      if (live == jobs_.end()) continue;
      if (fresh.count(id) == 0) order.push_back(id);
      // A running job found among the rows keeps its place in the order; one that is not among
      // them was appended at the end.
      fresh.insert_or_assign(id, live->second);
    }
    jobs_ = std::move(fresh);
    order_ = std::move(order);
  }
  std::vector<UpdateJobRecord> out;
  out.reserve(order_.size());
  // at() relies on the order list and the map holding the same ids, so code that changes one must
  // change the other under the same lock.
  for (const auto& id : order_) out.push_back(jobs_.at(id));
  return out;
}

UpdateJobManagerSlot::UpdateJobManagerSlot(Factory factory) : factory_(std::move(factory)) {}

// Concurrent first callers wait for one factory run and share its manager. If the factory throws,
// the next call tries again.
std::shared_ptr<UpdateJobManager> UpdateJobManagerSlot::get() {
  std::call_once(once_, [this] { manager_ = factory_(); });
  return manager_;
}

// Fills in only what the configuration decides; the engine, clock, metrics and pipeline are left
// for the caller to set.
UpdateJobManagerOptions update_job_manager_options(const ConfigLoader* config) {
  UpdateJobManagerOptions o;
  Json resolved = resolved_updates_config(config);
  const Json& mode = json_member(resolved, "execution_mode");
  o.mode = mode.is_string() && !mode.get_ref<const std::string&>().empty() ? mode.get<std::string>() : "dry_run";
  o.use_db_store = updates_flag(resolved, "use_db_store", true);
  // Moved last, because `mode` refers into this map and the flag is read from it.
  o.executor_config = std::move(resolved);
  return o;
}

}  // namespace qv::market
