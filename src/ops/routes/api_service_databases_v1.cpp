/*
 * Serves the link between services and their databases: configuration, bindings, database
 * creation, SQL checks, installation and datasource lists. Handlers build a ServiceDatabaseManager
 * per request, while configuration documents come through a fetcher that is shared by the whole
 * process unless the dependencies supply one. Setup normally precedes install, because an install
 * request without a database name takes the name and datasource from the stored binding. Handlers
 * are registered through a wrapper that turns escaping standard exceptions into a logged 500
 * reply, so they may throw.
 */
#include "ops/routes/api_service_databases_v1.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "containers/routes/service_directory.hpp"
#include "db/database_manager.hpp"
#include "db/orm_session.hpp"
#include "http/context.hpp"
#include "identity/request_guards.hpp"
#include "kernel/ascii_text.hpp"
#include "kernel/logger.hpp"
#include "kernel/utf8.hpp"
#include "ops/db_studio_service.hpp"
#include "ops/service_database_config.hpp"
#include "ops/service_database_manager.hpp"

namespace qv::ops {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;
using D = ServiceDatabaseRouteDeps;

const Logger& log() {
  static const Logger l("ops.service_databases");
  return l;
}

std::string trim(std::string_view s) { return std::string(strip_ascii_space(s)); }

// A body member as trimmed text ("" when absent or not text).
std::string text(const Json& body, std::string_view key) {
  // Numbers are not converted: {"database_name": 5} yields "", which the handlers treat like a
  // missing name.
  const Json& v = json_member(body, key);
  return v.is_string() ? trim(v.get<std::string>()) : std::string();
}
// Unlike text(), this does not trim and keeps "" distinct from an absent value.
std::optional<std::string> opt_text(const Json& body, std::string_view key) {
  const Json& v = json_member(body, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool query_flag(const RequestContext& ctx, const char* key, bool def) {
  auto v = http::query_text_opt(ctx, key);
  if (!v) return def;
  const std::string s = ascii_lower(*v);
  // A value that is present but not recognised is false even when def is true, so
  // include_platform=on switches that flag off.
  return s == "1" || s == "true" || s == "yes";
}

Json whole_config(const D& d) { return d.config ? d.config() : Json::object(); }

ServiceDatabaseManager manager(const D& d) {
  return ServiceDatabaseManager(d.database ? d.database() : nullptr, json_member(whole_config(d), "database"));
}

// One fetcher for the life of the process, so that its cache serves repeated requests. It reads
// the configuration of the web server whose routes were registered last (a restarted web server
// replaces the one it read before, which may be gone).
struct SharedFetcher {
  // Guards both members below, since requests and a new registration may touch them at the same
  // time.
  std::mutex mu;
  std::function<Json()> config;
  std::shared_ptr<ServiceDatabaseConfigFetcher> fetcher;
};
SharedFetcher& shared_fetcher() {
  static SharedFetcher s;
  return s;
}
Json shared_config() {
  std::function<Json()> source;
  {
    // The function is copied under the lock and called after its release, so a slow configuration
    // source does not hold up other requests, and one that came back to this code would not
    // deadlock.
    std::lock_guard lk(shared_fetcher().mu);
    source = shared_fetcher().config;
  }
  return source ? source() : Json::object();
}

// A fetcher in the dependencies bypasses the shared one. The shared fetcher is created on first
// use and not replaced afterwards, which keeps the returned reference valid after the lock is
// released.
ServiceDatabaseConfigFetcher& fetcher(const D& d) {
  if (d.fetcher) return *d.fetcher;
  auto& s = shared_fetcher();
  std::lock_guard lk(s.mu);
  if (!s.fetcher) {
    // Copied by value because whole_config() returns a temporary, and ttl below refers into this
    // section.
    const Json section = json_member(whole_config(d), "services_database");
    const Json& ttl = json_member(section, "cache_ttl_seconds");
    // An absent key or a value of another type keeps 300 seconds, and an explicit null passes no
    // lifetime at all. So 60 gives 60.0, the text "60" still gives 300.0, and null gives nullopt.
    std::optional<double> seconds = 300.0;
    if (ttl.is_null() && section.is_object() && section.contains("cache_ttl_seconds")) seconds = std::nullopt;
    else if (ttl.is_number()) seconds = ttl.get<double>();
    s.fetcher = std::make_shared<ServiceDatabaseConfigFetcher>(shared_config, seconds);
  }
  return *s.fetcher;
}

const Json& body_of(RequestContext& ctx) { return http::json_object_body(ctx); }

// The service's published (or local) configuration, or the reply that ends the request.
struct Fetched {
  // Meaningful only while refusal is empty, so callers test refusal first.
  Json document;
  std::optional<Response> refusal;
};

// An empty return always comes with refusal filled in: 500 without a service directory, 404 for an
// unknown service. Callers rely on this when they dereference refusal without a test.
std::optional<containers::ServiceView> service_view(const D& d, const std::string& service, std::optional<Response>& refusal) {
  if (!d.directory) {
    refusal = json_failure("ServiceRegistry не инициализирован", 500);
    return std::nullopt;
  }
  auto view = d.directory->get_service(service);
  if (!view) refusal = json_failure("Сервис не найден", 404);
  return view;
}

Fetched fetch_config(const D& d, const std::string& service) {
  Fetched out;
  auto view = service_view(d, service, out.refusal);
  if (!view) return out;
  out.document = fetcher(d).get_service_database_config(service, *view, std::nullopt, true, std::nullopt);
  // A failed fetch is returned as a document, not thrown. It becomes a 503 here, with a general
  // text when the document carries no error of its own.
  if (is_failed_config(out.document)) {
    const Json& e = json_member(out.document, "error");
    out.refusal = Response::json(Json{{"success", false}, {"error", e.is_null() ? Json("Ошибка") : e}}, 503);
  }
  return out;
}

// ---- handlers ----

Response config_view(D& d, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  std::optional<Response> refusal;
  auto view = service_view(d, service, refusal);
  if (!view) return std::move(*refusal);
  const std::string base = text(json_member(whole_config(d), "services_database"), "local_config_base_path");
  const auto path = http::query_text_opt(ctx, "config_path");
  // This route alone passes on the caller's config_path and the configured local base path;
  // fetch_config() leaves both out. An empty base path is passed as absent.
  Json r = fetcher(d).get_service_database_config(service, *view, path, true,
                                                  base.empty() ? std::nullopt : std::optional<std::string>(base));
  if (is_failed_config(r)) {
    const Json& cp = json_member(r, "config_path");
    return Response::json(Json{{"success", false},
                               {"error", json_member(r, "error")},
                               {"service_name", service},
                               {"config_path", cp}},
                          503);
  }
  return json_success({{"config", std::move(r)}});
}

Response binding_get(D& d, RequestContext& ctx) {
  db::Session orm(db::orm_engine());
  auto r = manager(d).get_by_service(orm, ctx.param("service_name"));
  orm.commit();
  // A service without a binding is a normal answer here, a success with a null database, whereas
  // the lookup by id below replies 404.
  return json_success({{"database", r ? *r : Json(nullptr)}});
}

Response bindings_list(D& d, RequestContext&) {
  db::Session orm(db::orm_engine());
  Json list = manager(d).list_service_databases(orm);
  orm.commit();
  // Counted before the list is moved into the reply, since evaluating it afterwards would read a
  // moved-from value.
  const auto count = list.size();
  return json_success({{"databases", std::move(list)}, {"count", count}});
}

Response binding_by_id(D& d, RequestContext& ctx) {
  db::Session orm(db::orm_engine());
  auto r = manager(d).get_by_id(orm, ctx.param_int("db_id").value_or(0));
  orm.commit();
  if (!r) return json_failure("Запись не найдена", 404);
  return json_success({{"database", *r}});
}

// Settles datasource, name and type first, then creates the database where the action calls for
// it, and binds last. The refusals along the way return before bind_service(), so they leave the
// service's binding untouched.
Response setup(D& d, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  const Json& body = body_of(ctx);
  std::string action = text(body, "action");
  // Only an absent or null action means create; an action of another type is not taken as a
  // request to create a database.
  if (json_member(body, "action").is_null()) action = "create";
  std::string type = ascii_lower(text(body, "database_type"));
  if (type.empty()) type = "mysql";
  std::string name = text(body, "database_name");
  std::string datasource = text(body, "datasource_id");
  if (datasource.empty()) datasource = "core";
  const bool validate_only = json_truthy(json_member(body, "validate_only"));
  ServiceDatabaseManager m = manager(d);
  db::Session orm(db::orm_engine());

  if (action == "use_existing") {
    const Json& existing = json_member(body, "existing_database_id");
    // A given id outranks the body: datasource, name and type are all replaced by those of the
    // stored row, so the three stay consistent with each other.
    if (!existing.is_null()) {
      int64_t id = 0;
      // Both 7 and "7" are accepted. Other types throw, and the logged() wrapper answers with 500.
      if (existing.is_number_integer()) id = existing.get<int64_t>();
      else if (existing.is_string()) id = std::stoll(existing.get<std::string>());  // not a number: the generic 500
      else throw std::invalid_argument("existing_database_id должен быть целым числом");
      auto row = m.get_by_id(orm, id);
      if (!row) return json_failure("База не найдена", 404);
      datasource = (*row)["datasource_id"].get<std::string>();
      name = (*row)["database_name"].get<std::string>();
      type = (*row)["database_type"].get<std::string>();
    } else if (name.empty()) {
      return json_failure("Укажите database_name (или existing_database_id)", 400);
    }
  } else if (action == "create" && name.empty()) {
    return json_failure("Укажите database_name", 400);
  }
  // With a database manager at hand, the datasource's engine decides the type, whatever the body
  // says: a request for "mysql" on a datasource whose engine is "psql" is recorded as
  // "postgresql". This has to follow the branch above, which may have changed the datasource.
  if ((action == "create" || action == "use_existing") && !name.empty() && d.database && d.database())
    type = m.engine(datasource) == "psql" ? "postgresql" : "mysql";

  if (action == "create" && !validate_only) {
    // Asked before anything is created, so a refused name ends in 403 with its reason and no
    // change on the server.
    if (auto reason = m.check_mutating_allowed(datasource, name))
      return Response::json(Json{{"success", false},
                                 {"error", kSystemDatabaseRefusal},
                                 {"reason", "system_database"},
                                 {"system_reason", *reason}},
                            403);
    auto [ok, error] = m.create_database(datasource, name, type, opt_text(body, "charset"), opt_text(body, "collation"));
    // Returning here keeps the service from being bound to a database that was not created.
    if (!ok) return json_failure(error.value_or("Ошибка"), 400);
  }
  auto bound = m.bind_service(orm, service, datasource, name, type);
  if (!bound.ok) return json_failure(bound.error.value_or("Ошибка"), 400);
  return json_success({{"database", *bound.record}});
}

Response validate(D& d, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  const Json& body = body_of(ctx);
  std::vector<std::string> allowed = DEFAULT_INSTALL_ALLOWED;
  std::vector<std::string> forbidden = DEFAULT_INSTALL_FORBIDDEN;
  std::string sql;
  const Json& given = json_member(body, "sql_content");
  // SQL in the body wins and is checked against the default lists. Only without it is the
  // configuration fetched, and only then can the configuration's own rules take effect. Nothing is
  // executed in either case.
  if (given.is_string() && !given.get<std::string>().empty()) {
    sql = given.get<std::string>();
  } else {
    Fetched f = fetch_config(d, service);
    if (f.refusal) return std::move(*f.refusal);
    std::string type = ascii_lower(text(body, "database_type"));
    if (type.empty()) type = "mysql";
    const Json& entries = json_member(f.document, "database_configs");
    if (!entries.is_array() || entries.empty()) return json_failure("Нет конфигурации БД для выбранного типа", 400);
    // The first entry is the fallback. With types "mysql" and "PostgreSQL", a database_type of
    // "postgresql" picks the second because case is ignored, and an unlisted type picks the first.
    const Json* entry = &entries[0];
    for (const auto& e : entries)
      if (json_member(e, "type").is_string() && ascii_lower(json_member(e, "type").get<std::string>()) == type) {
        entry = &e;
        break;
      }
    const Json& rules = json_member(*entry, "validation_rules");
    auto list_of = [](const Json& v) {
      std::vector<std::string> out;
      if (v.is_array())
        for (const auto& s : v)
          if (s.is_string()) out.push_back(s.get<std::string>());
      return out;
    };
    // A list in the configuration replaces the default one entirely and is not merged with it. A
    // key that is present without an array yields an empty list.
    if (rules.is_object() && rules.contains("allowed_statements")) allowed = list_of(rules["allowed_statements"]);
    if (rules.is_object() && rules.contains("forbidden_statements")) forbidden = list_of(rules["forbidden_statements"]);
    // The pointers refer into f.document, so f must outlive this list.
    std::vector<std::pair<double, const Json*>> files;
    const Json& setup_files = json_member(*entry, "setup_files");
    if (setup_files.is_array())
      for (const auto& f2 : setup_files) {
        const Json& order = json_member(f2, "order");
        files.emplace_back(order.is_number() ? order.get<double>() : 0.0, &f2);
      }
    // A file without a numeric order counts as 0, and the stable sort keeps document order among
    // equals: orders 2, none, 1 run as none, 1, 2.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> pieces;
    for (const auto& [order, file] : files) {
      const Json& content = json_member(*file, "content");
      if (content.is_string() && !content.get<std::string>().empty()) {
        pieces.push_back(content.get<std::string>());
      } else {
        const Json& path = json_member(*file, "path");
        // A file without inline content is represented by an SQL comment naming its path, which
        // keeps its place in the text.
        pieces.push_back("-- path: " + (path.is_string() ? path.get<std::string>() : std::string()));
      }
    }
    // The line break between pieces stops a "--" comment at the end of one file from swallowing
    // the first statement of the next.
    for (std::size_t i = 0; i < pieces.size(); ++i) sql += (i ? "\n" : "") + pieces[i];
  }
  if (sql.empty()) return json_failure("Нет SQL для валидации", 400);
  auto report = ServiceDatabaseManager::validate_sql_against_rules(sql, allowed, forbidden);
  return json_success({{"validation", report.to_dict()}});
}

// The statements of the configuration entry that matches the datasource's engine (first `type`
// equal to it, else the first entry): each file's content split at every ";".
std::vector<std::string> install_statements(const Json& document, const std::string& engine) {
  std::vector<std::string> out;
  const Json& entries = json_member(document, "database_configs");
  if (!entries.is_array() || entries.empty()) return out;
  // The datasource's engine picks the entry here, not a type from the request as in validate().
  const std::string want = engine == "psql" ? "postgresql" : "mysql";
  const Json* entry = &entries[0];
  for (const auto& e : entries)
    if (json_member(e, "type").is_string() && ascii_lower(json_member(e, "type").get<std::string>()) == want) {
      entry = &e;
      break;
    }
  std::vector<std::pair<double, const Json*>> files;
  const Json& setup_files = json_member(*entry, "setup_files");
  if (setup_files.is_array())
    for (const auto& f : setup_files) {
      const Json& order = json_member(f, "order");
      files.emplace_back(order.is_number() ? order.get<double>() : 0.0, &f);
    }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, file] : files) {
    const Json& content = json_member(*file, "content");
    // Files without inline text are skipped, so a configuration that gives only paths produces no
    // statements and install() replies 400.
    if (!content.is_string()) continue;
    const std::string& c = content.get_ref<const std::string&>();
    std::size_t start = 0;
    // For "A; B;" the passes yield "A", then "B", then an empty rest that is dropped. start can
    // reach c.size() after a final ";" but not exceed it, so substr() does not throw.
    while (start <= c.size()) {
      const auto semi = c.find(';', start);
      std::string piece = trim(std::string_view(c).substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  return out;
}

Response install(D& d, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  const Json& body = body_of(ctx);
  std::string datasource = text(body, "datasource_id");
  if (datasource.empty()) datasource = "core";
  std::string name = text(body, "database_name");
  std::vector<std::string> statements;
  const Json& given = json_member(body, "sql_statements");
  // Statements from the body are taken one per element, neither split nor trimmed; elements that
  // are not text are skipped.
  if (given.is_array())
    for (const auto& s : given)
      if (s.is_string()) statements.push_back(s.get<std::string>());
  ServiceDatabaseManager m = manager(d);
  // Without a name, datasource and name both come from the binding, and a datasource_id in the
  // body is ignored, because a name is only meaningful together with its own datasource.
  if (name.empty()) {
    db::Session orm(db::orm_engine());
    auto bound = m.get_by_service(orm, service);
    orm.commit();
    if (!bound) return json_failure("Сначала выполните настройку БД (setup)", 400);
    datasource = (*bound)["datasource_id"].get<std::string>();
    name = (*bound)["database_name"].get<std::string>();
  }
  // Has to follow the binding lookup, since the engine of the final datasource selects the
  // configuration entry.
  if (statements.empty()) {
    Fetched f = fetch_config(d, service);
    if (f.refusal) return std::move(*f.refusal);
    statements = install_statements(f.document, m.engine(datasource));
  }
  if (statements.empty())
    return json_failure("Нет SQL для выполнения. Укажите sql_statements или конфиг с setup_files.", 400);
  // The default statement lists apply here, whatever validation_rules the configuration holds. A
  // failed run still returns its results next to the error.
  auto r = m.run_sql_in_database(datasource, name, statements, DEFAULT_INSTALL_ALLOWED, DEFAULT_INSTALL_FORBIDDEN);
  if (!r.ok)
    return Response::json(Json{{"success", false}, {"error", r.error.value_or("Ошибка")}, {"results", r.results_json()}},
                          400);
  return json_success({{"results", r.results_json()}});
}

// Goes straight to bind_service() with no create_database() step, so it serves to record a
// binding. Only the name is required; datasource and type fall back to "core" and "mysql".
Response binding_put(D& d, RequestContext& ctx) {
  const Json& body = body_of(ctx);
  const std::string name = text(body, "database_name");
  if (name.empty()) return json_failure("Укажите database_name", 400);
  std::string datasource = text(body, "datasource_id");
  if (datasource.empty()) datasource = "core";
  std::string type = text(body, "database_type");
  if (type.empty()) type = "mysql";
  db::Session orm(db::orm_engine());
  auto bound = manager(d).bind_service(orm, ctx.param("service_name"), datasource, name, type);
  if (!bound.ok) return json_failure(bound.error.value_or("Ошибка"), 400);
  return json_success({{"database", *bound.record}});
}

Response binding_delete(D& d, RequestContext& ctx) {
  db::Session orm(db::orm_engine());
  auto [ok, error] = manager(d).delete_binding(orm, ctx.param_int("db_id").value_or(0));
  // A failed deletion returns before the commit and is answered with 404 whatever the cause.
  if (!ok) return json_failure(error.value_or("Запись не найдена"), 404);
  orm.commit();
  return json_success();
}

Response datasources(D& d, RequestContext&) {
  Json list = Json::array();
  // The list comes from the configuration alone, so this route needs no database manager.
  for (const auto& entry : db::get_datasources_list(json_member(whole_config(d), "database"))) list.push_back(entry.to_json());
  const auto count = list.size();
  return json_success({{"datasources", std::move(list)}, {"count", count}});
}

Response databases_on(D& d, RequestContext& ctx) {
  const std::string datasource = ctx.param("datasource_id");
  bool include_system = query_flag(ctx, "include_system", false);
  const bool include_platform = query_flag(ctx, "include_platform", true);
  // The flag is overridden without an error: a non-administrator who sends include_system=true
  // gets the same list as without it.
  if (identity::admin_only(ctx)) include_system = false;  // true for anyone but an administrator
  ServiceDatabaseManager m = manager(d);
  auto r = m.list_databases_on_datasource_rich(datasource, include_system, include_platform);
  if (!r.ok) return json_failure(r.error.value_or("Ошибка"), 400);
  auto platform = m.get_platform_database(datasource);
  const auto count = r.databases.size();
  return json_success({{"databases", std::move(r.databases)},
                       {"count", count},
                       {"filtered_system_count", r.system_count},
                       {"platform_database", platform ? *platform : Json(nullptr)}});
}

// Every handler answers its own unexpected failures: logged with the route's text, 500.
template <class F>
auto logged(const char* what, const char* param, F fn) {
  // The lambda keeps what and param as bare pointers for as long as the route exists, so both must
  // be string literals or live equally long. param is null for routes without a parameter worth
  // logging.
  return [what, param, fn](D& d, RequestContext& ctx) -> Response {
    try {
      return fn(d, ctx);
    } catch (const std::exception& e) {
      log().error("%s: %s", std::string(what) + (param ? " " + ctx.param(param) : std::string()), std::string(e.what()));
      return json_failure(e.what(), 500);
    }
  };
}

}  // namespace

void register_database_routes(http::Blueprint& bp, ServiceDatabaseRouteDeps deps, const http::RouteGuards& g) {
  auto d = std::make_shared<D>(std::move(deps));
  {
    // An already created shared fetcher picks this up as well, because it reads through
    // shared_config() and does not hold the function itself.
    std::lock_guard lk(shared_fetcher().mu);
    shared_fetcher().config = d->config;
  }
  const http::Guards base{g.login_required, g.version_v1, g.handle_api_errors};
  // Guards for the reading routes: either of the two permissions is enough, and there is no CSRF
  // check.
  auto any = [&] {
    auto out = base;
    out.push_back(identity::permission_any({DB_VIEW, DB_SERVICE_BIND}));
    return out;
  };
  // Guards for the POST, PUT and DELETE routes: one exact permission plus the CSRF check, appended
  // after the base list that starts with sign-in. The validate route uses this too, though with
  // the viewing permission, as it changes nothing.
  auto one = [&](const char* permission) {
    auto out = base;
    out.push_back(identity::permission(permission));
    out.push_back(g.csrf_protect);
    return out;
  };
  http::RouteTable<D> t(bp, d);
  // The configuration document is the one route here behind the administrator guards; the view and
  // bind permissions do not open it.
  t.get("/services/<service_name>/database/config", "api_service_database_config",
        g.admin(http::GuardStack{true, false, "error"}),
        logged("Ошибка при получении конфигурации БД сервиса", "service_name", config_view));
  t.get("/services/<service_name>/database", "api_service_database_get", any(),
        logged("Ошибка при получении БД сервиса", "service_name", binding_get));
  t.get("/databases", "api_databases_list", any(), logged("Ошибка при получении списка БД сервисов", nullptr, bindings_list));
  t.get("/databases/<int:db_id>", "api_database_get", any(), logged("Ошибка при получении БД", "db_id", binding_by_id));
  t.post("/services/<service_name>/database/setup", "api_service_database_setup", one(DB_SERVICE_BIND),
         logged("Ошибка при настройке БД сервиса", "service_name", setup));
  t.post("/services/<service_name>/database/validate", "api_service_database_validate", one(DB_VIEW),
         logged("Ошибка валидации SQL сервиса", "service_name", validate));
  t.post("/services/<service_name>/database/install", "api_service_database_install", one(DB_SERVICE_BIND),
         logged("Ошибка установки БД сервиса", "service_name", install));
  t.put("/services/<service_name>/database", "api_service_database_put", one(DB_SERVICE_BIND),
        logged("Ошибка при обновлении БД сервиса", "service_name", binding_put));
  t.del("/databases/<int:db_id>", "api_database_delete", one(DB_SERVICE_BIND),
        logged("Ошибка при удалении привязки БД", "db_id", binding_delete));
  t.get("/datasources", "api_datasources_list", any(), logged("Ошибка списка datasources", nullptr, datasources));
  t.get("/databases/datasource/<datasource_id>/list", "api_databases_on_datasource", any(),
        logged("Ошибка списка БД на источнике", "datasource_id", databases_on));
}

}  // namespace qv::ops
