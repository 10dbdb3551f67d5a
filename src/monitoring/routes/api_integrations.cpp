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

const Logger& log() {
  static const Logger l("monitoring.api_notifications");
  return l;
}

// A body field of the wrong kind: answered 400.
struct FieldError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Runs a route body; an escaping error is logged with the route's message and answered 500.
http::Response guarded(const char* message, const std::function<http::Response()>& body) {
  try {
    return body();
  } catch (const FieldError& e) {
    return http::json_failure(e.what(), 400);
  } catch (const std::exception& e) {
    log().error(std::string(message) + e.what());
    return http::json_failure(e.what(), 500);
  }
}

// The first required key the body lacks, as its 400 reply.
std::optional<http::Response> missing(const Json& body, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (json_member(body, k).is_null()) return http::json_failure(std::string("Поле ") + k + " обязательно", 400);
  return std::nullopt;
}

std::string text_field(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (!v.is_string()) throw FieldError(std::string("Поле ") + key + " должно быть строкой");
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool flag(const Json& body, const char* key, bool def) { return body.contains(key) ? json_truthy(body[key]) : def; }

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

http::Response reply(const Json& result, int failure_status) {
  return http::Response::json(result, json_truthy(json_member(result, "success")) ? 200 : failure_status);
}

}  // namespace

void register_notification_routes(http::Blueprint& bp, std::shared_ptr<NotificationsManager> manager,
                                  http::RouteGuards g) {
  auto m = std::move(manager);

  bp.get("/notification-channels", http::guarded(g, {}, [m](http::RequestContext& ctx) {
           return guarded("Ошибка при получении каналов: ", [&] {
             auto type = ctx.request().query.get_opt("type");
             if (type && type->empty()) type.reset();
             return http::Response::json(m->get_channels(type));
           });
         }),
         "api_notification_channels_get");

  bp.post("/notification-channels", http::guarded(g, {}, [m](http::RequestContext& ctx) {
            return guarded("Ошибка при создании канала: ", [&] {
              const Json& body = http::json_object_body(ctx, false);
              if (auto r = missing(body, {"name", "channel_type", "config"})) return *r;
              auto result = m->create_channel(text_field(body, "name"), text_field(body, "channel_type"), body["config"],
                                              optional_text(body, "description"), flag(body, "enabled", true),
                                              http::session_user_id(ctx));
              return reply(result, 400);
            });
          }),
          "api_notification_channels_create");

  bp.put("/notification-channels/<int:channel_id>", http::guarded(g, {}, [m](http::RequestContext& ctx) {
           return guarded("Ошибка при обновлении канала: ", [&] {
             const Json& body = http::json_object_body(ctx, false);
             return reply(m->update_channel(*ctx.param_int("channel_id"), body), 400);
           });
         }),
         "api_notification_channels_update");

  bp.del("/notification-channels/<int:channel_id>", http::guarded(g, {}, [m](http::RequestContext& ctx) {
           return guarded("Ошибка при удалении канала: ",
                          [&] { return reply(m->delete_channel(*ctx.param_int("channel_id")), 404); });
         }),
         "api_notification_channels_delete");

  bp.get("/notification-rules", http::guarded(g, {}, [m](http::RequestContext&) {
           return guarded("Ошибка при получении правил: ", [&] { return http::Response::json(m->get_rules()); });
         }),
         "api_notification_rules_get");

  bp.post("/notification-rules", http::guarded(g, {}, [m](http::RequestContext& ctx) {
            return guarded("Ошибка при создании правила: ", [&] {
              const Json& body = http::json_object_body(ctx, false);
              if (auto r = missing(body, {"name", "event_type", "conditions", "channel_ids"})) return *r;
              auto result = m->create_rule(text_field(body, "name"), text_field(body, "event_type"), body["conditions"],
                                           body["channel_ids"], optional_text(body, "description"),
                                           flag(body, "enabled", true), whole(body, "priority", 0),
                                           http::session_user_id(ctx));
              return reply(result, 400);
            });
          }),
          "api_notification_rules_create");
}

}  // namespace qv::monitoring
