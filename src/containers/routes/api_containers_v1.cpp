/*
 * Turns administrators' HTTP requests into calls on a container engine client and wraps the
 * answers as JSON. Both register functions first settle on a factory for that client, the supplied
 * one or a default, and copy it into their handlers. A handler checks its input, then calls the
 * factory, so a refused container id ends in a 400 with no client made. The older routes differ in
 * their guards and in mapping an engine failure to a 500 status.
 */
#include "containers/routes/api_containers_v1.hpp"

#include "containers/container_service.hpp"
#include "containers/routes/admin_input.hpp"
#include "http/context.hpp"

namespace qv::containers {

namespace {

using http::json_failure;
using http::RequestContext;
using http::Response;

using Engine = std::function<std::shared_ptr<const ContainerService>()>;

// Moves the factory out of `deps`, so the argument must be a copy nobody reads afterwards; both
// register functions take theirs by value for this.
Engine engine_source(ContainersApiDeps& deps) {
  if (deps.engine) return std::move(deps.engine);
  return [] { return std::make_shared<const ContainerService>(); };
}

// The path's container id, checked before the engine hears of it.
const std::string* checked_id(RequestContext& ctx, const char* param) {
  // Null stands for a refused id; a handler must answer bad_id() on it before it dereferences the
  // pointer.
  const std::string& id = ctx.param(param);
  return valid_container_id(id) ? &id : nullptr;
}

Response bad_id() { return json_failure("Недопустимый идентификатор контейнера", 400); }

// One client answers both questions, so "available" and "message" describe the same one; "message"
// is null when it holds no error.
Response status(const Engine& engine) {
  auto svc = engine();
  return Response::json(Json{{"success", true},
                             {"available", svc->available()},
                             {"message", svc->error() ? Json(*svc->error()) : Json(nullptr)}});
}

// A missing or null member gives nullopt, which stays distinct from an explicit 0. A value such as
// 1.5 or "5" throws with the key's name in the text.
std::optional<long long> whole(const Json& body, const char* key) {
  const Json& v = json_member(body, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer()) throw std::invalid_argument(std::string(key) + ": ожидается целое число");
  return v.get<long long>();
}

}  // namespace

void register_api_containers_routes(http::Blueprint& bp, ContainersApiDeps deps, const http::RouteGuards& g) {
  const http::Guards admin = g.admin();
  Engine engine = engine_source(deps);
  http::RouteTable<int> t(bp, nullptr, Logger("web.api.containers"));
  t.get("/containers/status", "api_containers_status", admin, [engine](RequestContext&) { return status(engine); });
  t.get(
      "/containers/<container_id>/resources", "api_container_resources", admin,
      [engine](RequestContext& ctx) {
        const std::string* id = checked_id(ctx, "container_id");
        if (!id) return bad_id();
        return Response::json(engine()->get_container_resources(*id));
      },
      "Ошибка при получении ресурсов контейнера: ");
  t.put(
      "/containers/<container_id>/resources", "api_container_update_resources", admin,
      [engine](RequestContext& ctx) {
        const std::string* id = checked_id(ctx, "container_id");
        if (!id) return bad_id();
        const Json& body = http::json_object_body(ctx, false);
        // The four limits are parsed before the engine is called, so one bad value leaves the
        // container's limits untouched. Omitted ones are passed on as nullopt.
        auto q = whole(body, "cpu_quota"), p = whole(body, "cpu_period"), m = whole(body, "memory"),
             s = whole(body, "memory_swap");
        return Response::json(engine()->update_container_resources(*id, q, p, m, s));
      },
      "Ошибка при обновлении ресурсов контейнера: ");
  t.get(
      "/containers/<container_id>/events", "api_container_events", admin,
      [engine](RequestContext& ctx) {
        const std::string* id = checked_id(ctx, "container_id");
        if (!id) return bad_id();
        return Response::json(engine()->get_container_events(*id, http::query_text_opt(ctx, "since"),
                                                             http::query_text_opt(ctx, "until")));
      },
      "Ошибка при получении событий контейнера: ");
  t.get(
      "/containers/<container_id>/details", "api_container_details", admin,
      [engine](RequestContext& ctx) {
        const std::string* id = checked_id(ctx, "container_id");
        if (!id) return bad_id();
        return Response::json(engine()->get_container_details(*id));
      },
      "Ошибка при получении деталей контейнера: ");
}

void register_api_containers_legacy_routes(http::Blueprint& bp, ContainersApiDeps deps, const http::RouteGuards& g) {
  // Signed in, errors mapped, administrators: no API version here.
  const http::Guards admin = g.admin(http::GuardStack{.versioned = false});
  Engine engine = engine_source(deps);
  http::RouteTable<int> t(bp, nullptr, Logger("web.api.containers"));
  t.post(
      "/containers/<cid>/<action>", "api_admin_container_action", admin,
      [engine](RequestContext& ctx) {
        const std::string& action = ctx.param("action");
        // With other words turned away here, the last branch of the conditional below can only
        // mean restart.
        if (action != "start" && action != "stop" && action != "restart")
          return json_failure("Недопустимое действие", 400);
        const std::string* id = checked_id(ctx, "cid");
        if (!id) return bad_id();
        auto svc = engine();
        Json r = action == "start"  ? svc->start_container(*id)
                 : action == "stop" ? svc->stop_container(*id)
                                    : svc->restart_container(*id);
        // Success must be the boolean true: a missing member or the string "true" counts as
        // failure. The engine's reply is the body either way, only the status changes.
        const bool ok = json_member(r, "success") == Json(true);
        return Response::json(r, ok ? 200 : 500);
      },
      "Ошибка при выполнении действия с контейнером: ");
  t.get("/containers/status", "api_admin_containers_status", admin, [engine](RequestContext&) { return status(engine); });
  t.get("/containers/list", "api_admin_containers_list", admin,
        [engine](RequestContext&) { return Response::json(engine()->list_containers(true)); });
}

}  // namespace qv::containers
