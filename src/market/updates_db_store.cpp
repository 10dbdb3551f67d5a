/*
 * Keeps update jobs and the events of finished ones in three MySQL tables. Each operation first
 * makes sure the schema is there, then runs its statements and turns a database exception into a
 * warning, so callers see an empty result rather than an error. Records pass through one pair of
 * conversions, job_params on the way in and update_job_from_row on the way out, which must agree
 * on columns and on UTC times cut to whole seconds. The schema flag is the only state the
 * operations change in the object.
 */
#include "market/updates_db_store.hpp"

#include <chrono>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/clock.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"

namespace qv::market {
namespace {

Logger log() {
  return Logger("quillvane.updates.store");
}

// Messages are Russian text: the tables keep utf8mb4 whatever the database's default.
constexpr const char* kJobsTable = R"(CREATE TABLE IF NOT EXISTS update_jobs (
  id INTEGER PRIMARY KEY AUTO_INCREMENT,
  job_id VARCHAR(64) NOT NULL UNIQUE,
  operation VARCHAR(32) NOT NULL,
  artifact_id VARCHAR(255) NOT NULL,
  artifact_type VARCHAR(32) NOT NULL,
  target_version VARCHAR(64) NOT NULL,
  status VARCHAR(32) NOT NULL,
  message TEXT NULL,
  requested_by INTEGER NULL,
  payload_json TEXT NULL,
  progress_percent INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  started_at DATETIME NULL,
  finished_at DATETIME NULL,
  error TEXT NULL,
  details_json TEXT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)";
// MySQL has no IF NOT EXISTS for CREATE INDEX, so these statements fail once the indexes exist;
// ensure_schema lets that failure pass.
constexpr const char* kJobsIndexes[] = {
    "CREATE INDEX idx_update_jobs_status ON update_jobs (status)",
    "CREATE INDEX idx_update_jobs_created_at ON update_jobs (created_at)"};
constexpr const char* kArtifactsTable = R"(CREATE TABLE IF NOT EXISTS installed_artifacts (
  id INTEGER PRIMARY KEY AUTO_INCREMENT,
  artifact_id VARCHAR(255) NOT NULL,
  artifact_type VARCHAR(32) NOT NULL,
  version VARCHAR(64) NOT NULL,
  source_job_id VARCHAR(64) NOT NULL,
  installed_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  metadata_json TEXT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)";
constexpr const char* kArtifactsIndex =
    "CREATE INDEX idx_installed_artifacts_identity ON installed_artifacts (artifact_id, artifact_type, installed_at)";
constexpr const char* kRollbackTable = R"(CREATE TABLE IF NOT EXISTS rollback_points (
  id INTEGER PRIMARY KEY AUTO_INCREMENT,
  artifact_id VARCHAR(255) NOT NULL,
  artifact_type VARCHAR(32) NOT NULL,
  from_version VARCHAR(64) NULL,
  to_version VARCHAR(64) NOT NULL,
  reason TEXT NULL,
  created_by INTEGER NULL,
  source_job_id VARCHAR(64) NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  metadata_json TEXT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)";
constexpr const char* kRollbackIndex =
    "CREATE INDEX idx_rollback_points_identity ON rollback_points (artifact_id, artifact_type, created_at)";

// Shared by the insert and both selects. A new column also has to go into the insert's value list
// in this same order, the UPDATE's SET list, job_params and update_job_from_row.
constexpr const char* kJobColumns =
    "job_id, operation, artifact_id, artifact_type, target_version, status, message, requested_by, payload_json, "
    "progress_percent, created_at, updated_at, started_at, finished_at, error, details_json";

// JSON text with non-ASCII characters as they are.
std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A NULL column, unreadable text and valid JSON that is no object, such as [1], all give {}, so
// readers can look up keys without a type check.
Json map_or_empty(const Json& row, const char* column) {
  const Json& v = db::row_value(row, column);
  if (!v.is_string()) return Json::object();
  auto parsed = read_json(v.get_ref<const std::string&>());
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

std::optional<std::string> iso_column(const Json& row, const char* column) {
  auto t = db::row_opt_time(row, column);
  if (!t) return std::nullopt;
  return isoformat(std::chrono::floor<std::chrono::seconds>(*t));
}

// The named values for both statements of upsert_job. The JSON columns get an object's text even
// when the record has none, and json_text replaces invalid UTF-8 instead of throwing, so a bad
// byte in a payload does not stop the whole row from being written.
Json job_params(const UpdateJobRecord& r) {
  return {{"job_id", r.id},
          {"operation", r.operation},
          {"artifact_id", r.artifact_id},
          {"artifact_type", r.artifact_type},
          {"target_version", r.target_version},
          {"status", r.status},
          {"message", r.message},
          {"requested_by", r.requested_by ? Json(*r.requested_by) : Json(nullptr)},
          {"payload_json", json_text(r.payload.is_object() ? r.payload : Json::object())},
          {"progress_percent", r.progress_percent},
          {"created_at", update_time_column(r.created_at)},
          {"updated_at", update_time_column(r.updated_at)},
          {"started_at", update_time_column(r.started_at)},
          {"finished_at", update_time_column(r.finished_at)},
          {"error", r.error ? Json(*r.error) : Json(nullptr)},
          {"details_json", json_text(r.details && r.details->is_object() ? *r.details : Json::object())}};
}

}  // namespace

