/*
 * Keeps a JSON map in memory and copies it to and from a database table or a file. Setters and
 * getters touch only the map under mu_; a save copies the map under that lock and then writes the
 * copy without it, so slow storage does not hold them up. start() loads first and only then begins
 * the autosave loop, and stop() ends the loop before its last save. The load and save_state() log
 * their failures and carry on, while save_state_checked() passes them to the caller.
 */
#include "security/state_persistence.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "http/async_utils.hpp"
#include "http/runtime.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/time_util.hpp"

namespace qv::security {

namespace fs = std::filesystem;

namespace {

// The key column compares bytes: keys that differ only in case are different keys.
constexpr const char* kMysqlTable = R"(CREATE TABLE IF NOT EXISTS quillvane_state (
  `key` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  value LONGTEXT NULL,
  updated_at TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)";
constexpr const char* kPsqlTable = R"(CREATE TABLE IF NOT EXISTS quillvane_state (
  "key" VARCHAR(255) PRIMARY KEY,
  value TEXT NULL,
  updated_at TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP
))";
// updated_at is set by hand because MySQL's ON UPDATE leaves the column alone when the row's value
// does not change; this way each save stamps the row.
constexpr const char* kMysqlUpsert =
    "INSERT INTO quillvane_state (`key`, value) VALUES (:key, :value) "
    "ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = CURRENT_TIMESTAMP";
// PostgreSQL has no ON UPDATE column clause, so the statement itself has to move updated_at.
constexpr const char* kPsqlUpsert =
    "INSERT INTO quillvane_state (\"key\", value, updated_at) VALUES (:key, :value, CURRENT_TIMESTAMP) "
    "ON CONFLICT (\"key\") DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP";

}  // namespace

StatePersistence::StatePersistence(const Json& config, std::shared_ptr<db::OrmEngine> engine,
                                   std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()) {
  // A member that is not text leaves the default in place. Any text other than "database" selects
  // the file.
  if (const Json& b = json_member(config, "backend"); b.is_string()) backend_ = b.get<std::string>();
  if (const Json& f = json_member(config, "file_path"); f.is_string()) file_path_ = f.get<std::string>();
  const double seconds = json_number_or(config, "auto_save_interval", 60);
  // Zero or a negative number does not turn autosave off: the 60 second default stays.
  if (seconds > 0) auto_save_interval_ = clamped_millis(seconds * 1000);
}

StatePersistence::~StatePersistence() = default;

void StatePersistence::set_state(const std::string& key, Json value) {
  // Both checks run before the lock and before the map is touched, so a refused entry leaves the
  // key's earlier value as it was.
  check_state_key(key);
  check_state_value(value);
  std::lock_guard lock(mu_);
  state_[key] = std::move(value);
}

Json StatePersistence::get_state(const std::string& key, const Json& def) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(key);
  // The result is a copy made while the lock is held, so later changes to the map do not reach the
  // caller.
  return it == state_.end() ? def : *it;
}

std::size_t StatePersistence::size() const {
  std::lock_guard lock(mu_);
  return state_.size();
}

std::shared_ptr<db::OrmEngine> StatePersistence::engine() const { return engine_ ? engine_ : db::orm_engine(); }

void StatePersistence::save_state() {
  try {
    save_state_checked();
  } catch (const std::exception&) {
    // logged
  }
}

void StatePersistence::save_state_checked() {
  // Taken before the copy is made and held until the write ends. Were the copy made first, a save
  // that waited here could write an older map over a newer one. The lock order is save_mu_, then
  // mu_.
  std::lock_guard one_at_a_time(save_mu_);
  Json copy;
  {
    std::lock_guard lock(mu_);
    copy = state_;
  }
  try {
    if (uses_database()) save_to_database(copy);
    else save_to_file(copy);
    log_.debug("Состояние сохранено");
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при сохранении состояния: ") + e.what());
    throw;
  }
}

void StatePersistence::save_to_database(const Json& state) {
  try {
    auto eng = engine();
    const bool psql = eng->driver_type() == "psql";
    // Made before the transaction: MariaDB commits a CREATE TABLE on its own.
    db::execute_once(eng, psql ? kPsqlTable : kMysqlTable);
    // One transaction for all keys: a failure on one row leaves the stored state as it was before
    // the save. Rows are only inserted or updated, so a stored key that is absent from the map
    // stays in the table.
    db::TransactionManager(eng).transaction([&](db::Session& s) {
      for (const auto& [key, value] : state.items())
        s.execute(psql ? kPsqlUpsert : kMysqlUpsert, Json{{"key", key}, {"value", stored_state_text(value)}});
    });
  } catch (const std::exception& e) {
    log_.error(std::string("Ошибка при сохранении состояния в БД: ") + e.what());
    throw;
  }
}

void StatePersistence::save_to_file(const Json& state) const {
  const fs::path path(file_path_);
  // A bare name such as "state.json" has no parent, and create_directories would fail on an empty
  // path.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  replace_file(path, state_file_text(state));
}

