/*
 * Maps the Database Studio's HTTP routes onto DbStudioService. Most handlers build a Studio, which
 * gathers the manager, the configuration and the target from the request, then call one service
 * method and turn its StudioResult into a reply. Row changes, and SQL that asks for write or
 * schema rights, are also recorded in the audit log after the call, whether it succeeded or not.
 * Route guards check a studio permission first; the session goes to the service for its own
 * checks.
 */
#include "ops/routes/api_db_studio_v1.hpp"

#include <exception>

#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "http/context.hpp"
#include "identity/request_guards.hpp"
#include "kernel/logger.hpp"
#include "ops/db_studio_service.hpp"

namespace qv::ops {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;

const Logger& log() {
  static const Logger l("ops.db_studio");
  return l;
}

// A text of blanks becomes empty: the first erase removes everything, and the second search then
// gives npos, which plus one is 0, so erasing from there is valid.
std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// Lives for one request. The order of the members matters: they are initialized as declared, and
// `service` is built from `manager` and `config`, so it must come after them.
struct Studio {
  std::shared_ptr<db::DatabaseManager> manager;
  Json config;
  std::string datasource_id;
  std::string database;
  DbStudioService service;

  Studio(const DbStudioRouteDeps& deps, RequestContext& ctx)
      : manager(deps.database ? deps.database() : nullptr),
        config(deps.db_config ? deps.db_config() : Json::object()),
        datasource_id(trimmed(ctx.request().query.get("datasource_id"))),
        database(trimmed(ctx.request().query.get("database"))),
        service(manager, config) {
    // Tested after trimming, so a blank datasource_id also means "core". The database gets no
    // default; handlers that need one test for an empty name.
    if (datasource_id.empty()) datasource_id = "core";
  }
};

const Json& session_of(RequestContext& ctx) { return ctx.session().data(); }

Response need_database() { return json_failure("Укажите database", 400); }

// A write's refusal: the gate's map as it is (403), a text 400.
template <class T>
Response write_failure(const StudioResult<T>& r) {
  // An object as the error marks a refusal by the gate, and the client gets its fields unchanged
  // instead of a flattened text.
  if (r.error.is_object()) return Response::json(r.error, 403);
  const std::string text = r.error_text();
  return json_failure(text.empty() ? "Ошибка" : text, 400);
}

// Records the attempt; a failed record does not change what the reply says about the data.
void record(RequestContext& ctx, const Studio& s, const std::string& table, const char* operation,
            std::string preview, bool success) {
  try {
    // The record has an ORM session and commit of its own, apart from the data change, which has
    // already finished or failed by now. Opening it inside the try means that a missing engine is
    // logged too.
    db::Session orm(db::orm_engine());
    DbAuditEntry e;
    e.user_id = http::session_user_id(ctx);
    const Json& name = json_member(session_of(ctx), "username");
    // A missing or non-text name is stored as empty, so the record is still written with the user
    // id.
    e.username = name.is_string() ? name.get<std::string>() : "";
    e.datasource_id = s.datasource_id;
    e.database = s.database;
    e.table_name = table;
    e.operation = operation;
    e.sql_preview = std::move(preview);
    e.success = success;
    DbAdminAuditWriter::write(orm, e);
    orm.commit();
  } catch (const std::exception& ex) {
    log().error("Не удалось записать аудит Database Studio: %s", ex.what(), field("operation", operation),
                field("table", table));
  }
}

// The row map of a write: the body's `data` when present and not empty, else the whole body.
Json row_map(RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  const Json& data = json_member(body, "data");
  // With {"data": {"a": 1}, "b": 2} the row is {"a": 1} and b is dropped. With {"data": {}, "b":
  // 2} the whole body is the row, the "data" key included.
  if (!data.is_null() && json_truthy(data)) return data;
  return body;
}

Response platform(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  // Without a manager there is nobody to ask for the driver, so "mysql" is assumed and the map can
  // still be made from the configuration.
  const std::string engine = s.manager ? s.manager->get_driver_type(s.datasource_id) : "mysql";
  auto map = platform_database_map(s.config, s.datasource_id, engine);
  if (!map) return json_failure("БД ядра не настроена в конфиге", 404);
  return json_success({{"platform", *map}});
}

Response context(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  if (s.database.empty()) return need_database();
  auto r = s.service.get_context(session_of(ctx), s.datasource_id, s.database);
  // The value is optional on its own, so a success without one must be caught before it is
  // dereferenced; both cases answer 403.
  if (!r.success || !r.value) return json_failure(r.error_text(), 403);
  return json_success({{"context", r.value->to_dict()}});
}

Response tables(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  if (s.database.empty()) return need_database();
  const auto& q = ctx.request().query;
  auto r = s.service.list_tables(session_of(ctx), s.datasource_id, s.database, q.get("search"), q.get("type"));
  if (!r.success) return json_failure(r.error_text(), 400);
  Json list = Json::array();
  for (const auto& t : r.value) list.push_back(t.to_dict());
  // Taken before the list is moved into the reply; afterwards size() would no longer give the
  // number of tables.
  const auto count = list.size();
  return json_success({{"tables", std::move(list)}, {"count", count}});
}

Response structure(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  if (s.database.empty()) return need_database();
  auto r = s.service.get_structure(session_of(ctx), s.datasource_id, s.database, ctx.param("table_name"));
  // Refusals and a success without a structure share the 404, so the status alone does not tell
  // them apart; the error text may.
  if (!r.success || !r.value) return json_failure(r.error_text(), 404);
  return json_success({{"structure", r.value->to_dict()}});
}

// Every query parameter "filter.<column>", by its first value.
RowFilters filters_of(RequestContext& ctx) {
  RowFilters out;
  for (const auto& [key, value] : ctx.request().query) {
    if (!key.starts_with("filter.")) continue;
    // 7 is the length of "filter.", so "filter.name" gives the column "name".
    std::string column = key.substr(7);
    bool seen = false;
    // For filter.a=1&filter.a=2 the second pair finds "a" already present and is skipped, leaving
    // a=1. The linear search also keeps the filters in query order.
    for (const auto& f : out) seen = seen || f.first == column;
    if (!seen) out.emplace_back(std::move(column), value);
  }
  return out;
}

Response rows(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  if (s.database.empty()) return need_database();
  RowsQuery q;
  // Defaults to the first page of 50 rows in ascending order; an absent sort stays empty instead
  // of naming a column.
  q.page = http::query_int(ctx, "page", 1);
  q.page_size = http::query_int(ctx, "page_size", 50);
  q.sort = ctx.request().query.get_opt("sort");
  q.order = ctx.request().query.get("order", "asc");
  q.filters = filters_of(ctx);
  auto r = s.service.list_rows(session_of(ctx), s.datasource_id, s.database, ctx.param("table_name"), q);
  if (!r.success) return json_failure(r.error_text(), 400);
  return json_success(r.value);
}

Response insert(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  const std::string& table = ctx.param("table_name");
  const Json data = row_map(ctx);
  auto r = s.service.insert_row(session_of(ctx), s.datasource_id, s.database, table, data);
  // Recorded before the result is examined, so a refused insert leaves a record with success
  // false. The preview names the table but holds none of the row's values.
  record(ctx, s, table, "insert", "INSERT INTO " + table, r.success);
  if (!r.success) return write_failure(r);
  return json_success({{"result", r.value}});
}

Response update(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  const std::string& table = ctx.param("table_name");
  const std::string& pk = ctx.param("pk");
  const Json data = row_map(ctx);
  // The key comes from the path and is passed as JSON text: "5", not the number 5.
  auto r = s.service.update_row(session_of(ctx), s.datasource_id, s.database, table, pk, data);
  // The preview is a description for the log, not the statement that ran; "pk" stands there in
  // place of the real column name.
  record(ctx, s, table, "update", "UPDATE " + table + " WHERE pk=" + pk, r.success);
  if (!r.success) return write_failure(r);
  return json_success({{"affected_rows", r.value}});
}

Response remove(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  const std::string& table = ctx.param("table_name");
  const std::string& pk = ctx.param("pk");
  auto r = s.service.delete_row(session_of(ctx), s.datasource_id, s.database, table, pk);
  // As with update, the attempt is recorded first and the reply chosen afterwards.
  record(ctx, s, table, "delete", "DELETE FROM " + table + " WHERE pk=" + pk, r.success);
  if (!r.success) return write_failure(r);
  return json_success({{"affected_rows", r.value}});
}

Response sql(const DbStudioRouteDeps& deps, RequestContext& ctx) {
  Studio s(deps, ctx);
  if (s.database.empty()) return need_database();
  const Json& body = http::json_object_body(ctx);
  const Json& text = json_member(body, "sql");
  // A value that is not text is written out as JSON, so 5 becomes "5"; an absent or null one
  // becomes an empty statement, which is left to the service to judge.
  const std::string statement = text.is_string() ? text.get<std::string>() : (text.is_null() ? "" : text.dump());
  // These flags are the client's request, not a grant: execute_sql receives them together with the
  // session.
  const bool allow_write = json_flag(json_member(body, "allow_write"));
  const bool allow_schema = json_flag(json_member(body, "allow_schema"));
  auto r = s.service.execute_sql(session_of(ctx), s.datasource_id, s.database, statement, allow_write, allow_schema);
  // Only calls that asked for write or schema rights are recorded. A statement has no single
  // table, so "sql" fills the table field, and the preview is the full statement.
  if (allow_write || allow_schema) record(ctx, s, "sql", "sql", statement, r.success);
  if (!r.success) return write_failure(r);
  return json_success(r.value);
}

Response audit(const DbStudioRouteDeps&, RequestContext& ctx) {
  const int64_t limit = http::query_int(ctx, "limit", 100);
  // Read directly, not through Studio, whose default would turn an absent datasource into "core".
  // Here absent means records of all datasources.
  auto ds = ctx.request().query.get_opt("datasource_id");
  Json items = list_db_admin_audit(limit, ds);
  const auto count = items.size();
  return json_success({{"items", std::move(items)}, {"count", count}});
}

}  // namespace

