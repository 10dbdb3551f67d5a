// The update jobs and the artifact events of completed jobs in the core database: `update_jobs`,
// `installed_artifacts`, `rollback_points` (MySQL definitions, made on first use). Blocking calls
// for the worker pool. No operation throws: failures are warnings, failed reads give nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "market/update_job_record.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv {
class Clock;
}

namespace qv::market {

class UpdatesDbStore {
 public:
  // `engine` null: the process's core database engine. `clock`: times of the artifact events.
  explicit UpdatesDbStore(std::shared_ptr<db::OrmEngine> engine = nullptr, std::shared_ptr<Clock> clock = nullptr);

  // Creates the tables once; retried by the next operation until it succeeds.
  void ensure_schema();
  bool schema_ready() const { return schema_ready_.load(std::memory_order_acquire); }

  // The whole record by job id: updated, or inserted when no row has the id.
  void upsert_job(const UpdateJobRecord& record);
  std::optional<UpdateJobRecord> fetch_job(const std::string& job_id);
  // Newest first.
  std::vector<UpdateJobRecord> fetch_jobs(int limit = 200);
  void add_installed_artifact(const std::string& artifact_id, const std::string& artifact_type,
                              const std::string& version, const std::string& source_job_id, const Json& metadata);
  void add_rollback_point(const std::string& artifact_id, const std::string& artifact_type,
                          const std::string& from_version, const std::string& to_version, const std::string& reason,
                          std::optional<std::int64_t> created_by, const std::string& source_job_id,
                          const Json& metadata);

  // Rows still "queued" or "running", left by a process that ended while they ran, become
  // "failed" with `message` as message and error; gives how many.
  std::int64_t fail_abandoned_jobs(const std::string& message);

 private:
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> schema_ready_{false};
  std::mutex schema_mu_;
};

// A record time as the table's DATETIME text (UTC, whole seconds); null for text that does not
// read as an ISO-8601 time ("Z" read as "+00:00").
Json update_time_column(const std::optional<std::string>& iso);
// A row of `update_jobs` as a record: JSON columns that do not parse give {}, a null progress 0,
// times ISO text to the second without offset.
UpdateJobRecord update_job_from_row(const Json& row);

}  // namespace qv::market
