/*
 * Connects the OpenAPI generator and the API Explorer to the running services.
 * build_openapi_generator comes first: it creates the generator and the readiness store, and the
 * rebuild, registration and startup functions do no work while the one they need is null. The
 * generator receives gather as a callback, so routes, plugins and rules are read when it asks for
 * them, not when it is built. The audit hook does not depend on the generator.
 */
#include "host/openapi_host.hpp"

#include "admin/component_manager.hpp"
#include "admin/openapi/core_api_docs.hpp"
#include "admin/openapi/openapi_spec_generator.hpp"
#include "admin/plugin_route_registry.hpp"
#include "extensions/plugin_manager.hpp"
#include "gateway/routing/routing_store.hpp"
#include "host/app_manager.hpp"
#include "host/composition.hpp"
#include "host/request_pipeline.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/route_helpers.hpp"
#include "http/runtime.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/core_version.hpp"
#include "kernel/paths.hpp"

namespace qv::host {

namespace oa = admin::openapi;

namespace {

std::vector<oa::ServiceRuleView> rule_views(const Services& s) {
  std::vector<oa::ServiceRuleView> out;
  auto store = gateway::RoutingStore::of(*s.app, s.config);
  for (const auto& r : store->router().rules())
    out.push_back(oa::ServiceRuleView{r.module, r.service, r.path_prefix, r.methods});
  return out;
}

// Routes and plugin routes are collected in both modes; endpoints, routing rules and loaded
// plugins only with a web server. A service that is null leaves its part of the inputs at the
// default.
oa::OpenApiInputs gather(const Services& s, bool with_webserver) {
  oa::OpenApiInputs in;
  for (const http::RouteInfo& r : s.app->routes()) in.routes.push_back(oa::ScannedRoute{r.rule, r.methods});
  if (s.plugin_route_registry) {
    in.plugin_routes = s.plugin_route_registry->routes();
    in.public_plugins = s.plugin_route_registry->public_modules();
  }
  if (!with_webserver) return in;
  in.has_webserver = true;
  if (s.component_manager) in.endpoints = s.component_manager->get_all_endpoints();
  in.rules = rule_views(s);
  if (AppManager* am = s.slots->app_manager())
    if (auto pm = am->plugin_manager()) in.loaded_plugins = pm->plugin_names();
  return in;
}

}  // namespace

void build_openapi_generator(Services& s) {
  oa::register_builtin_core_api_docs();
  oa::OpenApiGeneratorOptions o;
  o.title = "Quillvane API";
  o.version = std::string(kCoreVersion);
  o.base_url = "/api";
  // The configuration is read once here, while the readiness context reads it anew on each call.
  o.config = s.config.get_all();
  o.app_root = get_app_root_path();
  o.clock = s.clock;
  // The generator lives in Services: a plain pointer back to them cannot dangle.
  const Services* self = &s;
  // The callback keeps the address of this very object, so Services must not be moved once the
  // generator is built.
  o.inputs = [self](bool with_webserver) { return gather(*self, with_webserver); };
  s.openapi_generator = std::make_shared<oa::OpenAPISpecGenerator>(std::move(o));
  s.api_explorer_readiness = std::make_shared<oa::ReadinessStore>();
}

// Any exception from the rebuild becomes false, so a caller such as the plugins' rebuild callback
// needs no try block of its own.
bool trigger_openapi_rebuild(const Services* s, bool with_webserver) {
  if (!s || !s->openapi_generator) return false;
  try {
    s->openapi_generator->rebuild(with_webserver);
    return true;
  } catch (...) {
    return false;
  }
}

void register_openapi_routes_from_app(const Services& s, bool with_webserver) {
  if (!s.openapi_generator) return;
  s.openapi_generator->register_routes_from_app(with_webserver);
}

oa::ReadinessContext api_explorer_readiness_context(const Services& s) {
  oa::ReadinessContext ctx;
  ctx.live_config = s.config.get_all();
  ctx.static_dir = get_web_static_path();
  ctx.app_root = get_app_root_path();
  // A plain pointer, null before build_openapi_generator: the context must not outlive the
  // generator held by the services.
  ctx.generator = s.openapi_generator.get();
  ctx.clock = s.clock;
  return ctx;
}

Json api_explorer_readiness_report(const Services& s) {
  // A stored report is returned as it was kept, without another look at the live configuration.
  if (s.api_explorer_readiness)
    if (auto stored = s.api_explorer_readiness->get()) return *stored;
  return oa::build_api_explorer_readiness(api_explorer_readiness_context(s));
}

void run_api_explorer_startup(const Services& s) {
  if (!s.api_explorer_readiness) return;
  oa::run_api_explorer_startup(api_explorer_readiness_context(s), *s.api_explorer_readiness);
}

void install_explorer_audit(Services& s) {
  // The hook's capture keeps the writer alive after this function returns.
  auto writer = std::make_shared<oa::ApiExplorerAuditWriter>(s.audit_logger);
  s.hooks->add_explorer_audit_hook([writer](http::RequestContext& ctx, http::Response& reply) {
    const http::Request& req = ctx.request();
    // The method first: most calls are GETs, and they skip the header scan.
    if (!oa::explorer_write_method(req.method)) return;
    if (!oa::explorer_call_audited(req.method, req.path, req.headers.get_opt("X-API-Explorer"))) return;
    std::optional<int64_t> user_id;
    std::string username;
    // A session that cannot be read does not stop the audit: the row is written with whatever was
    // found. If reading the username throws, a user id already obtained is kept.
    try {
      user_id = http::session_user_id(ctx);
      const Json& session = ctx.session().data();
      if (session.is_object() && session.contains("username") && session["username"].is_string())
        username = session["username"].get<std::string>();
    } catch (const std::exception&) {
    }
    // The row is written off the io thread; the reply leaves unchanged either way.
    auto write = [writer, user_id, username, method = req.method, path = req.path, status = reply.status,
                  ip = req.remote_addr] {
      // Works on captured copies, since the request may be finished when a worker gets here. A
      // failed write is dropped, so it cannot disturb the worker or, when run inline, the request.
      try {
        writer->log_execute(user_id, username, method, path, status, ip);
      } catch (...) {
      }
    };
    // Without a runtime there is no pool to post to, and the row is written on the calling thread.
    if (http::Runtime* rt = ctx.runtime()) rt->post_work(std::move(write));
    else write();
  });
}

}  // namespace qv::host
