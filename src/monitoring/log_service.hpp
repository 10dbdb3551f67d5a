#pragma once
// The log viewer: finds the host's log files (that of `logging.file` and the usual log folders),
// reads the newest lines of each within fixed bounds, filters, sorts, pages and exports them;
// and the query of the user action history. One object per request; calls block.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::monitoring {

struct LogServiceOptions {
  std::filesystem::path config_file;  // read afresh for `logging.file`; empty: the built-in default
  std::filesystem::path working_dir;  // relative folders are taken against it; empty: the process's
  std::shared_ptr<db::OrmEngine> engine;  // null: the process-wide one
  // Searched after the folder of `logging.file` when they exist.
  std::vector<std::string> usual_dirs = {"logs", "var/log", "/var/log"};
  // Bounds of one request.
  std::size_t max_walk_entries = 10000;                   // entries walked per folder
  std::uint64_t max_file_bytes = 16ull * 1024 * 1024;     // read from the end of each file
  std::uint64_t max_request_bytes = 64ull * 1024 * 1024;  // read in all
};

struct LogFilters {
  std::optional<std::string> level;
  std::optional<std::string> logger;
  std::optional<std::string> search;
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
};

struct AuditFilters {
  std::optional<std::int64_t> user_id;  // 0 counts as none
  std::optional<std::string> action_type;
  std::optional<std::string> resource_type;
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
};

class LogService {
 public:
  explicit LogService(LogServiceOptions options = {});

  // The folders searched, in order, each once.
  const std::vector<std::filesystem::path>& log_dirs() const { return dirs_; }
  // Log files below the folders: names ending in .log or .txt or rotated .log.<n>, any case;
  // regular files (a symbolic link only when it stays in its folder), each once.
  std::vector<std::filesystem::path> find_log_files() const;

  // success, logs, total, limit, offset; a limit below 1 takes 1000, a negative offset 0.
  Json get_logs(const LogFilters& filters, std::int64_t limit = 1000, std::int64_t offset = 0);
  struct Export {
    std::string content_type;  // "application/json", "text/csv" or "text/plain"
    std::string content;
  };
  Export export_logs(const std::string& format, const LogFilters& filters);
  Json get_audit_logs(const AuditFilters& filters, std::int64_t limit = 1000, std::int64_t offset = 0);

  // One line as an entry: a JSON object as the logger writes it, else plain text.
  static Json parse_log_line(const std::string& line);

 private:
  std::filesystem::path resolve(const std::filesystem::path& p) const;
  std::vector<std::filesystem::path> determine_dirs() const;
  std::vector<Json> read_log_file(const std::filesystem::path& file, std::size_t max_lines);

  LogServiceOptions options_;
  Logger log_{"monitoring.logs"};
  std::vector<std::filesystem::path> dirs_;
  std::uint64_t bytes_left_ = 0;
};

}  // namespace qv::monitoring
