#pragma once
// The stages every request of the web application passes through, in the order they run. Most
// are installed at start by install_request_pipeline(); the plugin middleware is installed as
// the plugins load and the security checks before serving, which is why they come after the
// start-up stages. Between the before and the after stages the route's handler runs (an
// HttpError it throws is answered by the error pages, error_pages.hpp); a proxied request
// enters at the module routes (routes/module_routes.cpp), which hand it to the gateway's
// ServiceProxy through the ModuleGateway slot (host_slots.hpp).
#include <string_view>
#include <vector>

#include "http/blueprint.hpp"
#include "kernel/snapshot_cell.hpp"

namespace qv::http {
class App;
}

namespace qv::host {

struct Services;
class SecurityChecks;

enum class PipelinePhase { before, after };

struct PipelineStage {
  std::string_view name;
  PipelinePhase phase;
  std::string_view what;
  // Installs the stage at start; null for a stage installed later by its owner (see `what`).
  void (*install)(http::App& app, const Services& services) = nullptr;
};

// Every stage in run order: the before stages, then the after stages.
const std::vector<PipelineStage>& request_pipeline();

// Installs the start-up stages on the application in the order of request_pipeline().
void install_request_pipeline(http::App& app, const Services& services);

// The security checks stage, once a security manager is attached (before serving).
void install_security_checks(http::App& app, std::shared_ptr<SecurityChecks> security);

// The paths the rate-limit hooks limit all start so.
inline constexpr std::string_view kRateLimitedPrefix = "/api/v1/";

// The hooks later areas add at a fixed place of the pipeline. Both run on io threads in front of
// the gateway routes: they must not block (a rate-limit hook that must throws
// http::NeedsWorkerThread first; an audit hook posts its writes).
class PipelineSlots {
 public:
  // Run right after the public-API access guard, before any plugin hook: the database-API,
  // mail-API and public-authentication rate limits. Run only for paths under kRateLimitedPrefix.
  void add_rate_limit_hook(http::BeforeHook hook);
  // Run after the secure headers: the audit of write calls made from the API Explorer. Such a
  // hook reads the request and the reply's status, not its fields.
  void add_explorer_audit_hook(http::AfterHook hook);

  // Read by every request: a snapshot read takes no lock.
  const std::vector<http::BeforeHook>& rate_limit_hooks() const { return rate_limit_hooks_.read(); }
  const std::vector<http::AfterHook>& explorer_audit_hooks() const { return explorer_audit_hooks_.read(); }

 private:
  SnapshotCell<std::vector<http::BeforeHook>> rate_limit_hooks_;
  SnapshotCell<std::vector<http::AfterHook>> explorer_audit_hooks_;
};

}  // namespace qv::host
