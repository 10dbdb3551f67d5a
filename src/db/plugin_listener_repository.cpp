/*
 * Stores and reads plugin listener records as rows of core_plugin_listeners. Methods open their
 * own Session on engine(), run SQL with named parameters and commit before returning; reads share
 * kColumns and turn rows into records through from_row. create and update commit the write first
 * and then select the row again, so the caller gets what the table holds rather than an echo of
 * its argument.
 */
#include "db/plugin_listener_repository.hpp"

#include <array>
#include <utility>

#include "db/orm_session.hpp"
#include "db/row_values.hpp"
#include "kernel/py_json.hpp"
#include "kernel/json_reader.hpp"

namespace qv::db {
namespace {

// Both directions of the status conversion read this table, so a new status needs an entry here to
// be stored and read back.
constexpr std::array<std::pair<ListenerStatus, std::string_view>, 4> kStatuses{{
    {ListenerStatus::registered, "registered"},
    {ListenerStatus::running, "running"},
    {ListenerStatus::stopped, "stopped"},
    {ListenerStatus::error, "error"},
}};

// Has to name the columns from_row reads; a field added there must be added here too.
constexpr std::string_view kColumns =
    "SELECT id, plugin_name, external_ref, port, host, label, status, auto_start, metadata_json, created_at, "
    "updated_at, created_by FROM core_plugin_listeners";

// An absent value is bound as null and so stored as SQL NULL.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string metadata_text(const Json& metadata) {
  // Anything but an object is stored as an empty one, matching what from_row gives for unreadable
  // metadata.
  return py_json_dumps(metadata.is_object() ? metadata : Json::object());
}

std::optional<PluginListener> first(const SessionResult& r) {
  if (const Json* row = r.first()) return SqlPluginListenerRepository::from_row(*row);
  return std::nullopt;
}

// The condition is pasted into the statement, so it must be fixed text from this code; values
// belong in params.
std::optional<PluginListener> select_one(Session& s, const std::string& where, const Json& params) {
  return first(s.execute(std::string(kColumns) + " WHERE " + where, params));
}

}  // namespace

std::string_view to_string(ListenerStatus status) {
  for (const auto& [s, t] : kStatuses)
    if (s == status) return t;
  // Reached for an enum value that has no entry in the table.
  return "registered";
}

// The comparison is exact: "running" is accepted, "Running" throws.
ListenerStatus parse_listener_status(std::string_view text) {
  for (const auto& [s, t] : kStatuses)
    if (t == text) return s;
  throw std::invalid_argument("'" + std::string(text) + "' is not a valid ListenerStatus");
}

SqlPluginListenerRepository::SqlPluginListenerRepository(std::shared_ptr<OrmEngine> engine)
    : engine_(std::move(engine)) {}

// The process-wide engine is looked up at each call, not stored at construction, when none was
// given.
std::shared_ptr<OrmEngine> SqlPluginListenerRepository::engine() { return engine_ ? engine_ : orm_engine(); }

PluginListener SqlPluginListenerRepository::from_row(const Json& row) {
  PluginListener l;
  l.id = row_opt_int(row, "id");
  l.plugin_name = row_text(row, "plugin_name");
  l.external_ref = row_text(row, "external_ref");
  l.port = row_int(row, "port");
  l.host = row_text(row, "host");
  if (l.host.empty()) l.host = "0.0.0.0";
  l.label = row_opt_text(row, "label");
  // Throws std::invalid_argument for an unknown status text, so one such row makes a whole
  // list_all fail.
  l.status = parse_listener_status(row_text(row, "status"));
  l.auto_start = row_bool(row, "auto_start");
  l.metadata_json = Json::object();
  if (auto text = row_opt_text(row, "metadata_json")) {
    Json parsed = read_json_or_discarded(*text);
    // Text that does not parse, or parses to a list or a number, leaves the empty object set
    // above.
    if (parsed.is_object()) l.metadata_json = std::move(parsed);
  }
  l.created_at = row_opt_time(row, "created_at");
  l.updated_at = row_opt_time(row, "updated_at");
  l.created_by = row_opt_int(row, "created_by");
  return l;
}

PluginListener SqlPluginListenerRepository::create(const PluginListener& listener) {
  Session s(engine());
  // Taken once, so created_at and updated_at of a new row are equal.
  const std::string now = sql_datetime(utc_now());
  auto inserted = s.execute(
      "INSERT INTO core_plugin_listeners (plugin_name, external_ref, port, host, label, status, auto_start, "
      "metadata_json, created_at, updated_at, created_by) VALUES (:plugin_name, :external_ref, :port, :host, "
      ":label, :status, :auto_start, :metadata_json, :created_at, :updated_at, :created_by)",
      Json{{"plugin_name", listener.plugin_name},
           {"external_ref", listener.external_ref},
           {"port", listener.port},
           {"host", listener.host},
           {"label", opt(listener.label)},
           {"status", to_string(listener.status)},
           {"auto_start", listener.auto_start},
           {"metadata_json", metadata_text(listener.metadata_json)},
           {"created_at", now},
           {"updated_at", now},
           {"created_by", opt(listener.created_by)}});
  // The row is permanent from here on; an exception from the read-back below does not undo the
  // insert.
  s.commit();
  // Without a reported id the lookup uses 0, and if no such row exists the call ends in the
  // DbError below.
  auto id = inserted.last_insert_id.value_or(0);
  auto stored = select_one(s, "id = :id", Json{{"id", id}});
  s.commit();
  if (!stored) throw DbError("Listener " + std::to_string(id) + " not found");
  return *stored;
}

