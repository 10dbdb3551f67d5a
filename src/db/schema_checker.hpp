#pragma once
// Brings the core database up to the core schema and reports on it. Every step looks at what
// exists first, so the pass can run any number of times.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {

class DatabaseManager;

class SchemaChecker {
 public:
  explicit SchemaChecker(DatabaseManager& db_manager);

  // The schema pass. True when it ran to its end (single statements may have failed and been
  // logged); false when an unexpected error stopped it.
  bool check_and_migrate();

  // Runs the pass (unless apply_migrations is false), then one row per manifest table and per
  // column check: {success, report, summary{total, ok, failed}} (+ message when the pass failed).
  Json verify_core_schema(bool apply_migrations = true);

 private:
  bool check_columns(std::string_view table);
  bool column_exists(std::string_view table, std::string_view column);
  void migrate_users();
  void migrate_roles();
  void widen_state_table();
  void widen_snapshot_columns();
  void seed_default_roles();
  bool has_table(std::string_view table);
  Json run(std::string_view sql, const Json& params = Json::array());
  Json run_ddl(std::string_view sql);

  DatabaseManager& db_;
  Logger log_;
};

// Keeps "ensure the database" from redoing the whole pass once it has succeeded in this
// process. A pass counts as succeeded when it ran to its end and every manifest table exists
// afterwards; after a failure the next ensure runs it again. Concurrent callers share one run.
class SchemaPassOnce {
 public:
  // Runs the pass unless a previous one succeeded; answers whether the schema is in place.
  bool ensure(DatabaseManager& db);
  // An explicit check request: always runs the pass (sharing a run already in flight).
  bool run(DatabaseManager& db);
  bool done() const;
  // Forget the success, e.g. when another database is attached.
  void reset();

 private:
  bool run_shared(DatabaseManager& db, bool skip_when_done);

  mutable std::mutex mu_;
  bool done_ = false;
  std::shared_future<bool> in_flight_;
};

}  // namespace qv::db
