#pragma once
// Inside the application: the registry behind a mutex, the immutable snapshot that requests
// read, and the steps of the request flow shared by the blocking and the async paths.
#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/app.hpp"
#include "http/router.hpp"
#include "kernel/snapshot_cell.hpp"

namespace qv::http {
class TemplateEngine;
}

namespace qv::http::detail {

struct AsyncTaskBox;  // see http/async.hpp

struct BlueprintScope {
  std::string name;
  std::vector<BeforeHookEntry> before;
  std::vector<AfterHookEntry> after;
  ErrorHandlers errors;
};

struct CompiledRoute {
  RouterEntry entry;
  RouteSpec spec;         // rule is the full rule (prefixes applied)
  std::string blueprint;  // full dotted name
  // Blueprint scopes of the route, innermost first (filled in the snapshot).
};

struct AppSnapshot {
  App* app = nullptr;
  std::vector<std::shared_ptr<const CompiledRoute>> routes;
  std::vector<std::vector<const BlueprintScope*>> chains;  // by route id
  // The hooks that apply to a request, in running order, worked out once per snapshot: by
  // route id, and last for a request that matched no route.
  std::vector<std::vector<const BeforeHookEntry*>> before_lists;
  std::vector<std::vector<const AfterHookEntry*>> after_lists;
  // By the same index: whether every hook of the after list is nonblocking (it may run inline).
  std::vector<char> after_inline;
  Router router;
  std::vector<BeforeHookEntry> before;
  std::vector<AfterHookEntry> after;
  ErrorHandlers errors;
  std::map<std::string, std::shared_ptr<const BlueprintScope>> scopes;
  std::optional<CorsOptions> cors;
  std::string cors_methods, cors_headers, cors_expose, cors_max_age;  // joined once
  SessionSettings session;
  std::vector<std::function<Json(RequestContext&)>> context_processors;
  std::shared_ptr<TemplateEngine> templates;

  const std::vector<const BlueprintScope*>& chain(const CompiledRoute* r) const;
};

// Before-serving state: requests wait until every hook has run once.
struct ServingGate {
  std::mutex mu;
  bool started = false;
  std::atomic<bool> ready{false};
  std::vector<std::function<void()>> waiters;  // resume waiting requests
};

struct AppState {
  mutable std::mutex mu;
  std::shared_ptr<ConnectionObserver> connection_observer;  // read once per connection
  std::vector<std::shared_ptr<const CompiledRoute>> routes;
  std::vector<BeforeHookEntry> before;
  std::vector<AfterHookEntry> after;
  ErrorHandlers errors;
  std::map<std::string, std::shared_ptr<const BlueprintScope>> scopes;
  std::optional<CorsOptions> cors;
  SessionSettings session;
  std::vector<std::function<Json(RequestContext&)>> context_processors;
  std::filesystem::path template_folder;
  std::shared_ptr<TemplateEngine> templates;
  std::map<std::string, std::any, std::less<>> attributes;

  struct ServingHook {
    std::function<void()> sync;
    std::shared_ptr<const AsyncTaskBox> async;
  };
  std::vector<ServingHook> before_serving;
  ServingGate gate;

  std::atomic<bool> dirty{true};
  std::atomic<std::uint64_t> version{1};
  SnapshotCell<AppSnapshot> snapshot;  // an empty one until the first rebuild
  std::mutex snap_mu;                  // one rebuild at a time
};

// Steps of the request flow.
// Matches the route and stores it (or the routing error) in ctx.
void route_request(RequestContext& ctx);
// Works out the snapshot's hook lists (after its routes, chains, hooks and CORS are set).
void fill_hook_lists(AppSnapshot& s);
// The answer to a CORS preflight (an OPTIONS request while CORS is on): it comes before every
// before-request hook.
std::optional<Response> cors_preflight(const RequestContext& ctx);
// The before-request hooks that apply to ctx, in running order.
const std::vector<const BeforeHookEntry*>& before_hooks(const RequestContext& ctx);
// The after-request hooks that apply to ctx, in running order.
const std::vector<const AfterHookEntry*>& after_hooks(const RequestContext& ctx);
// The same when none of them is blocking (they may all run inline), else nullptr.
const std::vector<const AfterHookEntry*>* inline_after_hooks(const RequestContext& ctx);
// Runs the matched blocking handler, or throws the routing error.
Response dispatch_sync(RequestContext& ctx);
// The reply for an error raised while handling ctx (the error handlers decide).
Response handle_exception(RequestContext& ctx, std::exception_ptr error);
// Runs the after-request hooks from index `from` on (a failing hook turns the reply into the
// error reply and ends the run). A nonblocking hook that throws NeedsWorkerThread stops the run
// before it: its index is returned (hooks.size() when every hook ran). The reply's ready fields
// are settled among its items at the end, unless keep_ready (the server writes the reply
// straight after, on this thread) and the run ended.
std::size_t run_after_hooks(RequestContext& ctx, Response& resp, const std::vector<const AfterHookEntry*>& hooks,
                            std::size_t from = 0, bool keep_ready = false);
// Runs after-request hooks (a failing hook turns the reply into a 500), then adds the CORS
// headers and the session cookie.
void finalize(RequestContext& ctx, Response& resp, bool run_hooks = true);
// Adds the CORS headers and the session cookie only.
void finish_reply(RequestContext& ctx, Response& resp);
// The whole flow on the calling thread.
Response run_sync(RequestContext& ctx);

}  // namespace qv::http::detail
