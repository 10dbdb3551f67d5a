/*
 * Serves the admin routes for IP lists, WAF rules, security events and temporary blocks by passing
 * request fields to SecurityManager and mapping its ResultMap to a status. answer gives 200 on
 * success and otherwise the status picked by the handler. The two text readers differ in one
 * point: text_member drops an empty string, so a required field can be tested by presence, while
 * opt_text keeps it as a given value. What a handler or the manager throws is left to the error
 * text registered with the route.
 */
#include "security/routes/api_security.hpp"

#include "http/context.hpp"
#include "kernel/py_json.hpp"
#include "kernel/time_util.hpp"
#include "security/security_manager.hpp"

namespace qv::security {

namespace {

using http::json_failure;
using http::RequestContext;
using http::Response;

Response answer(const ResultMap& r, int failure_status) {
  return http::Response::json(r, result_succeeded(r) ? 200 : failure_status);
}

// A text member; empty or absent (or not text) gives nothing.
std::optional<std::string> text_member(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  // An empty string matches neither test and ends as nothing. A number is taken by its text, so 5
  // becomes "5".
  if (!v.is_null() && !v.is_string()) return py_str(v);
  return std::nullopt;
}

// A text member as given (null and absent: nothing).
std::optional<std::string> opt_text(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : py_str(v);
}

// An unreadable parameter becomes 0, which the manager looks up like any id and reports as not
// found when no row has it.
int64_t path_id(RequestContext& ctx, const char* name) { return ctx.param_int(name).value_or(0); }

Response ip_lists(SecurityManager& m, RequestContext& ctx) {
  return answer(m.get_ip_lists(http::query_text_opt(ctx, "type")), 500);
}

Response add_ip(SecurityManager& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  auto ip = text_member(body, "ip_address");
  auto type = text_member(body, "list_type");
  if (!ip || !type) return json_failure("ip_address и list_type обязательны", 400);
  // Stays empty when expires_at is absent or null; it is then stored as NULL, which the snapshot
  // query reads as an entry without an end.
  std::optional<UtcTime> expires;
  // Text that is not ISO 8601 throws: the route's 500.
  if (auto e = opt_text(body, "expires_at")) expires = fromisoformat(*e).to_utc();
  // The manager checks the list type and looks for an existing entry. Both come back as error
  // results, as does a database failure it caught, so each of them is a 400.
  return answer(m.add_ip_to_list(*ip, *type, opt_text(body, "description"), opt_text(body, "ip_range"), expires,
                                 http::session_user_id(ctx)),
                400);
}

Response remove_ip(SecurityManager& m, RequestContext& ctx) {
  // The 404 covers every failed result, a caught database error included.
  return answer(m.remove_ip_from_list(path_id(ctx, "ip_id")), 404);
}

Response waf_rules(SecurityManager& m, RequestContext&) { return answer(m.get_waf_rules(), 500); }

Response create_rule(SecurityManager& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  // Presence decides: a field given as null counts as given.
  for (const char* field : {"name", "rule_type", "pattern", "action", "severity"})
    if (!body.contains(field)) return json_failure(std::string("Поле ") + field + " обязательно", 400);
  // The manager demands a pattern that is a string and compiles; the other values go to the insert
  // as given.
  return answer(m.create_waf_rule(body, http::session_user_id(ctx)), 400);
}

Response update_rule(SecurityManager& m, RequestContext& ctx) {
  // Fields left out of the body keep their value, since the manager updates only the columns it
  // finds there.
  return answer(m.update_waf_rule(path_id(ctx, "rule_id"), http::json_object_body(ctx)), 400);
}

Response delete_rule(SecurityManager& m, RequestContext& ctx) {
  return answer(m.delete_waf_rule(path_id(ctx, "rule_id")), 404);
}

Response events(SecurityManager& m, RequestContext& ctx) {
  SecurityManager::EventFilter f;
  // Passed on as read: the manager clamps the limit to 0..10000 and raises a negative offset to 0.
  f.limit = http::query_int_opt(ctx, "limit").value_or(100);
  f.offset = http::query_int_opt(ctx, "offset").value_or(0);
  f.event_type = http::query_text_opt(ctx, "event_type");
  f.severity = http::query_text_opt(ctx, "severity");
  f.ip_address = http::query_text_opt(ctx, "ip_address");
  // Present and not empty: true; present and empty: false; absent: no filter.
  if (ctx.request().query.contains("resolved")) f.resolved = !ctx.request().query.get("resolved").empty();
  // The query's own database errors are not caught in the manager and reach the route as
  // exceptions, not as a failed result.
  return answer(m.get_security_events(f), 500);
}

Response resolve(SecurityManager& m, RequestContext& ctx) {
  return answer(m.resolve_security_event(path_id(ctx, "event_id"), http::session_user_id(ctx)), 404);
}

Response block_ip(SecurityManager& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx);
  auto ip = text_member(body, "ip_address");
  if (!ip) return json_failure("ip_address обязателен", 400);
  const Json& d = json_member(body, "duration_seconds");
  // Absent or null means 3600 seconds, while a text such as "60" is refused rather than converted.
  // Fractions and negative numbers pass; the manager clamps the range.
  if (!d.is_null() && !d.is_number()) throw std::invalid_argument("duration_seconds должен быть числом");
  return answer(m.block_ip_temporarily(*ip, d.is_number() ? d.get<double>() : 3600.0), 500);
}

Response unblock_ip(SecurityManager& m, RequestContext& ctx) {
  auto ip = text_member(http::json_object_body(ctx), "ip_address");
  if (!ip) return json_failure("ip_address обязателен", 400);
  // An address without a block is answered with success as well, so the call can be repeated.
  return answer(m.unblock_ip(*ip), 500);
}

}  // namespace

void register_api_security_routes(http::Blueprint& bp, std::shared_ptr<SecurityManager> manager, http::RouteGuards g) {
  const http::Guards admin = g.admin();
  http::RouteTable<SecurityManager> t(
      bp, std::move(manager), [](RequestContext&) { return json_failure("SecurityManager не инициализирован", 500); },
      Logger("api.security"));
  t.get("/security/ip-lists", "get_ip_lists", admin, ip_lists, "Ошибка при получении IP списков: ");
  t.post("/security/ip-lists", "add_ip_to_list", admin, add_ip, "Ошибка при добавлении IP: ");
  t.del("/security/ip-lists/<int:ip_id>", "remove_ip_from_list", admin, remove_ip, "Ошибка при удалении IP: ");
  t.get("/security/waf-rules", "get_waf_rules", admin, waf_rules, "Ошибка при получении WAF правил: ");
  t.post("/security/waf-rules", "create_waf_rule", admin, create_rule, "Ошибка при создании WAF правила: ");
  t.put("/security/waf-rules/<int:rule_id>", "update_waf_rule", admin, update_rule,
        "Ошибка при обновлении WAF правила: ");
  t.del("/security/waf-rules/<int:rule_id>", "delete_waf_rule", admin, delete_rule,
        "Ошибка при удалении WAF правила: ");
  t.get("/security/events", "get_security_events", admin, events, "Ошибка при получении событий безопасности: ");
  t.post("/security/events/<int:event_id>/resolve", "resolve_security_event", admin, resolve,
         "Ошибка при разрешении события: ");
  // Blocks are named by address in the body, not by an id in the path, because they live in the
  // manager's memory table and have no row id.
  t.post("/security/ip-block", "block_ip", admin, block_ip, "Ошибка при блокировке IP: ");
  t.post("/security/ip-unblock", "unblock_ip", admin, unblock_ip, "Ошибка при разблокировке IP: ");
}

}  // namespace qv::security