std::optional<PluginListener> SqlPluginListenerRepository::get_by_id(int64_t id) {
  Session s(engine());
  auto r = select_one(s, "id = :id", Json{{"id", id}});
  s.commit();
  return r;
}

std::vector<PluginListener> SqlPluginListenerRepository::list_all(const std::optional<std::string>& plugin_name,
                                                                  const std::optional<ListenerStatus>& status) {
  // Grows by one condition per given filter: both together give WHERE plugin_name = :plugin_name
  // AND status = :status, none gives an empty string and the whole table.
  std::string where;
  Json params = Json::object();
  if (plugin_name && !plugin_name->empty()) {
    where += " WHERE plugin_name = :plugin_name";
    params["plugin_name"] = *plugin_name;
  }
  if (status) {
    where += where.empty() ? " WHERE " : " AND ";
    where += "status = :status";
    params["status"] = to_string(*status);
  }
  Session s(engine());
  auto r = s.execute(std::string(kColumns) + where + " ORDER BY id ASC", params);
  s.commit();
  std::vector<PluginListener> out;
  for (const auto& row : r.rows) out.push_back(from_row(row));
  return out;
}

PluginListener SqlPluginListenerRepository::update(const PluginListener& listener) {
  // A record that was never stored has no id and is looked up as 0.
  const int64_t id = listener.id.value_or(0);
  Session s(engine());
  // Checked before the write, so a missing row is reported as ListenerNotFoundError and nothing is
  // changed.
  auto found = s.execute("SELECT id FROM core_plugin_listeners WHERE id = :id", Json{{"id", id}});
  if (!found.first()) throw ListenerNotFoundError("Listener " + std::to_string(id) + " not found");
  // created_at and created_by are left out of the SET list on purpose of keeping them: values the
  // caller changed in those fields are ignored. updated_at is the current time, not the record's.
  s.execute(
      "UPDATE core_plugin_listeners SET plugin_name = :plugin_name, external_ref = :external_ref, port = :port, "
      "host = :host, label = :label, status = :status, auto_start = :auto_start, metadata_json = :metadata_json, "
      "updated_at = :updated_at WHERE id = :id",
      Json{{"plugin_name", listener.plugin_name},
           {"external_ref", listener.external_ref},
           {"port", listener.port},
           {"host", listener.host},
           {"label", opt(listener.label)},
           {"status", to_string(listener.status)},
           {"auto_start", listener.auto_start},
           {"metadata_json", metadata_text(listener.metadata_json)},
           {"updated_at", sql_datetime(utc_now())},
           {"id", id}});
  s.commit();
  auto stored = select_one(s, "id = :id", Json{{"id", id}});
  s.commit();
  // The row can still vanish between the commit and this read if another session deletes it.
  if (!stored) throw ListenerNotFoundError("Listener " + std::to_string(id) + " not found");
  return *stored;
}

bool SqlPluginListenerRepository::remove(int64_t id) {
  Session s(engine());
  auto r = s.execute("DELETE FROM core_plugin_listeners WHERE id = :id", Json{{"id", id}});
  s.commit();
  // Deleting an id that does not exist is not an error; it gives false.
  return r.affected_rows > 0;
}

std::optional<PluginListener> SqlPluginListenerRepository::get_by_port(int64_t port) {
  Session s(engine());
  // Ports are unique in the table, so taking the first row loses nothing.
  auto r = select_one(s, "port = :port", Json{{"port", port}});
  s.commit();
  return r;
}

std::optional<PluginListener> SqlPluginListenerRepository::get_by_plugin_ref(const std::string& plugin_name,
                                                                           const std::string& external_ref) {
  Session s(engine());
  auto r = select_one(s, "plugin_name = :plugin_name AND external_ref = :external_ref",
                      Json{{"plugin_name", plugin_name}, {"external_ref", external_ref}});
  s.commit();
  return r;
}

int64_t SqlPluginListenerRepository::count_all() {
  Session s(engine());
  auto r = s.execute("SELECT COUNT(*) AS cnt FROM core_plugin_listeners");
  s.commit();
  // COUNT(*) yields a row even for an empty table; the 0 covers a result without rows.
  return r.first() ? row_int(*r.first(), "cnt") : 0;
}

}  // namespace qv::db
