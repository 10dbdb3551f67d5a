/*
 * Stores the rule list it is given as a numbered database row and reads rows back as JSON.
 * save_snapshot takes the highest number, adds one and inserts under one process-wide lock;
 * get_history and get_version only select, and both turn rows into JSON through entry_of. Each of
 * the three opens its own session, from the given engine or else from db::get_session(). Failures
 * come back as a result with success false, so callers check that field rather than catch.
 */
#include "gateway/routing/routing_history_manager.hpp"

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/time_util.hpp"
#include "kernel/json_reader.hpp"

namespace qv::gateway {

namespace {

// Every manager of the process shares it: two managers must not hand out the same number.
std::mutex& process_write_mutex() {
  static std::mutex mu;
  return mu;
}

// Turns a history row into the JSON handed to callers. Rule text that cannot be parsed gives an
// empty list, so one damaged row does not fail a whole page; an absent changed_by, description or
// created_at becomes null.
Json entry_of(const Json& row) {
  Json rules;
  try {
    rules = read_json_or_throw(db::row_text(row, "rules_json", "[]"));
  } catch (const std::exception&) {
    rules = Json::array();
  }
  auto changed_by = db::row_opt_int(row, "changed_by");
  auto description = db::row_opt_text(row, "description");
  auto created = db::row_opt_time(row, "created_at");
  return Json{{"id", db::row_int(row, "id")},
              {"version", db::row_int(row, "version")},
              {"rules", std::move(rules)},
              {"changed_by", changed_by ? Json(*changed_by) : Json()},
              {"change_type", db::row_text(row, "change_type")},
              {"description", description ? Json(*description) : Json()},
              {"created_at", created ? Json(isoformat(*created)) : Json()}};
}

}  // namespace

// A null clock is replaced by the system one, as save_snapshot dereferences it. A null engine is
// kept and decides at each call where the session comes from.
RoutingHistoryManager::RoutingHistoryManager(std::shared_ptr<db::OrmEngine> engine, std::shared_ptr<Clock> clock)
    : engine_(std::move(engine)), clock_(clock ? std::move(clock) : Clock::system()) {}

Json RoutingHistoryManager::save_snapshot(const Json& rules, std::optional<int64_t> changed_by,
                                          const std::string& change_type,
                                          const std::optional<std::string>& description) {
  try {
    // Declared before the session, the lock is released after it: reading the highest number,
    // inserting and committing are one step for other writers of the process.
    std::lock_guard lock(process_write_mutex());
    db::Session s = engine_ ? db::Session(engine_) : db::get_session();
    auto top = s.execute("SELECT MAX(version) AS v FROM routing_rule_history");
    // MAX over an empty table gives NULL, which row_int replaces by 0, so the first version is 1;
    // after version 7 comes 8.
    int64_t next = (top.first() ? db::row_int(*top.first(), "v", 0) : 0) + 1;
    std::string desc = description ? *description : "Изменение правил маршрутизации (" + change_type + ")";
    auto ins = s.execute(
        "INSERT INTO routing_rule_history (version, rules_json, changed_by, change_type, description, created_at) "
        "VALUES (:version, :rules_json, :changed_by, :change_type, :description, :created_at)",
        Json{{"version", next},
             {"rules_json", (rules.is_array() ? rules : Json::array()).dump()},
             {"changed_by", changed_by ? Json(*changed_by) : Json()},
             {"change_type", change_type},
             {"description", desc},
             {"created_at", db::sql_datetime(utc_now(*clock_))}});
    s.commit();
    int64_t id = static_cast<int64_t>(ins.last_insert_id.value_or(0));
    log_.info("Routing rules snapshot saved", field("version", next), field("change_type", change_type),
              field("changed_by", changed_by ? Json(*changed_by) : Json()));
    return Json{{"success", true}, {"version", next}, {"id", id}};
  } catch (const std::exception& e) {
    log_.error("Error saving routing history: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

Json RoutingHistoryManager::get_history(int64_t limit, int64_t offset) {
  try {
    db::Session s = engine_ ? db::Session(engine_) : db::get_session();
    // A negative limit or offset counts as 0: a limit of -5 gives an empty page.
    auto res = s.execute(
        "SELECT id, version, rules_json, changed_by, change_type, description, created_at FROM routing_rule_history "
        "ORDER BY version DESC LIMIT :limit OFFSET :offset",
        Json{{"limit", std::max<int64_t>(0, limit)}, {"offset", std::max<int64_t>(0, offset)}});
    s.commit();
    Json history = Json::array();
    for (const auto& row : res.rows) history.push_back(entry_of(row));
    // Counted here because the reply below moves the list away.
    const std::size_t n = history.size();
    return Json{{"success", true}, {"history", std::move(history)}, {"total", n}};
  } catch (const std::exception& e) {
    log_.error("Error getting routing history: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}, {"history", Json::array()}};
  }
}

Json RoutingHistoryManager::get_version(int64_t version) {
  try {
    db::Session s = engine_ ? db::Session(engine_) : db::get_session();
    auto res = s.execute(
        "SELECT id, version, rules_json, changed_by, change_type, description, created_at FROM routing_rule_history "
        "WHERE version = :version",
        Json{{"version", version}});
    s.commit();
    if (res.rows.empty())
      return Json{{"success", false}, {"error", "Version " + std::to_string(version) + " not found"}};
    // Two rows with one number are reported as an error through the handler below, rather than one
    // of them being picked.
    if (res.rows.size() > 1) throw std::runtime_error("Multiple rows were found for version " + std::to_string(version));
    Json e = entry_of(res.rows[0]);
    return Json{{"success", true},          {"version", e["version"]},         {"rules", e["rules"]},
                {"changed_by", e["changed_by"]}, {"change_type", e["change_type"]}, {"description", e["description"]},
                {"created_at", e["created_at"]}};
  } catch (const std::exception& e) {
    log_.error("Error getting routing version: %s", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

}  // namespace qv::gateway
