/*
 * Each backup has a row that starts as in_progress and ends as completed or failed, and a file
 * that is removed again if writing it fails. create_backup reserves a name, inserts the row, has
 * write_backup produce the file through the dump tool or TarGzWriter, then updates the row. The
 * mutex covers only the reserved names and the periodic task, so slow database, dump and archive
 * work runs without it. Public calls turn most exceptions into a JSON failure, while get_backups
 * lets them through. backup_files stands apart, writing an archive without a row.
 */
#include "security/backup_manager.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "kernel/json.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/paths.hpp"
#include "kernel/process_runner.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"

namespace qv::security {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxListLimit = 1000;

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

// Error texts can carry raw output of the dump tool. The replace handler turns invalid UTF-8 into
// the replacement character, where the default handler would throw and lose the metadata.
std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Strings, booleans and null give the default, as does a float for which whole_part yields
// nothing.
std::int64_t whole_or(const Json& section, const char* key, std::int64_t def) {
  const Json& v = json_member(section, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return whole_part(v.get<double>()).value_or(def);
  return def;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A file of ours, made private before anything is written into it.
int open_private(const fs::path& path) {
  // O_NOFOLLOW refuses a symlink as the last path component, so the write cannot land in the file
  // it points to. The 0600 mode counts only when the file is created; the fchmod that follows
  // narrows one that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(errno_text("Не удалось создать файл " + path.string(), errno));
  ::fchmod(fd, 0600);
  return fd;
}

// Only the last directory is narrowed to 0700; parents created on the way keep default
// permissions. Callers that need a private parent call this for the parent too.
void make_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

// A gzip-compressed tar written through libarchive into a private file.
class TarGzWriter {
 public:
  // libarchive does not close a descriptor it was handed through archive_write_open_fd, so this
  // class owns both the descriptor and the archive handle.
  explicit TarGzWriter(const fs::path& path) : fd_(open_private(path)), a_(archive_write_new()) {
    if (!a_ || archive_write_add_filter_gzip(a_) != ARCHIVE_OK || archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        archive_write_open_fd(a_, fd_) != ARCHIVE_OK)
      fail("archive");
  }
  // The archive goes first because freeing an unclosed one can still write to the descriptor.
  // Errors are dropped here, so a writer that needs a complete file must call close() itself.
  ~TarGzWriter() {
    if (a_) archive_write_free(a_);
    if (fd_ >= 0) ::close(fd_);
  }
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Adds the regular file at `source` as `member`; false (nothing added) when it is anything
  // else, a symlink included. Returns its size through `size`.
  bool add_file(const fs::path& source, const std::string& member, std::uint64_t& size) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; such a file is then
    // turned away by the type check.
    int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
      // ELOOP is how O_NOFOLLOW reports a symlink, which counts as skipped. Other errors, a
      // missing file among them, throw and end the whole archive.
      if (errno == ELOOP) return false;
      throw std::runtime_error(errno_text("Не удалось открыть " + source.string(), errno));
    }
    struct stat st {};
    // The check uses the open descriptor, not the path, so the type and size belong to the very
    // file that is read below.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(in);
      return false;
    }
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, member.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, st.st_mode & 0777);
    archive_entry_set_size(e, st.st_size);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, 0);
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) {
      ::close(in);
      fail(member);
    }
    // The size in the header is what is written, should the file change meanwhile.
    std::vector<char> buf(64 * 1024);
    // A file of 100000 bytes is read as 65536 and then 34464. Bytes appended after the fstat are
    // ignored, and a file that shrank ends the loop early with left above zero.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
      ssize_t n = ::read(in, buf.data(), std::min<std::uint64_t>(buf.size(), left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) {
        ::close(in);
        fail(member);
      }
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) fail(member);
    // Counts the bytes really read, which is less than the header's size when the file shrank or a
    // read failed.
    size = static_cast<std::uint64_t>(st.st_size) - left;
    return true;
  }

  // Closing the archive writes the remaining compressed data, so it must come before fsync, and
  // fsync before the descriptor is closed. Resetting a_ and fd_ tells the destructor that nothing
  // is left to release.
  void close() {
    if (archive_write_close(a_) != ARCHIVE_OK) fail("archive");
    archive_write_free(a_);
    a_ = nullptr;
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      throw std::runtime_error(errno_text("Не удалось записать архив", errno));
    }
    fd_ = -1;
  }

 private:
  // Must run while a_ is still set, because the message text belongs to the archive handle.
  [[noreturn]] void fail(const std::string& what) {
    const char* msg = a_ ? archive_error_string(a_) : nullptr;
    throw std::runtime_error("Ошибка архива (" + what + "): " + (msg ? msg : "unknown"));
  }
  int fd_ = -1;
  archive* a_ = nullptr;
};

