#pragma once
// First-start bootstrap: when the application's own credentials cannot connect, create the
// configured database and user with the server administrator's credentials (database.root).
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv::db {

// Reads the top-level keys of a `database` section (`connections` is not read). Answers
// (true, "ok") when the application connects already, (true, "БД и пользователь созданы через
// root") after creating what was missing, else (false, reason). Throws std::invalid_argument
// only for a port that is not a number. Blocking: run it on the worker pool.
std::pair<bool, std::string> bootstrap_database(const Json& section);

}  // namespace qv::db
