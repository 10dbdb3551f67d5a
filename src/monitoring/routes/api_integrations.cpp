/*
 * Answers the admin routes that list, create, change and delete notification channels and rules.
 * Handlers read the request, call NotificationsManager and, for changes, derive the status code
 * from the result's "success" member. A bad body is refused in two ways when creating: missing()
 * returns a ready 400 reply, while the field readers throw FieldError, which the route's error
 * handler turns into a 400.
 */
#include "monitoring/routes/api_integrations.hpp"

#include <cmath>
#include <stdexcept>

#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "kernel/logger.hpp"
#include "kernel/number_text.hpp"
#include "monitoring/notifications_manager.hpp"

namespace qv::monitoring {

namespace {

const Logger& integrations_log() {
  static const Logger l("monitoring.api_notifications");
  return l;
}

// A body field of the wrong kind: answered 400.
struct FieldError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The first required key the body lacks, as its 400 reply.
std::optional<http::Response> missing(const Json& body, std::initializer_list<const char*> keys) {
  // A key present with a null value counts as lacking, while an empty string passes. Keys are
  // tried in the order listed and only the first one lacking is named.
  for (const char* k : keys)
    if (json_member(body, k).is_null()) return http::json_failure(std::string("Поле ") + k + " обязательно", 400);
  return std::nullopt;
}

std::string text_field(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  // Nothing is converted here: a name sent as the number 5 is refused, not turned into "5".
  if (!v.is_string()) throw FieldError(std::string("Поле ") + key + " должно быть строкой");
  return v.get<std::string>();
}

std::optional<std::string> optional_member(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  // Unlike text_field this accepts other kinds and keeps their JSON text, so the number 5 becomes
  // "5".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The default applies only when the key is absent; an explicit null goes through json_truthy,
// whereas whole() treats null as absent.
bool flag(const Json& body, const char* key, bool def) { return body.contains(key) ? json_truthy(body[key]) : def; }

// Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. The 9e15 bound keeps the cast
// within the range where a double holds whole numbers exactly, and infinities and NaN are turned
// away before it. Text that does not parse falls through to the throw, as do booleans, arrays and
// objects.
std::int64_t whole(const Json& body, const char* key, std::int64_t def) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return def;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 9e15)
    return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string())
    if (auto n = parse_whole_number(v.get_ref<const std::string&>())) return *n;
  throw FieldError(std::string("Поле ") + key + " должно быть целым числом");
}

// The manager's result is sent unchanged either way, so the client sees its failure details; only
// the status differs.
http::Response reply(const Json& result, int failure_status) {
  return http::Response::json(result, json_truthy(json_member(result, "success")) ? 200 : failure_status);
}

using http::RequestContext;
using http::Response;
using M = NotificationsManager;

Response get_channels(M& m, RequestContext& ctx) {
  return Response::json(m.get_channels(http::query_text_opt(ctx, "type")));
}

Response create_channel(M& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  // Has to run before body["config"] below: the body is const, and indexing a const object
  // requires the key to exist.
  if (auto r = missing(body, {"name", "channel_type", "config"})) return *r;
  auto result = m.create_channel(text_field(body, "name"), text_field(body, "channel_type"), body["config"],
                                 optional_member(body, "description"), flag(body, "enabled", true),
                                 http::session_user_id(ctx));
  return reply(result, 400);
}

Response update_channel(M& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  // The id is dereferenced unchecked, which relies on the route pattern declaring
  // <int:channel_id>. The body goes on whole, without a check for required keys, so which fields
  // may be left out is up to the manager.
  return reply(m.update_channel(*ctx.param_int("channel_id"), body), 400);
}

Response delete_channel(M& m, RequestContext& ctx) {
  // Failure is answered 404 here, where the other changing routes use 400.
  return reply(m.delete_channel(*ctx.param_int("channel_id")), 404);
}

Response get_rules(M& m, RequestContext&) { return Response::json(m.get_rules()); }

Response create_rule(M& m, RequestContext& ctx) {
  const Json& body = http::json_object_body(ctx, false);
  if (auto r = missing(body, {"name", "event_type", "conditions", "channel_ids"})) return *r;
  // The conditions and channel ids are passed on as raw JSON; this handler has only made sure that
  // they are not null. The priority defaults to 0.
  auto result = m.create_rule(text_field(body, "name"), text_field(body, "event_type"), body["conditions"],
                              body["channel_ids"], optional_member(body, "description"), flag(body, "enabled", true),
                              whole(body, "priority", 0), http::session_user_id(ctx));
  return reply(result, 400);
}

// Logged after the route's text and answered 500; a body field of the wrong kind 400.
http::OnError failed(const char* log_prefix) {
  return http::OnError(log_prefix).expecting(http::failure_for<FieldError>(400));
}

}  // namespace

void register_notification_routes(http::Blueprint& bp, std::shared_ptr<NotificationsManager> manager,
                                  http::RouteGuards g) {
  const http::Guards admin = g.admin();
  http::RouteTable<M> t(bp, std::move(manager), integrations_log());
  t.get("/notification-channels", "api_notification_channels_get", admin, get_channels,
        failed("Ошибка при получении каналов: "));
  t.post("/notification-channels", "api_notification_channels_create", admin, create_channel,
         failed("Ошибка при создании канала: "));
  t.put("/notification-channels/<int:channel_id>", "api_notification_channels_update", admin, update_channel,
        failed("Ошибка при обновлении канала: "));
  t.del("/notification-channels/<int:channel_id>", "api_notification_channels_delete", admin, delete_channel,
        failed("Ошибка при удалении канала: "));
  t.get("/notification-rules", "api_notification_rules_get", admin, get_rules, failed("Ошибка при получении правил: "));
  t.post("/notification-rules", "api_notification_rules_create", admin, create_rule,
         failed("Ошибка при создании правила: "));
}

}  // namespace qv::monitoring