// A value of a MySQL option file: quoted, with the characters that quoting reads as escapes.
std::string option_value(const std::string& v) {
  std::string out = "\"";
  // The value a"b\c becomes "a\"b\\c". A raw line break would end the option line and let the rest
  // be read as another option, so it is written as a backslash and n.
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The order of names outweighs the order of directories: the first name found anywhere in PATH
// wins over a later name in an earlier directory. The result is empty when none is executable or
// PATH is unset.
std::string first_program(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (const char* name : names) {
    std::size_t start = 0;
    // With "/a:/b" the pieces are "/a" and "/b", then start becomes 6, past the size of 5, and the
    // loop ends. Empty entries are skipped, so the current directory is not searched through them.
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (!dir.empty()) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
      }
      start = end + 1;
    }
  }
  return {};
}

std::string short_text(std::string s, std::size_t limit = 2000) {
  if (s.size() > limit) s.resize(limit);
  // The cut above counts bytes and can split a multibyte character; this drops the broken
  // remainder.
  s = utf8_drop_invalid(s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Removes the file or directory tree at p, quietly (cleaning up after a failed backup).
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// An absent or empty backup_dir falls back to ./backups, relative to the working directory. The
// clock is filled in first because later code dereferences it without a check.
BackupManager::BackupManager(const Json& section, BackupOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = Clock::system();
  const Json& dir = json_member(section, "backup_dir");
  dir_ = dir.is_string() && !dir.get_ref<const std::string&>().empty() ? fs::path(dir.get<std::string>())
                                                                       : fs::path("./backups");
  auto_enabled_ = json_truthy(json_member(section, "auto_backup_enabled"));
  // Zero or a negative interval becomes one second, so the periodic task gets a positive period.
  interval_seconds_ = std::max<std::int64_t>(1, whole_or(section, "auto_backup_interval", 3600));
  retention_days_ = whole_or(section, "backup_retention_days", 30);
  // Backups hold every secret of the configuration and the database.
  make_private_dir(dir_);
}

BackupManager::~BackupManager() { stop(); }

db::Session BackupManager::session() const { return db::session_on(options_.engine); }

// ---------------------------------------------------------------------------------------------
// Names

bool BackupManager::name_taken(const std::string& name) {
  for (const char* ext : {"", ".sql", ".tar.gz"}) {
    // The bare name stands for the work directory of a full backup or the directory made by
    // backup_files. symlink_status looks at the link itself, so a dangling link also counts as
    // taken.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir_ / (name + ext), ec))) return true;
  }
  // A row can outlive its file, and a failed backup has a row without one, so the files alone do
  // not prove a name free.
  auto r = db::execute_once(options_.engine, "SELECT id FROM backups WHERE backup_name = :n", Json{{"n", name}});
  return !r.rows.empty();
}

// type_YYYYmmdd_HHMMSS, with "_2", "_3"... when a row, a file or a backup under way has it.
std::string BackupManager::reserve_name(const std::string& backup_type) {
  // The stamp has a resolution of one second, so two backups of one type within the same second
  // share the base; the second gets base_2, the third base_3.
  const std::string base = backup_type + "_" + format_utc(utc_now(*options_.clock), "%Y%m%d_%H%M%S");
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : base + "_" + std::to_string(n);
    {
      std::lock_guard lock(mu_);
      // Reserving before checking closes the gap in which two threads could both find the name
      // free. A name held by another thread just moves on to the next number.
      if (!in_flight_.insert(name).second) continue;
    }
    bool taken = false;
    try {
      // Runs without the lock since it touches the disk and the database; the reservation already
      // keeps other threads of this manager off the name.
      taken = name_taken(name);
    } catch (...) {
      release_name(name);
      throw;
    }
    // The name stays reserved on return, and the caller must hand it back with release_name.
    if (!taken) return name;
    release_name(name);
  }
}

void BackupManager::release_name(const std::string& name) {
  std::lock_guard lock(mu_);
  in_flight_.erase(name);
}

// ---------------------------------------------------------------------------------------------
// Writing

// The two header lines, then the core database as its engine's dump tool writes it.
Json BackupManager::write_database(const fs::path& file, const std::string& title) {
  // A null engine means the process-wide one; the dump needs the object itself for its connection
  // settings.
  auto engine = options_.engine ? options_.engine : db::orm_engine();
  const db::DatasourceSettings& s = engine->settings();
  const bool pg = engine->driver_type() == "psql";
  const fs::path part = file.string() + ".part";
  // Removes the partial dump and the credentials file on every way out, exceptions included. The
  // final file is not covered here: write_backup removes that one on failure.
  struct Cleanup {
    std::vector<fs::path> paths;
    ~Cleanup() {
      for (const auto& p : paths) remove_quietly(p);
    }
  } cleanup{{part}};

  ProcessSpec spec;
  spec.timeout = options_.dump_timeout;
  // The dump goes to the part file, so the captured output holds only the tool's messages.
  spec.max_output = 64 * 1024;
  ::close(open_private(part));  // the tool writes into a file that is private already
  if (pg) {
    std::string tool = first_program({"pg_dump"});
    if (tool.empty()) throw std::runtime_error("pg_dump не найден");
    // With --no-password pg_dump fails instead of waiting at a prompt nobody would answer.
    spec.argv = {tool, "--no-password", "-h", s.host, "-p", std::to_string(s.port_number(5432)), "-U", s.username,
                 "-f", part.string(), s.database};
    // The password travels in the environment because command-line arguments show up in process
    // listings.
    spec.env.emplace_back("PGPASSWORD", s.password);
  } else {
    // Any driver other than psql takes this branch, with the MariaDB tool preferred over its MySQL
    // counterpart.
    std::string tool = first_program({"mariadb-dump", "mysqldump"});
    if (tool.empty()) throw std::runtime_error("mariadb-dump не найден");
    // Credentials in a private options file, never on the command line.
    const fs::path options = file.string() + ".cnf";
    // Listed before the file is created, so it is removed even when writing it fails halfway.
    cleanup.paths.push_back(options);
    {
      int fd = open_private(options);
      std::string text = "[client]\nuser=" + option_value(s.username) + "\npassword=" + option_value(s.password) +
                         "\nhost=" + option_value(s.host) + "\nport=" + std::to_string(s.port_number(3306)) + "\n";
      // A short write counts as failure, since truncated options could make the tool connect with
      // the wrong settings.
      bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!ok) throw std::runtime_error("Не удалось записать файл параметров");
    }
    // The defaults file must be the first option, or the client tools reject it.
    // --single-transaction reads transactional tables from one consistent snapshot, which is what
    // lets table locks be skipped.
    spec.argv = {tool,
                 "--defaults-extra-file=" + options.string(),
                 "--single-transaction",
                 "--skip-lock-tables",
                 "--result-file=" + part.string(),
                 s.database};
  }
  ProcessResult r;
  try {
    r = ProcessRunner::run(spec);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  if (r.timed_out) throw std::runtime_error("дамп не завершился за отведённое время");
  if (r.exit_code != 0)
    throw std::runtime_error("код выхода " + std::to_string(r.exit_code) + (r.err.empty() ? "" : ": " + short_text(r.err)));
  std::error_code ec;
  // A zero exit code alone is not taken as success: a missing or empty result file is an error
  // too. Copying an empty stream buffer below would also set the output's fail bit, with a less
  // helpful message.
  auto dumped = fs::file_size(part, ec);
  if (ec || dumped == 0) throw std::runtime_error("дамп пуст");

  // The final file is created private and given its header first. Both header lines start with
  // "--", an SQL comment, so a restore ignores them.
  int fd = open_private(file);
  std::ofstream out;
  {
    std::string head = "-- Database backup: " + title + "\n-- Created: " + isoformat(utc_now(*options_.clock)) + "\n";
    bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("Не удалось записать " + file.string());
  }
  // Append mode keeps the header just written; a plain reopening would truncate it.
  out.open(file, std::ios::binary | std::ios::app);
  std::ifstream in(part, std::ios::binary);
  out << in.rdbuf();
  out.flush();
  if (!out || !in) throw std::runtime_error("Не удалось записать " + file.string());
  return Json{{"type", "database"}};
}

// The host's configuration file under its own name.
Json BackupManager::write_config(const fs::path& file) {
  const fs::path config = options_.config_file.empty() ? get_config_path() : options_.config_file;
  std::error_code ec;
  // symlink_status does not follow links, so a configuration path that is itself a symlink is
  // refused, in line with add_file.
  if (!fs::is_regular_file(fs::symlink_status(config, ec)))
    throw std::runtime_error("Файл конфигурации не найден: " + config.string());
  TarGzWriter tar(file);
  std::uint64_t size = 0;
  // Only the file name goes into the archive, so the host's directory layout is not recorded.
  const std::string member = config.filename().string();
  if (!tar.add_file(config, member, size)) throw std::runtime_error("Файл конфигурации не найден: " + config.string());
  tar.close();
  return Json{{"type", "config"}, {"files", Json::array({member})}};
}

// The file of the type, written in full or not at all; its path through `file`.
Json BackupManager::write_backup(const std::string& type, const std::string& name, fs::path& file) {
  // The path is set before any writing, so the catch blocks know what to remove. create_backup has
  // already rejected other types, which is why everything past the first two is treated as full.
  if (type == "database") {
    file = dir_ / (name + ".sql");
    log_.info("Создание резервной копии БД: " + name);
    try {
      return write_database(file, name);
    } catch (const std::exception& e) {
      remove_quietly(file);
      throw std::runtime_error(std::string("Ошибка резервного копирования БД: ") + e.what());
    }
  }
  if (type == "config") {
    file = dir_ / (name + ".tar.gz");
    try {
      return write_config(file);
    } catch (...) {
      remove_quietly(file);
      throw;
    }
  }
  // full
  file = dir_ / (name + ".tar.gz");
  // The two parts are built in this directory and then packed under the backup's name, as in
  // name/database.sql and name/config.tar.gz. Its bare name is one of those name_taken looks for.
  const fs::path work = dir_ / name;
  try {
    make_private_dir(work);
    log_.info("Создание резервной копии БД: " + name + "/database");
    Json database;
    try {
      database = write_database(work / "database.sql", name + "/database");
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Ошибка резервного копирования БД: ") + e.what());
    }
    Json config = write_config(work / "config.tar.gz");
    TarGzWriter tar(file);
    std::uint64_t size = 0;
    for (const char* member : {"database.sql", "config.tar.gz"})
      if (!tar.add_file(work / member, name + "/" + member, size))
        throw std::runtime_error(std::string("Файл резервной копии пропал: ") + member);
    tar.close();
    // The parts go only after close() has confirmed that the outer archive is on disk.
    remove_quietly(work);
    return Json{{"type", "full"}, {"database", std::move(database)}, {"config", std::move(config)}};
  } catch (...) {
    // The tar writer is already destroyed by unwinding here, so its descriptor is closed before
    // the file is removed.
    remove_quietly(work);
    remove_quietly(file);
    throw;
  }
}

// Failures come back as JSON rather than exceptions. The row is committed before the work starts,
// so a long backup is visible as in_progress and an interrupted one leaves a trace.
Json BackupManager::create_backup(const std::string& backup_type, const std::optional<std::string>& description,
                                  std::optional<std::int64_t> created_by) {
  std::string name;
  std::int64_t id = 0;
  try {
    name = reserve_name(backup_type);
    auto s = session();
    auto r = s.execute(
        "INSERT INTO backups (backup_type, backup_name, file_path, status, description, created_at, created_by) "
        "VALUES (:type, :name, '', 'in_progress', :description, :created_at, :created_by)",
        Json{{"type", backup_type},
             {"name", name},
             {"description", description ? Json(*description) : Json()},
             {"created_at", db::sql_datetime(utc_now(*options_.clock))},
             {"created_by", created_by ? Json(*created_by) : Json()}});
    // Without an id from the driver, the row is found by its name, which the reservation keeps
    // unique among this manager's backups. It is read in the same session, before the commit.
    if (!r.last_insert_id) {
      auto back = s.execute("SELECT id FROM backups WHERE backup_name = :n", Json{{"n", name}});
      if (back.first()) r.last_insert_id = static_cast<std::uint64_t>(db::row_int(*back.first(), "id"));
    }
    s.commit();
    id = static_cast<std::int64_t>(r.last_insert_id.value_or(0));
  } catch (const std::exception& e) {
    // An empty name means reserve_name itself threw, and it has then already released what it
    // held.
    if (!name.empty()) release_name(name);
    log_.error(std::string("Ошибка при создании записи резервной копии: ") + e.what());
    return failure(e.what());
  }
  // From here the reservation is freed on every return. By then the committed row, whatever its
  // status, keeps the name taken.
  struct Release {
    BackupManager* m;
    std::string name;
    ~Release() { m->release_name(name); }
  } release{this, name};

  // Uses a fresh session because the one in use may have just failed. Its own errors are only
  // logged, so the caller still reports the original cause.
  auto mark_failed = [&](const std::string& error) {
    try {
      auto s = session();
      s.execute("UPDATE backups SET status = 'failed', metadata = :m WHERE id = :id",
                Json{{"m", json_text(Json{{"error", error}})}, {"id", id}});
      s.commit();
    } catch (const std::exception& e) {
      log_.error(std::string("Не удалось отметить резервную копию как неудачную: ") + e.what());
    }
  };

  // The check comes after the insert, so a request with an unknown type is also recorded, as a
  // failed row.
  if (backup_type != "database" && backup_type != "config" && backup_type != "full") {
    const std::string error = "Неизвестный тип резервной копии: " + backup_type;
    mark_failed(error);
    return failure(error);
  }
  fs::path file;
  try {
    Json metadata = write_backup(backup_type, name, file);
    // The size is read after the writers have closed the file, so it is the final one.
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    auto s = session();
    s.execute(
        "UPDATE backups SET file_path = :path, file_size = :size, metadata = :m, status = 'completed' WHERE id = :id",
        Json{{"path", file.string()}, {"size", size}, {"m", json_text(metadata)}, {"id", id}});
    s.commit();
    return Json{{"success", true}, {"file_path", file.string()}, {"file_size", size}, {"metadata", std::move(metadata)}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при создании резервной копии: ") + e.what());
    mark_failed(e.what());
    return failure(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Listing and removal

Json BackupManager::get_backups(const std::optional<std::string>& backup_type, std::int64_t limit, std::int64_t offset) {
  // A limit of 5000 becomes 1000 and -1 becomes 0. The reply returns the adjusted limit and
  // offset, not the requested ones.
  limit = std::clamp<std::int64_t>(limit, 0, kMaxListLimit);
  offset = std::max<std::int64_t>(offset, 0);
  std::string where = backup_type ? " WHERE backup_type = :type" : "";
  Json params = Json::object();
  if (backup_type) params["type"] = *backup_type;
  auto s = session();
  auto total = s.execute("SELECT COUNT(*) AS n FROM backups" + where, params);
  Json page_params = params;
  page_params["limit"] = limit;
  page_params["offset"] = offset;
  // The id settles ties between rows created at the same time; without it, they could repeat or
  // vanish between pages.
  auto r = s.execute("SELECT * FROM backups" + where + " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset",
                     page_params);
  s.commit();
  Json list = Json::array();
  for (const auto& row : r.rows) {
    auto created = db::row_opt_time(row, "created_at");
    auto expires = db::row_opt_time(row, "expires_at");
    auto description = db::row_opt_text(row, "description");
    auto meta_text = db::row_opt_text(row, "metadata");
    Json metadata;
    if (meta_text) {
      metadata = read_json_or_discarded(*meta_text);
      // Unreadable metadata in one row becomes null instead of failing the whole listing.
      if (metadata.is_discarded()) metadata = nullptr;
    }
    auto size = db::row_opt_int(row, "file_size");
    auto by = db::row_opt_int(row, "created_by");
    list.push_back(Json{{"id", db::row_int(row, "id")},
                        {"backup_type", db::row_text(row, "backup_type")},
                        {"backup_name", db::row_text(row, "backup_name")},
                        {"file_path", db::row_text(row, "file_path")},
                        {"file_size", size ? Json(*size) : Json()},
                        {"status", db::row_text(row, "status")},
                        {"description", description ? Json(*description) : Json()},
                        {"metadata", std::move(metadata)},
                        {"created_at", created ? Json(isoformat(*created)) : Json()},
                        {"expires_at", expires ? Json(isoformat(*expires)) : Json()},
                        {"created_by", by ? Json(*by) : Json()}});
  }
  const Json* t = total.first();
  return Json{{"success", true},
              {"backups", std::move(list)},
              {"total", t ? db::row_int(*t, "n") : 0},
              {"limit", limit},
              {"offset", offset}};
}

// Only a regular file inside the backup directory goes; anything else a row points at stays.
void BackupManager::remove_backup_file(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  const fs::path p(path);
  if (!fs::exists(fs::symlink_status(p, ec))) return;
  const fs::path root = fs::weakly_canonical(fs::absolute(dir_), ec);
  // Only the parent is resolved, not the last component, so a symlink in the backup directory is
  // judged as a link and not as its target.
  const fs::path parent = fs::weakly_canonical(fs::absolute(p).parent_path(), ec);
  const fs::path target = parent / p.filename();
  auto rel = target.lexically_relative(root);
  const bool inside = !ec && !rel.empty() && *rel.begin() != ".." && rel != ".";
  if (!inside || !fs::is_regular_file(fs::symlink_status(target, ec))) {
    log_.warning("Не удалось удалить файл " + path + ": вне каталога резервных копий");
    return;
  }
  if (!fs::remove(target, ec) && ec) log_.warning("Не удалось удалить файл " + path + ": " + ec.message());
}

Json BackupManager::delete_backup(std::int64_t backup_id) {
  try {
    auto s = session();
    auto found = s.execute("SELECT id, file_path FROM backups WHERE id = :id", Json{{"id", backup_id}});
    if (!found.first()) return failure("Резервная копия не найдена");
    // The file goes before the row. If the row's deletion then fails, the call can be repeated,
    // because a file that is already gone is accepted. The row is deleted even when the file was
    // left in place.
    remove_backup_file(db::row_text(*found.first(), "file_path"));
    s.execute("DELETE FROM backups WHERE id = :id", Json{{"id", backup_id}});
    s.commit();
    return Json{{"success", true}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при удалении резервной копии: ") + e.what());
    return failure(e.what());
  }
}

Json BackupManager::cleanup_old_backups() {
  try {
    // With 30 days kept, rows created earlier than exactly 30 days before now go, whatever their
    // type or status.
    const auto cutoff = utc_now(*options_.clock) - std::chrono::days(retention_days_);
    auto s = session();
    auto old = s.execute("SELECT id, file_path FROM backups WHERE created_at < :cutoff",
                         Json{{"cutoff", db::sql_datetime(cutoff)}});
    for (const auto& row : old.rows) {
      remove_backup_file(db::row_text(row, "file_path"));
      s.execute("DELETE FROM backups WHERE id = :id", Json{{"id", db::row_int(row, "id")}});
    }
    // One commit covers all rows, so an error midway can leave rows whose files are already gone;
    // the next clean-up accepts those.
    s.commit();
    const auto count = static_cast<std::int64_t>(old.rows.size());
    log_.info("Удалено " + std::to_string(count) + " старых резервных копий");
    return Json{{"success", true}, {"deleted_count", count}};
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при очистке старых резервных копий: ") + e.what());
    return failure(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// File storage

Json BackupManager::backup_files(const std::string& storage_path, const std::string& backup_name,
                                 std::optional<std::int64_t>) {
  std::error_code ec;
  if (storage_path.empty() || !fs::is_directory(storage_path, ec))
    return failure("Директория хранилища не существует");
  const fs::path name(backup_name);
  // The name must be a single plain path component: "a/b", "." and ".." are refused, since it is
  // joined to the backup directory below.
  if (backup_name.empty() || name.has_parent_path() || backup_name == "." || backup_name == ".." ||
      backup_name.find('/') != std::string::npos)
    return failure("Недопустимое имя резервной копии: " + backup_name);
  const fs::path out_dir = dir_ / name / "files";
  // The file name is fixed, so a second call with the same backup_name replaces the earlier
  // archive.
  const fs::path file = out_dir / "files.tar.gz";
  try {
    make_private_dir(dir_ / name);
    make_private_dir(out_dir);
    TarGzWriter tar(file);
    std::int64_t count = 0;
    std::uint64_t total = 0;
    const fs::path root(storage_path);
    // The iterator enters no symlinked directory; add_file takes no symlinked file.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end; it != end;
         ++it) {
      // Directories get no entry of their own, so empty ones are not in the archive.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::uint64_t size = 0;
      // Members are stored relative to the root: with /data as root, /data/a/b.txt becomes
      // a/b.txt. Count and total include only files that were really added.
      if (tar.add_file(it->path(), it->path().lexically_relative(root).generic_string(), size)) {
        ++count;
        total += size;
      }
    }
    tar.close();
    return Json{{"success", true},
                {"file_path", file.string()},
                {"file_size", static_cast<std::int64_t>(fs::file_size(file))},
                {"metadata",
                 {{"type", "files"}, {"file_count", count}, {"total_size", total}, {"storage_path", storage_path}}}};
  } catch (const std::exception& e) {
    remove_quietly(file);
    log_.exception(std::string("Ошибка при резервном копировании файлов: ") + e.what());
    return failure(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Automatic backups

void BackupManager::auto_backup_pass() {
  try {
    log_.info("Запуск автоматического резервного копирования");
    Json r = create_backup("full", std::string("Автоматическое резервное копирование"), std::nullopt);
    // create_backup reports failure in its result, so it must be checked here. The clean-up runs
    // even after a failed backup.
    if (!json_truthy(json_member(r, "success")))
      log_.error("Ошибка при автоматическом резервном копировании: " + json_member(r, "error").get<std::string>());
    cleanup_old_backups();
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при автоматическом резервном копировании: ") + e.what());
  }
}

void BackupManager::start_auto_backup(boost::asio::any_io_executor ex) {
  if (!auto_enabled_) return;
  std::lock_guard lock(mu_);
  // A task that exists is kept; after stop() has taken it away, a new call can start another.
  if (auto_task_) return;
  http::PeriodicTask::Options o;
  o.name = "automatic backups";
  o.interval = std::chrono::seconds(interval_seconds_);
  o.run_immediately = false;
  o.clock = options_.clock;
  auto_task_ = std::make_unique<http::PeriodicTask>(
      std::move(ex), o, [self = weak_from_this()]() -> boost::asio::awaitable<void> {
        auto pass = [self] {
          // The manager is held for the length of one pass. If it is gone, or was not owned by a
          // shared_ptr, the pass does nothing.
          if (auto m = self.lock()) m->auto_backup_pass();
        };
        // The dump and the archives block: the worker pool runs them.
        if (http::Runtime* rt = http::Runtime::current()) {
          co_await rt->run_blocking(std::move(pass));
        } else {
          pass();
        }
      });
  auto_task_->start();
}

void BackupManager::stop() {
  std::unique_ptr<http::PeriodicTask> task;
  {
    std::lock_guard lock(mu_);
    // The task is taken out under the lock but stopped outside it, since a running pass needs the
    // same mutex to reserve and release names.
    task = std::move(auto_task_);
  }
  if (task) task->stop();
}

}  // namespace qv::security
