#pragma once
// Per-request state handed to handlers and hooks. Free of Boost.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session.hpp"
#include "kernel/json.hpp"

namespace qv::http {

class App;
class Runtime;
namespace detail {
struct AppSnapshot;
struct CompiledRoute;
}

// What a server keeps for one connection from request to request and lends to each request's
// context, so that their storage is reused: the route's values (their strings keep their room)
// and the list of a reply's fields (see RequestContext::lend_reply_fields).
struct RequestRoom {
  std::vector<std::pair<std::string, std::string>> params;
  Headers reply_fields;
  bool reply_fields_lent = false;
  // Takes the lent list back from the reply sent, emptied but with its slots.
  void take_back(Headers& sent) {
    if (!reply_fields_lent) return;
    reply_fields_lent = false;
    reply_fields = std::move(sent);
    reply_fields.clear();
  }
};

// Everything a request carries: the request, the matched route and its values, the session
// with its flash messages and arbitrary attributes set by hooks for later hooks and handlers.
// Used by one thread at a time.
class RequestContext {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;
  // The snapshot must outlive the context (the server keeps it for the connection), and so must
  // the room (see RequestRoom).
  RequestContext(Request& request, const std::shared_ptr<const detail::AppSnapshot>& snapshot, RequestRoom& room,
                 Runtime* runtime = nullptr);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  App& app() const;
  // The runtime serving the request (null when run without a server).
  Runtime* runtime() const { return runtime_; }

  // Values of the rule's variables ("" when absent); int converters give digits.
  const std::string& param(std::string_view name) const;
  std::optional<long long> param_int(std::string_view name) const;
  const Params& params() const { return room_.params; }
  // Endpoint and full blueprint name ("" outside blueprints) of the matched route.
  const std::string& endpoint() const;
  const std::string& blueprint() const;
  bool matched() const { return route_ != nullptr; }

  // The signed-cookie session (read from the cookie on first use).
  Session& session();
  bool session_loaded() const { return extras_ && extras_->session.has_value(); }
  // Whether the request carries the session's cookie (without reading the session).
  bool has_session_cookie() const;
  void flash(std::string message, std::string category = "message");
  // Pending flash messages as (category, message); the same list on every call within a request.
  const std::vector<std::pair<std::string, std::string>>& flashed_messages();

  // Attributes for later hooks and handlers of the same request.
  void set(std::string key, std::any value) { extras().attributes[std::move(key)] = std::move(value); }
  bool has(const std::string& key) const { return extras_ && extras_->attributes.count(key) != 0; }
  template <class T>
  T* get(const std::string& key) {
    if (!extras_) return nullptr;
    auto it = extras_->attributes.find(key);
    return it == extras_->attributes.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Starts a reply's fields on the list the server keeps for the connection, whose slots mostly
  // hold the texts of the reply before: fields, when empty, takes it (once per request). The
  // server takes the list back from the reply it sends.
  void lend_reply_fields(Headers& fields) {
    if (room_.reply_fields_lent || !fields.empty()) return;
    fields = std::move(room_.reply_fields);
    room_.reply_fields_lent = true;
  }

  // Renders a template of the application's template folder; context processors add their
  // values first, vars override them.
  Response render(const std::string& template_name, const Json& vars = Json::object(), int status = 200);
  std::string render_text(const std::string& template_name, const Json& vars = Json::object());

  // Used by the framework.
  const detail::AppSnapshot& snapshot() const { return *snapshot_; }
  const detail::CompiledRoute* route() const { return route_; }
  void set_route(const detail::CompiledRoute* route) { route_ = route; }
  // Where routing writes the route's values.
  Params& params_room() { return room_.params; }
  std::optional<HttpError> routing_error;
  std::vector<std::string> allowed_methods;
  bool auto_options = false;  // OPTIONS on a path whose routes do not list it

 private:
  Request& request_;
  const detail::AppSnapshot* snapshot_;
  Runtime* runtime_;
  // What most requests never touch, made on first use.
  struct Extras {
    std::optional<Session> session;
    std::optional<std::vector<std::pair<std::string, std::string>>> flashes;
    std::unordered_map<std::string, std::any> attributes;
  };
  Extras& extras() {
    if (!extras_) extras_.emplace();
    return *extras_;
  }

  const detail::CompiledRoute* route_ = nullptr;
  RequestRoom& room_;
  std::optional<Extras> extras_;
};

}  // namespace qv::http
