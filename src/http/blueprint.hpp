#pragma once
// Route and hook types and blueprints (groups of routes under a URL prefix). Free of Boost.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::http {

class RequestContext;
class Response;

// What an error handler receives: an HttpError (routing errors included) or any other exception.
struct RequestError {
  int status = 500;
  std::string message;  // the error's text (what())
  bool is_http = false;
  std::exception_ptr exception;
};

// A plain handler; runs on the worker pool and may block.
using Handler = std::function<Response(RequestContext&)>;
// A before-request hook: a reply ends the request there (the first reply wins).
using BeforeHook = std::function<std::optional<Response>(RequestContext&)>;
// An after-request hook: sees and may change every reply, error replies included.
using AfterHook = std::function<void(RequestContext&, Response&)>;
using ErrorHandler = std::function<Response(RequestContext&, const RequestError&)>;

// Hooks run beside blocking handlers on the worker pool. A nonblocking hook (no I/O, no locks
// held for long) may also run on an io thread in front of an async handler, saving a thread hop.
enum class HookMode { blocking, nonblocking };
// Whether an after-request hook reads the reply's fields as items. Before one that does, the
// fields an earlier hook left ready (Response::ready) are settled among the items; one that
// does not (or settles them itself when it must) lets them go to the wire as they are.
enum class FieldUse { items, none };

// Thrown by a nonblocking hook, before any side effect, when it finds it must block after all
// (a database look-up, say): the framework then runs it again on the worker pool.
struct NeedsWorkerThread {};
// True on an io thread of a running server: where a nonblocking hook that would block throws
// NeedsWorkerThread.
bool on_io_thread();

struct AsyncHandlerBox;      // see http/async.hpp
struct WebSocketHandlerBox;  // see http/websocket.hpp

enum class RouteKind { sync, async, websocket };

// One URL rule with its methods and handler. Rules look like "/api/module/<module>/<path:method>";
// converters: string (default, no slash), int (digits), path (slashes allowed).
struct RouteSpec {
  std::string rule;
  std::vector<std::string> methods;  // upper case; GET also answers HEAD
  std::string endpoint;              // name for listings; the rule when empty
  Handler handler;
  std::shared_ptr<const AsyncHandlerBox> async_handler;
  std::shared_ptr<const WebSocketHandlerBox> websocket_handler;
  RouteKind kind() const {
    return websocket_handler ? RouteKind::websocket : async_handler ? RouteKind::async : RouteKind::sync;
  }
};

struct BeforeHookEntry {
  BeforeHook fn;
  HookMode mode = HookMode::blocking;
};
struct AfterHookEntry {
  AfterHook fn;
  HookMode mode = HookMode::blocking;
  FieldUse fields = FieldUse::items;
};
struct ErrorHandlers {
  std::map<int, ErrorHandler> by_status;
  ErrorHandler any;  // any error, HTTP errors included, when no handler for the status exists
};

// Routes, hooks and error handlers that apply to the requests routed to this blueprint.
// Registering a blueprint copies it: later changes to this object have no effect there.
class Blueprint {
 public:
  explicit Blueprint(std::string name, std::string url_prefix = {});

  void route(std::string rule, std::vector<std::string> methods, Handler handler, std::string endpoint = {});
  void get(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"GET"}, std::move(h), std::move(endpoint)); }
  void post(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"POST"}, std::move(h), std::move(endpoint)); }
  void put(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"PUT"}, std::move(h), std::move(endpoint)); }
  void patch(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"PATCH"}, std::move(h), std::move(endpoint)); }
  void del(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"DELETE"}, std::move(h), std::move(endpoint)); }
  void add_route(RouteSpec spec);

  void before_request(BeforeHook fn, HookMode mode = HookMode::blocking);
  void after_request(AfterHook fn, HookMode mode = HookMode::blocking);
  void error_handler(int status, ErrorHandler fn);
  void error_handler_any(ErrorHandler fn);

  // Nests child under this blueprint: its name becomes "<this>.<child>", its prefix is
  // appended to this one (or replaced by url_prefix when given).
  void register_blueprint(const Blueprint& child, std::optional<std::string> url_prefix = std::nullopt);

  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return prefix_; }

 private:
  friend class App;
  std::string name_;
  std::string prefix_;
  std::vector<RouteSpec> routes_;
  std::vector<BeforeHookEntry> before_;
  std::vector<AfterHookEntry> after_;
  ErrorHandlers errors_;
  std::vector<std::pair<Blueprint, std::optional<std::string>>> children_;
};

}  // namespace qv::http
