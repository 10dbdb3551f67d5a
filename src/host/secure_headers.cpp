#include "host/secure_headers.hpp"

#include <string_view>

#include "host/embed_framing.hpp"
#include "http/app.hpp"
#include "http/context.hpp"
#include "http/folded_text.hpp"
#include "kernel/config_loader.hpp"

namespace qv::host {

namespace {

// The names and values are constants: the reply's list copies them into its thread's spare
// strings, no allocation per reply.
void set_default(http::Response& r, std::string_view name, std::string_view value) {
  if (!r.headers.contains(name)) r.headers.add(name, value);
}

// config() gives the whole configuration map; it is called only for the replies that get a
// Content-Security-Policy (pages and embeddable file deliveries), not for every API reply.
template <class ConfigFn>
void apply_secure_headers(http::RequestContext& ctx, http::Response& reply, ConfigFn&& config) {
  const std::string& path = ctx.request().path;
  set_default(reply, "Access-Control-Allow-Origin", "*");
  set_default(reply, "Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,PATCH,OPTIONS");
  set_default(reply, "Access-Control-Allow-Headers", "Authorization,Content-Type,X-API-Key,X-Requested-With");

  reply.headers.set("Strict-Transport-Security", "max-age=63072000; includeSubDomains; preload");
  reply.headers.set("X-Content-Type-Options", "nosniff");

  bool embeddable = is_embeddable_file_delivery_path(path);
  if (embeddable) {
    reply.headers.set("Content-Security-Policy", build_embeddable_delivery_csp(config()));
    reply.headers.set("X-Frame-Options", "SAMEORIGIN");
  } else if (response_is_html(reply)) {
    reply.headers.set("Content-Security-Policy", build_admin_html_csp(config()));
    reply.headers.set("X-Frame-Options", "DENY");
  } else {
    reply.headers.erase("Content-Security-Policy");
    reply.headers.erase("X-Frame-Options");
  }

  reply.headers.set("Referrer-Policy", "strict-origin-when-cross-origin");

  bool under_api = path.rfind("/api/", 0) == 0;
  if (embeddable) {
    reply.headers.erase("Cross-Origin-Resource-Policy");
  } else if (!under_api) {
    reply.headers.set("Cross-Origin-Resource-Policy", "same-origin");
  }
  if (under_api) set_default(reply, "Access-Control-Max-Age", "3600");

  // The cookies go last, as amended; the others keep their order.
  const bool tls = ctx.request().is_tls;
  for (auto& [name, c] : reply.headers.move_to_back("Set-Cookie")) {
    if (name != "Set-Cookie") name = "Set-Cookie";
    const bool same_site = http::contains_folded(c, "samesite=");
    const bool secure = !tls || http::contains_folded(c, "secure");
    const bool http_only = http::contains_folded(c, "httponly");
    if (!same_site) c += "; SameSite=Lax";
    if (!secure) c += "; Secure";
    if (!http_only) c += "; HttpOnly";
  }
}

}  // namespace

void add_secure_headers(http::RequestContext& ctx, http::Response& reply, const Json& config) {
  apply_secure_headers(ctx, reply, [&config]() -> const Json& { return config; });
}

void register_secure_headers(http::App& app, const ConfigLoader& config) {
  app.after_request(
      [&config](http::RequestContext& ctx, http::Response& reply) {
        // The live section, read when a policy is built: a reload applies to the next reply.
        apply_secure_headers(ctx, reply, [&config] { return Json{{"files", config.get("files", Json())}}; });
      },
      http::HookMode::nonblocking);
}

}  // namespace qv::host