void StatePersistence::load_state() {
  try {
    Json loaded = uses_database() ? load_from_database() : load_from_file();
    {
      std::lock_guard lock(mu_);
      // Keys known only in memory stay. Moving the values out leaves the keys in `loaded`, so the
      // count logged below is still right.
      for (auto& [key, value] : loaded.items()) state_[key] = std::move(value);
    }
    log_.info("Загружено " + std::to_string(loaded.size()) + " записей состояния");
  } catch (const std::exception& e) {
    log_.warning(std::string("Не удалось загрузить состояние: ") + e.what());
  }
}

Json StatePersistence::load_from_database() {
  Json out = Json::object();
  try {
    auto eng = engine();
    const bool psql = eng->driver_type() == "psql";
    db::Session session(eng);
    bool exists = true;  // when the catalogue cannot be asked
    try {
      auto r = session.execute(std::string("SELECT COUNT(*) AS cnt FROM information_schema.tables WHERE table_schema = ") +
                               (psql ? "current_schema()" : "DATABASE()") + " AND table_name = 'quillvane_state'");
      if (const Json* row = r.first()) exists = db::row_int(*row, "cnt") > 0;
    } catch (const std::exception&) {
      // Ends the failed transaction so that the session can run the SELECT below; PostgreSQL
      // refuses further statements until then. `exists` is still true, so the table is simply
      // tried.
      session.rollback();
    }
    if (!exists) return out;
    auto rows = session.execute(psql ? "SELECT \"key\", value FROM quillvane_state" : "SELECT `key`, value FROM quillvane_state");
    session.commit();
    for (const auto& row : rows.rows) {
      const std::string key = db::row_opt_text(row, "key").value_or("");
      auto text = db::row_opt_text(row, "value");
      auto value = text ? read_stored_state(*text) : std::nullopt;
      // A NULL column and text that does not decode end up here alike: the row is skipped with a
      // warning and the other keys still load.
      if (!value) {
        log_.warning("Не удалось декодировать состояние для ключа " + key);
        continue;
      }
      out[key] = std::move(*value);
    }
  } catch (const std::exception& e) {
    log_.debug(std::string("Таблица состояния не найдена или ошибка: ") + e.what());
    // Drops whatever rows were already decoded, so the caller merges either the full result or
    // nothing.
    return Json::object();
  }
  return out;
}

Json StatePersistence::load_from_file() const {
  std::error_code ec;
  // No file yet, as on a first start, is an empty state and not worth a warning.
  if (!fs::exists(file_path_, ec)) return Json::object();
  try {
    std::ifstream in(file_path_, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file_path_);
    std::stringstream text;
    text << in.rdbuf();
    return read_state_file(text.str());
  } catch (const std::exception& e) {
    log_.warning(std::string("Не удалось загрузить состояние из файла: ") + e.what());
    return Json::object();
  }
}

void StatePersistence::start(boost::asio::any_io_executor ex) {
  {
    std::lock_guard lock(task_mu_);
    if (started_) return;
    // Set before the load, and the lock is released at once: a second start() during the blocking
    // load returns immediately instead of loading again or making another loop.
    started_ = true;
  }
  load_state();
  http::PeriodicTask::Options o;
  o.name = "state autosave";
  o.interval = auto_save_interval_;
  o.run_immediately = false;
  o.clock = clock_;
  // The loop holds only a weak pointer, because the object owns the task and a strong one would
  // keep both alive for good. Each run locks it for the length of one save, and does nothing once
  // the object is gone.
  auto task = std::make_unique<http::PeriodicTask>(
      std::move(ex), o, [self = weak_from_this()]() -> boost::asio::awaitable<void> {
        auto save = [self] {
          auto me = self.lock();
          if (!me) return;
          try {
            me->save_state();
          } catch (const std::exception& e) {
            me->log_.error(std::string("Ошибка при автосохранении состояния: ") + e.what());
          }
        };
        // The save blocks on the database or disk, so it is handed to the runtime where there is
        // one; otherwise it runs right here on the loop's executor.
        if (http::Runtime* rt = http::Runtime::current()) {
          co_await rt->run_blocking(std::move(save));
        } else {
          save();
        }
      });
  task->start();
  {
    std::lock_guard lock(task_mu_);
    autosave_ = std::move(task);
  }
  log_.info("StatePersistence запущен");
}

void StatePersistence::detach_loop() {
  std::unique_ptr<http::PeriodicTask> task;
  {
    std::lock_guard lock(task_mu_);
    // Moved out under the lock but stopped after it, so stop() on the task never runs with
    // task_mu_ held. Clearing started_ lets start() be called again.
    task = std::move(autosave_);
    started_ = false;
  }
  if (task) task->stop();
}

void StatePersistence::stop() {
  // The loop goes first, so the save below is made after autosave has been told to stop.
  detach_loop();
  save_state();
  log_.info("StatePersistence остановлен");
}

}  // namespace qv::security
