#pragma once
// The ORM road into the core database: one process-wide engine with a pool of its own (separate
// from the datasources of DatabaseManager), short sessions over it, and TransactionManager, which
// runs a block in one transaction. Repositories are plain code over Session; calls block.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/connection_pool.hpp"
#include "db/datasource_driver.hpp"
#include "db/query_result.hpp"
#include "db/sql_text.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {

class OrmEngine {
 public:
  // From the top-level keys of a `database` section (`connections` is not read): `driver` "psql"
  // in any case selects PostgreSQL, anything else MySQL; defaults localhost, 3306/5432, database
  // "app", user "root", empty password. Credentials reach the server exactly as configured.
  static std::shared_ptr<OrmEngine> from_section(const Json& section);

  // "mysql" or "psql".
  std::string_view driver_type() const { return driver_->driver_type(); }
  PlaceholderStyle placeholder_style() const;
  const DatasourceSettings& settings() const { return driver_->settings(); }

  // A connection of the engine's pool; throws DbError when none can be opened.
  LeasedConnection acquire();
  PoolStats pool_stats() const { return driver_->pool_stats(); }

  // Writes a statement the engine sends as a log line (its text, never parameter values).
  void echo(std::string_view sql);

 private:
  explicit OrmEngine(std::unique_ptr<DatasourceDriver> driver);
  std::unique_ptr<DatasourceDriver> driver_;
  Logger echo_log_;
};

// The process-wide engine, built on first use from the configuration file read by a loader of
// its own ("CRITICAL: Failed to load config!" on standard output when that fails; the loader's
// values are used then). Later changes of the file reach it only after a restart.
std::shared_ptr<OrmEngine> orm_engine();
// Installs the process-wide engine (the host at start, tests).
void set_orm_engine(std::shared_ptr<OrmEngine> engine);

struct SessionResult {
  Json rows = Json::array();  // rows of a statement that returns rows
  int64_t affected_rows = 0;
  std::optional<uint64_t> last_insert_id;  // MySQL only

  const Json* first() const { return rows.empty() ? nullptr : &rows[0]; }
};

// A unit of work on one connection of the engine, used by one thread. The first statement takes
// a connection and begins a transaction; commit or rollback ends it and gives the connection
// back; close (also on destruction) rolls back what was not committed. Statements take :name
// parameters from a JSON map. Results are plain values, so they stay readable after commit.
class Session {
 public:
  explicit Session(std::shared_ptr<OrmEngine> engine);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  // Throws DbError with the server's text when the statement fails or no connection opens.
  SessionResult execute(std::string_view sql, const Json& params = Json::object());

  void begin();
  void commit();
  void rollback();
  void close();

  bool in_transaction() const { return in_tx_; }
  bool is_closed() const { return closed_; }
  OrmEngine& engine() { return *engine_; }

 private:
  void ensure_connection();

  std::shared_ptr<OrmEngine> engine_;
  LeasedConnection conn_;
  bool in_tx_ = false;
  bool closed_ = false;
};

// A new session on the process-wide engine; the caller commits or rolls back and closes it.
Session get_session();
// A new session on the engine, or on the process-wide one when it is null (stores take an
// engine for tests and use the process's otherwise).
Session session_on(const std::shared_ptr<OrmEngine>& engine);
// One statement on a session of its own, committed: the short read or write of a store.
SessionResult execute_once(const std::shared_ptr<OrmEngine>& engine, std::string_view sql,
                           const Json& params = Json::object());
// Appends " AND <condition>" to sql and binds the parameter `name` when the value is given.
template <class T>
void and_where(std::string& sql, Json& params, const std::optional<T>& value, std::string_view condition,
               const char* name) {
  if (!value) return;
  sql.append(" AND ").append(condition);
  params[name] = *value;
}

class TransactionManager {
 public:
  // Without an engine, sessions come from get_session().
  explicit TransactionManager(std::shared_ptr<OrmEngine> engine = nullptr);

  // Runs block(session) in one transaction: commits when it returns; when it throws, rolls back,
  // logs "Ошибка в транзакции: <error>", rolls back once more and rethrows the same exception.
  // Without a session one is opened and closed here; a session handed in stays open.
  template <class F>
  auto transaction(F&& block, Session* session = nullptr) -> std::invoke_result_t<F, Session&> {
    using R = std::invoke_result_t<F, Session&>;
    std::optional<Session> own;
    Session* s = session;
    if (!s) {
      own.emplace(new_session());
      s = &*own;
    }
    try {
      s->begin();
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(block)(*s);
        s->commit();
      } else {
        R result = std::forward<F>(block)(*s);
        s->commit();
        return result;
      }
    } catch (const std::exception& e) {
      failed(*s, e.what());
      throw;
    } catch (...) {
      failed(*s, "unknown error");
      throw;
    }
  }

 private:
  Session new_session();
  void failed(Session& session, const char* what);

  std::shared_ptr<OrmEngine> engine_;
};

// The shared instance.
extern TransactionManager transaction_manager;

}  // namespace qv::db
