/*
 * Serves the API description as JSON or YAML, the Swagger UI pages that display it, and the
 * settings and rights the explorer page needs. Handlers are plain functions over one shared
 * OpenApiRouteDeps, which register_openapi_routes binds to paths and guards. The admin document
 * and its export both go through filtered, which combines query parameters, live configuration and
 * the caller's session before it asks the generator. Configuration is fetched again whenever a
 * setting is needed, so a change takes effect without registering the routes again.
 */
#include "admin/routes/api_openapi.hpp"

#include "admin/openapi/openapi_spec_generator.hpp"
#include "admin/openapi/path_text.hpp"
#include "http/context.hpp"
#include "http/response.hpp"
#include "http/route_helpers.hpp"
#include "identity/rbac_manager.hpp"
#include "identity/request_guards.hpp"
#include "kernel/config_loader.hpp"

namespace qv::admin::openapi {

namespace {

using http::RequestContext;
using http::Response;

const Logger& routes_log() {
  static const Logger l("web.openapi");
  return l;
}

const char* kPublicBanner =
    "<div class=\"swagger-public-banner\">Публичное API. Полная интерактивная документация с RBAC — в админке: "
    "<a href=\"/admin/api-explorer?scope=public\">API Explorer</a>.</div>";
const char* kAdminBanner =
    "<div class=\"swagger-public-banner\">Рекомендуется использовать "
    "<a href=\"/admin/api-explorer?scope=admin\">API Explorer</a> (RBAC, фильтры, execute guard).</div>";

// Reads one key of the api_explorer section; a missing callback, section or key gives null. The
// contains checks must come first, because operator[] on a const Json cannot insert and needs the
// key to exist.
Json explorer_setting(const OpenApiRouteDeps& d, const char* key) {
  const Json cfg = d.live_config ? d.live_config() : Json::object();
  if (cfg.is_object() && cfg.contains("api_explorer") && cfg["api_explorer"].is_object() &&
      cfg["api_explorer"].contains(key))
    return cfg["api_explorer"][key];
  return nullptr;
}

// An absent, empty or non-text filter_mode falls back to "hide".
std::string configured_mode(const OpenApiRouteDeps& d) {
  const Json v = explorer_setting(d, "filter_mode");
  return v.is_string() && !v.get_ref<const std::string&>().empty() ? v.get<std::string>() : "hide";
}

// Truth in the Python manner: 0, "", null, [] and {} are false and the rest is true, so even the
// text "false" counts as true.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_null()) return false;
  return !v.empty();
}

std::string query_or(RequestContext& ctx, const char* key, std::string def) {
  auto v = ctx.request().query.get_opt(key);
  return v ? *v : def;
}

// Only the JSON value true makes an administrator; the number 1 or the text "true" does not.
bool session_admin(RequestContext& ctx) {
  const Json& s = ctx.session().data();
  return s.is_object() && s.contains("is_admin") && s["is_admin"] == Json(true);
}

std::string session_role(RequestContext& ctx) {
  const Json& s = ctx.session().data();
  if (s.is_object() && s.contains("user_role") && s["user_role"].is_string()) return s["user_role"].get<std::string>();
  return "operator";
}

// An administrator passes an empty list with the admin flag; anyone else the role map's list.
std::vector<std::string> caller_permissions(RequestContext& ctx) {
  if (session_admin(ctx)) return {};
  return identity::RBACManager::get_role_permissions(session_role(ctx));
}

Json filtered(OpenApiRouteDeps& d, RequestContext& ctx) {
  if (!d.generator) throw std::runtime_error("OpenAPI generator not initialized");
  const std::string scope = query_or(ctx, "scope", "admin");
  const std::string source = query_or(ctx, "source", "all");
  // A mode in the query wins over the configured one.
  const std::string mode = query_or(ctx, "mode", configured_mode(d));
  // The admin flag travels beside the list because an administrator's list is empty here; alone it
  // would look like a caller with no permissions.
  return d.generator->get_filtered_spec(scope, source, caller_permissions(ctx), mode, session_admin(ctx));
}

Response public_spec(OpenApiRouteDeps& d, RequestContext&) {
  if (!d.generator) return http::json_failure("OpenAPI generator not initialized", 500);
  try {
    return Response::json(d.generator->get_public_spec());
  } catch (const std::exception& e) {
    routes_log().error("Ошибка при получении OpenAPI спецификации: %s", e.what());
    return http::json_failure(std::string("Failed to get OpenAPI spec: ") + e.what(), 500);
  }
}

Response admin_spec(OpenApiRouteDeps& d, RequestContext& ctx) {
  // Checked here so the reply carries the plain message; the same error thrown by filtered would
  // gain the prefix from the catch below.
  if (!d.generator) return http::json_failure("OpenAPI generator not initialized", 500);
  try {
    return Response::json(filtered(d, ctx));
  } catch (const std::exception& e) {
    routes_log().error("Ошибка при получении OpenAPI спецификации админки: %s", e.what());
    return http::json_failure(std::string("Failed to get OpenAPI spec: ") + e.what(), 500);
  }
}

// Has no generator check of its own: filtered throws when there is none and the catch answers 500.
// Only "yaml", in any letter case, selects YAML; every other format value gives JSON.
Response export_spec(OpenApiRouteDeps& d, RequestContext& ctx) {
  try {
    const Json doc = filtered(d, ctx);
    // Filtering has already used the scope as sent; only the file name takes the cleaned form, so
    // "a b/c" downloads as openapi-a_b_c.json.
    const std::string scope = download_safe(query_or(ctx, "scope", "admin"));
    const std::string format = ascii_lower(query_or(ctx, "format", "json"));
    Response r;
    if (format == "yaml") {
      r = Response::bytes(to_yaml_text(doc), "application/x-yaml; charset=utf-8");
      r.headers.set("Content-Disposition", "attachment; filename=\"openapi-" + scope + ".yaml\"");
    } else {
      r = Response::json(doc);
      r.headers.set("Content-Disposition", "attachment; filename=\"openapi-" + scope + ".json\"");
    }
    return r;
  } catch (const std::exception& e) {
    routes_log().error("OpenAPI export error: %s", e.what());
    return http::json_failure(e.what(), 500);
  }
}

Response explorer_context(OpenApiRouteDeps& d, RequestContext& ctx) {
  const bool admin = session_admin(ctx);
  // An administrator gets the super_admin list here, not the empty one of caller_permissions,
  // because the list itself is sent to the page. The user_role field still reports the session's
  // own role, so it can read "operator" while is_admin is true.
  const std::vector<std::string>& perms = admin ? identity::RBACManager::get_role_permissions("super_admin")
                                                : identity::RBACManager::get_role_permissions(session_role(ctx));
  const bool can_execute = admin || identity::RBACManager::has_permission(perms, "api_docs_execute");
  return Response::json(Json{{"success", true},
                             {"is_admin", admin},
                             {"user_role", session_role(ctx)},
                             {"permissions", perms},
                             {"can_execute", can_execute},
                             {"public_mutating", truthy(explorer_setting(d, "public_mutating"))},
                             {"filter_mode", configured_mode(d)}});
}

// Without a readiness callback the reply is an empty object, not an error.
Response readiness(OpenApiRouteDeps& d, RequestContext&) {
  return Response::json(d.readiness ? d.readiness() : Json::object());
}

// Percent-encoded for a Location header: only unreserved characters stay as they are.
std::string percent_encoded(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep values above 127 non-negative, which isalnum requires and the table
  // lookups below rely on.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: a space is 0x20 and gives %20, and & is 0x26 and gives %26, so
      // it cannot start a second parameter.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Carries over the scope alone; other query parameters are dropped.
Response docs_redirect(RequestContext& ctx) {
  return Response::redirect("/admin/api-explorer?scope=" + percent_encoded(query_or(ctx, "scope", "admin")), 302);
}

// The URL must match the path registered for the public document, since the page fetches it from
// the browser. Both routes are open, so the page works without a session.
Response public_docs(RequestContext&) {
  return Response::html(build_swagger_ui_html("/api/openapi.json", "Quillvane Public API", kPublicBanner));
}

// The page loads the filtered admin document, so what it shows depends on the viewer's
// permissions.
Response admin_docs(RequestContext&) {
  return Response::html(build_swagger_ui_html("/api/v1/admin/openapi.json", "Quillvane Admin API", kAdminBanner));
}

}  // namespace

std::string download_safe(std::string_view text) {
  std::string out(text);
  // Works byte by byte, so the length never changes and a two-byte UTF-8 letter becomes "__". The
  // test against 128 keeps out bytes that a locale's isalnum might accept.
  for (char& c : out)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128) && c != '.' && c != '_' &&
        c != '-')
      c = '_';
  return out;
}

