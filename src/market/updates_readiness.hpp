// Whether the updates subsystem is ready for production, in five gates: configuration, database
// tables, the update agent (agent mode), the in-process settings (in_process mode) and the API
// Explorer. Blocking: callable from any worker thread, never from an io thread.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::market {

// A new UpdatesDbStore on `engine` (null: the process's core database engine) creates its tables,
// then one session reads at most one row of update_jobs, installed_artifacts and rollback_points:
// (true, "") or (false, the error's text). Never throws.
std::pair<bool, std::string> probe_updates_db_tables(std::shared_ptr<db::OrmEngine> engine = nullptr);

struct UpdatesReadinessSources {
  // The resolved updates section (resolved_updates_config), read at each run.
  std::function<Json()> updates_config;
  // The database probe; null: probe_updates_db_tables() on the process's engine.
  std::function<std::pair<bool, std::string>()> probe_db;
  // The API Explorer's readiness report ({production_ready, gates, ...}); an exception fails its
  // gate with the exception's text. Null: the gate fails as unavailable.
  std::function<Json()> api_explorer_readiness;
};

// {execution_mode, production_ready, gates}. A database, agent or API Explorer failure shows only
// in its gate; in agent mode an `agent_timeout_seconds` that is not a number throws
// std::invalid_argument (a value error: 400 at the readiness route).
Json build_updates_readiness(const UpdatesReadinessSources& sources);

}  // namespace qv::market
