/*
 * Stands between a caller's session and the adapter that talks to the databases. A request's
 * permission is checked first, then an empty datasource id becomes "core", then the database is
 * classified, and only then does the adapter run. The classification decides three things: whether
 * a write is refused, whether rows may be read, and whether secret columns are masked. Refusals
 * come back as failed results, while assert_mutating lets the gate's exception through. Audit rows
 * are written and listed by separate functions that work on a database session, and a standalone
 * check applies the same system-database rule from the configuration alone.
 */
#include "ops/db_studio_service.hpp"

#include <algorithm>

#include "db/core_schema.hpp"
#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "identity/rbac_manager.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/sql_safety.hpp"
#include "kernel/time_util.hpp"
#include "kernel/utf8.hpp"

namespace qv::ops {

namespace {

// Only an exactly empty id is replaced. Methods resolve the id once and use that value for both
// classification and the adapter call, so the database that was judged is the one that is touched.
std::string ds_or_core(const std::string& datasource_id) { return datasource_id.empty() ? "core" : datasource_id; }

// The permission key goes into the text unchanged, so refusal("db_sql_execute") ends in
// "(db_sql_execute)".
std::string refusal(std::string_view permission) { return "Недостаточно прав (" + std::string(permission) + ")"; }

// Returned by list_rows alone; get_structure and execute_sql do not apply this block, which is why
// the text names them as still available.
constexpr const char* kDataReadBlocked =
    "Чтение данных системных каталогов СУБД запрещено (доступны структура и SQL read-only)";

}  // namespace

// The result holds an explicit true or false for each id in ALL_DB_PERMISSIONS, so a reader need
// not treat a missing key as a denial. An admin session gets true throughout, whatever its role
// grants.
Json resolve_db_permissions(const Json& session) {
  Json out = Json::object();
  const bool admin = json_truthy(json_member(session, "is_admin"));
  const auto& grants = identity::RBACManager::get_role_permissions(identity::RBACManager::session_role_type(session));
  for (auto id : ALL_DB_PERMISSIONS)
    out[std::string(id)] = admin || identity::RBACManager::has_permission(grants, id);
  return out;
}

// The name is looked up in the known list first, so an unknown permission is denied even to an
// admin. The whole map is then resolved to read one entry.
bool has_db_permission(const Json& session, std::string_view permission) {
  if (std::find(ALL_DB_PERMISSIONS.begin(), ALL_DB_PERMISSIONS.end(), permission) == ALL_DB_PERMISSIONS.end())
    return false;
  return resolve_db_permissions(session).value(std::string(permission), false);
}

// Takes the rows by value and returns the changed copy, so the caller must store the result. The
// scan goes on after a match because a table may have several secret columns. Nulls stay null,
// which still shows that no value is set; rows that aren't objects are passed over.
Json mask_secret_columns(std::string_view table_name, Json rows) {
  const std::string table = ascii_lower(table_name);
  for (const auto& secret : db::CORE_SECRET_COLUMNS) {
    if (secret.table != table) continue;
    for (auto& row : rows) {
      if (!row.is_object()) continue;
      // Column names come back in the catalogue's case, which may differ from ours.
      for (auto it = row.begin(); it != row.end(); ++it)
        if (ascii_lower(it.key()) == secret.column && !it.value().is_null()) it.value() = kSecretMask;
    }
  }
  return rows;
}

DbStudioService::DbStudioService(std::shared_ptr<db::DatabaseManager> manager, const Json& db_config, bool use_rbac)
    : adapter_(std::move(manager), db_config), use_rbac_(use_rbac) {}

// Without RBAC the permission argument has no effect: an admin session is granted whatever is
// asked, and any other session nothing.
bool DbStudioService::granted(const Json& session, std::string_view permission) const {
  if (use_rbac_) return has_db_permission(session, permission);
  return json_truthy(json_member(session, "is_admin"));
}

// Turns the gate's exception into a value for the row-write methods; nullopt means the write may
// go on. The datasource id must already have been through ds_or_core, as it is not resolved here.
// Exceptions of other types propagate.
std::optional<std::string> DbStudioService::gate_refusal(const std::string& datasource_id,
                                                         const std::string& database) const {
  const auto [is_system, reason] = adapter_.classify_database(datasource_id, database);
  try {
    SystemDatabaseGate::assert_mutating_allowed(is_system, reason);
  } catch (const SystemDatabaseGateError&) {
    return kSystemDatabaseRefusal;
  }
  return std::nullopt;
}

// The throwing form of the gate, for callers that want the exception itself. Unlike gate_refusal
// it resolves an empty datasource id.
void DbStudioService::assert_mutating(const std::string& datasource_id, const std::string& database) const {
  const auto [is_system, reason] = adapter_.classify_database(ds_or_core(datasource_id), database);
  SystemDatabaseGate::assert_mutating_allowed(is_system, reason);
}

StudioResult<std::optional<DatabaseContext>> DbStudioService::get_context(const Json& session,
                                                                          const std::string& datasource_id,
                                                                          const std::string& database) const {
  using R = StudioResult<std::optional<DatabaseContext>>;
  if (!granted(session, DB_VIEW)) return R::fail(refusal(DB_VIEW));
  const std::string ds = ds_or_core(datasource_id);
  const auto [is_system, reason] = adapter_.classify_database(ds, database);
  DatabaseContext c;
  c.datasource_id = ds;
  c.database = database;
  c.driver_type = adapter_.engine(ds);
  c.is_system = is_system;
  c.system_reason = reason;
  // Without RBAC the map is empty, even for an admin, so a reader of the context must cope with
  // missing keys.
  c.permissions = use_rbac_ ? resolve_db_permissions(session) : Json::object();
  // Writable only if all three hold: the database isn't a system one, RBAC is on, and DB_EDIT is
  // granted. An ordinary database with RBAC on but only DB_VIEW granted gives readonly = true.
  c.readonly = is_system || !use_rbac_ || !granted(session, DB_EDIT);
  c.blocks_data_read = blocks_data_read(reason);
  c.is_platform = is_platform_database(reason);
  return R::ok(std::move(c));
}

// Takes no session, so the permission check belongs to the caller. Platform databases are never
// requested here: the last argument is fixed to false.
DatabaseList DbStudioService::list_databases(const std::string& datasource_id, bool include_system) const {
  return adapter_.list_databases_rich(ds_or_core(datasource_id), include_system, false);
}

StudioResult<std::vector<TableInfo>> DbStudioService::list_tables(const Json& session,
                                                                  const std::string& datasource_id,
                                                                  const std::string& database,
                                                                  const std::string& search,
                                                                  const std::string& object_type) const {
  using R = StudioResult<std::vector<TableInfo>>;
  if (!granted(session, DB_VIEW)) return R::fail(refusal(DB_VIEW));
  std::optional<std::string> type;
  // Any other text, such as "" or "index", leaves the type unset instead of failing the request.
  if (object_type == "table" || object_type == "view") type = object_type;
  return adapter_.list_tables(ds_or_core(datasource_id), database, search, type);
}

StudioResult<std::optional<TableStructure>> DbStudioService::get_structure(const Json& session,
                                                                           const std::string& datasource_id,
                                                                           const std::string& database,
                                                                           const std::string& table_name) const {
  using R = StudioResult<std::optional<TableStructure>>;
  if (!granted(session, DB_VIEW)) return R::fail(refusal(DB_VIEW));
  auto r = adapter_.get_table_structure(ds_or_core(datasource_id), database, table_name);
  // The adapter's result has a different value type, so it is repacked: the error is carried over
  // as it is and the value stays nullopt.
  if (!r.success) return R::fail(r.error);
  return R::ok(std::move(r.value));
}

StudioResult<Json> DbStudioService::list_rows(const Json& session, const std::string& datasource_id,
                                              const std::string& database, const std::string& table_name,
                                              const RowsQuery& query) const {
  using R = StudioResult<Json>;
  if (!granted(session, DB_VIEW)) return R::fail(refusal(DB_VIEW), Json::object());
  const std::string ds = ds_or_core(datasource_id);
  const auto [is_system, reason] = adapter_.classify_database(ds, database);
  // Has to come before the adapter call, so that no row of a blocked catalogue is fetched at all.
  if (blocks_data_read(reason)) return R::fail(kDataReadBlocked, Json::object());
  auto r = adapter_.list_rows(ds, database, table_name, query);
  // Masking applies only to the platform's own database; a table of the same name in another
  // database is returned as stored.
  if (r.success && is_platform_database(reason)) r.value["rows"] = mask_secret_columns(table_name, r.value["rows"]);
  return r;
}

// The permission is checked before the database is classified, so a session without DB_EDIT gets
// the permission text whatever database it names. update_row and delete_row keep the same order.
StudioResult<Json> DbStudioService::insert_row(const Json& session, const std::string& datasource_id,
                                               const std::string& database, const std::string& table_name,
                                               const Json& data) const {
  using R = StudioResult<Json>;
  if (!granted(session, DB_EDIT)) return R::fail(refusal(DB_EDIT));
  const std::string ds = ds_or_core(datasource_id);
  if (auto gate = gate_refusal(ds, database)) return R::fail(*gate);
  return adapter_.insert_row(ds, database, table_name, data);
}

StudioResult<Json> DbStudioService::update_row(const Json& session, const std::string& datasource_id,
                                               const std::string& database, const std::string& table_name,
                                               const Json& pk_value, const Json& data) const {
  using R = StudioResult<Json>;
  if (!granted(session, DB_EDIT)) return R::fail(refusal(DB_EDIT));
  const std::string ds = ds_or_core(datasource_id);
  if (auto gate = gate_refusal(ds, database)) return R::fail(*gate);
  // No key column is passed, here or in delete_row, so the adapter's default for pk_column
  // applies.
  return adapter_.update_row(ds, database, table_name, pk_value, data);
}

StudioResult<Json> DbStudioService::delete_row(const Json& session, const std::string& datasource_id,
                                               const std::string& database, const std::string& table_name,
                                               const Json& pk_value) const {
  using R = StudioResult<Json>;
  if (!granted(session, DB_EDIT)) return R::fail(refusal(DB_EDIT));
  const std::string ds = ds_or_core(datasource_id);
  if (auto gate = gate_refusal(ds, database)) return R::fail(*gate);
  return adapter_.delete_row(ds, database, table_name, pk_value);
}

// DB_VIEW is enough to reach the console; writing and schema changes must each be asked for by
// flag and granted separately. Holding a permission without setting its flag leaves that mode off,
// so an ordinary call by a privileged user still runs without write access.
StudioResult<Json> DbStudioService::execute_sql(const Json& session, const std::string& datasource_id,
                                                const std::string& database, const std::string& sql,
                                                bool force_write, bool force_schema) const {
  using R = StudioResult<Json>;
  if (!granted(session, DB_VIEW)) return R::fail(refusal(DB_VIEW), Json::object());
  const bool may_write = granted(session, DB_SQL_EXECUTE);
  const bool may_schema = granted(session, DB_SCHEMA);
  // An ungranted flag is refused outright rather than dropped, so the caller learns why instead of
  // seeing the statement run in a weaker mode.
  if (force_write && !may_write) return R::fail(refusal(DB_SQL_EXECUTE), Json::object());
  if (force_schema && !may_schema) return R::fail(refusal(DB_SCHEMA), Json::object());
  const bool write = force_write && may_write;
  const bool schema = force_schema && may_schema;
  const std::string ds = ds_or_core(datasource_id);
  // Every database the statement reaches: its own and those it names by qualification.
  std::vector<std::string> reached{database};
  // The connection's own database comes first in the list. Checking it alone would miss a
  // statement that runs in one database but names tables of another.
  for (auto& name : sql_qualified_names(sql, SqlDialect::any)) reached.push_back(std::move(name));
  // Free SQL cannot be masked: without db_sql_execute, nothing on the gateway's own database
  // or MySQL's account tables.
  if (!may_write)
    for (const auto& name : reached) {
      const auto [is_system, reason] = adapter_.classify_database(ds, name);
      // One match is enough: with reached = {shop, mysql} the statement is refused although it
      // runs on shop. The name "mysql" is compared without regard to case and whatever the engine.
      if (is_platform_database(reason) || ascii_lower(name) == "mysql")
        return R::fail(refusal(DB_SQL_EXECUTE), Json::object());
    }
  // Applies even to holders of the write and schema permissions, since the gate depends on the
  // database and not on the session.
  if (write || schema)
    for (const auto& name : reached) {
      const auto [is_system, reason] = adapter_.classify_database(ds, name);
      try {
        SystemDatabaseGate::assert_mutating_allowed(is_system, reason);
      } catch (const SystemDatabaseGateError& e) {
        // Passes on the gate's structured refusal, where the row-write methods return the plain
        // text from gate_refusal.
        return R::fail(e.to_dict(), Json::object());
      }
    }
  return adapter_.execute_sql(ds, database, sql, write, schema);
}

// Runs on the caller's session and issues no commit of its own, so the transaction stays in the
// caller's hands.
void DbAdminAuditWriter::write(db::Session& session, const DbAuditEntry& e) {
  const std::string cut(utf8_prefix(e.sql_preview, 500));
  // Anything other than an object, null included, is stored as {}, so the column always holds a
  // JSON object.
  const Json details = e.details.is_object() ? e.details : Json::object();
  session.execute(
      "INSERT INTO db_admin_audit (user_id, username, datasource_id, database_name, table_name, operation, "
      "sql_preview, success, details_json, created_at) VALUES (:user_id, :username, :datasource_id, "
      ":database_name, :table_name, :operation, :sql_preview, :success, :details_json, :created_at)",
      Json{{"user_id", e.user_id ? Json(*e.user_id) : Json()},
           {"username", e.username},
           {"datasource_id", e.datasource_id},
           {"database_name", e.database},
           {"table_name", e.table_name},
           {"operation", e.operation},
           {"sql_preview", cut},
           {"success", e.success},
           {"details_json", details.dump()},
           {"created_at", format_utc(utc_now(), "%Y-%m-%d %H:%M:%S")}});
}

Json list_db_admin_audit(int64_t limit, const std::optional<std::string>& datasource_id) {
  // Out-of-range limits are pulled in, not rejected: 9000 becomes 500 and -5 becomes 0, which
  // returns an empty array before a session is opened.
  limit = std::clamp<int64_t>(limit, 0, 500);
  Json items = Json::array();
  if (limit == 0) return items;
  db::Session session(db::orm_engine());
  Json params{{"limit", limit}};
  std::string where;
  // Only fixed text is joined into the statement; the id itself travels as a bound parameter,
  // added only when the filter is present.
  if (datasource_id) {
    where = " WHERE datasource_id = :datasource_id";
    params["datasource_id"] = *datasource_id;
  }
  // Timestamps are stored to the second, so entries can tie; the descending id then puts the later
  // insert first and keeps the order stable.
  const auto r = session.execute(
      "SELECT id, user_id, username, datasource_id, database_name, table_name, operation, sql_preview, success, "
      "created_at FROM db_admin_audit" + where + " ORDER BY created_at DESC, id DESC LIMIT :limit",
      params);
  session.close();
  for (const auto& row : r.rows) {
    const Json& stored = json_member(row, "sql_preview");
    // The listing shows a shorter preview than the 500 kept in storage; a value that isn't a
    // string, such as null, becomes an empty one.
    const std::string preview(utf8_prefix(stored.is_string() ? stored.get_ref<const std::string&>() : "", 120));
    Json created = json_member(row, "created_at");
    if (created.is_string()) {
      // A string that cannot be parsed is returned as stored; only a value that isn't a string
      // becomes null.
      if (auto t = parse_isoformat(created.get<std::string>())) created = isoformat(*t);
    } else {
      created = nullptr;
    }
    items.push_back(Json{{"id", json_member(row, "id")},
                         {"user_id", json_member(row, "user_id")},
                         {"username", json_member(row, "username")},
                         {"datasource_id", json_member(row, "datasource_id")},
                         {"database", json_member(row, "database_name")},
                         {"table", json_member(row, "table_name")},
                         {"operation", json_member(row, "operation")},
                         {"sql_preview", preview},
                         {"success", json_truthy(json_member(row, "success"))},
                         {"created_at", created}});
  }
  return items;
}

// Returns whether the operation may go on, with the refusal text only when it may not. Reads pass
// at once, before the configuration is looked at. The classifier is built afresh from db_config on
// each call, so no service object is needed.
std::pair<bool, std::optional<std::string>> check_external_db_mutating_allowed(const Json& db_config,
                                                                               std::string_view datasource_id,
                                                                               std::string_view database,
                                                                               std::string_view driver_type,
                                                                               bool is_mutating) {
  if (!is_mutating) return {true, std::nullopt};
  std::string ds(datasource_id);
  // Trims both ends, so " core\n" becomes "core". For an all-blank id the first erase empties the
  // string; the second then finds npos, and npos + 1 wraps to 0, which is a valid erase on an
  // empty string.
  ds.erase(0, ds.find_first_not_of(" \t\r\n"));
  ds.erase(ds.find_last_not_of(" \t\r\n") + 1);
  if (ds.empty()) ds = "core";
  // Anything but exactly "psql", an empty driver type included, is classified by MySQL's rules.
  const std::string engine = driver_type == "psql" ? "psql" : "mysql";
  const SystemDatabaseClassifier classifier(db_config);
  // The name is resolved before it is classified, so the verdict is about the resolved database
  // and not the raw argument.
  const std::string name = classifier.resolve_database_name(ds, database);
  if (name.empty()) return {true, std::nullopt};
  if (classifier.classify(ds, name, engine).first) return {false, kSystemDatabaseRefusal};
  return {true, std::nullopt};
}

}  // namespace qv::ops
