/*
 * Ties the admin's browser session to its row in `sessions`. At sign-in a record is built and then
 * written into the session together with a fresh CSRF token; later checks look up the row by
 * session id, and signing out ends that row before the browser session is cleared. Database errors
 * in the check and the sign-out are logged and do not reach the caller.
 */
#include "identity/admin_session.hpp"

#include "db/database_manager.hpp"
#include "db/models.hpp"
#include "http/context.hpp"
#include "identity/auth_service.hpp"
#include "identity/csrf.hpp"
#include "kernel/logger.hpp"

namespace qv::identity {

namespace {

const Logger& session_log() {
  static const Logger l("web.decorators");
  return l;
}

}  // namespace

// Each doubtful case answers false: no row, a flag that is neither boolean nor number, or an
// expiry that is not a readable text. The flag is accepted as true or as a non-zero number.
bool admin_session_row_active(db::DatabaseManager& db, const std::string& session_id, UtcTime now) {
  try {
    db::RawQueryOptions o;
    o.system_internal = true;
    o.allowed_operations = {"SELECT"};
    Json r = db.raw_query("SELECT is_active, expires_at FROM sessions WHERE session_id = %s LIMIT 1", {session_id}, o);
    if (!r.value("success", false) || !r.contains("data") || r["data"].empty()) return false;
    const Json& row = r["data"][0];
    const Json& active = row.value("is_active", Json());
    bool is_active = active.is_boolean() ? active.get<bool>()
                     : active.is_number() ? active.get<double>() != 0
                                          : false;
    if (!is_active) return false;
    const Json& exp = row.value("expires_at", Json());
    if (!exp.is_string()) return false;
    auto dt = parse_isoformat(exp.get<std::string>());
    // The expiry moment itself no longer counts: with expires_at 12:00:00 and now 12:00:00 the
    // answer is false.
    return dt && dt->to_utc() > now;
  } catch (const std::exception& e) {
    session_log().warning("Проверка сессии не удалась: %s", e.what());
    return false;
  }
}

Json admin_session_record(const db::models::User& user, const std::vector<std::string>& permissions,
                          const std::string& session_id) {
  std::string role = user.get_role_type();
  // Only `user_role` gets the fallback: an empty role type is stored as role "" and user_role
  // "operator". The copy must be made before `role` is moved into the record.
  std::string user_role = role.empty() ? "operator" : role;
  return Json{{"authenticated", true},
              {"user_id", user.id},
              {"username", user.username},
              {"is_admin", user.is_admin},
              {"role", std::move(role)},
              {"user_role", std::move(user_role)},
              {"permissions", permissions},
              {"_id", session_id}};
}

void write_admin_session(http::Session& session, const Json& record) {
  for (auto it = record.begin(); it != record.end(); ++it) session.set(it.key(), it.value());
  // The old token is removed first, so that the next call finds none to keep.
  session.erase(CSRF_SESSION_KEY);
  ensure_csrf_token(session);
}

void clear_admin_session(http::RequestContext& ctx, AuthService& auth) {
  Json id = ctx.session().get("_id");
  if (id.is_string() && !id.get<std::string>().empty()) {
    try {
      auth.end_session(id.get<std::string>());
    } catch (const std::exception& e) {
      session_log().error("Не удалось завершить сессию: %s", e.what());
    }
  }
  // Runs even when ending the row failed or there was no usable id, so this browser is signed out
  // either way.
  ctx.session().clear();
}

}  // namespace qv::identity