// The offset is applied before the fraction is cut: 12:30:45.9+03:00 is stored as 09:30:45. An
// unset time and an unreadable one both end as NULL, so a malformed time costs the column and not
// the row.
Json update_time_column(const std::optional<std::string>& iso) {
  if (!iso) return nullptr;
  auto t = parse_isoformat(*iso);
  if (!t) return nullptr;
  return db::sql_datetime(std::chrono::floor<std::chrono::seconds>(t->to_utc()));
}

UpdateJobRecord update_job_from_row(const Json& row) {
  UpdateJobRecord r;
  r.id = db::row_text(row, "job_id");
  r.operation = db::row_text(row, "operation");
  r.artifact_id = db::row_text(row, "artifact_id");
  r.artifact_type = db::row_text(row, "artifact_type");
  r.target_version = db::row_text(row, "target_version");
  r.status = db::row_text(row, "status");
  r.message = db::row_text(row, "message");
  r.requested_by = db::row_opt_int(row, "requested_by");
  r.payload = map_or_empty(row, "payload_json");
  r.progress_percent = static_cast<int>(db::row_int(row, "progress_percent", 0));
  r.created_at = iso_column(row, "created_at").value_or("");
  r.updated_at = iso_column(row, "updated_at").value_or("");
  r.started_at = iso_column(row, "started_at");
  r.finished_at = iso_column(row, "finished_at");
  r.error = db::row_opt_text(row, "error");
  // Set even when the job stored no details, so a record read back prints a details key that the
  // live record may have left out.
  r.details = map_or_empty(row, "details_json");
  return r;
}

UpdatesDbStore::UpdatesDbStore(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()) {}

void UpdatesDbStore::ensure_schema() {
  // Fast path without the lock once the tables exist; the acquire load pairs with the release
  // store below.
  if (schema_ready_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(schema_mu_);
  // Checked again under the lock: a thread that waited here while another created the tables must
  // not repeat the work.
  if (schema_ready_.load(std::memory_order_acquire)) return;
  try {
    db::Session s = db::session_on(engine_);
    try {
      auto index = [&](const char* sql) {
        // The index may exist already: a failure of it is no failure of the schema.
        try {
          s.execute(sql);
        } catch (const std::exception&) {
        }
      };
      s.execute(kJobsTable);
      for (const char* sql : kJobsIndexes) index(sql);
      s.execute(kArtifactsTable);
      index(kArtifactsIndex);
      s.execute(kRollbackTable);
      index(kRollbackIndex);
      s.commit();
      // Reached only when the table statements and the commit went through; a retry after a
      // failure passes over tables already made thanks to IF NOT EXISTS.
      schema_ready_.store(true, std::memory_order_release);
    } catch (const std::exception& e) {
      // MySQL commits each DDL statement by itself, so this ends the session's transaction but
      // does not remove tables already created.
      s.rollback();
      log().warning("Failed to ensure updates schema: " + std::string(e.what()));
    }
  } catch (const std::exception& e) {
    log().warning("Failed to ensure updates schema: " + std::string(e.what()));
  }
}

// The caller hands over a complete record: every column is overwritten, so an older copy written
// later would undo newer progress.
void UpdatesDbStore::upsert_job(const UpdateJobRecord& record) {
  ensure_schema();
  try {
    db::Session s = db::session_on(engine_);
    try {
      Json params = job_params(record);
      auto updated = s.execute(
          "UPDATE update_jobs SET operation = :operation, artifact_id = :artifact_id, artifact_type = :artifact_type, "
          "target_version = :target_version, status = :status, message = :message, requested_by = :requested_by, "
          "payload_json = :payload_json, progress_percent = :progress_percent, created_at = :created_at, "
          "updated_at = :updated_at, started_at = :started_at, finished_at = :finished_at, error = :error, "
          "details_json = :details_json WHERE job_id = :job_id",
          params);
      if (updated.affected_rows == 0) {
        s.execute(std::string("INSERT INTO update_jobs (") + kJobColumns +
                      ") VALUES (:job_id, :operation, :artifact_id, :artifact_type, :target_version, :status, "
                      ":message, :requested_by, :payload_json, :progress_percent, :created_at, :updated_at, "
                      ":started_at, :finished_at, :error, :details_json)",
                  params);
      }
      s.commit();
    } catch (const std::exception& e) {
      // Rolled back here, where the session is still in scope, then rethrown so that the outer
      // handler logs it together with failures to open the session.
      s.rollback();
      throw;
    }
  } catch (const std::exception& e) {
    log().warning("Failed to persist update job: " + std::string(e.what()), field("job_id", record.id));
  }
}

// Nothing means either no such row or a failed read; only the warning tells them apart.
std::optional<UpdateJobRecord> UpdatesDbStore::fetch_job(const std::string& job_id) {
  ensure_schema();
  try {
    auto r = db::execute_once(engine_, std::string("SELECT ") + kJobColumns + " FROM update_jobs WHERE job_id = :job_id",
                              {{"job_id", job_id}});
    if (const Json* row = r.first()) return update_job_from_row(*row);
  } catch (const std::exception& e) {
    log().warning("Failed to load update job: " + std::string(e.what()), field("job_id", job_id));
  }
  return std::nullopt;
}

std::vector<UpdateJobRecord> UpdatesDbStore::fetch_jobs(int limit) {
  ensure_schema();
  std::vector<UpdateJobRecord> out;
  try {
    // created_at holds whole seconds, so jobs queued within one second tie and the auto-increment
    // id puts the later row first. MySQL rejects a negative LIMIT, so a limit of -5 is sent as 0
    // and gives no rows.
    auto r = db::execute_once(engine_,
                              std::string("SELECT ") + kJobColumns +
                                  " FROM update_jobs ORDER BY created_at DESC, id DESC LIMIT :limit",
                              {{"limit", std::max(limit, 0)}});
    out.reserve(r.rows.size());
    for (const Json& row : r.rows) out.push_back(update_job_from_row(row));
  } catch (const std::exception& e) {
    log().warning("Failed to load update jobs: " + std::string(e.what()));
    // A failure while converting the rows may leave some already added; dropping them keeps the
    // result whole or empty.
    out.clear();
  }
  return out;
}

// A plain insert: calling it twice for one job leaves two rows. The time comes from clock_ rather
// than the column default, which follows the database session's time zone.
void UpdatesDbStore::add_installed_artifact(const std::string& artifact_id, const std::string& artifact_type,
                                            const std::string& version, const std::string& source_job_id,
                                            const Json& metadata) {
  ensure_schema();
  try {
    db::execute_once(engine_,
                     "INSERT INTO installed_artifacts (artifact_id, artifact_type, version, source_job_id, installed_at, "
                     "metadata_json) VALUES (:artifact_id, :artifact_type, :version, :source_job_id, :installed_at, "
                     ":metadata_json)",
                     {{"artifact_id", artifact_id},
                      {"artifact_type", artifact_type},
                      {"version", version},
                      {"source_job_id", source_job_id},
                      {"installed_at", db::sql_datetime(std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)))},
                      {"metadata_json", json_text(metadata)}});
  } catch (const std::exception& e) {
    log().warning("Failed to persist installed artifact: " + std::string(e.what()), field("artifact_id", artifact_id),
                  field("version", version));
  }
}

