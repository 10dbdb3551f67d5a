/*
 * Serves the external data API: each handler first passes the request through require_db_api_key
 * and returns its refusal unchanged. A query is then checked for shape, held against the key's
 * entity whitelist, given a datasource and database derived from the key, audited, and handed to
 * the query service. The transaction handlers pass the key's id along with the transaction's. The
 * handlers share one Routes object, whose service is built under a lock on first use.
 */
#include "ops/routes/api_db.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <variant>

#include "db/audit_logger.hpp"
#include "db/database_manager.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/route_helpers.hpp"
#include "identity/api_key_validator.hpp"
#include "ops/api_key_manager.hpp"
#include "ops/db_query_service.hpp"

namespace qv::ops {

namespace {

using http::RequestContext;
using http::Response;

Response failure(const std::string& error, int status) { return http::json_failure(error, status); }

// One instance serves parallel requests. After registration only deps.service changes, and
// service() does that under service_mu; the other dependencies are just read. The mutex makes the
// struct impossible to copy, so it lives behind a shared pointer.
struct Routes {
  DbApiRouteDeps deps;
  std::mutex service_mu;

  // Built once, from the configuration of the first request that needs it; parallel first
  // requests wait for the one that builds it.
  std::shared_ptr<DBQueryService> service() {
    // The lock covers the test as well as the build, so two services cannot be made. If the build
    // throws, the pointer stays null and the next request tries again.
    std::lock_guard lock(service_mu);
    if (!deps.service) {
      // The section is read once for the service, so later configuration changes do not reach its
      // DatabaseManager, although query() reads the section anew for every request.
      Json section = deps.database_section ? deps.database_section() : Json::object();
      deps.service = std::make_shared<DBQueryService>(std::make_shared<db::DatabaseManager>(section));
    }
    return deps.service;
  }
};

// The key's information, or the 401 reply.
std::variant<ApiKeyInfo, Response> require_db_api_key(Routes& r, RequestContext& ctx) {
  const std::string* key = ctx.request().headers.find("X-API-Key");
  if (!key) return failure("API ключ не предоставлен. Используйте заголовок X-API-Key", 401);
  auto store = r.deps.api_keys ? r.deps.api_keys() : nullptr;
  // With no key store the info stays empty, and the reply is the same 401 as for a wrong key.
  std::optional<Json> info = store ? store->validate_api_key(*key) : std::nullopt;
  if (!info) return failure("Неверный или истекший API ключ", 401);
  ApiKeyInfo key_info = ApiKeyInfo::from_json(*info);
  // Either permission is enough. A valid key that has neither gets 401 here, not 403.
  if (!key_info.has_permission("db:*") && !key_info.has_permission("db:query"))
    return failure("Недостаточно прав для выполнения запросов к БД", 401);
  return key_info;
}

// Python's falsy values: null, false, 0, and an empty text, list or object.
bool empty_body(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  // Text needs its own test because the JSON library's empty() is false for every string, even "".
  // Lists and objects are what is left for the last line.
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

// Accepts numbers that fit a signed 64-bit integer: 10 and 10.0 pass, 10.5 and true do not.
bool whole(const Json& v) {
  // Unsigned values come first because is_number_integer is true for them too; 9223372036854775808
  // is one above the maximum and fails here.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // The bound lies a little under 2^63 (about 9.22e18), so an accepted value can be converted to
  // int64 without overflow.
  return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18;
}

// The fault of the query request's first member of the wrong type, or none.
std::optional<std::string> query_request_fault(const Json& body) {
  if (!body.is_object()) return "тело запроса должно быть объектом";
  // A plain function pointer is enough, since the lambdas below capture nothing and convert to it,
  // as `whole` does.
  struct Rule {
    const char* key;
    bool (*ok)(const Json&);
    const char* expected;
  };
  // The table's order decides which fault is reported: {"limit": "x", "fields": 1} names "fields".
  // Only the members' own types are checked, not the elements of the lists.
  static const Rule rules[] = {
      {"entity", [](const Json& v) { return v.is_string(); }, "строка"},
      {"action", [](const Json& v) { return v.is_string(); }, "строка"},
      {"fields", [](const Json& v) { return v.is_array(); }, "список"},
      {"filters", [](const Json& v) { return v.is_array(); }, "список"},
      {"data", [](const Json& v) { return v.is_object(); }, "объект"},
      {"sort", [](const Json& v) { return v.is_array(); }, "список"},
      {"limit", whole, "целое число"},
      {"offset", whole, "целое число"},
      {"query", [](const Json& v) { return v.is_string(); }, "строка"},
      {"params", [](const Json& v) { return v.is_array(); }, "список"},
      {"transaction_id", [](const Json& v) { return v.is_string(); }, "строка"},
  };
  for (const auto& rule : rules) {
    // A null counts as absent, so a client may send "limit": null. Keys outside the table are
    // ignored.
    const Json& v = json_member(body, rule.key);
    if (!v.is_null() && !rule.ok(v)) return std::string(rule.key) + ": ожидается " + rule.expected;
  }
  return std::nullopt;
}

// False for an absent or null member as well; a text of blanks counts as non-empty.
bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Called before the query runs, hence the result "attempt": the record also covers queries that
// fail later, but not those refused by the checks before it.
void audit_query(const Routes& r, const ApiKeyInfo& key, const std::string& entity, const std::string& datasource_id,
                 const std::string& database) {
  if (!r.deps.audit_logger) return;
  db::AuditEvent event;
  event.event_type = db::AuditEventType::security;
  event.action = "db_query";
  event.result = "attempt";
  event.severity = db::AuditSeverity::low;
  event.details = "entity=" + entity;
  event.metadata = Json{{"key_id", key.id},
                        {"key_type", key.key_type},
                        {"linked_service_name", key.linked_service_name ? Json(*key.linked_service_name) : Json()},
                        {"datasource_id", datasource_id},
                        {"database", database},
                        {"entity", entity}};
  r.deps.audit_logger->log_event(event);  // a failed write is the logger's to report
}

Response query(Routes& r, RequestContext& ctx) {
  auto checked = require_db_api_key(r, ctx);
  if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
  const ApiKeyInfo& key = std::get<ApiKeyInfo>(checked);

  const auto& parsed = ctx.request().json();
  if (!parsed || empty_body(*parsed)) return failure("Тело запроса должно содержать JSON", 400);
  const Json& body = *parsed;
  // The presence of either key is enough, even with a null value. This comes before the type check
  // so that such clients receive the specific code.
  if (body.is_object() && (body.contains("database") || body.contains("datasource_id")))
    return Response::json(Json{{"success", false},
                               {"error", "Параметры database/datasource_id удалены. БД резолвится из связок ключа."},
                               {"code", "deprecated_client_db_params"}},
                          400);
  if (auto fault = query_request_fault(body)) return failure("Ошибка валидации запроса: " + *fault, 400);
  // An empty or null "query" is let through, so a client that always sends the field can still use
  // entity and action.
  if (non_empty_text(json_member(body, "query")))
    return failure("Legacy raw SQL отключён. Используйте entity+action.", 403);
  // The type check accepts a null or missing entity and action; this is where they become
  // mandatory.
  if (!non_empty_text(json_member(body, "entity")) || !non_empty_text(json_member(body, "action")))
    return failure("Передайте entity+action (параметризованный контракт)", 400);
  // The lookup on a constant object requires the key to exist, which the test above guarantees.
  const std::string entity = body["entity"].get<std::string>();
  // Refused here, a request causes no database resolution, no audit record and no building of the
  // service.
  if (auto [allowed, why] = check_entity_whitelist(key, entity); !allowed)
    return Response::json(Json{{"success", false}, {"error", why.value_or("")}, {"code", "entity_not_allowed"}}, 403);

  const Json section = r.deps.database_section ? r.deps.database_section() : Json::object();
  // The target follows from the key and the current configuration; nothing in the body can choose
  // it.
  const auto [datasource_id, database] = resolve_db_for_api_key(key, section, r.deps.engine);
  audit_query(r, key, entity, datasource_id, database);

  db::QueryResult result = r.service()->execute_parameterized_query(body, datasource_id, database);
  if (result.value("success", false)) return Response::json(result, 200);
  // The service can refuse an entity too, with the same code as the whitelist check above; both
  // give 403, and its other failures give 400.
  const bool secret = json_member(result, "code") == "entity_not_allowed";
  return Response::json(result, secret ? 403 : 400);
}

// The ResultMap of a transaction call: 200 when it succeeded, else 400.
Response result_reply(Json result) {
  // A map without "success" counts as failed.
  const int status = result.value("success", false) ? 200 : 400;
  return Response::json(result, status);
}

Response begin(Routes& r, RequestContext& ctx) {
  auto checked = require_db_api_key(r, ctx);
  if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
  const ApiKeyInfo& key = std::get<ApiKeyInfo>(checked);
  const auto& parsed = ctx.request().json();
  static const Json kNone = Json::object();
  // The body is optional here: none at all, or a JSON null, means an empty object. Unlike in
  // query(), an empty list or false is refused as a non-object.
  const Json& body = parsed && !parsed->is_null() ? *parsed : kNone;
  if (!body.is_object()) return failure("Ошибка валидации: тело запроса должно быть объектом", 400);
  const Json& id = json_member(body, "transaction_id");
  if (!id.is_null() && !id.is_string()) return failure("Ошибка валидации: transaction_id: ожидается строка", 400);
  // nullopt tells the service that the client proposed no id; an empty text is passed on as given.
  // The key's id goes with it.
  return result_reply(
      r.service()->begin_transaction(id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt, key.id));
}

Response commit(Routes& r, RequestContext& ctx) {
  auto checked = require_db_api_key(r, ctx);
  if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
  // The key's id is the one begin() passed, so the service receives the caller's identity together
  // with the transaction id from the path.
  return result_reply(r.service()->commit_transaction(ctx.param("transaction_id"), std::get<ApiKeyInfo>(checked).id));
}

Response rollback(Routes& r, RequestContext& ctx) {
  auto checked = require_db_api_key(r, ctx);
  if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
  return result_reply(r.service()->rollback_transaction(ctx.param("transaction_id"), std::get<ApiKeyInfo>(checked).id));
}

Response list(Routes& r, RequestContext& ctx) {
  auto checked = require_db_api_key(r, ctx);
  if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
  const auto ids = r.service()->get_active_transactions(std::get<ApiKeyInfo>(checked).id);
  return Response::json(Json{{"success", true}, {"transactions", ids}, {"count", ids.size()}});
}

// Reads the current configuration directly and never calls service(), so this route does not cause
// the service to be built.
Response datasources(Routes& r, RequestContext& ctx) {
  auto checked = require_db_api_key(r, ctx);
  if (auto* refusal = std::get_if<Response>(&checked)) return std::move(*refusal);
  Json list = Json::array();
  for (const auto& d : db::get_datasources_list(r.deps.database_section ? r.deps.database_section() : Json::object()))
    list.push_back(d.to_json());
  // The list is copied into the reply, not moved, so size() beside it still counts the full list.
  return Response::json(Json{{"success", true}, {"datasources", list}, {"count", list.size()}});
}

}  // namespace

void register_api_db_routes(http::Blueprint& bp, DbApiRouteDeps deps) {
  // Built before deps is moved into the shared object below. An unset error mapping is left out,
  // because calling an empty function would throw.
  http::Guards guards;
  if (deps.handle_api_errors) guards.push_back(deps.handle_api_errors);
  auto routes = std::make_shared<Routes>();
  routes->deps = std::move(deps);
  // The guards hold no key check, so a new handler must call require_db_api_key itself before
  // anything else.
  http::RouteTable<Routes> t(bp, routes);
  t.post("/query", "db_query", guards, query);
  t.post("/transaction/begin", "db_transaction_begin", guards, begin);
  t.post("/transaction/<transaction_id>/commit", "db_transaction_commit", guards, commit);
  t.post("/transaction/<transaction_id>/rollback", "db_transaction_rollback", guards, rollback);
  t.get("/transaction/list", "db_transaction_list", guards, list);
  t.get("/datasources", "db_datasources", guards, datasources);
}

}  // namespace qv::ops
