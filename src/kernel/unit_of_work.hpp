#pragma once
#include <exception>

namespace qv {

// A scope of work that commits or rolls back as one. Blocking calls, as for Repository.
class UnitOfWork {
 public:
  virtual ~UnitOfWork() = default;
  virtual void enter() = 0;
  // `error` is the failure that ended the scope, or null when it ended normally.
  virtual void exit(std::exception_ptr error) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
};

}  // namespace qv
