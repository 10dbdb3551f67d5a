#pragma once
// One-time e-mail tokens (`auth_email_tokens`): 32 random bytes as URL-safe base64 (43
// characters) that exist only in the letter; the table keeps their SHA-256 hex digest. A token
// is live while unused and not expired. Calls block on the database (worker pool).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/models.hpp"
#include "identity/public_auth_error.hpp"

namespace qv {
class Clock;
class RandomSource;
}
namespace qv::db {
class OrmEngine;
class Session;
}

namespace qv::identity {

// The stored digest of a raw token: lower-case hex SHA-256 of its bytes.
std::string hash_token(std::string_view raw_token);

struct CreatedEmailToken {
  std::string raw_token;
  db::models::AuthEmailToken row;
};

class EmailTokenRepository {
 public:
  static constexpr int DEFAULT_TTL_HOURS = 24;

  explicit EmailTokenRepository(std::shared_ptr<db::OrmEngine> engine = nullptr, std::shared_ptr<Clock> clock = nullptr,
                                std::shared_ptr<RandomSource> random = nullptr);

  CreatedEmailToken create_token(int64_t user_id, EmailTokenPurpose purpose,
                                 const std::optional<std::string>& new_email = std::nullopt,
                                 int ttl_hours = DEFAULT_TTL_HOURS) const;
  std::optional<db::models::AuthEmailToken> find_by_hash(const std::string& token_hash) const;
  // Marks a live token used inside the caller's transaction; false when it was used already
  // (so two redemptions of one token cannot both pass).
  bool mark_used(db::Session& session, int64_t token_id) const;
  // Marks every unused token of the user (of the purpose, when given; all but `except_token_id`,
  // when given) used.
  void invalidate_user_tokens(int64_t user_id, std::optional<EmailTokenPurpose> purpose = std::nullopt,
                              std::optional<int64_t> except_token_id = std::nullopt) const;

  // The clock's time in whole seconds (the columns hold no fractions).
  UtcTime now() const;
  const std::shared_ptr<db::OrmEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RandomSource> random_;
};

}  // namespace qv::identity
