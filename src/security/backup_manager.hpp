#pragma once
// Backups of the core database (the engine's own dump tool), of the configuration file and of
// both together, as files in the backup directory with one row each in `backups`; listing,
// deletion, the clean-up of old ones and the archive of a file storage directory. Every call
// blocks (database, dump tool, archiving): worker threads only. Thread-safe.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class OrmEngine;
class Session;
}
namespace qv::http {
class PeriodicTask;
}

namespace qv::security {

struct BackupOptions {
  std::shared_ptr<db::OrmEngine> engine;  // null: the process-wide one (also for the dump)
  std::filesystem::path config_file;      // empty: get_config_path()
  std::shared_ptr<Clock> clock;           // null: the system clock
  std::chrono::milliseconds dump_timeout{std::chrono::hours(1)};
};

class BackupManager : public std::enable_shared_from_this<BackupManager> {
 public:
  // section: the `backup` section. Makes the backup directory (0700) with its parents; throws
  // when it cannot.
  explicit BackupManager(const Json& section, BackupOptions options = {});
  ~BackupManager();
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // "database", "config" or "full". success with file_path, file_size, metadata; or error.
  Json create_backup(const std::string& backup_type, const std::optional<std::string>& description = std::nullopt,
                     std::optional<std::int64_t> created_by = std::nullopt);
  // Throws on database failures.
  Json get_backups(const std::optional<std::string>& backup_type = std::nullopt, std::int64_t limit = 100,
                   std::int64_t offset = 0);
  Json delete_backup(std::int64_t backup_id);
  Json cleanup_old_backups();
  // Regular files below storage_path (no symlink followed) into <dir>/<backup_name>/files/files.tar.gz.
  Json backup_files(const std::string& storage_path, const std::string& backup_name,
                    std::optional<std::int64_t> backup_id = std::nullopt);

  // With auto_backup_enabled, a full backup and the clean-up every auto_backup_interval seconds
  // on ex (the work itself on the worker pool). A second call does nothing. Owned by a shared_ptr.
  void start_auto_backup(boost::asio::any_io_executor ex);
  void stop();
  // One pass of that loop.
  void auto_backup_pass();

  const std::filesystem::path& backup_dir() const { return dir_; }
  bool auto_backup_enabled() const { return auto_enabled_; }

 private:
  std::string reserve_name(const std::string& backup_type);
  void release_name(const std::string& name);
  bool name_taken(const std::string& name);
  Json write_backup(const std::string& type, const std::string& name, std::filesystem::path& file);
  Json write_database(const std::filesystem::path& file, const std::string& title);
  Json write_config(const std::filesystem::path& file);
  void remove_backup_file(const std::string& path);
  db::Session session() const;

  BackupOptions options_;
  Logger log_{"security.backup"};
  std::filesystem::path dir_;
  bool auto_enabled_ = false;
  std::int64_t interval_seconds_ = 3600;
  std::int64_t retention_days_ = 30;

  std::mutex mu_;
  std::set<std::string> in_flight_;  // names reserved by backups under way
  std::unique_ptr<http::PeriodicTask> auto_task_;
};

}  // namespace qv::security
