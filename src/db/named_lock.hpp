#pragma once
// A database-wide named lock: MySQL GET_LOCK, PostgreSQL session advisory lock. It lives on a
// connection of its own for the object's lifetime, so a transaction run on another session
// under it commits before the lock is given back: the next holder sees that work.
#include <chrono>
#include <memory>
#include <string>

#include "db/connection_pool.hpp"

namespace qv::db {

class OrmEngine;

class NamedLock {
 public:
  // Waits at most `timeout` for the lock; throws DbError when it is not had by then or the
  // database fails. Without an engine, the process-wide one.
  NamedLock(std::shared_ptr<OrmEngine> engine, std::string name, std::chrono::seconds timeout);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  std::shared_ptr<OrmEngine> engine_;
  std::string name_;
  LeasedConnection conn_;
};

}  // namespace qv::db
