#include "identity/admin_session.hpp"

#include "db/database_manager.hpp"
#include "kernel/logger.hpp"

namespace qv::identity {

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
    return dt && dt->to_utc() > now;
  } catch (const std::exception& e) {
    static const Logger log("web.decorators");
    log.warning("Проверка сессии не удалась: %s", e.what());
    return false;
  }
}

}  // namespace qv::identity
