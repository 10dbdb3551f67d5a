/*
 * Hands out database connections up to a fixed bound and takes them back for reuse. size_ counts
 * idle, lent and still opening connections; it and idle_ change only under mu_, while connecting,
 * probing, resetting and closing run outside the lock because they may block. A caller gets a
 * connection from acquire, usually wraps it in a LeasedConnection, and its release brings it back
 * to idle_ or gives up its slot through drop_one.
 */
#include "db/connection_pool.hpp"

#include "kernel/logger.hpp"

namespace qv::db {

namespace {
// An idle connection older than this is checked with a round trip before it is handed out.
constexpr auto kCheckAfterIdle = std::chrono::seconds(5);

Logger& pool_log() {
  static Logger log("db.pool");
  return log;
}
}  // namespace

// A bound of 0 is raised to 1, since acquire would otherwise wait until the pool is closed.
ConnectionPool::ConnectionPool(Factory factory, std::size_t max_size)
    : factory_(std::move(factory)), max_size_(max_size < 1 ? 1 : max_size) {}

ConnectionPool::~ConnectionPool() {
  // Leases keep the pool alive, so nothing is in use here.
  std::vector<Idle> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
}

void ConnectionPool::open_first() {
  {
    std::lock_guard lk(mu_);
    // The slot is taken before connecting, so concurrent callers of acquire already count it.
    ++size_;
  }
  std::unique_ptr<NativeConnection> conn;
  try {
    conn = factory_();
  } catch (...) {
    drop_one();
    throw;
  }
  std::lock_guard lk(mu_);
  idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
}

void ConnectionPool::drop_one() {
  {
    std::lock_guard lk(mu_);
    --size_;
  }
  // Wakes everyone, because callers waiting for room and a close waiting for zero share this
  // condition variable.
  cv_.notify_all();
}

std::unique_ptr<NativeConnection> ConnectionPool::acquire() {
  for (;;) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !idle_.empty() || size_ < max_size_; });
    if (closed_) throw DbError(std::string(kNoConnectionMessage));
    if (!idle_.empty()) {
      // The most recently returned connection goes out first, so it is the least likely to need
      // the check.
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      const auto idle_for = std::chrono::steady_clock::now() - item.since;
      if (idle_for < kCheckAfterIdle || item.conn->usable_after_idle(idle_for)) return std::move(item.conn);
      // Closed before its slot is given up, so the number of open connections stays within the
      // bound.
      item.conn.reset();  // went away while idle: open another in its place
      drop_one();
      continue;
    }
    // Reserves the slot while still locked: with a bound of 5 and 4 taken, only one of two callers
    // may connect and the other waits.
    ++size_;
    lk.unlock();
    try {
      return factory_();
    } catch (...) {
      drop_one();
      throw;
    }
  }
}

void ConnectionPool::release(std::unique_ptr<NativeConnection> conn) {
  if (!conn) return;
  bool keep = false;
  try {
    keep = conn->reset_for_pool();
  } catch (const std::exception& e) {
    pool_log().debug("reset of a pooled connection failed: %s", e.what());
  }
  {
    std::unique_lock lk(mu_);
    // After close, even a reusable connection is dropped, which is how size_ reaches zero.
    if (keep && !closed_) {
      idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
      lk.unlock();
      cv_.notify_one();
      return;
    }
  }
  conn.reset();
  drop_one();
}

void ConnectionPool::close(bool wait) {
  std::vector<Idle> idle;
  std::unique_lock lk(mu_);
  closed_ = true;
  idle.swap(idle_);
  // With 5 connections of which 3 are idle, 2 remain, and those leave through release.
  size_ -= idle.size();
  lk.unlock();
  idle.clear();
  cv_.notify_all();
  if (!wait) return;
  lk.lock();
  // Must not be called by a thread that still holds a lease, as the wait ends only when that lease
  // is returned.
  cv_.wait(lk, [&] { return size_ == 0; });
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

PoolStats ConnectionPool::stats() const {
  std::lock_guard lk(mu_);
  // in_use also includes connections still being opened.
  return PoolStats{size_, idle_.size(), size_ - idle_.size(), max_size_};
}

// --- LeasedConnection ---

LeasedConnection::LeasedConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<NativeConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

LeasedConnection& LeasedConnection::operator=(LeasedConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far must go back first, or its slot would stay counted in the old
    // pool.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

LeasedConnection::~LeasedConnection() { release(); }

void LeasedConnection::release() {
  if (!conn_) return;
  auto conn = std::move(conn_);
  // Moving both members out makes a second release, or the destructor after it, do nothing; the
  // local pointer keeps the pool alive during the call.
  auto pool = std::move(pool_);
  if (pool) pool->release(std::move(conn));
}

NativeConnection& LeasedConnection::checked() {
  if (!conn_) throw DbError(std::string(kNoConnectionMessage));
  return *conn_;
}

QueryResult LeasedConnection::execute(std::string_view sql, const SqlParams& params) {
  return checked().execute(sql, params);
}

StatementResult LeasedConnection::run(std::string_view sql, const SqlParams& params) {
  return checked().run(sql, params);
}

void LeasedConnection::begin() {
  auto err = checked().begin();
  if (!err.empty()) throw DbError("Ошибка начала транзакции: " + err);
}

void LeasedConnection::commit() {
  auto err = checked().commit();
  if (!err.empty()) throw DbError("Ошибка фиксации транзакции: " + err);
}

void LeasedConnection::rollback() {
  if (!conn_) return;
  auto err = conn_->rollback();
  if (!err.empty()) pool_log().error("Ошибка отката транзакции: %s", err);
}

bool LeasedConnection::in_transaction() const { return conn_ && conn_->in_transaction(); }

}  // namespace qv::db
