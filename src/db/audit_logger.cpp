/*
 * Turns audit events into up to three records, namely a structured log line, a row of audit_log
 * and a JSON line in a file, and reads the rows back as lists and counts. log_event stamps the
 * event once and hands it to store and append_file, which catch and log their own errors so that
 * one failing target does not stop the other. store and both queries call ensure_table first and
 * then open their own Session. The file mutex is shared by all loggers of the process, while the
 * switches and the path belong to one logger and are set at construction.
 */
#include "db/audit_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "db/core_schema.hpp"
#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/py_json.hpp"

namespace qv::db {
namespace {

// Read in both directions, so an enumerator without an entry would be written as "security" and
// its own text would not parse. The array size must match the number of entries: a larger one
// would leave value-initialised pairs of encrypt and an empty text, and parsing an empty text
// would then give encrypt.
constexpr std::array<std::pair<AuditEventType, std::string_view>, 17> kTypes{{
    {AuditEventType::encrypt, "encrypt"},
    {AuditEventType::decrypt, "decrypt"},
    {AuditEventType::key_rotation, "key_rotation"},
    {AuditEventType::key_generation, "key_generation"},
    {AuditEventType::secret_access, "secret_access"},
    {AuditEventType::secret_create, "secret_create"},
    {AuditEventType::secret_update, "secret_update"},
    {AuditEventType::secret_delete, "secret_delete"},
    {AuditEventType::tls_config_change, "tls_config_change"},
    {AuditEventType::auth_failure, "auth_failure"},
    {AuditEventType::auth_success, "auth_success"},
    {AuditEventType::permission_denied, "permission_denied"},
    {AuditEventType::file_operation, "file_operation"},
    {AuditEventType::security, "security"},
    {AuditEventType::api_explorer_execute, "api_explorer_execute"},
    {AuditEventType::plugin_port, "plugin_port"},
    {AuditEventType::config_change, "config_change"},
}};

// The size rule of kTypes applies here too; a severity without an entry would be written as
// "medium".
constexpr std::array<std::pair<AuditSeverity, std::string_view>, 4> kSeverities{{
    {AuditSeverity::low, "low"},
    {AuditSeverity::medium, "medium"},
    {AuditSeverity::high, "high"},
    {AuditSeverity::critical, "critical"},
}};

// Lines of concurrent writers must not interleave, also across instances sharing a file.
std::mutex g_file_mu;

template <class T>
Json opt(const std::optional<T>& v) {
  // An absent value becomes an explicit JSON null, so the key stays present in the file line and
  // the SQL parameter is still bound.
  return v ? Json(*v) : Json(nullptr);
}

// Only a real boolean counts. A missing key, a section that is not a map, or a text such as
// "false" all give the default.
bool flag(const Json& section, std::string_view key, bool def) {
  if (!section.is_object()) return def;
  auto it = section.find(key);
  return it != section.end() && it->is_boolean() ? it->get<bool>() : def;
}


// The stored JSON text of the metadata, or NULL when there is none worth storing.
Json metadata_column(const std::optional<Json>& metadata) {
  // An empty map or list is stored as NULL just like absent metadata, whereas append_file writes
  // it unchanged as {} or [].
  if (!metadata || metadata->is_null() || metadata->empty()) return nullptr;
  return py_json_dumps(*metadata, PyJsonOptions{.ensure_ascii = false});
}

// The date conditions shared by the query and the counts.
void add_date_conditions(std::string& where, Json& params, const std::optional<UtcTime>& start,
                         const std::optional<UtcTime>& end) {
  // The text built so far decides the keyword, so this works after other filters as well as alone:
  // with a user filter already present and a start date given, the result is " WHERE user_id =
  // :user_id AND created_at >= :start_date".
  auto add = [&](const char* cond) { where += where.empty() ? " WHERE " : " AND "; where += cond; };
  if (start) {
    // Both bounds are inclusive: a row whose created_at equals the start or the end still matches.
    add("created_at >= :start_date");
    params["start_date"] = sql_datetime(*start);
  }
  if (end) {
    add("created_at <= :end_date");
    params["end_date"] = sql_datetime(*end);
  }
}

}  // namespace

std::string_view to_string(AuditEventType type) {
  for (const auto& [t, s] : kTypes)
    if (t == type) return s;
  // Reached only for a value that has no entry in kTypes.
  return "security";
}

// The comparison is exact and case-sensitive, so "Encrypt" gives nothing.
std::optional<AuditEventType> parse_audit_event_type(std::string_view text) {
  for (const auto& [t, s] : kTypes)
    if (s == text) return t;
  return std::nullopt;
}

std::string_view to_string(AuditSeverity severity) {
  for (const auto& [v, s] : kSeverities)
    if (v == severity) return s;
  return "medium";
}

std::optional<AuditSeverity> parse_audit_severity(std::string_view text) {
  for (const auto& [v, s] : kSeverities)
    if (s == text) return v;
  return std::nullopt;
}

// Settings that are missing or of the wrong type keep their defaults instead of failing, and a
// null clock is replaced by the system clock because log_event dereferences it unchecked.
AuditLogger::AuditLogger(const Json& config, std::shared_ptr<OrmEngine> engine, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()), log_("database.audit_logger") {
  enabled_ = flag(config, "enabled", true);
  if (config.is_object()) {
    database_enabled_ = flag(config.value("database", Json::object()), "enabled", true);
    Json file = config.value("file", Json::object());
    file_enabled_ = flag(file, "enabled", false);
    // An empty path is ignored, so the default file name stays in force.
    if (file.is_object() && file.contains("path") && file["path"].is_string() &&
        !file["path"].get<std::string>().empty())
      file_path_ = file["path"].get<std::string>();
  }
}

// The process-wide engine is looked up at the time of use and not kept, so a logger built without
// an engine follows whatever orm_engine() returns at each call.
std::shared_ptr<OrmEngine> AuditLogger::engine() { return engine_ ? engine_ : orm_engine(); }

// A failure is logged and leaves table_ready_ false, so the next store or query tries again. The
// caller is not told and carries on with its own statement, which reports its own error.
void AuditLogger::ensure_table() {
  if (table_ready_.load()) return;
  try {
    Session session(engine());
    session.execute(AUDIT_LOG_LOGGER_DDL);
    session.commit();
    // Set only after the commit. Two threads may both get past the check above before that, so the
    // DDL has to tolerate being run twice.
    table_ready_ = true;
    log_.info("Таблица audit_log инициализирована");
  } catch (...) {
    log_.error("Ошибка при инициализации таблицы аудита: " + exception_text(std::current_exception()));
  }
}

// enabled_ switches off all three outputs, whatever the database and file switches say. The
// function is noexcept, so an exception leaving it would end the process; the outer catch prevents
// that.
void AuditLogger::log_event(const AuditEvent& event) noexcept {
  if (!enabled_) return;
  try {
    // Taken once, so the row and the file line of one event carry the same moment even if the
    // insert is slow.
    const UtcTime when = utc_now(*clock_);
    try {
      // The log line leaves out the metadata, which goes only to the row and the file.
      log_.info("Audit event", field("event_type", to_string(event.event_type)), field("action", event.action),
                field("result", event.result), field("user_id", opt(event.user_id)),
                field("username", opt(event.username)), field("ip_address", opt(event.ip_address)),
                field("resource_type", opt(event.resource_type)), field("resource_id", opt(event.resource_id)),
                field("severity", to_string(event.severity)), field("details", opt(event.details)));
    } catch (...) {
      // The log line is the least of the three places; the others still get the event.
    }
    if (database_enabled_) store(event, when);
    if (file_enabled_) append_file(event, when);
  } catch (...) {
  }
}

// Runs in the caller's thread and returns once the insert is committed or has failed. A failed
// event is not queued or retried.
void AuditLogger::store(const AuditEvent& event, UtcTime when) {
  try {
    ensure_table();
    Session session(engine());
    session.execute(
        "INSERT INTO audit_log (event_type, severity, user_id, username, ip_address, resource_type, resource_id, "
        "action, result, details, metadata, created_at) VALUES (:event_type, :severity, :user_id, :username, "
        ":ip_address, :resource_type, :resource_id, :action, :result, :details, :metadata, :created_at)",
        Json{{"event_type", to_string(event.event_type)},
             {"severity", to_string(event.severity)},
             {"user_id", opt(event.user_id)},
             {"username", opt(event.username)},
             {"ip_address", opt(event.ip_address)},
             {"resource_type", opt(event.resource_type)},
             {"resource_id", opt(event.resource_id)},
             {"action", event.action},
             {"result", event.result},
             {"details", opt(event.details)},
             {"metadata", metadata_column(event.metadata)},
             {"created_at", sql_datetime(when)}});
    // The row counts as stored only once this succeeds; an error here is logged like a failed
    // insert.
    session.commit();
  } catch (...) {
    log_.error("Ошибка при сохранении события аудита в БД: " + exception_text(std::current_exception()));
  }
}

// Has the same fields as the row, but the time is ISO text under "timestamp" and the metadata
// stays nested JSON instead of a text column.
void AuditLogger::append_file(const AuditEvent& event, UtcTime when) {
  try {
    Json line{{"timestamp", isoformat(when)},
              {"event_type", to_string(event.event_type)},
              {"severity", to_string(event.severity)},
              {"user_id", opt(event.user_id)},
              {"username", opt(event.username)},
              {"ip_address", opt(event.ip_address)},
              {"resource_type", opt(event.resource_type)},
              {"resource_id", opt(event.resource_id)},
              {"action", event.action},
              {"result", event.result},
              {"details", opt(event.details)},
              {"metadata", event.metadata ? *event.metadata : Json(nullptr)}};
    // Built before the mutex is taken, so other writers wait only for the file work. The newline
    // is part of the same buffer and ends the record.
    std::string text = py_json_dumps(line, PyJsonOptions{.ensure_ascii = false}) + "\n";
    // Held until the whole line is out, since a line may take several write calls. It covers the
    // threads of this process only.
    std::lock_guard lk(g_file_mu);
    // Opened anew for each event, so a file that was moved away is created again by the next one.
    // O_APPEND puts each write at the current end of the file; the mode matters only on creation
    // and is narrowed by the umask.
    int fd = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(file_path_ + ": " + std::strerror(errno));
    size_t done = 0;
    int err = 0;
    // write may accept only part of the buffer. For a line of 300 bytes where the first call takes
    // 200, the next one starts at offset 200 with 100 left.
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        // A signal arrived before anything was written, so the same range is tried again.
        if (errno == EINTR) continue;
        // Saved now because close may overwrite errno; the error is thrown only after the
        // descriptor is closed.
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (err) throw std::runtime_error(file_path_ + ": " + std::strerror(err));
  } catch (...) {
    log_.error("Ошибка при сохранении события аудита в файл: " + exception_text(std::current_exception()));
  }
}

// Builds the WHERE clause from the filters that are set. The column names are literals from this
// function and the values travel as bound parameters; keep it so when adding a filter, because the
// text is concatenated into the statement.
Json AuditLogger::get_audit_logs(const AuditQuery& q) {
  Json out = Json::array();
  if (!database_enabled_) return out;
  try {
    ensure_table();
    std::string where;
    Json params = Json::object();
    // `name` serves both as the placeholder in the SQL and as the key in params, so the two cannot
    // drift apart.
    auto add = [&](const char* column, const char* name, Json value) {
      where += where.empty() ? " WHERE " : " AND ";
      where += std::string(column) + " = :" + name;
      params[name] = std::move(value);
    };
    // The filter text is not checked against kTypes: an unknown type simply matches no row.
    if (q.event_type && !q.event_type->empty()) add("event_type", "event_type", *q.event_type);
    // Zero means no filter here, so rows with user_id 0 cannot be selected on their own.
    if (q.user_id && *q.user_id != 0) add("user_id", "user_id", *q.user_id);
    if (q.resource_type && !q.resource_type->empty()) add("resource_type", "resource_type", *q.resource_type);
    if (q.resource_id && !q.resource_id->empty()) add("resource_id", "resource_id", *q.resource_id);
    if (q.severity && !q.severity->empty()) add("severity", "severity", *q.severity);
    add_date_conditions(where, params, q.start_date, q.end_date);
    // A negative limit becomes 0 and returns no rows; a negative offset starts at the first row.
    params["limit"] = std::max<int64_t>(q.limit, 0);
    params["offset"] = std::max<int64_t>(q.offset, 0);

    Session session(engine());
    // Rows of the same second keep their insertion order, newest first.
    auto result = session.execute(
        "SELECT id, event_type, severity, user_id, username, ip_address, resource_type, resource_id, action, "
        "result, details, metadata, created_at FROM audit_log" +
            where + " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset",
        params);
    session.commit();
    for (const auto& row : result.rows) {
      auto created = row_opt_time(row, "created_at");
      // metadata is handed back as the stored JSON text, not parsed into a map, and NULL columns
      // appear as null.
      out.push_back(Json{{"id", row_int(row, "id")},
                         {"event_type", row_value(row, "event_type")},
                         {"severity", row_value(row, "severity")},
                         {"user_id", opt(row_opt_int(row, "user_id"))},
                         {"username", row_value(row, "username")},
                         {"ip_address", row_value(row, "ip_address")},
                         {"resource_type", row_value(row, "resource_type")},
                         {"resource_id", row_value(row, "resource_id")},
                         {"action", row_value(row, "action")},
                         {"result", row_value(row, "result")},
                         {"details", row_value(row, "details")},
                         {"metadata", opt(row_opt_text(row, "metadata"))},
                         {"created_at", created ? Json(isoformat(*created)) : Json(nullptr)}});
    }
  } catch (...) {
    log_.error("Ошибка при получении записей аудита: " + exception_text(std::current_exception()));
    // Rows already converted are dropped, so a caller gets the full page or an empty list.
    return Json::array();
  }
  return out;
}

// One grouped query feeds the total and the three maps. Groups (auth_failure, high, failure) with
// 3 and (auth_failure, medium, failure) with 2 give a total of 5, auth_failure 5, high 3, medium 2
// and failure 5.
Json AuditLogger::get_audit_stats(std::optional<UtcTime> start_date, std::optional<UtcTime> end_date) {
  if (!database_enabled_) return Json::object();
  try {
    ensure_table();
    std::string where;
    Json params = Json::object();
    add_date_conditions(where, params, start_date, end_date);
    Session session(engine());
    auto result = session.execute(
        "SELECT event_type, severity, result, COUNT(*) AS cnt FROM audit_log" + where +
            " GROUP BY event_type, severity, result",
        params);
    session.commit();
    int64_t total = 0;
    Json by_type = Json::object(), by_severity = Json::object(), by_result = Json::object();
    // Adds instead of assigning, because the same key returns in several groups that differ in the
    // other two columns.
    auto bump = [](Json& m, const std::string& key, int64_t n) { m[key] = m.value(key, int64_t{0}) + n; };
    for (const auto& row : result.rows) {
      int64_t n = row_int(row, "cnt");
      total += n;
      bump(by_type, row_text(row, "event_type"), n);
      bump(by_severity, row_text(row, "severity"), n);
      bump(by_result, row_text(row, "result"), n);
    }
    return Json{{"total_events", total},
                {"by_event_type", std::move(by_type)},
                {"by_severity", std::move(by_severity)},
                {"by_result", std::move(by_result)}};
  } catch (...) {
    log_.error("Ошибка при получении статистики аудита: " + exception_text(std::current_exception()));
    return Json::object();
  }
}

void log_config_change(AuditLogger* logger, std::optional<int64_t> user_id, const std::string& description,
                       const Json& details) {
  // Callers may pass their logger without checking that auditing is set up.
  if (!logger) return;
  try {
    AuditEvent ev;
    ev.event_type = AuditEventType::config_change;
    ev.action = "config_update";
    ev.result = "success";
    ev.user_id = user_id;
    ev.resource_type = "config.yml";
    ev.severity = AuditSeverity::medium;
    ev.details = description;
    // Details that are not a map are replaced by {}, which ends up as NULL in the row and {} in
    // the file.
    ev.metadata = details.is_object() ? details : Json::object();
    // log_event does not throw, so the catch below concerns building the event.
    logger->log_event(ev);
  } catch (const std::exception& e) {
    Logger("db.audit").warning("Audit config_change failed: %s", e.what());
  }
}

}  // namespace qv::db
