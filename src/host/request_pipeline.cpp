#include "host/request_pipeline.hpp"

#include "host/composition.hpp"
#include "host/port_guard.hpp"
#include "host/public_api_access_guard.hpp"
#include "host/secure_headers.hpp"
#include "host/security_middleware.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "identity/mail_endpoint_rate_limiter.hpp"
#include "identity/public_auth_rate_limiter.hpp"
#include "kernel/config_loader.hpp"
#include "kernel/clock.hpp"
#include "ops/db_endpoint_rate_limiter.hpp"

namespace qv::host {

namespace {

void cors(http::App& app, const Services&) { app.enable_cors(http::CorsOptions{}); }

void port_guard(http::App& app, const Services& s) { register_platform_port_guard(app, s.config.get_all()); }

void access_guard(http::App& app, const Services& s) { register_public_api_access_guard(app, s.config, s.key_store); }

// The slot's hooks, then the database-API, mail-API and public-authentication limits in it. They
// keep their counts in memory, so they run on the io thread in front of the gateway routes.
void rate_limits(http::App& app, const Services& s) {
  app.before_request(
      [hooks = s.hooks](http::RequestContext& ctx) -> std::optional<http::Response> {
        // Every limited route is under the versioned API: other paths (the proxied ones) skip the
        // hooks on one compare.
        if (!ctx.request().path.starts_with(kRateLimitedPrefix)) return std::nullopt;
        for (auto& h : hooks->rate_limit_hooks())
          if (auto r = h(ctx)) return r;
        return std::nullopt;
      },
      http::HookMode::nonblocking);
  ops::register_db_rate_limit_middleware([&](http::BeforeHook h) { s.hooks->add_rate_limit_hook(std::move(h)); },
                                         s.config.get_all(), s.clock);
  s.hooks->add_rate_limit_hook(
      identity::mail_rate_limit_hook(identity::make_mail_rate_limiter(s.config.get_all(), s.clock)));
  s.hooks->add_rate_limit_hook(
      identity::public_auth_rate_limit_hook(identity::make_public_auth_rate_limiter(s.config.get_all(), s.clock)));
}

void secure_headers(http::App& app, const Services& s) { register_secure_headers(app, s.config); }

void explorer_audit(http::App& app, const Services& s) {
  app.after_request(
      [hooks = s.hooks](http::RequestContext& ctx, http::Response& reply) {
        const auto& list = hooks->explorer_audit_hooks();
        if (list.empty()) return;
        // The audit reads the request and the status only: the reply's fields are left as they
        // are (settling them costs every proxied reply).
        for (auto& h : list) h(ctx, reply);
      },
      http::HookMode::nonblocking, http::FieldUse::none);
}

// `web.secret_key` signs the session cookie; without one, sessions end with the process.
void send_session_cookie(http::App& app, const Services& s) {
  // A key written unquoted (`secret_key: 12345`) is still the operator's: replacing it would end
  // every session at each restart.
  std::string key = json_scalar_text(json_member(s.web.section, "secret_key"));
  if (key.empty()) key = RandomSource::secure()->hex(24);
  http::SessionSettings settings;
  settings.secret_key = key;
  settings.http_only = true;
  settings.same_site = "Lax";
  app.set_session_settings(settings);
}

using P = PipelinePhase;

}  // namespace

const std::vector<PipelineStage>& request_pipeline() {
  static const std::vector<PipelineStage> stages = {
      {"cors_preflight", P::before, "answers every OPTIONS request (CORS preflight) before any hook or route", cors},
      {"platform_port_guard", P::before,
       "with web.public_api_separate: 404 for a path the request's port does not serve", port_guard},
      {"public_api_access_guard", P::before,
       "the public API's access mode (disabled, API key required) on its port", access_guard},
      {"rate_limits", P::before, "the database-API, mail-API and public-authentication limits (PipelineSlots)",
       rate_limits},
      {"plugin_middleware_before", P::before,
       "the plugins' before middleware in registration order; installed as each plugin loads"},
      {"security_checks", P::before,
       "blocked addresses, IP access rules and WAF rules; installed before serving when a security manager is "
       "attached"},
      {"blueprint_before", P::before, "the hooks of the route's blueprint (a module's: the module is enabled)"},
      {"blueprint_after", P::after, "the hooks of the route's blueprint, last registered first"},
      {"plugin_middleware_after", P::after,
       "the plugins' after middleware, last registered first; installed as each plugin loads"},
      {"secure_headers", P::after, "the security headers by path and content type", secure_headers},
      {"explorer_audit", P::after, "the audit of API Explorer write calls (PipelineSlots), written by the worker pool",
       explorer_audit},
      {"cors_and_session_cookie", P::after,
       "the CORS origin header, then the session cookie when the session changed", send_session_cookie},
  };
  return stages;
}

void install_request_pipeline(http::App& app, const Services& services) {
  const auto& stages = request_pipeline();
  for (const auto& s : stages)
    if (s.phase == P::before && s.install) s.install(app, services);
  // The application runs its after hooks last registered first.
  for (auto it = stages.rbegin(); it != stages.rend(); ++it)
    if (it->phase == P::after && it->install) it->install(app, services);
}

void install_security_checks(http::App& app, std::shared_ptr<SecurityChecks> security) {
  register_security_middleware(app, std::move(security));
}

void PipelineSlots::add_rate_limit_hook(http::BeforeHook hook) {
  rate_limit_hooks_.update([&](auto& hooks) {
    hooks.push_back(std::move(hook));
    return true;
  });
}

void PipelineSlots::add_explorer_audit_hook(http::AfterHook hook) {
  explorer_audit_hooks_.update([&](auto& hooks) {
    hooks.push_back(std::move(hook));
    return true;
  });
}

}  // namespace qv::host
