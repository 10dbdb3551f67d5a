/*
 * Builds the engine from configuration, keeps the process-wide one, and runs statements in
 * sessions that lease a connection on demand. Execute calls begin, which leases and opens the
 * transaction if needed; commit or rollback then ends it and releases the lease, so a session
 * between transactions holds no connection. TransactionManager relies on this when a block throws.
 * The in_tx_ flag decides whether COMMIT or ROLLBACK is sent at all.
 */
#include "db/orm_session.hpp"

#include <iostream>
#include <mutex>

#include "db/mysql_async_driver.hpp"
#include "db/postgres_async_driver.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/config_loader.hpp"

namespace qv::db {

namespace {

// Guards g_engine, both its first construction and its replacement.
std::mutex g_engine_mu;
std::shared_ptr<OrmEngine> g_engine;

Logger& tx_log() {
  static Logger log("db.transaction");
  return log;
}

}  // namespace

OrmEngine::OrmEngine(std::unique_ptr<DatasourceDriver> driver) : driver_(std::move(driver)), echo_log_("db.orm.engine") {}

std::shared_ptr<OrmEngine> OrmEngine::from_section(const Json& section_in) {
  const Json section = section_in.is_object() ? section_in : Json::object();
  const bool pg = ascii_lower(config_text(section, "driver", "mysql")) == "psql";
  Json config = Json::object();
  config["host"] = config_text(section, "host", "localhost");
  // A missing or null port is left out, so the driver's own default applies.
  if (section.contains("port") && !section["port"].is_null()) config["port"] = section["port"];
  config["database"] = config_text(section, "database", "app");
  config["username"] = config_text(section, "username", "root");
  config["password"] = config_text(section, "password", "");
  if (section.contains("charset")) config["charset"] = section["charset"];
  std::unique_ptr<DatasourceDriver> driver;
  if (pg) driver = std::make_unique<PostgresAsyncDriver>(config);
  else driver = std::make_unique<MySQLAsyncDriver>(config);
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<OrmEngine>(new OrmEngine(std::move(driver)));
}

PlaceholderStyle OrmEngine::placeholder_style() const {
  return driver_type() == "psql" ? PlaceholderStyle::postgres_numbered : PlaceholderStyle::mysql_format;
}

LeasedConnection OrmEngine::acquire() { return driver_->lease(); }

void OrmEngine::echo(std::string_view sql) { echo_log_.info("%s", std::string(sql)); }

namespace {
std::shared_ptr<OrmEngine> build_default_orm_engine() {
  ConfigLoader loader;
  if (!loader.load()) std::cout << "CRITICAL: Failed to load config!" << std::endl;
  return OrmEngine::from_section(loader.get("database", Json::object()));
}
}  // namespace

// The lock is held while the engine is built, so concurrent first callers wait and share one
// engine. The build must not call back into this function, as the mutex is not recursive.
std::shared_ptr<OrmEngine> orm_engine() {
  std::lock_guard lk(g_engine_mu);
  if (!g_engine) g_engine = build_default_orm_engine();
  return g_engine;
}

// Sessions already open keep the previous engine alive through their own shared_ptr.
void set_orm_engine(std::shared_ptr<OrmEngine> engine) {
  std::lock_guard lk(g_engine_mu);
  g_engine = std::move(engine);
}

// --- Session ---

Session::Session(std::shared_ptr<OrmEngine> engine) : engine_(std::move(engine)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // Work pending here is rolled back on its own connection before that connection is replaced.
    close();
    engine_ = std::move(other.engine_);
    conn_ = std::move(other.conn_);
    in_tx_ = other.in_tx_;
    closed_ = other.closed_;
    other.in_tx_ = false;
  }
  return *this;
}

Session::~Session() { close(); }

void Session::ensure_connection() {
  if (!engine_) throw DbError("the session has no engine");
  // A closed session is usable again: its next statement reopens it.
  closed_ = false;
  if (!conn_) conn_ = engine_->acquire();
}

void Session::begin() {
  ensure_connection();
  // Execute comes through here for each statement, so the second and later ones join the open
  // transaction.
  if (in_tx_) return;
  engine_->echo("BEGIN (implicit)");
  conn_.begin();
  in_tx_ = true;
}

SessionResult Session::execute(std::string_view sql, const Json& params) {
  begin();
  PositionalStatement st = bind_named_params(sql, params, engine_->placeholder_style());
  // Logs the text with its :name markers, before the result is known, so failing statements appear
  // too.
  engine_->echo(sql);
  StatementResult r = conn_.run(st.sql, st.params);
  // The transaction stays open after this throw until the caller, or the destructor through close,
  // rolls it back.
  if (!r.ok) throw DbError(r.error);
  SessionResult out;
  out.rows = std::move(r.rows);
  out.affected_rows = r.affected_rows;
  out.last_insert_id = r.last_insert_id;
  return out;
}

void Session::commit() {
  if (!conn_) {
    in_tx_ = false;
    return;
  }
  if (in_tx_) {
    // Cleared before the attempt, so a commit that throws is not followed by a ROLLBACK from
    // close.
    in_tx_ = false;
    engine_->echo("COMMIT");
    try {
      conn_.commit();
    } catch (...) {
      conn_.release();
      throw;
    }
  }
  conn_.release();
}

void Session::rollback() {
  if (conn_ && in_tx_) {
    engine_->echo("ROLLBACK");
    conn_.rollback();
  }
  // With the flag down, a repeated rollback sends nothing to the server.
  in_tx_ = false;
  conn_.release();
}

void Session::close() {
  rollback();
  closed_ = true;
}

Session get_session() { return Session(orm_engine()); }

Session session_on(const std::shared_ptr<OrmEngine>& engine) { return engine ? Session(engine) : get_session(); }

SessionResult execute_once(const std::shared_ptr<OrmEngine>& engine, std::string_view sql, const Json& params) {
  Session s = session_on(engine);
  SessionResult r = s.execute(sql, params);
  // If execute throws, this is skipped and the destructor of s rolls back.
  s.commit();
  return r;
}

// --- TransactionManager ---

TransactionManager transaction_manager;

TransactionManager::TransactionManager(std::shared_ptr<OrmEngine> engine) : engine_(std::move(engine)) {}

Session TransactionManager::new_session() { return engine_ ? Session(engine_) : get_session(); }

// Called from the catch blocks of transaction, which rethrow afterwards.
void TransactionManager::failed(Session& session, const char* what) {
  session.rollback();
  tx_log().error("Ошибка в транзакции: %s", std::string(what));
  session.rollback();
}

}  // namespace qv::db
