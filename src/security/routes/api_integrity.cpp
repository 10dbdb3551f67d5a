#include "security/routes/api_integrity.hpp"

#include "http/context.hpp"
#include "security/data_integrity_manager.hpp"

namespace qv::security {

namespace {

using http::json_failure;
using http::json_success;
using http::RequestContext;
using http::Response;
using Deps = IntegrityApiDeps;

Response stats(Deps& d, RequestContext&) { return json_success({{"stats", d.manager->get_stats()}}); }

Response read_checkpoint(Deps& d, RequestContext& ctx) {
  return json_success({{"checkpoint", d.manager->load_checkpoint(ctx.param("checkpoint_name"))}});
}

// The whole body is the checkpoint: null when empty.
Response write_checkpoint(Deps& d, RequestContext& ctx) {
  const std::string& name = ctx.param("checkpoint_name");
  Json data;
  if (!ctx.request().body.empty()) {
    const auto& body = ctx.request().json();
    if (!body) throw std::invalid_argument("Тело запроса не является JSON");
    data = *body;
  }
  try {
    d.manager->save_checkpoint(name, std::move(data));
  } catch (const StateEntryError& e) {
    return json_failure(e.what(), 400);
  } catch (const std::exception& e) {
    return json_failure(e.what(), 500);  // the save logged it
  }
  return json_success({{"message", "Контрольная точка " + name + " сохранена"}});
}

Response read_state(Deps& d, RequestContext& ctx) {
  const std::string& key = ctx.param("key");
  return json_success({{"key", key}, {"value", d.manager->state().get_state(key)}});
}

// Memory only: the value reaches the store with the next autosave.
Response write_state(Deps& d, RequestContext& ctx) {
  const std::string& key = ctx.param("key");
  const Json& body = http::json_object_body(ctx);
  try {
    d.manager->state().set_state(key, json_member(body, "value"));
  } catch (const StateEntryError& e) {
    return json_failure(e.what(), 400);
  }
  return json_success({{"message", "Состояние " + key + " обновлено"}});
}

using Fn = Response (*)(Deps&, RequestContext&);

struct Route {
  const char* method;
  const char* rule;
  const char* endpoint;
  Fn fn;
};

const Route kRoutes[] = {
    {"GET", "/integrity/stats", "get_integrity_stats", stats},
    {"GET", "/integrity/checkpoint/<checkpoint_name>", "get_checkpoint", read_checkpoint},
    {"POST", "/integrity/checkpoint/<checkpoint_name>", "save_checkpoint", write_checkpoint},
    {"GET", "/integrity/state/<key>", "get_state", read_state},
    {"POST", "/integrity/state/<key>", "set_state", write_state},
};

}  // namespace

void register_api_integrity_routes(http::Blueprint& bp, IntegrityApiDeps deps, const http::RouteGuards& guards) {
  auto d = std::make_shared<Deps>(std::move(deps));
  for (const Route& r : kRoutes) {
    http::Handler h = [d, fn = r.fn](RequestContext& ctx) {
      if (!d->manager) return json_failure("DataIntegrityManager не инициализирован", 500);
      return fn(*d, ctx);
    };
    bp.route(r.rule, {r.method}, http::guarded(guards, {}, std::move(h)), r.endpoint);
  }
}

}  // namespace qv::security
