// Backups over MariaDB: the full archive read back with libarchive and its dump restored by the
// mariadb client, a missing dump tool, names kept apart within one second, unknown types, the
// clean-up and deletion staying inside the backup directory, the file storage archive with a
// symlink out, and the automatic loop on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "db/orm_session.hpp"
#include "db/schema_test_db.hpp"
#include "db/core_schema.hpp"
#include "http/runtime.hpp"
#include "kernel/clock.hpp"
#include "kernel/process_runner.hpp"
#include "security/backup_manager.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace qv::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members of a gzip tar held in memory, name to content (bounded: these are our own small files).
std::map<std::string, std::string> members_of_bytes(const std::string& bytes) {
  // The caller gets name to content for each entry. Both the outer archive and the config archive
  // nested inside it pass through here, so the source is a byte string and not a path. A name that
  // occurred twice would keep only its last content.
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    // Each entry must unpack below the extraction directory, so a name with ".." or a leading
    // slash fails in whichever test reads the archive.
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_NE(name.front(), '/') << name;
    std::string data;
    char buf[8192];
    // A read error gives a negative count and ends the loop just as the end of the data does, so a
    // damaged member comes out short and fails the caller's comparison. The size is checked before
    // each append, so the data can pass 64 MiB by less than one buffer.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0 && data.size() < (64u << 20);)
      data.append(buf, static_cast<std::size_t>(n));
    out[name] = data;
  }
  archive_read_free(a);
  return out;
}

std::map<std::string, std::string> members_of(const fs::path& file) { return members_of_bytes(test::read_file(file)); }

unsigned mode_of(const fs::path& p) {
  // The zeroed struct matters when stat fails: the mode then reads as 0, which matches no expected
  // value, so a missing file fails the check too.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort, which lets callers compare the whole list.
  // Subdirectories appear by name but are not entered.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER("QV_TEST_MYSQL_PORT");
    db_ = std::make_unique<test::ScratchDatabase>("backup");
    db_->sql("CREATE TABLE users (id INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64))");
    // The table is built from the core schema's own DDL, so the manager's inserts and queries meet
    // those column definitions and not a copy kept here.
    db_->sql(std::string(db::core_table_ddl("backups")));
    db_->sql("INSERT INTO users (username) VALUES ('admin'), ('Оператор')");
    engine_ = db::OrmEngine::from_section(db_->section());
    // The doubled backslash leaves a YAML escape in the file as plain characters. The backup is
    // later compared with the file's text, so a copy that parsed and rewrote the YAML would show a
    // difference.
    test::write_file(config_file(), "web:\n  secret_key: \"s3cr\\u00e9t\"\ndatabase:\n  password: x\n");
  }
  std::string config_file() const { return work_.file("config.yml"); }
  std::string backup_dir() const { return work_.file("backups"); }
  std::shared_ptr<BackupManager> manager(Json section = Json::object(), std::shared_ptr<Clock> clock = nullptr) {
    // The section is taken by value, so filling in the default directory does not touch the
    // caller's object. A test can still name its own directory.
    if (!section.contains("backup_dir")) section["backup_dir"] = backup_dir();
    return std::make_shared<BackupManager>(section, BackupOptions{engine_, config_file(), std::move(clock)});
  }
  Json rows(const std::string& where = "1=1") {
    // The condition is pasted into the SQL as it stands, so it must be a literal from a test.
    // Ordering by id gives insertion order, and tests rely on it when they take row 0 as the
    // oldest.
    return db_->rows("SELECT id, backup_type, backup_name, file_path, status, metadata FROM backups WHERE " + where +
                     " ORDER BY id");
  }

  // Members are destroyed in reverse order: the fixture lets go of the engine first, then the
  // scratch database, and the directory last. Keep this order so that the engine reference does
  // not outlast the database it points to.
  test::TempDir work_;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<db::OrmEngine> engine_;
};

