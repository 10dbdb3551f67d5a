#pragma once
// Numbered snapshots of the whole rule list in routing_rule_history. Rows are only inserted;
// a restore stores a new version. Calls block on the database: worker threads only.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/clock.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::db {
class OrmEngine;
}

namespace qv::gateway {

class RoutingHistoryManager {
 public:
  // Without an engine, sessions come from the process-wide one.
  explicit RoutingHistoryManager(std::shared_ptr<db::OrmEngine> engine = nullptr,
                                 std::shared_ptr<Clock> clock = Clock::system());

  // {success, version, id} or {success false, error}. Writers are serialised, so versions
  // have no gaps or duplicates.
  Json save_snapshot(const Json& rules, std::optional<int64_t> changed_by = std::nullopt,
                     const std::string& change_type = "update",
                     const std::optional<std::string>& description = std::nullopt);
  // Newest first: {success, history, total (entries in this page)} or {success false, error, history []}.
  Json get_history(int64_t limit = 50, int64_t offset = 0);
  // {success, version, rules, changed_by, change_type, description, created_at}, or
  // {success false, error "Version N not found"}.
  Json get_version(int64_t version);

 private:
  std::shared_ptr<db::OrmEngine> engine_;
  std::shared_ptr<Clock> clock_;
  Logger log_{"gateway.routing_history"};
};

}  // namespace qv::gateway
