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

// Everything a request carries: the request, the matched route and its values, the session
// with its flash messages and arbitrary attributes set by hooks for later hooks and handlers.
// Used by one thread at a time.
class RequestContext {
 public:
  // The snapshot must outlive the context (the server keeps it for the connection).
  RequestContext(Request& request, const std::shared_ptr<const detail::AppSnapshot>& snapshot, Runtime* runtime = nullptr);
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
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  // Endpoint and full blueprint name ("" outside blueprints) of the matched route.
  const std::string& endpoint() const;
  const std::string& blueprint() const;
  bool matched() const { return route_ != nullptr; }

  // The signed-cookie session (read from the cookie on first use).
  Session& session();
  bool session_loaded() const { return session_.has_value(); }
  void flash(std::string message, std::string category = "message");
  // Pending flash messages as (category, message); the same list on every call within a request.
  const std::vector<std::pair<std::string, std::string>>& flashed_messages();

  // Attributes for later hooks and handlers of the same request.
  void set(std::string key, std::any value) { attributes_[std::move(key)] = std::move(value); }
  bool has(const std::string& key) const { return attributes_.count(key) != 0; }
  template <class T>
  T* get(const std::string& key) {
    auto it = attributes_.find(key);
    return it == attributes_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Renders a template of the application's template folder; context processors add their
  // values first, vars override them.
  Response render(const std::string& template_name, const Json& vars = Json::object(), int status = 200);
  std::string render_text(const std::string& template_name, const Json& vars = Json::object());

  // Used by the framework.
  const detail::AppSnapshot& snapshot() const { return *snapshot_; }
  const detail::CompiledRoute* route() const { return route_; }
  void set_route(const detail::CompiledRoute* route, std::vector<std::pair<std::string, std::string>> params);
  // The values' storage, for the next request (a server keeps it per connection, so that
  // matching reuses its strings): set_route(nullptr, storage) before routing, this after.
  std::vector<std::pair<std::string, std::string>> take_params() { return std::move(params_); }
  std::optional<HttpError> routing_error;
  std::vector<std::string> allowed_methods;
  bool auto_options = false;  // OPTIONS on a path whose routes do not list it

 private:
  Request& request_;
  const detail::AppSnapshot* snapshot_;
  Runtime* runtime_;
  const detail::CompiledRoute* route_ = nullptr;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<Session> session_;
  std::optional<std::vector<std::pair<std::string, std::string>>> flashes_;
  std::unordered_map<std::string, std::any> attributes_;
};

}  // namespace qv::http