// Builds the page by plain concatenation. The title, banner and prefix go in as they are, so
// callers must pass text that is already valid HTML; the routes here pass constants or use the
// default.
std::string build_swagger_ui_html(std::string_view spec_url, std::string_view title, std::optional<std::string_view> banner,
                                  std::string_view prefix) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"UTF-8\">\n<title>";
  h += title;
  h += "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"";
  h += prefix;
  h += "/swagger-ui.css\">\n<style>\n"
       "html { box-sizing: border-box; overflow: -moz-scrollbars-vertical; overflow-y: scroll; }\n"
       "*, *:before, *:after { box-sizing: inherit; }\n"
       "body { margin: 0; background: #fafafa; }\n"
       ".swagger-public-banner { background: #fff8e6; border-bottom: 1px solid #f0d78c; color: #6b5a00; "
       "padding: 0.65rem 1rem; font-size: 0.875rem; }\n"
       ".swagger-public-banner a { color: #3d63ff; }\n"
       "</style>\n</head>\n<body>\n";
  if (banner) h += *banner;
  h += "\n<div id=\"swagger-ui\"></div>\n<script src=\"";
  h += prefix;
  h += "/swagger-ui-bundle.js\"></script>\n<script src=\"";
  h += prefix;
  h += "/swagger-ui-standalone-preset.js\"></script>\n<script>\nwindow.onload = function () {\n"
       "  window.ui = SwaggerUIBundle({\n    url: ";
  // dump writes the URL as a quoted and escaped string, which is also a JavaScript literal, so no
  // quotes are put around it.
  h += Json(std::string(spec_url)).dump();
  // validatorUrl null: the default would load a badge from an outside host.
  h += ",\n    dom_id: \"#swagger-ui\",\n    deepLinking: true,\n    validatorUrl: null,\n"
       "    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],\n"
       "    plugins: [SwaggerUIBundle.plugins.DownloadUrl],\n    layout: \"StandaloneLayout\"\n  });\n};\n"
       "</script>\n</body>\n</html>\n";
  return h;
}

