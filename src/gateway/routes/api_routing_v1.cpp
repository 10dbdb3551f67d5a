/*
 * Turns admin requests into edits, queries and trial runs of the routing rules and the static
 * service list, all through one shared RoutingStore. A rule edit takes the store's write lock,
 * changes its own copy of the whole list, saves it and then records a snapshot, so the history
 * gets a list after it was saved. Static service edits follow the same lock, read and save steps,
 * then apply the reload, and refresh the registry once the lock is released. Wrong input ends in
 * an early failure reply or in an exception, which is left to the error handling chosen for the
 * route.
 */
#include "gateway/routes/api_routing_v1.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "gateway/routing/router.hpp"
#include "gateway/routing/routing_store.hpp"
#include "gateway/discovery/static_services.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "kernel/logger.hpp"

namespace qv::gateway {

namespace {

const Logger& log() {
  static const Logger l("gateway.api_routing");
  return l;
}

// The fields an update can change. The id is left out on purpose: it comes from the path, so a
// body cannot rename a rule.
const char* const kRuleKeys[] = {"module", "service", "priority", "methods", "hosts", "headers", "path_prefix"};

// The text a value prints as in messages ("None" for null).
std::string shown(const Json& v) {
  // Strings are returned bare because dump() would put quotes around them; other values print as
  // JSON, so 5 gives "5".
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool known_service(RoutingStore& store, const Json& service) {
  // The type test comes first because get throws on other types; a missing service, which arrives
  // as null, is thus simply unknown.
  return service.is_string() && known_static_service_names(store.static_services_section()).contains(service.get<std::string>());
}

bool all_digits(const std::string& s) {
  // An empty string is not a number here, although all_of alone would say yes. The unsigned char
  // parameter keeps isdigit defined for bytes above 127.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

using http::RequestContext;
using http::Response;

constexpr const char* kNotWritten = "Не удалось сохранить конфигурацию";

Response get_rules(RoutingStore& s, RequestContext&) {
  return Response::json(Json{{"success", true}, {"rules", s.rules_response()}});
}

Response add_rule(RoutingStore& s, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  Json service = body.value("service", Json());
  if (!known_service(s, service))
    return http::json_failure("Сервис «" + shown(service) + "» не найден в catalog/static_services", 400);
  // Parsing happens before the lock is taken, so a body that makes it throw neither blocks other
  // editors nor touches the list.
  RouterRule rule = router_rule_from_dict(body);
  // Held until the handler returns. Reading, changing and saving the list must be one step, or two
  // editors could start from the same list and the later save would lose the earlier change.
  auto lock = s.write_lock();
  Json rules = s.get_rules_list();
  // The stored record is built from the parsed rule and not from the body. No id is passed, so the
  // record brings its own, which the reply returns to the caller.
  Json record = rule_dict_from_router_rule(rule);
  std::string id = record["id"].get<std::string>();
  rules.push_back(record);
  // Saving comes before the snapshot, so a failed write leaves no history entry.
  if (!s.save_rules_list(rules)) return http::json_failure(kNotWritten, 500);
  s.history().save_snapshot(rules, http::session_user_id(ctx), "create",
                            "Добавлено правило: " + shown(record["module"]) + " -> " + shown(record["service"]));
  return Response::json(Json{{"success", true}, {"message", "Правило добавлено"}, {"id", id}});
}

Response update_rule(RoutingStore& s, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, true);
  const std::string rule_id = ctx.param("rule_id");
  auto lock = s.write_lock();
  Json rules = s.get_rules_list();
  long idx = find_rule_index_by_id(rules, rule_id);
  if (idx < 0) return http::json_failure("Правило не найдено", 404);
  // A reference into rules: merged must be complete before the assignment to this element below
  // overwrites what it refers to.
  const Json& stored = rules[static_cast<std::size_t>(idx)];
  Json merged = Json::object();
  // A body of {"priority": 5} changes the priority and keeps the other six fields. A field sent as
  // null counts as present and replaces the stored value; one found in neither place becomes null.
  for (const char* k : kRuleKeys) merged[k] = body.contains(k) ? body[k] : stored.value(k, Json());
  // The merged service is checked, not the one in the body, so an update is also refused when the
  // service it keeps is no longer known.
  if (!known_service(s, merged["service"]))
    return http::json_failure("Сервис «" + shown(merged["service"]) + "» не найден", 400);
  RouterRule rule = router_rule_from_dict(merged);
  // Passing the old id keeps it, so clients can go on addressing the rule by it.
  Json record = rule_dict_from_router_rule(rule, rule_id);
  rules[static_cast<std::size_t>(idx)] = record;
  if (!s.save_rules_list(rules)) return http::json_failure(kNotWritten, 500);
  s.history().save_snapshot(rules, http::session_user_id(ctx), "update",
                            "Обновлено правило " + rule_id + ": " + shown(record["module"]) + " -> " +
                                shown(record["service"]));
  return Response::json(Json{{"success", true}, {"message", "Правило обновлено"}});
}

// A last segment of digits is a position, anything else an id.
Response delete_rule(RoutingStore& s, RequestContext& ctx) {
  const std::string key = ctx.param("rule_id");
  auto lock = s.write_lock();
  Json rules = s.get_rules_list();
  std::string description;
  if (all_digits(key)) {
    std::size_t live = s.router().size();
    // Eighteen digits always fit into 64 bits, so stoull cannot overflow. Longer keys become
    // SIZE_MAX, which fails the next check and gives a 400 instead of an exception.
    std::size_t pos = key.size() > 18 ? SIZE_MAX : static_cast<std::size_t>(std::stoull(key));
    // The position must exist both in the running router and in the stored list, since the two
    // sizes are read separately; the second test also keeps the erase within bounds.
    if (pos >= live || pos >= rules.size()) return http::json_failure("Индекс правила неверен", 400);
    rules.erase(rules.begin() + static_cast<long>(pos));
    description = "Удалено правило по индексу " + std::to_string(pos);
  } else {
    long idx = find_rule_index_by_id(rules, key);
    // A negative index means that no rule has this id.
    if (idx < 0) return http::json_failure("Правило не найдено", 404);
    rules.erase(rules.begin() + idx);
    description = "Удалено правило " + key;
  }
  if (!s.save_rules_list(rules)) return http::json_failure(kNotWritten, 500);
  s.history().save_snapshot(rules, http::session_user_id(ctx), "delete", description);
  return Response::json(Json{{"success", true}, {"message", "Правило удалено"}});
}

// The router's answer for a sample request, under reply_key.
Response route_test(RoutingStore& s, RequestContext& ctx, const char* reply_key) {
  const Json& body = http::json_object_body(ctx, false);
  // A default from value() applies to an absent key, not to null: leaving out method means GET,
  // while "method": null throws below. Null headers are accepted and count as none.
  Json module = body.value("module", Json());
  if (!module.is_string() || module.get<std::string>().empty()) return http::json_failure("Модуль обязателен", 400);
  Json method = body.value("method", Json("GET"));
  Json host = body.value("host", Json());
  Json headers = body.value("headers", Json::object());
  if (!method.is_string()) throw std::invalid_argument("Поле method должно быть строкой");
  if (!host.is_null() && !host.is_string()) throw std::invalid_argument("Поле host должно быть строкой");
  if (headers.is_null()) headers = Json::object();
  if (!headers.is_object()) throw std::invalid_argument("Поле headers должно быть объектом");
  // Null or absent host is passed as an empty optional, which keeps "no host given" apart from an
  // empty host name.
  Json report = s.router().test_route(
      module.get<std::string>(), method.get<std::string>(),
      host.is_string() ? std::optional<std::string>(host.get<std::string>()) : std::nullopt, headers);
  return Response::json(Json{{"success", true}, {reply_key, std::move(report)}});
}

Response preview_routing(RoutingStore& s, RequestContext& ctx) { return route_test(s, ctx, "preview"); }
Response test_routing(RoutingStore& s, RequestContext& ctx) { return route_test(s, ctx, "test_result"); }

// Each entry of order is the old position of the rule that moves to that place: with rules A, B, C
// the order [2, 0, 1] gives C, A, B.
Response reorder_rules(RoutingStore& s, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  Json order = body.value("order", Json());
  auto lock = s.write_lock();
  const std::size_t n = s.router().size();
  if (!order.is_array() || order.size() != n) return http::json_failure("Неверное количество правил", 400);
  Json rules = s.get_rules_list();
  // The length of order was checked against the router, but its entries index the stored list.
  // Unequal sizes would make the positions point at other rules or past the end, so the request is
  // given up.
  if (rules.size() != n) throw std::runtime_error("Правила в файле и в маршрутизаторе расходятся");
  // This pass covers the whole array before the next one starts, so a position that is too large
  // throws even if the order also has a repeat: with two rules, [0, 2] throws and [0, 0] gets the
  // 400 below.
  for (const auto& o : order)
    if (o.is_number_integer() && o.get<int64_t>() >= static_cast<int64_t>(n))
      throw std::out_of_range("list index out of range");
  // An order that repeats, leaves out or gives a negative position would drop or duplicate rules.
  std::set<int64_t> seen;
  for (const auto& o : order) {
    // The insert reports false for a position already seen. With n entries, none repeated and each
    // from 0 to n-1, every rule is taken exactly once.
    if (!o.is_number_integer() || o.get<int64_t>() < 0 || !seen.insert(o.get<int64_t>()).second)
      return http::json_failure("Неверный порядок правил: каждая позиция должна встречаться ровно один раз", 400);
  }
  Json reordered = Json::array();
  for (const auto& o : order) reordered.push_back(rules[o.get<std::size_t>()]);
  if (!s.save_rules_list(reordered)) return http::json_failure(kNotWritten, 500);
  s.history().save_snapshot(reordered, http::session_user_id(ctx), "reorder", "Изменение порядка правил маршрутизации");
  return Response::json(Json{{"success", true}, {"message", "Порядок правил обновлен"}});
}

Response reload_rules(RoutingStore& s, RequestContext& ctx) {
  // Keeps the reload from running in the middle of another handler's read, change and save.
  auto lock = s.write_lock();
  std::size_t count = s.reload_from_file(http::session_user_id(ctx));
  log().info("FR-002: Hot-reload маршрутов выполнен, загружено %d правил", static_cast<int>(count));
  return Response::json(Json{{"success", true},
                             {"message", "Правила маршрутизации перезагружены: " + std::to_string(count) + " правил"},
                             {"rules_count", count}});
}

Response list_static_services(RoutingStore& s, RequestContext&) {
  return Response::json(Json{{"success", true}, {"static_services", s.static_services_section()}});
}

Response upsert_static_service(RoutingStore& s, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, true);
  Json name = body.value("name", Json());
  // Outer whitespace is cut before validation, so the checked name is also the stored key: "  auth
  // " has b = 2 and e = 5 and gives "auth". A name of blanks alone becomes empty, and a value that
  // is not a string goes to the validator as it is.
  if (name.is_string()) {
    std::string t = name.get<std::string>();
    auto b = t.find_first_not_of(" \t\r\n\v\f");
    auto e = t.find_last_not_of(" \t\r\n\v\f");
    name = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  }
  auto [name_ok, name_msg] = validate_service_name(name);
  // The message is dereferenced without a test, so the validator must supply one whenever it
  // refuses; the endpoint check below relies on the same.
  if (!name_ok) return http::json_failure(*name_msg, 400);
  auto [ep_ok, ep_msg] =
      validate_endpoint(body.value("host", Json()), body.value("port", Json()), body.value("protocol", Json()));
  if (!ep_ok) return http::json_failure(*ep_msg, 400);
  Json entry = normalize_static_service_entry(body);
  const std::string service = name.get<std::string>();
  {
    // The block limits the lock to reading, saving and applying the section; the registry refresh
    // and the change log run after its release.
    auto lock = s.write_lock();
    Json services = s.static_services_section();
    // Replaces the entry of an existing service as a whole; its old fields are not merged in.
    services[service] = entry;
    if (!s.set_static_services_section(services)) return http::json_failure(kNotWritten, 500);
    // Reached after a successful save, so a failed write is never applied.
    s.apply_static_services_reload();
  }
  s.refresh_registry_in_background();
  s.log_config_change(http::session_user_id(ctx), "static_services upsert: " + service,
                      Json{{"service", service}, {"entry", entry}});
  return Response::json(Json{{"success", true}, {"message", "Сервис сохранён"}, {"name", service}, {"entry", entry}});
}

Response delete_static_service(RoutingStore& s, RequestContext& ctx) {
  const std::string service = ctx.param("service_name");
  {
    auto lock = s.write_lock();
    Json services = s.static_services_section();
    // Erasing an absent key would change nothing, so without this check a mistyped name would be
    // reported as deleted.
    if (!services.contains(service)) return http::json_failure("Сервис не найден", 404);
    services.erase(service);
    if (!s.set_static_services_section(services)) return http::json_failure(kNotWritten, 500);
    s.apply_static_services_reload();
  }
  s.refresh_registry_in_background();
  s.log_config_change(http::session_user_id(ctx), "static_services delete: " + service, Json{{"service", service}});
  return Response::json(Json{{"success", true}, {"message", "Static service удалён"}});
}

Response routing_history(RoutingStore& s, RequestContext& ctx) {
  // Without query parameters the first 50 entries are asked for.
  int64_t limit = http::query_int(ctx, "limit", 50);
  int64_t offset = http::query_int(ctx, "offset", 0);
  return Response::json(s.history().get_history(limit, offset));
}

Response routing_history_version(RoutingStore& s, RequestContext& ctx) {
  return Response::json(s.history().get_version(ctx.param_int("version").value_or(0)));
}

Response restore_version(RoutingStore& s, RequestContext& ctx) {
  const int64_t version = ctx.param_int("version").value_or(0);
  // Taken before the version is read, so the lookup and the save that puts the version back are
  // one step for other editors.
  auto lock = s.write_lock();
  Json found = s.history().get_version(version);
  // A reply without a success flag counts as not found. The history's own answer is passed on as
  // the body of the 404.
  if (found.value("success", false) != true) return Response::json(found, 404);
  // Ids are ensured before saving, because update and delete look rules up by id.
  Json rules = ensure_rule_ids(found.value("rules", Json::array()));
  if (!s.save_rules_list(rules)) return http::json_failure(kNotWritten, 500);
  // A restore is recorded as a further snapshot of kind "update", so going back is itself a step
  // in the history.
  s.history().save_snapshot(rules, http::session_user_id(ctx), "update", "Откат к версии " + std::to_string(version));
  return Response::json(
      Json{{"success", true}, {"message", "Правила восстановлены до версии " + std::to_string(version)}});
}

}  // namespace

void register_api_routing_routes(http::Blueprint& bp, std::shared_ptr<RoutingStore> store, http::RouteGuards g) {
  // The rule and static-service routes answer older clients without the API version header.
  const http::Guards read = g.admin({.versioned = false}), write = g.admin({.versioned = false, .csrf = true});
  // Preview and test use the write set as well: they are POST routes, though their handlers save
  // nothing.
  const http::Guards v1_read = g.admin(), v1_write = g.admin({.csrf = true});
  // Shared by the three routes that add, update and delete single rules, in place of an error
  // text.
  const http::OnError bad_request = http::answer_400();
  http::RouteTable<RoutingStore> t(bp, std::move(store), log());

  t.get("/routing/rules", "get_routing_rules", read, get_rules, "Ошибка при получении правил маршрутизации: ");
  t.post("/routing/rules", "add_routing_rule", write, add_rule, bad_request);
  t.put("/routing/rules/<rule_id>", "update_routing_rule", write, update_rule, bad_request);
  t.del("/routing/rules/<rule_id>", "delete_routing_rule", write, delete_rule, bad_request);
  t.post("/routing/preview", "preview_routing", v1_write, preview_routing, "Ошибка при предпросмотре правил: ");
  t.post("/routing/test", "test_routing", v1_write, test_routing, "Ошибка при тестировании маршрута: ");
  // Does not collide with the <rule_id> routes, which take PUT and DELETE, so "reorder" is not
  // read as an id here.
  t.post("/routing/rules/reorder", "reorder_routing_rules", v1_write, reorder_rules,
         "Ошибка при изменении порядка правил: ");
  t.post("/routing/reload", "reload_routing", v1_write, reload_rules, "Ошибка при hot-reload маршрутов: ");
  t.get("/routing/static-services", "list_static_services", read, list_static_services);
  t.post("/routing/static-services", "upsert_static_service", write, upsert_static_service);
  t.del("/routing/static-services/<service_name>", "delete_static_service", write, delete_static_service);
  t.get("/routing/history", "routing_history", v1_read, routing_history, "Ошибка при получении истории: ");
  // The int: form goes with param_int in the handlers, which fall back to version 0 when no number
  // is available.
  t.get("/routing/history/<int:version>", "routing_history_version", v1_read, routing_history_version);
  t.post("/routing/history/<int:version>/restore", "restore_routing_version", v1_write, restore_version,
         "Ошибка при откате правил: ");
}

}  // namespace qv::gateway
