#pragma once
// A bounded pool of blocking database connections shared by all threads, and the lease through
// which one caller holds one connection (for a single statement or a whole transaction).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/query_result.hpp"

namespace qv::db {

// One open connection of one engine. Used by one thread at a time (the pool hands it out whole).
class NativeConnection {
 public:
  virtual ~NativeConnection() = default;

  // Runs one statement (positional parameters in the engine's style) and shapes it into a
  // QueryResult, logging as the engine's driver does.
  virtual QueryResult execute(std::string_view sql, const SqlParams& params) = 0;
  // Runs one statement and reports it unshaped (rows whenever there is a result set).
  virtual StatementResult run(std::string_view sql, const SqlParams& params) = 0;
  // Makes a database (MySQL) or schema (PostgreSQL) current for the holder of the connection;
  // the failed QueryResult when that fails. Undone by reset_for_pool.
  virtual std::optional<QueryResult> select_database(std::string_view name) = 0;

  // Transaction commands: empty text on success, else the error text.
  virtual std::string begin() = 0;
  virtual std::string commit() = 0;
  virtual std::string rollback() = 0;
  virtual bool in_transaction() = 0;

  // Brings the connection back to the datasource's own state (no open transaction, the
  // configured database or default search path). False when it must not be reused.
  virtual bool reset_for_pool() = 0;
  // Cheap liveness check before an idle connection is handed out again.
  virtual bool usable_after_idle(std::chrono::steady_clock::duration idle_for) = 0;
};

struct PoolStats {
  std::size_t size = 0;    // connections open or being opened
  std::size_t idle = 0;
  std::size_t in_use = 0;
  std::size_t max_size = 0;
};

class ConnectionPool {
 public:
  // Opens one connection; throws DbError with the client's message when it cannot.
  using Factory = std::function<std::unique_ptr<NativeConnection>()>;

  ConnectionPool(Factory factory, std::size_t max_size);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Opens the pool's first connection (a pool holds at least one). Throws DbError.
  void open_first();
  // A connection for the caller alone: an idle one, else a new one while below the bound, else
  // waits for one to come back. Throws DbError when a new connection cannot be opened.
  std::unique_ptr<NativeConnection> acquire();
  // Takes a connection back: reset and kept idle, or closed when it cannot be reused.
  void release(std::unique_ptr<NativeConnection> conn);
  // Closes idle connections now and the others as they come back; with `wait`, returns only
  // when all are closed.
  void close(bool wait = true);

  std::size_t idle_count() const;
  PoolStats stats() const;

 private:
  struct Idle {
    std::unique_ptr<NativeConnection> conn;
    std::chrono::steady_clock::time_point since;
  };
  void drop_one();

  Factory factory_;
  const std::size_t max_size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::size_t size_ = 0;
  bool closed_ = false;
};

// One pooled connection held by one caller until release or destruction. A transaction still
// open at that point is rolled back; a database or schema selected for the lease is undone.
class LeasedConnection {
 public:
  LeasedConnection() = default;
  LeasedConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<NativeConnection> conn);
  LeasedConnection(LeasedConnection&& other) noexcept = default;
  LeasedConnection& operator=(LeasedConnection&& other) noexcept;
  ~LeasedConnection();

  explicit operator bool() const { return conn_ != nullptr; }

  // One statement on the held connection; same shapes as the driver's execute.
  QueryResult execute(std::string_view sql, const SqlParams& params = {});
  // One statement, unshaped (rows of every result set).
  StatementResult run(std::string_view sql, const SqlParams& params = {});

  // Throw DbError "Ошибка начала транзакции: ..." / "Ошибка фиксации транзакции: ...".
  void begin();
  void commit();
  // Never throws; a failure is logged as "Ошибка отката транзакции: ...".
  void rollback();
  bool in_transaction() const;

  // Gives the connection back to its pool now.
  void release();

  NativeConnection* native() { return conn_.get(); }

 private:
  NativeConnection& checked();
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<NativeConnection> conn_;
};

}  // namespace qv::db
