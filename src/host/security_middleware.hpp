#pragma once
// The IP-list and WAF before-request hook, installed last of all hooks once the security
// manager has loaded its lists at serving start. Nonblocking: it reads the security snapshot and
// the block table and queues the events of refused requests, so proxied requests stay on the io
// thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "security/security_manager.hpp"

namespace qv::http {
class App;
class RequestContext;
class Response;
}

namespace qv::host {

// What the hook asks of the security manager (the security area implements it; none of these
// calls may block, allocate per request or take a lock shared by io threads, the event report
// of a refused request aside).
class SecurityChecks {
 public:
  virtual ~SecurityChecks() = default;
  // Loads the lists and rules; may throw (serving then goes on without the middleware). Blocking.
  virtual void initialize() = 0;
  // False when every check below would pass for any request (nothing is configured).
  virtual bool anything_in_force() { return true; }
  virtual bool is_ip_blocked(std::string_view address) = 0;
  virtual security::AccessVerdict check_ip_access(std::string_view address) = 0;
  // The first matching rule; may throw http::NeedsWorkerThread before anything else happens.
  virtual std::optional<security::WafMatch> check_waf_rules(std::string_view path,
                                                            const security::HeaderSource& headers,
                                                            std::optional<std::string_view> body) = 0;
  // Records the event off the request path.
  virtual void report_event(security::SecurityEventInput event) = 0;
};

// The security manager as the hook's checks.
std::shared_ptr<SecurityChecks> security_checks_of(std::shared_ptr<security::SecurityManager> manager);

class SecurityMiddleware {
 public:
  explicit SecurityMiddleware(std::shared_ptr<SecurityChecks> security) : security_(std::move(security)) {}
  // A 403 reply, or nothing to pass.
  std::optional<http::Response> check(http::RequestContext& ctx) const;

 private:
  std::shared_ptr<SecurityChecks> security_;
};

// Installs the hook (nonblocking) after every before-request hook installed so far.
void register_security_middleware(http::App& app, std::shared_ptr<SecurityChecks> security);

}  // namespace qv::host
