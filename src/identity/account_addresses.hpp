#pragma once
// Who holds which user name and address. `users.email` has no unique key, so every writer of a
// public account's name or address (registration, a confirmed address change) runs its check
// and its write under one database lock: an address cannot be given out twice.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/named_lock.hpp"

namespace qv::db {
class OrmEngine;
class Session;
}

namespace qv::identity {

// Held for the check and the committed write; waits at most 10 s for the database lock (then
// DbError). Threads of this process queue on a local mutex first, so at most one of them holds
// a pooled connection while it waits for the database lock.
class AccountAddressesLock {
 public:
  explicit AccountAddressesLock(const std::shared_ptr<db::OrmEngine>& engine);

 private:
  std::unique_lock<std::mutex> local_;
  db::NamedLock database_;
};

// Whether another user (not `except_user_id`) has the address as `email`, or also as
// `pending_email` when asked.
bool address_taken(db::Session& session, const std::string& email, std::optional<int64_t> except_user_id,
                   bool pending_too = false);

}  // namespace qv::identity