TEST_F(BackupManagerTest, FullBackupHoldsARestorableDumpAndTheConfigurationFile) {
  auto m = manager();
  // Checked before any backup is made: the constructor itself has to create the directory, closed
  // to group and others.
  EXPECT_EQ(mode_of(backup_dir()), 0700u);
  Json r = m->create_backup("full", std::string("nightly"), std::nullopt);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  const std::string path = r["file_path"];
  // Seven is the length of ".tar.gz". The remaining stem is also the top directory inside the
  // archive, so it is used to look up the members below.
  const std::string name = fs::path(path).filename().string().substr(0, fs::path(path).filename().string().size() - 7);
  // Comparing the whole listing also shows that the dump and config archive made on the way to the
  // full backup were not left beside it.
  EXPECT_EQ(listing(backup_dir()), std::vector<std::string>{name + ".tar.gz"});
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(r["file_size"].get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(path)));
  EXPECT_EQ(r["metadata"]["type"], "full");
  EXPECT_EQ(r["metadata"]["config"], (Json{{"type", "config"}, {"files", {"config.yml"}}}));

  auto members = members_of(path);
  ASSERT_EQ(members.size(), 2u);
  const std::string dump = members.at(name + "/database.sql");
  // rfind with position 0 is a prefix test. The creation time that follows varies from run to run
  // and is left out.
  EXPECT_EQ(dump.rfind("-- Database backup: " + name + "/database\n-- Created: ", 0), 0u) << dump.substr(0, 200);
  // The configuration is a gzip tar inside the gzip tar, so it is unpacked a second time from
  // memory.
  auto config = members_of_bytes(members.at(name + "/config.tar.gz"));
  EXPECT_EQ(config, (std::map<std::string, std::string>{{"config.yml", test::read_file(config_file())}}));

  auto row = rows().at(0);
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["file_path"], path);
  // The column holds JSON as text. Parsing it first makes the comparison independent of spacing
  // and key order.
  EXPECT_EQ(Json::parse(row["metadata"].get<std::string>()), r["metadata"]);

  // The dump loads into a fresh database and gives the rows back.
  test::ScratchDatabase fresh("restore");
  const Json s = fresh.section();
  ProcessSpec load;
  // The client accepts --no-defaults only as its first option. With it, no option file on the
  // machine can change the host, user or character set.
  load.argv = {"mariadb", "--no-defaults", "-h", s["host"], "-P", std::to_string(s["port"].get<int>()), "-u",
               s["username"], fresh.name()};
  // The password travels in the environment and not in argv, where other users could see it in the
  // process list.
  if (!s["password"].get<std::string>().empty()) load.env.emplace_back("MYSQL_PWD", s["password"].get<std::string>());
  load.stdin_data = dump;
  load.timeout = 60s;
  auto loaded = ProcessRunner::run(load);
  ASSERT_TRUE(loaded.ok()) << loaded.err;
  // The Cyrillic name shows that the character set survives both the dump and the load.
  EXPECT_EQ(fresh.rows("SELECT username FROM users ORDER BY id"), (Json{{{"username", "admin"}}, {{"username", "Оператор"}}}));
}

TEST_F(BackupManagerTest, ABackupWithoutItsDataFailsAndLeavesNoFile) {
  auto m = manager();
  test::TempDir empty_path;
  // The value is copied because the setenv below may invalidate the pointer from getenv. The null
  // check is needed since a std::string cannot be built from a null pointer.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH now names a directory with nothing in it, so the dump tool cannot be found. It is put
  // back before the first expectation, since later tests in this process need the real one.
  setenv("PATH", empty_path.path().c_str(), 1);
  Json r = m->create_backup("database");
  Json full = m->create_backup("full");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r, (Json{{"success", false}, {"error", "Ошибка резервного копирования БД: mariadb-dump не найден"}}));
  // One missing part fails the whole full backup; it does not produce an archive that holds the
  // configuration alone.
  EXPECT_FALSE(full["success"].get<bool>());
  EXPECT_TRUE(listing(backup_dir()).empty());
  for (const auto& row : rows()) {
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(Json::parse(row["metadata"].get<std::string>())["error"].get<std::string>().rfind("Ошибка резервного копирования БД: ", 0), 0u);
  }

}

