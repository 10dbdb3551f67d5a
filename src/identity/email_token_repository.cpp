/*
 * Issues, looks up and retires the one-time tokens sent by e-mail. The raw token is handed out
 * once, by the call that creates it; from then on a row is found only through the digest, so a
 * caller redeeming a token hashes it with hash_token and passes the result to find_by_hash.
 * Redemption ends with mark_used, which runs in the caller's session, while the other statements
 * go through the engine directly. Times come from one clock cut to whole seconds.
 */
#include "identity/email_token_repository.hpp"

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/clock.hpp"
#include "kernel/digest.hpp"
#include "kernel/time_util.hpp"

namespace qv::identity {

namespace {

constexpr std::size_t kTokenBytes = 32;

// A row without an expiry gets the zero time, the epoch, so a comparison with the present finds it
// expired rather than valid without end.
db::models::AuthEmailToken token_from_row(const Json& r) {
  db::models::AuthEmailToken t;
  t.id = db::row_int(r, "id");
  t.user_id = db::row_int(r, "user_id");
  t.token_hash = db::row_text(r, "token_hash");
  t.purpose = db::row_text(r, "purpose");
  t.new_email = db::row_opt_text(r, "new_email");
  t.expires_at = db::row_opt_time(r, "expires_at").value_or(UtcTime{});
  t.used_at = db::row_opt_time(r, "used_at");
  t.created_at = db::row_opt_time(r, "created_at");
  return t;
}

}  // namespace

std::string hash_token(std::string_view raw_token) { return sha256_hex(raw_token); }

EmailTokenRepository::EmailTokenRepository(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock,
                                           std::shared_ptr<RandomSource> random)
    : engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : Clock::system()),
      random_(random ? std::move(random) : RandomSource::secure()) {}

UtcTime EmailTokenRepository::now() const { return std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)); }

// The digest and both times are computed once and used for the returned row as well as the insert,
// so the two agree. Created at 10:00:00.8 with a lifetime of 24 hours, a token carries 10:00:00
// and 10:00:00 the next day.
CreatedEmailToken EmailTokenRepository::create_token(int64_t user_id, EmailTokenPurpose purpose,
                                                     const std::optional<std::string>& new_email,
                                                     int ttl_hours) const {
  CreatedEmailToken out;
  out.raw_token = random_->urlsafe_token(kTokenBytes);
  auto& row = out.row;
  row.user_id = user_id;
  row.token_hash = hash_token(out.raw_token);
  row.purpose = std::string(to_text(purpose));
  row.new_email = new_email;
  row.created_at = now();
  row.expires_at = *row.created_at + std::chrono::hours(ttl_hours);
  auto ins = db::execute_once(
      engine_,
      "INSERT INTO auth_email_tokens (user_id, token_hash, purpose, new_email, expires_at, created_at) "
      "VALUES (:user_id, :hash, :purpose, :new_email, :expires_at, :created_at)",
      Json{{"user_id", user_id},
           {"hash", row.token_hash},
           {"purpose", row.purpose},
           {"new_email", new_email ? Json(*new_email) : Json()},
           {"expires_at", db::sql_datetime(row.expires_at)},
           {"created_at", db::sql_datetime(*row.created_at)}});
  row.id = static_cast<int64_t>(ins.last_insert_id.value_or(0));
  return out;
}

// Used and expired rows are returned too: the query filters on the digest alone, so the caller has
// to look at `used_at` and `expires_at`.
std::optional<db::models::AuthEmailToken> EmailTokenRepository::find_by_hash(const std::string& token_hash) const {
  auto res = db::execute_once(engine_,
                              "SELECT id, user_id, token_hash, purpose, new_email, expires_at, used_at, created_at "
                              "FROM auth_email_tokens WHERE token_hash = :hash",
                              Json{{"hash", token_hash}});
  if (!res.first()) return std::nullopt;
  return token_from_row(*res.first());
}

// The `used_at IS NULL` condition makes test and update one statement, so a second redemption
// changes no row and gets false. The expiry is not part of the condition.
bool EmailTokenRepository::mark_used(db::Session& session, int64_t token_id) const {
  auto res = session.execute("UPDATE auth_email_tokens SET used_at = :now WHERE id = :id AND used_at IS NULL",
                             Json{{"now", db::sql_datetime(now())}, {"id", token_id}});
  return res.affected_rows > 0;
}

void EmailTokenRepository::invalidate_user_tokens(int64_t user_id, std::optional<EmailTokenPurpose> purpose,
                                                  std::optional<int64_t> except_token_id) const {
  // Rows already used are skipped, which keeps their original time of use.
  std::string sql = "UPDATE auth_email_tokens SET used_at = :now WHERE user_id = :user_id AND used_at IS NULL";
  Json params{{"now", db::sql_datetime(now())}, {"user_id", user_id}};
  std::optional<std::string> purpose_text;
  if (purpose) purpose_text = std::string(to_text(*purpose));
  db::and_where(sql, params, purpose_text, "purpose = :purpose", "purpose");
  db::and_where(sql, params, except_token_id, "id <> :except_id", "except_id");
  db::execute_once(engine_, sql, params);
}

}  // namespace qv::identity
