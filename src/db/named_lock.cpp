/*
 * Takes a named lock in the constructor and gives it back in the destructor, both over the one
 * leased connection, because the server ties such a lock to the session that took it. Statements
 * go through run, which binds the name as a parameter and turns a failed result into DbError.
 * PostgreSQL is polled from here, while MySQL does the waiting in the server.
 */
#include "db/named_lock.hpp"

#include <thread>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/logger.hpp"

namespace qv::db {

namespace {

bool is_postgres(OrmEngine& engine) { return engine.driver_type() == "psql"; }

StatementResult run(OrmEngine& engine, LeasedConnection& conn, std::string_view sql, const Json& params) {
  PositionalStatement st = bind_named_params(sql, params, engine.placeholder_style());
  StatementResult r = conn.run(st.sql, st.params);
  if (!r.ok) throw DbError(r.error);
  return r;
}

}  // namespace

NamedLock::NamedLock(std::shared_ptr<OrmEngine> engine, std::string name, std::chrono::seconds timeout)
    : engine_(engine ? std::move(engine) : orm_engine()), name_(std::move(name)), conn_(engine_->acquire()) {
  if (is_postgres(*engine_)) {
    // Polled, so that no setting of the pooled connection changes.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The attempt comes before the deadline test, so a zero timeout still tries once; 1 s gives at
    // most about 50 tries.
    while (true) {
      StatementResult r = run(*engine_, conn_, "SELECT pg_try_advisory_lock(hashtext(:name)) AS got",
                              Json{{"name", name_}});
      if (!r.rows.empty() && row_bool(r.rows[0], "got")) return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    StatementResult r = run(*engine_, conn_, "SELECT GET_LOCK(:name, :timeout) AS got",
                            Json{{"name", name_}, {"timeout", timeout.count()}});
    // GET_LOCK gives 1 when granted and 0 on a timeout; anything but 1 falls through to the throw.
    if (!r.rows.empty() && row_int(r.rows[0], "got") == 1) return;
  }
  // The destructor does not run after this throw, so no unlock is sent for a lock never held.
  throw DbError("the database lock " + name_ + " was not granted in time");
}

NamedLock::~NamedLock() {
  try {
    if (is_postgres(*engine_)) run(*engine_, conn_, "SELECT pg_advisory_unlock(hashtext(:name))", Json{{"name", name_}});
    else run(*engine_, conn_, "SELECT RELEASE_LOCK(:name)", Json{{"name", name_}});
  } catch (const std::exception& e) {
    // A connection that failed is not pooled again, and its lock ends with it.
    Logger("db.named_lock").error("Не удалось освободить блокировку %s: %s", name_, e.what());
  }
}

}  // namespace qv::db
