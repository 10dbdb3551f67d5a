/*
 * Runs the SQL behind group administration, session termination and the action history, and turns
 * result rows into JSON for the caller. A change is committed first and then handed to record,
 * which fills in the acting user and passes it to log_action for a separate insert. Reads build
 * their statement from fixed text plus optional conditions, with values bound as parameters.
 * Because failures are caught in each operation, an empty list, false or 0 can mean either an
 * error or simply nothing found; the log tells them apart.
 */
#include "identity/user_management_service.hpp"

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/clock.hpp"
#include "kernel/time_util.hpp"

namespace qv::identity {

namespace {

// A NULL column becomes JSON null, not an empty string, so the reader can tell a missing time from
// a present one. The two helpers below do the same for text and integers.
Json time_of(const Json& row, std::string_view column) {
  auto t = db::row_opt_time(row, column);
  return t ? Json(isoformat(*t)) : Json();
}

Json text_of(const Json& row, std::string_view column) {
  auto t = db::row_opt_text(row, column);
  return t ? Json(*t) : Json();
}

Json int_column(const Json& row, std::string_view column) {
  auto v = db::row_opt_int(row, column);
  return v ? Json(*v) : Json();
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

UserManagementService::UserManagementService(std::shared_ptr<Clock> clock, std::shared_ptr<db::OrmEngine> engine)
    : clock_(clock ? std::move(clock) : Clock::system()), engine_(std::move(engine)) {}

// Floors instead of rounding, so 10:00:00.900 becomes 10:00:00 and a stored time never lies ahead
// of the clock that gave it.
UtcTime UserManagementService::now() const { return std::chrono::floor<std::chrono::seconds>(utc_now(*clock_)); }

void UserManagementService::record(std::optional<int64_t> acting_user, UserAction action) {
  // No acting user and an id of 0 are treated alike: the change stands but leaves no history
  // entry.
  if (!acting_user || *acting_user == 0) return;
  // Overwrites the 0 that callers put in the first field as a placeholder. The result of
  // log_action is dropped on purpose here, as the change itself is already committed.
  action.user_id = *acting_user;
  log_action(action);
}

Json UserManagementService::create_group(const std::string& name, const std::string& description,
                                         std::optional<int64_t> created_by) {
  try {
    db::Session s = db::session_on(engine_);
    if (s.execute("SELECT id FROM user_groups WHERE name = :name", Json{{"name", name}}).first())
      return Json{{"success", false}, {"error", "Группа с именем " + quoted(name) + " уже существует"}};
    // Taken once, so the time stored in the row and the time returned to the caller are the same
    // second.
    const UtcTime created = now();
    auto ins = s.execute(
        "INSERT INTO user_groups (name, description, created_at, created_by) "
        "VALUES (:name, :description, :created_at, :created_by)",
        Json{{"name", name},
             {"description", description},
             {"created_at", db::sql_datetime(created)},
             {"created_by", created_by ? Json(*created_by) : Json()}});
    // Commits before the history entry is written: that insert runs outside this session, so it
    // can neither roll the group back nor describe a group that failed to be stored.
    s.commit();
    auto id = static_cast<int64_t>(ins.last_insert_id.value_or(0));
    // The braces fill UserAction in field order: user id, action, resource type, resource id,
    // description. The remaining fields keep their defaults, so success is true.
    record(created_by, {0, "create", "user_group", id, "Создана группа " + quoted(name)});
    return Json{
        {"success", true},
        {"group", {{"id", id}, {"name", name}, {"description", description}, {"created_at", isoformat(created)}}}};
  } catch (const std::exception& e) {
    log_.error("Error creating user group: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

Json UserManagementService::get_all_groups() {
  try {
    // The LEFT JOIN keeps groups without members, and COUNT(m.user_id) skips the NULL such a group
    // gets from it. An empty group thus counts 0, where COUNT(*) would give 1.
    auto res = db::execute_once(
        engine_,
        "SELECT g.id, g.name, g.description, g.created_at, COUNT(m.user_id) AS user_count FROM user_groups g "
        "LEFT JOIN user_group_membership m ON m.group_id = g.id "
        "GROUP BY g.id, g.name, g.description, g.created_at ORDER BY g.id");
    Json out = Json::array();
    for (const auto& r : res.rows) {
      out.push_back(Json{{"id", db::row_int(r, "id")},
                         {"name", db::row_text(r, "name")},
                         {"description", db::row_text(r, "description")},
                         {"created_at", time_of(r, "created_at")},
                         {"user_count", db::row_int(r, "user_count")}});
    }
    return out;
  } catch (const std::exception& e) {
    log_.error("Error getting user groups: %s", e.what());
    return Json::array();
  }
}

bool UserManagementService::add_user_to_group(int64_t user_id, int64_t group_id, std::optional<int64_t> changed_by) {
  try {
    db::Session s = db::session_on(engine_);
    const Json ids{{"user_id", user_id}, {"group_id", group_id}};
    // Fetches the name as well as proving that the group exists; the history text below reuses it.
    auto group = s.execute("SELECT name FROM user_groups WHERE id = :group_id", ids);
    if (!s.execute("SELECT id FROM users WHERE id = :user_id", ids).first() || !group.first()) return false;
    // An existing membership returns before the insert and the record, so repeating the call adds
    // neither a second row nor another history entry.
    if (s.execute("SELECT user_id FROM user_group_membership WHERE user_id = :user_id AND group_id = :group_id", ids)
            .first())
      return true;
    s.execute("INSERT INTO user_group_membership (user_id, group_id) VALUES (:user_id, :group_id)", ids);
    s.commit();
    record(changed_by, {0, "update", "user", user_id,
                        "Пользователь добавлен в группу " + quoted(db::row_text(*group.first(), "name"))});
    return true;
  } catch (const std::exception& e) {
    log_.error("Error adding user to group: %s", e.what());
    return false;
  }
}

bool UserManagementService::remove_user_from_group(int64_t user_id, int64_t group_id,
                                                   std::optional<int64_t> changed_by) {
  try {
    db::Session s = db::session_on(engine_);
    const Json ids{{"user_id", user_id}, {"group_id", group_id}};
    // The number of deleted rows is not looked at, so the history entry below is written even when
    // the user was not in the group.
    s.execute("DELETE FROM user_group_membership WHERE user_id = :user_id AND group_id = :group_id", ids);
    auto group = s.execute("SELECT name FROM user_groups WHERE id = :group_id", ids);
    s.commit();
    // Falls back to the number when the group row no longer exists: for group 7 the text then ends
    // in "ID 7".
    std::string named = group.first() ? quoted(db::row_text(*group.first(), "name")) : "ID " + std::to_string(group_id);
    record(changed_by, {0, "update", "user", user_id, "Пользователь удален из группы " + named});
    return true;
  } catch (const std::exception& e) {
    log_.error("Error removing user from group: %s", e.what());
    return false;
  }
}

Json UserManagementService::get_active_sessions(std::optional<int64_t> user_id) {
  try {
    // The LEFT JOIN keeps a session whose user row is missing; its username then comes out as
    // null.
    std::string sql =
        "SELECT s.id, s.user_id, u.username, s.session_id, s.ip_address, s.user_agent, s.created_at, s.expires_at, "
        "s.last_activity, s.is_active FROM sessions s LEFT JOIN users u ON u.id = s.user_id "
        "WHERE s.is_active = TRUE AND s.expires_at > :now";
    // The expiry is compared with the service's clock, not the database's, so an injected clock
    // decides which sessions count as live.
    Json params{{"now", db::sql_datetime(now())}};
    db::and_where(sql, params, user_id, "s.user_id = :user_id", "user_id");
    // Appended last because and_where may still add a condition, and conditions must precede ORDER
    // BY. The id settles the order of sessions with the same last activity.
    sql += " ORDER BY s.last_activity DESC, s.id DESC";
    auto res = db::execute_once(engine_, sql, params);
    Json out = Json::array();
    for (const auto& r : res.rows) {
      out.push_back(Json{{"id", db::row_int(r, "id")},
                         {"user_id", db::row_int(r, "user_id")},
                         {"username", text_of(r, "username")},
                         {"session_id", db::row_text(r, "session_id")},
                         {"ip_address", text_of(r, "ip_address")},
                         {"user_agent", text_of(r, "user_agent")},
                         {"created_at", time_of(r, "created_at")},
                         {"expires_at", time_of(r, "expires_at")},
                         {"last_activity", time_of(r, "last_activity")},
                         {"is_active", db::row_bool(r, "is_active")}});
    }
    return out;
  } catch (const std::exception& e) {
    log_.error("Error getting active sessions: %s", e.what());
    return Json::array();
  }
}

bool UserManagementService::terminate_session(const std::string& session_id, std::optional<int64_t> terminated_by) {
  try {
    db::Session s = db::session_on(engine_);
    // Matched rows count (the connection reports found rows), so an ended row still counts.
    auto res = s.execute("UPDATE sessions SET is_active = FALSE WHERE session_id = :sid", Json{{"sid", session_id}});
    s.commit();
    if (res.affected_rows == 0) return false;
    // The resource id is a number while a session id is text, so the id field stays empty and the
    // session is named in the description instead.
    record(terminated_by,
           {0, "terminate_session", "session", std::nullopt, "Сессия " + session_id + " принудительно завершена"});
    return true;
  } catch (const std::exception& e) {
    log_.error("Error terminating session: %s", e.what());
    return false;
  }
}

int64_t UserManagementService::terminate_user_sessions(int64_t user_id, std::optional<int64_t> terminated_by) {
  try {
    // The is_active condition limits the count to rows this call really ends: with three active
    // rows the first call gives 3 and a second one gives 0.
    auto res =
        db::execute_once(engine_, "UPDATE sessions SET is_active = FALSE WHERE user_id = :user_id AND is_active = TRUE",
                         Json{{"user_id", user_id}});
    const int64_t count = res.affected_rows;
    // Written for a count of 0 too, so the attempt shows in the history even when nothing was left
    // to end.
    record(terminated_by, {0, "terminate_sessions", "user", user_id,
                           "Все сессии пользователя завершены (" + std::to_string(count) + " сессий)"});
    return count;
  } catch (const std::exception& e) {
    log_.error("Error terminating user sessions: %s", e.what());
    return 0;
  }
}

// Must not let a database error escape: record calls it after a commit, inside the caller's try
// block, and an exception would make a change that was stored look like a failure.
bool UserManagementService::log_action(const UserAction& a) {
  try {
    // The time is taken at this insert, so it can be slightly later than the change it describes.
    // Optional fields without a value are stored as NULL.
    db::execute_once(
        engine_,
        "INSERT INTO user_action_history (user_id, action_type, resource_type, resource_id, description, ip_address, "
        "user_agent, success, error_message, created_at) VALUES (:user_id, :action_type, :resource_type, "
        ":resource_id, :description, :ip_address, :user_agent, :success, :error_message, :created_at)",
        Json{{"user_id", a.user_id},
             {"action_type", a.action_type},
             {"resource_type", opt(a.resource_type)},
             {"resource_id", a.resource_id ? Json(*a.resource_id) : Json()},
             {"description", opt(a.description)},
             {"ip_address", opt(a.ip_address)},
             {"user_agent", opt(a.user_agent)},
             {"success", a.success},
             {"error_message", opt(a.error_message)},
             {"created_at", db::sql_datetime(now())}});
    return true;
  } catch (const std::exception& e) {
    log_.error("Error logging user action: %s", e.what());
    return false;
  }
}

Json UserManagementService::get_action_history(std::optional<int64_t> user_id,
                                               const std::optional<std::string>& action_type,
                                               const std::optional<std::string>& resource_type, int64_t limit,
                                               int64_t offset) {
  try {
    // The always-true condition gives the optional filters a WHERE clause to extend, also when
    // none of them is set.
    std::string sql =
        "SELECT h.id, h.user_id, u.username, h.action_type, h.resource_type, h.resource_id, h.description, "
        "h.ip_address, h.user_agent, h.success, h.error_message, h.created_at FROM user_action_history h "
        "LEFT JOIN users u ON u.id = h.user_id WHERE 1 = 1";
    // Negative values are raised to 0, as they are not valid in LIMIT or OFFSET. A limit of -5
    // therefore gives an empty page, not an unlimited one.
    Json params{{"limit", std::max<int64_t>(0, limit)}, {"offset", std::max<int64_t>(0, offset)}};
    if (user_id == 0) user_id.reset();  // 0 names no user
    db::and_where(sql, params, user_id, "h.user_id = :user_id", "user_id");
    db::and_where(sql, params, action_type, "h.action_type = :action_type", "action_type");
    db::and_where(sql, params, resource_type, "h.resource_type = :resource_type", "resource_type");
    // Times are whole seconds, so several records can share one; the id makes the order definite,
    // without which neighbouring pages could repeat or skip records.
    sql += " ORDER BY h.created_at DESC, h.id DESC LIMIT :limit OFFSET :offset";
    auto res = db::execute_once(engine_, sql, params);
    Json out = Json::array();
    for (const auto& r : res.rows) {
      out.push_back(Json{{"id", db::row_int(r, "id")},
                         {"user_id", db::row_int(r, "user_id")},
                         {"username", text_of(r, "username")},
                         {"action_type", db::row_text(r, "action_type")},
                         {"resource_type", text_of(r, "resource_type")},
                         {"resource_id", int_column(r, "resource_id")},
                         {"description", text_of(r, "description")},
                         {"ip_address", text_of(r, "ip_address")},
                         {"user_agent", text_of(r, "user_agent")},
                         {"success", db::row_bool(r, "success", true)},
                         {"error_message", text_of(r, "error_message")},
                         {"created_at", time_of(r, "created_at")}});
    }
    return out;
  } catch (const std::exception& e) {
    log_.error("Error getting action history: %s", e.what());
    return Json::array();
  }
}

}  // namespace qv::identity