// An empty from_version or reason is stored as empty text, not NULL; created_by is written as NULL
// when unset.
void UpdatesDbStore::add_rollback_point(const std::string& artifact_id, const std::string& artifact_type,
                                        const std::string& from_version, const std::string& to_version,
                                        const std::string& reason, std::optional<std::int64_t> created_by,
                                        const std::string& source_job_id, const Json& metadata) {
  ensure_schema();
  try {
    db::execute_once(engine_,
                     "INSERT INTO rollback_points (artifact_id, artifact_type, from_version, to_version, reason, "
                     "created_by, source_job_id, created_at, metadata_json) VALUES (:artifact_id, :artifact_type, "
                     ":from_version, :to_version, :reason, :created_by, :source_job_id, :created_at, :metadata_json)",
                     {{"artifact_id", artifact_id},
                      {"artifact_type", artifact_type},
                      {"from_version", from_version},
                      {"to_version", to_version},
                      {"reason", reason},
                      {"created_by", created_by ? Json(*created_by) : Json(nullptr)},
                      {"source_job_id", source_job_id},
                      {"created_at", db::sql_datetime(std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)))},
                      {"metadata_json", json_text(metadata)}});
  } catch (const std::exception& e) {
    log().warning("Failed to persist rollback point: " + std::string(e.what()), field("artifact_id", artifact_id),
                  field("to_version", to_version));
  }
}

// The WHERE clause does not ask which process owns a row, so this belongs before the first job is
// queued: run later, it would fail jobs that are still at work. Rows it has changed no longer
// match, so a second call finds none of them and leaves their times alone.
std::int64_t UpdatesDbStore::fail_abandoned_jobs(const std::string& message) {
  ensure_schema();
  try {
    auto now = db::sql_datetime(std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)));
    // message and now are each bound once and used twice, so message equals error and updated_at
    // equals finished_at; started_at is left alone and keeps telling whether the job had begun.
    auto r = db::execute_once(engine_,
                              "UPDATE update_jobs SET status = 'failed', message = :message, error = :message, "
                              "updated_at = :now, finished_at = :now WHERE status IN ('queued', 'running')",
                              {{"message", message}, {"now", now}});
    return r.affected_rows;
  } catch (const std::exception& e) {
    log().warning("Failed to persist update job: " + std::string(e.what()), field("job_id", "*"));
    return 0;
  }
}

}  // namespace qv::market
