#pragma once
// Administrator operations on user groups, on the admin sessions' `sessions` rows and on the
// history of user actions. Changes made for a signed-in user (a non-zero acting id) are
// recorded in that history; a failed record never undoes the change. Every operation catches
// its errors, logs them and answers a neutral value. Stateless; each call runs on its own short
// ORM sessions and blocks (worker pool only).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"
#include "kernel/time_util.hpp"

namespace qv {
class Clock;
}
namespace qv::db {
class OrmEngine;
}

namespace qv::identity {

// One row of `user_action_history` (the acting user and what was done).
struct UserAction {
  int64_t user_id = 0;
  std::string action_type;
  std::optional<std::string> resource_type;
  std::optional<int64_t> resource_id;
  std::optional<std::string> description;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  bool success = true;
  std::optional<std::string> error_message;
};

class UserManagementService {
 public:
  // Without a clock the system clock; without an engine the process-wide ORM engine.
  explicit UserManagementService(std::shared_ptr<Clock> clock = nullptr,
                                 std::shared_ptr<db::OrmEngine> engine = nullptr);

  // {success: true, group: {id, name, description, created_at}} or {success: false, error}.
  Json create_group(const std::string& name, const std::string& description = "",
                    std::optional<int64_t> created_by = std::nullopt);
  // [{id, name, description, created_at, user_count}]
  Json get_all_groups();
  // False when the user or the group does not exist; a present membership is true unchanged.
  bool add_user_to_group(int64_t user_id, int64_t group_id, std::optional<int64_t> changed_by = std::nullopt);
  // True also for a user who was no member.
  bool remove_user_from_group(int64_t user_id, int64_t group_id, std::optional<int64_t> changed_by = std::nullopt);

  // Active (is_active and unexpired) sessions, of one user when given, latest activity first:
  // [{id, user_id, username, session_id, ip_address, user_agent, created_at, expires_at,
  //   last_activity, is_active}]
  Json get_active_sessions(std::optional<int64_t> user_id = std::nullopt);
  // Ends the row (kept, is_active false): its browser is signed out. False for an unknown id.
  bool terminate_session(const std::string& session_id, std::optional<int64_t> terminated_by = std::nullopt);
  // Ends every row of the user still marked active, expired ones included; gives their number.
  int64_t terminate_user_sessions(int64_t user_id, std::optional<int64_t> terminated_by = std::nullopt);

  // Writes one history record; whether it was stored.
  bool log_action(const UserAction& action);
  // Records newest first; each filter applies when given (a user id of 0 is none):
  // [{id, user_id, username, action_type, resource_type, resource_id, description, ip_address,
  //   user_agent, success, error_message, created_at}]
  Json get_action_history(std::optional<int64_t> user_id = std::nullopt,
                          const std::optional<std::string>& action_type = std::nullopt,
                          const std::optional<std::string>& resource_type = std::nullopt, int64_t limit = 100,
                          int64_t offset = 0);

 private:
  // A record of a change made for the acting user; nothing without one.
  void record(std::optional<int64_t> acting_user, UserAction action);
  // The clock's time in whole seconds (the columns hold no fractions).
  UtcTime now() const;

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<db::OrmEngine> engine_;
  Logger log_{"identity.user_management"};
};

}  // namespace qv::identity