void register_api_db_studio_routes(http::Blueprint& bp, DbStudioRouteDeps deps, const http::RouteGuards& g) {
  auto d = std::make_shared<DbStudioRouteDeps>(std::move(deps));
  // Captures g by reference, which is enough because the lambda is used only while the routes are
  // being registered.
  auto guards = [&g](const char* permission, bool csrf) {
    http::Guards out{g.login_required, g.version_v1, g.handle_api_errors, identity::permission(permission)};
    // The row changes and /sql ask for the CSRF check; the GET routes do not.
    if (csrf) out.push_back(g.csrf_protect);
    return out;
  };
  http::RouteTable<DbStudioRouteDeps> t(bp, d);
  t.get("/platform", "get_platform_database", guards(DB_VIEW, false), platform);
  t.get("/context", "get_context", guards(DB_VIEW, false), context);
  t.get("/tables", "list_tables", guards(DB_VIEW, false), tables);
  t.get("/table/<table_name>/structure", "get_structure", guards(DB_VIEW, false), structure);
  t.get("/table/<table_name>/rows", "list_rows", guards(DB_VIEW, false), rows);
  t.post("/table/<table_name>/rows", "insert_row", guards(DB_EDIT, true), insert);
  t.patch("/table/<table_name>/rows/<pk>", "update_row", guards(DB_EDIT, true), update);
  t.del("/table/<table_name>/rows/<pk>", "delete_row", guards(DB_EDIT, true), remove);
  // DB_VIEW is enough to reach this route because a statement may be a plain read; a request for
  // more is passed to execute_sql through the flags. CSRF is checked even for reads, since the
  // same POST can write.
  t.post("/sql", "execute_sql", guards(DB_VIEW, true), sql);
  t.get("/audit", "list_audit", guards(DB_AUDIT, false), audit);
}

// Returns the blueprint with its routes already registered, so the caller has only to mount it.
// The dependencies are moved through, and the handlers keep them alive.
http::Blueprint make_db_studio_blueprint(DbStudioRouteDeps deps, const http::RouteGuards& guards) {
  http::Blueprint bp("api_db_studio_v1", "/db");
  register_api_db_studio_routes(bp, std::move(deps), guards);
  return bp;
}

}  // namespace qv::ops
