#pragma once
// The admin session: the record a login writes into the signed session cookie, the `sessions`
// row it names under `_id`, and signing out. A session counts as signed in only while that row
// is active and unexpired, so ending the row or its expiry signs the browser out.
#include <string>
#include <vector>

#include "kernel/json.hpp"
#include "kernel/time_util.hpp"

namespace qv::db {
class DatabaseManager;
}
namespace qv::db::models {
struct User;
}
namespace qv::http {
class RequestContext;
class Session;
}

namespace qv::identity {

class AuthService;

// True when a row with this session_id exists, is_active is true and expires_at lies after now.
// Any failure (no connection, bad row) answers false. Blocking.
bool admin_session_row_active(db::DatabaseManager& db, const std::string& session_id, UtcTime now);

// The keys a login writes: authenticated, user_id, username, is_admin, role (the role type:
// "super_admin" for an administrator, else the role's type, else ""), user_role (role, or
// "operator" when empty), permissions, and _id, the session id of the login's `sessions` row.
Json admin_session_record(const db::models::User& user, const std::vector<std::string>& permissions,
                          const std::string& session_id);
// Writes the record into the session (keys already there stay) and gives it a new CSRF token: a
// token planted in the session before the sign-in does not outlive it.
void write_admin_session(http::Session& session, const Json& record);

// Signs the request's browser out: ends the `sessions` row named by `_id` (a copied cookie dies
// with it; a failure is logged) and clears the whole session. Blocking.
void clear_admin_session(http::RequestContext& ctx, AuthService& auth);

}  // namespace qv::identity
