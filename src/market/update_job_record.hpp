// What an update job is: the command that starts it and the record that follows it from queued
// to finished. The record's JSON form is what the admin API and the market return and what one
// row of `update_jobs` holds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/json.hpp"

namespace qv::market {

// "install", "update", "core_update" or "rollback" on a "core", "module" or "plugin".
struct UpdateJobCommand {
  std::string operation;
  std::string artifact_id;
  std::string artifact_type;
  std::string target_version;
  std::optional<std::int64_t> requested_by;
  // The operation's data (channel, download_url, metadata; reason, confirm_rollback; market): an
  // object, or null for none.
  Json payload;

  // {operation, artifact_id, artifact_type, target_version, requested_by, payload (an object)}.
  Json to_json() const;
};

namespace job_status {
inline constexpr const char* queued = "queued";
inline constexpr const char* running = "running";
inline constexpr const char* completed = "completed";
inline constexpr const char* failed = "failed";
}  // namespace job_status

struct UpdateJobRecord {
  std::string id;  // "upd-" and 12 lower-case hex digits
  std::string operation;
  std::string artifact_id;
  std::string artifact_type;
  std::string target_version;
  std::string status;
  std::string message;
  std::optional<std::int64_t> requested_by;
  Json payload = Json::object();
  int progress_percent = 0;
  std::string created_at;  // ISO-8601, UTC
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> error;
  // The executor's details: set when the job completes (and always on a record read from the table).
  std::optional<Json> details;

  bool finished() const { return status == job_status::completed || status == job_status::failed; }
  // The command again, as the job runs it (payload: the record's, an empty object when none).
  UpdateJobCommand command() const;
  // The record's map, keys in the order above; `details` only when set.
  Json to_json() const;
};

// A new job id: "upd-" followed by the first 12 hex digits of a random version-4 UUID.
std::string new_update_job_id();

}  // namespace qv::market