TEST_F(BackupManagerTest, NamesStayDistinctAndUnknownTypesAndMissingConfigurationFail) {
  // This clock stands still unless advanced, so both backups below carry the same second and the
  // second one needs the "_2" suffix to avoid overwriting the first.
  auto clock = std::make_shared<ManualClock>();
  auto m = manager(Json::object(), clock);
  Json a = m->create_backup("database");
  Json b = m->create_backup("database");
  ASSERT_TRUE(a["success"].get<bool>() && b["success"].get<bool>()) << a.dump() << b.dump();
  EXPECT_EQ(fs::path(a["file_path"].get<std::string>()).filename(), "database_20231114_221320.sql");
  EXPECT_EQ(fs::path(b["file_path"].get<std::string>()).filename(), "database_20231114_221320_2.sql");
  EXPECT_EQ(rows().size(), 2u);

  Json x = m->create_backup("x");
  EXPECT_EQ(x, (Json{{"success", false}, {"error", "Неизвестный тип резервной копии: x"}}));
  // A refused type still leaves a row, stored under the type as it was asked for, so the failure
  // can be seen in the history.
  auto failed = rows("backup_type = 'x'").at(0);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(Json::parse(failed["metadata"].get<std::string>()), (Json{{"error", "Неизвестный тип резервной копии: x"}}));

  // The manager was built while the file existed, so its absence has to be noticed when the backup
  // is made.
  fs::remove(config_file());
  Json c = m->create_backup("config");
  EXPECT_EQ(c, (Json{{"success", false}, {"error", "Файл конфигурации не найден: " + config_file()}}));
  EXPECT_EQ(rows("backup_type = 'config'").at(0)["status"], "failed");
  EXPECT_EQ(listing(backup_dir()).size(), 2u);  // the two dumps only
}

TEST_F(BackupManagerTest, CleanupAndDeletionRemoveOnlyFilesInsideTheBackupDirectory) {
  auto clock = std::make_shared<ManualClock>();
  auto m = manager(Json{{"backup_retention_days", 30}}, clock);
  const fs::path old_file = m->create_backup("config")["file_path"].get<std::string>();
  clock->advance(std::chrono::hours(24 * 2));
  const fs::path recent_file = m->create_backup("config")["file_path"].get<std::string>();
  clock->advance(std::chrono::hours(24 * 29));
  // Now the first is 31 days old, the second 29.
  Json r = m->cleanup_old_backups();
  EXPECT_EQ(r, (Json{{"success", true}, {"deleted_count", 1}}));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(recent_file));
  // The clean-up removes the expired row along with its file, leaving only the row of the
  // 29-day-old backup.
  ASSERT_EQ(rows().size(), 1u);

  // A file removed by hand: the row still goes.
  fs::remove(recent_file);
  EXPECT_EQ(m->delete_backup(rows().at(0)["id"].get<std::int64_t>()), (Json{{"success", true}}));
  EXPECT_EQ(m->delete_backup(999), (Json{{"success", false}, {"error", "Резервная копия не найдена"}}));

  // Rows pointing outside the directory (directly, through "..", through a symlink) are deleted;
  // their files stay.
  test::TempDir outside;
  const std::string victim = outside.file("victim.txt");
  test::write_file(victim, "keep me");
  fs::create_symlink(victim, fs::path(backup_dir()) / "link.tar.gz");
  // The second path begins with the backup directory as text but climbs out of it. With
  // /tmp/w/backups and /tmp/o/victim.txt it reads /tmp/w/backups/../../o/victim.txt, so a plain
  // prefix check would accept it. The third lies inside the directory, and only its target is
  // outside.
  for (const std::string& p : {victim, backup_dir() + "/../" + fs::relative(victim, fs::path(backup_dir()).parent_path()).string(),
                               backup_dir() + "/link.tar.gz"}) {
    // The row is written straight to the table because create_backup picks its own paths and would
    // not store one like these.
    db::execute_once(engine_, "INSERT INTO backups (backup_type, backup_name, file_path, status) "
                     "VALUES ('config', 'evil', :p, 'completed')", Json{{"p", p}});
    // Each round deletes its row again, so row 0 is the one just inserted.
    auto id = rows("backup_name = 'evil'").at(0)["id"].get<std::int64_t>();
    EXPECT_EQ(m->delete_backup(id), (Json{{"success", true}})) << p;
    EXPECT_EQ(test::read_file(victim), "keep me") << p;
  }

  // Listing by type, newest first, with paging.
  m->create_backup("config");
  clock->advance(1s);
  m->create_backup("database");
  clock->advance(1s);
  m->create_backup("config");
  // The arguments are type, limit and offset. The two config backups end in 221320 and 221322;
  // newest first, offset 1 skips the later one. The total counts both matches, whatever the page
  // size.
  Json page = m->get_backups(std::string("config"), 1, 1);
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["limit"], 1);
  EXPECT_EQ(page["offset"], 1);
  ASSERT_EQ(page["backups"].size(), 1u);
  EXPECT_EQ(page["backups"][0]["backup_name"], "config_20231215_221320");
  // Here the metadata arrives as a parsed object, unlike the raw text that rows() reads from the
  // column.
  EXPECT_EQ(page["backups"][0]["metadata"], (Json{{"type", "config"}, {"files", {"config.yml"}}}));
  EXPECT_EQ(m->get_backups()["total"], 3);
}