void register_openapi_routes(http::Blueprint& bp, OpenApiRouteDeps deps) {
  // open adds no guard, login needs a signed-in user, and docs also needs api_docs_view. The
  // redirect uses login alone, as it returns no document itself.
  const http::Guards open, login{identity::login_required},
      docs{identity::login_required, identity::permission("api_docs_view")};
  // All routes share this one object; deps is moved from here and must not be read afterwards.
  http::RouteTable<OpenApiRouteDeps> t(bp, std::make_shared<OpenApiRouteDeps>(std::move(deps)), routes_log());
  t.get("/api/openapi.json", "openapi_public_spec", open, public_spec);
  t.get("/api/v1/admin/openapi.json", "openapi_admin_spec", docs, admin_spec);
  t.get("/api/v1/admin/openapi/export", "openapi_export", docs, export_spec);
  t.get("/api/v1/admin/openapi/context", "openapi_context", docs, explorer_context);
  t.get("/api/v1/admin/openapi/readiness", "openapi_readiness", docs, readiness);
  t.get("/api/v1/admin/docs", "openapi_docs_redirect", login, docs_redirect);
  t.get("/api/docs/public", "openapi_docs_public", open, public_docs);
  t.get("/api/v1/admin/docs/standalone", "openapi_docs_standalone", docs, admin_docs);
}

}  // namespace qv::admin::openapi
