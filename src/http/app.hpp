#pragma once
// The web application: routes, blueprints, hooks, error handlers, sessions, templates and CORS.
// Free of Boost; async routes and WebSocket routes are added through http/async.hpp and
// http/websocket.hpp. Everything here may be called while the application is serving.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/blueprint.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session.hpp"

namespace qv::http {

namespace detail {
struct AppState;
struct AppSnapshot;
struct AsyncTaskBox;
}

struct CorsOptions {
  std::string allow_origin = "*";
  std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  std::vector<std::string> allow_headers = {"Authorization", "Content-Type", "X-API-Key", "X-CSRF-Token",
                                            "X-Requested-With"};
  std::vector<std::string> expose_headers = {"Content-Type", "Content-Length"};
  int max_age = 3600;
};

struct RouteInfo {
  std::string rule;
  std::vector<std::string> methods;
  std::string endpoint;
  std::string blueprint;  // full dotted name, "" for application routes
  RouteKind kind = RouteKind::sync;
};

// Told when a connection from a client address opens and when it ends (once per connection,
// never per request), from the io thread that serves it.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void connection_opened(std::string_view address) = 0;
  virtual void connection_closed(std::string_view address) = 0;
};

// Request flow: the before-serving hooks (once, before the first request on any listener);
// then per request: the CORS preflight answer, the application's before-request hooks, those
// of the route's blueprints (outer first), the handler; errors go to the error handlers
// (innermost blueprint first, then the application; by status, then "any"); then the
// after-request hooks (innermost blueprint first, then the application; within one level the
// last registered runs first), the CORS headers and the session cookie.
class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void route(std::string rule, std::vector<std::string> methods, Handler handler, std::string endpoint = {});
  void get(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"GET"}, std::move(h), std::move(endpoint)); }
  void post(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"POST"}, std::move(h), std::move(endpoint)); }
  void put(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"PUT"}, std::move(h), std::move(endpoint)); }
  void patch(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"PATCH"}, std::move(h), std::move(endpoint)); }
  void del(std::string rule, Handler h, std::string endpoint = {}) { route(std::move(rule), {"DELETE"}, std::move(h), std::move(endpoint)); }
  // Throws std::invalid_argument for a malformed rule.
  void add_route(RouteSpec spec);

  // Throws std::invalid_argument when a blueprint of the same name is already registered.
  void register_blueprint(const Blueprint& bp, std::optional<std::string> url_prefix = std::nullopt);
  bool has_blueprint(std::string_view name) const;

  void before_request(BeforeHook fn, HookMode mode = HookMode::blocking);
  void after_request(AfterHook fn, HookMode mode = HookMode::blocking, FieldUse fields = FieldUse::items);
  void error_handler(int status, ErrorHandler fn);
  void error_handler_any(ErrorHandler fn);
  // Runs once on the worker pool when serving begins; requests wait for every such hook.
  // An error is logged and serving goes on.
  void before_serving(std::function<void()> fn);
  void add_before_serving(std::shared_ptr<const detail::AsyncTaskBox> task);
  // Values added to every template's context.
  void context_processor(std::function<Json(RequestContext&)> fn);

  // Adds CORS headers to every reply and answers every OPTIONS request with 200 and the
  // preflight headers before any other hook or route.
  void enable_cors(CorsOptions options = {});

  void set_session_settings(SessionSettings settings);
  SessionSettings session_settings() const;
  // The session signing key (a random one is made at construction).
  void set_secret_key(std::string key);

  void set_template_folder(std::filesystem::path dir);
  std::filesystem::path template_folder() const;
  // Serves dir under url_path + "/<path:filename>".
  void set_static_folder(std::filesystem::path dir, std::string url_path = "/static");

  // The observer of the connections of every listener serving this application (null: none).
  void set_connection_observer(std::shared_ptr<ConnectionObserver> observer);
  std::shared_ptr<ConnectionObserver> connection_observer() const;

  // Every route in registration order.
  std::vector<RouteInfo> routes() const;

  // Application-wide values (e.g. the object that owns the application).
  void set_attribute(std::string key, std::any value);
  std::any attribute(std::string_view key) const;

  // Runs the whole request flow on the calling thread (blocking routes only: an async route
  // answers 500). For tests and tools that need no network.
  Response handle(Request request);

  // For the server.
  std::shared_ptr<const detail::AppSnapshot> snapshot() const;
  // Changes with every registration (read it before taking a snapshot).
  std::uint64_t version() const;
  detail::AppState& state() { return *state_; }

 private:
  void changed();
  std::unique_ptr<detail::AppState> state_;
};

}  // namespace qv::http
