#pragma once
// Signed-in admin API calls for the tests, until the admin login exists: a signed session cookie
// and a live `sessions` row for it.
#include <string>

#include "db/core_schema.hpp"
#include "db/schema_test_db.hpp"
#include "http/client_types.hpp"
#include "http/session.hpp"
#include "kernel/json.hpp"

namespace qv::hosttest {

// The administrator (user 1, session "live") and an operator (user 2, session "oplive"), with
// their `users` and `sessions` rows; the tables are made first unless the schema pass did.
inline void seed_admin_sessions(test::ScratchDatabase& db, bool create_tables = true) {
  if (create_tables)
    for (const char* t : {"roles", "users", "sessions"}) db.sql(std::string(db::core_table_ddl(t)));
  db.sql("INSERT INTO users (id, username, password, is_admin) VALUES (1, 'admin', 'x', 1), (2, 'op', 'x', 0)");
  db.sql("INSERT INTO sessions (user_id, session_id, created_at, expires_at, last_activity, is_active) VALUES "
         "(1, 'live', NOW(), NOW() + INTERVAL 1 DAY, NOW(), 1), (2, 'oplive', NOW(), NOW() + INTERVAL 1 DAY, NOW(), 1)");
}

inline Json admin_session() {
  return Json{{"authenticated", true}, {"_id", "live"}, {"is_admin", true}, {"user_id", 1}};
}
inline Json operator_session() {
  return Json{{"authenticated", true}, {"_id", "oplive"}, {"is_admin", false}, {"user_id", 2}};
}

// The Cookie header of a session signed with the application's secret key.
inline std::pair<std::string, std::string> session_cookie(const Json& session, const std::string& secret) {
  return {"Cookie", "session=" + http::sign_session(session, secret)};
}

struct JsonReply {
  int status;
  Json body;  // the parsed body, or its text when it is not JSON
};
inline JsonReply json_reply(const http::ClientResponse& r) {
  Json parsed;
  try {
    parsed = Json::parse(r.body);
  } catch (...) {
    parsed = r.body;
  }
  return {r.status, std::move(parsed)};
}

}  // namespace qv::hosttest