TEST_F(BackupManagerTest, FileStorageArchiveTakesRegularFilesAndFollowsNoSymlink) {
  auto m = manager();
  test::TempDir storage, secret;
  test::write_file(secret.file("passwd"), "root:x");
  fs::create_directories(fs::path(storage.path()) / "a" / "b");
  test::write_file(storage.file("top.txt"), "12345");
  test::write_file(storage.path() + "/a/b/deep.bin", "xyz");
  // One link points to a file and one to a directory, since a directory walk can follow either
  // kind in its own way.
  fs::create_symlink(secret.file("passwd"), storage.file("link"));
  fs::create_directory_symlink(secret.path(), storage.file("dirlink"));

  Json r = m->backup_files(storage.path(), "store1");
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(r["file_path"], backup_dir() + "/store1/files/files.tar.gz");
  // The two regular files hold 5 and 3 bytes, which gives 8. The links add nothing to the count or
  // the size.
  EXPECT_EQ(r["metadata"], (Json{{"type", "files"}, {"file_count", 2}, {"total_size", 8}, {"storage_path", storage.path()}}));
  EXPECT_EQ(members_of(r["file_path"].get<std::string>()),
            (std::map<std::string, std::string>{{"a/b/deep.bin", "xyz"}, {"top.txt", "12345"}}));

  EXPECT_EQ(m->backup_files(storage.path() + "/none", "x"),
            (Json{{"success", false}, {"error", "Директория хранилища не существует"}}));
  // The name becomes a directory below the backup directory, so empty names, ".." and names with a
  // separator are refused. The check after the loop shows that "../out" created nothing next to
  // the backup directory.
  for (const char* bad : {"../out", "..", "a/b", ""})
    EXPECT_FALSE(m->backup_files(storage.path(), bad)["success"].get<bool>()) << bad;
  EXPECT_FALSE(fs::exists(fs::path(backup_dir()).parent_path() / "out"));
}

TEST_F(BackupManagerTest, AutomaticLoopMakesAFullBackupEachInterval) {
  auto clock = std::make_shared<ManualClock>();
  test::LogCapture log;
  auto off = manager(Json::object(), clock);
  EXPECT_FALSE(off->auto_backup_enabled());
  auto m = manager(Json{{"auto_backup_enabled", true}, {"auto_backup_interval", 1}}, clock);
  // Declared after the manager, the clock and the log, the runtime is destroyed before them, so
  // its threads do not outlive what the loop uses.
  http::Runtime rt(http::RuntimeOptions{.io_threads = 1, .worker_threads = 1});
  m->start_auto_backup(rt.io_executor());
  // The loop rechecks the clock each real second: the clock moves until a pass begins (the loop
  // takes its first due time when it starts), then stands while the pass runs.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!log.contains("Запуск автоматического резервного копирования") && std::chrono::steady_clock::now() < deadline) {
    clock->advance(1s);
    std::this_thread::sleep_for(100ms);
  }
  while (!log.contains("Удалено 0 старых резервных копий") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  m->stop();
  // A clock moved past several intervals may give one catch-up pass besides, perhaps still running.
  auto done = rows();
  ASSERT_GE(done.size(), 1u);
  // Only the oldest row has to be completed, because a catch-up pass may still be working on a
  // later one.
  EXPECT_EQ(done[0]["status"], "completed");
  for (const auto& row : done) EXPECT_EQ(row["backup_type"], "full");
  EXPECT_TRUE(log.contains("Запуск автоматического резервного копирования"));
  EXPECT_TRUE(log.contains("Удалено 0 старых резервных копий"));
}

}  // namespace
}  // namespace qv::security
