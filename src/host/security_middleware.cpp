#include "host/security_middleware.hpp"

#include "http/app.hpp"
#include "http/context.hpp"

namespace qv::host {

namespace {

bool exempt(const std::string& path) {
  for (const char* p : {"/api/v1/admin/", "/api/admin/", "/static/", "/favicon.ico", "/admin/"}) {
    if (path.rfind(p, 0) == 0) return true;
  }
  return false;
}

http::Response forbidden(const char* error, const char* message) {
  return http::Response::json(Json{{"error", error}, {"message", message}}, 403);
}

}  // namespace

std::optional<http::Response> SecurityMiddleware::check(http::RequestContext& ctx) const {
  const auto& req = ctx.request();
  if (exempt(req.path)) return std::nullopt;
  std::string address = req.remote_addr.empty() ? "unknown" : req.remote_addr;
  std::string ua = req.header("User-Agent");

  if (security_->is_ip_blocked(address)) return forbidden("IP Blocked", "IP address is temporarily blocked");

  auto [allowed, reason] = security_->check_ip_access(address);
  if (!allowed) {
    std::string r = reason.value_or("");
    security_->log_security_event("ip_access_denied", address, "medium", "Access denied: " + r, ua, req.path,
                                  req.method, Json::object());
    if (r == "blacklisted") return forbidden("Forbidden", "IP address is blacklisted");
    if (r == "not_whitelisted") return forbidden("Forbidden", "IP address is not whitelisted");
  }

  Json headers = Json::object();
  for (const auto& [k, v] : req.headers) {
    if (!headers.contains(k)) headers[k] = v;
  }
  std::optional<std::string> body;
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") body = req.body;

  auto [waf_ok, rule] = security_->check_waf_rules(req.path, headers, body);
  if (!waf_ok && rule && rule->is_object()) {
    auto text = [&](const char* key, const char* def) {
      const Json v = rule->value(key, Json());
      return v.is_string() ? v.get<std::string>() : std::string(def);
    };
    security_->log_security_event("waf_rule_triggered", address, text("severity", "medium"),
                                  "WAF rule triggered: " + text("name", ""), ua, req.path, req.method,
                                  Json{{"rule_id", rule->value("id", Json())},
                                       {"rule_type", rule->value("rule_type", Json())}});
    if (text("action", "block") == "block") return forbidden("Request Blocked", "Request blocked by WAF rule");
  }
  return std::nullopt;
}

void register_security_middleware(http::App& app, std::shared_ptr<SecurityChecks> security) {
  auto mw = std::make_shared<SecurityMiddleware>(std::move(security));
  app.before_request([mw](http::RequestContext& ctx) { return mw->check(ctx); });
}

}  // namespace qv::host
