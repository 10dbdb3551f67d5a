#pragma once
// Whether an admin session id still names a live `sessions` row. Ending the row (an
// administrator terminating the session) or its expiry signs that browser out.
#include <string>

#include "kernel/time_util.hpp"

namespace qv::db {
class DatabaseManager;
}

namespace qv::identity {

// True when a row with this session_id exists, is_active is true and expires_at lies after now.
// Any failure (no connection, bad row) answers false. Blocking.
bool admin_session_row_active(db::DatabaseManager& db, const std::string& session_id, UtcTime now);

}  // namespace qv::identity
