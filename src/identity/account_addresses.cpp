/*
 * Serialises changes to public accounts' addresses and looks up whether an address is already
 * held; the lock is meant to span both the lookup and the caller's commit.
 */
#include "identity/account_addresses.hpp"

#include "db/orm_session.hpp"

namespace qv::identity {

namespace {

std::mutex& local_accounts_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

AccountAddressesLock::AccountAddressesLock(const std::shared_ptr<db::OrmEngine>& engine)
    : local_(local_accounts_mutex()), database_(engine, "quillvane.public_accounts", std::chrono::seconds(10)) {}

bool address_taken(db::Session& session, const std::string& email, std::optional<int64_t> except_user_id,
                   bool pending_too) {
  // The parentheses matter: a further AND condition is appended, and without them it would bind to
  // `pending_email` alone.
  std::string sql = pending_too ? "SELECT id FROM users WHERE (email = :email OR pending_email = :email)"
                                : "SELECT id FROM users WHERE email = :email";
  Json params{{"email", email}};
  db::and_where(sql, params, except_user_id, "id <> :id", "id");
  sql += " LIMIT 1";
  return session.execute(sql, params).first() != nullptr;
}

}  // namespace qv::identity
