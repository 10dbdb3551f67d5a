#pragma once
// Security-relevant events of the whole system: a structured log line, a row of audit_log and,
// when configured, a line of a JSON-lines file. Writing never fails towards the writer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {

class OrmEngine;

enum class AuditEventType {
  encrypt,
  decrypt,
  key_rotation,
  key_generation,
  secret_access,
  secret_create,
  secret_update,
  secret_delete,
  tls_config_change,
  auth_failure,
  auth_success,
  permission_denied,
  file_operation,
  security,
  api_explorer_execute,
  plugin_port,
  config_change,
};
// The stored (lower-case) text of a type, and back; unknown text gives nothing.
std::string_view to_string(AuditEventType type);
std::optional<AuditEventType> parse_audit_event_type(std::string_view text);

enum class AuditSeverity { low, medium, high, critical };
std::string_view to_string(AuditSeverity severity);
std::optional<AuditSeverity> parse_audit_severity(std::string_view text);

struct AuditEvent {
  AuditEventType event_type{};
  std::string action;            // up to 128 characters
  std::string result = "success";  // up to 16
  std::optional<int64_t> user_id;
  std::optional<std::string> username;       // up to 128
  std::optional<std::string> ip_address;     // up to 45
  std::optional<std::string> resource_type;  // up to 64
  std::optional<std::string> resource_id;    // up to 255
  AuditSeverity severity = AuditSeverity::medium;
  std::optional<std::string> details;
  std::optional<Json> metadata;  // a map of extra data
};

// Filters of get_audit_logs; a filter that is empty or zero is not applied.
struct AuditQuery {
  std::optional<std::string> event_type;
  std::optional<int64_t> user_id;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
  std::optional<std::string> severity;
  std::optional<UtcTime> start_date;
  std::optional<UtcTime> end_date;
  int64_t limit = 100;
  int64_t offset = 0;
};

class AuditLogger {
 public:
  // `config` is the audit section: enabled (true), database.enabled (true), file.enabled
  // (false), file.path ("audit.log", relative to the working directory unless absolute).
  // Rows go through ORM sessions on `engine`, the process-wide engine when none is given.
  explicit AuditLogger(const Json& config = Json::object(), std::shared_ptr<OrmEngine> engine = nullptr,
                       std::shared_ptr<Clock> clock = Clock::system());

  // Writes the event everywhere configured; storage failures are logged, never thrown.
  void log_event(const AuditEvent& event) noexcept;

  // Newest first. Storing disabled or any failure: an empty list.
  Json get_audit_logs(const AuditQuery& query = {});
  // {total_events, by_event_type, by_severity, by_result}; storing disabled or a failure: {}.
  Json get_audit_stats(std::optional<UtcTime> start_date = std::nullopt, std::optional<UtcTime> end_date = std::nullopt);

  bool enabled() const { return enabled_; }
  bool database_enabled() const { return database_enabled_; }
  bool file_enabled() const { return file_enabled_; }
  const std::string& file_path() const { return file_path_; }

 private:
  std::shared_ptr<OrmEngine> engine();
  // Creates audit_log when missing; once it succeeded this instance does not ask again.
  void ensure_table();
  void store(const AuditEvent& event, UtcTime when);
  void append_file(const AuditEvent& event, UtcTime when);

  bool enabled_ = true;
  bool database_enabled_ = true;
  bool file_enabled_ = false;
  std::string file_path_ = "audit.log";
  std::shared_ptr<OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> table_ready_{false};
  Logger log_;
};

// A change of the configuration file by an administrator: a `config_change` event with the
// action "config_update" on "config.yml", the description as details and `details` (a map) as
// metadata. The one writer of these events (routing, web settings); no logger writes nothing.
void log_config_change(AuditLogger* logger, std::optional<int64_t> user_id, const std::string& description,
                       const Json& details);

}  // namespace qv::db
