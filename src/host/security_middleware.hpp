#pragma once
// The IP-list and WAF before-request hook, installed last of all hooks once the security
// manager has loaded its lists at serving start.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kernel/json.hpp"

namespace qv::http {
class App;
class RequestContext;
class Response;
}

namespace qv::host {

// What the hook asks of the security manager (the security area implements it).
class SecurityChecks {
 public:
  virtual ~SecurityChecks() = default;
  // Loads the lists and rules; may throw (serving then goes on without the middleware).
  virtual void initialize() = 0;
  virtual bool is_ip_blocked(const std::string& address) = 0;
  // (allowed, reason: "blacklisted", "not_whitelisted", ...).
  virtual std::pair<bool, std::optional<std::string>> check_ip_access(const std::string& address) = 0;
  // (allowed, the matching rule: id, name, pattern, match_location, action, severity, rule_type).
  virtual std::pair<bool, std::optional<Json>> check_waf_rules(const std::string& path, const Json& headers,
                                                               const std::optional<std::string>& body) = 0;
  virtual Json log_security_event(const std::string& event_type, const std::string& address,
                                  const std::string& severity, const std::string& description,
                                  const std::string& user_agent, const std::string& path, const std::string& method,
                                  const Json& metadata) = 0;
};

class SecurityMiddleware {
 public:
  explicit SecurityMiddleware(std::shared_ptr<SecurityChecks> security) : security_(std::move(security)) {}
  // A 403 reply, or nothing to pass.
  std::optional<http::Response> check(http::RequestContext& ctx) const;

 private:
  std::shared_ptr<SecurityChecks> security_;
};

// Installs the hook after every before-request hook installed so far.
void register_security_middleware(http::App& app, std::shared_ptr<SecurityChecks> security);

}  // namespace qv::host
