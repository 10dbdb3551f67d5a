#include "gateway/proxy/service_proxy.hpp"

// GCC 12 misreads the coroutine frames of Asio awaitables as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "gateway/resilience/fault_tolerance.hpp"
#include "gateway/proxy/optimized_proxy.hpp"
#include "containers/request_tracker.hpp"
#include "gateway/resilience/resilience.hpp"
#include "gateway/routing/router.hpp"
#include "gateway/discovery/service_registry.hpp"
#include "gateway/discovery/static_services.hpp"
#include "http/context.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/runtime.hpp"
#include "kernel/files_gateway.hpp"
#include "kernel/per_thread.hpp"
#include "monitoring/metrics_collector.hpp"
#include "monitoring/performance_monitor.hpp"
#include "monitoring/tracer.hpp"
#include "security/security_protection_manager.hpp"
#include "kernel/json_reader.hpp"

namespace qv::gateway {

namespace {

using Clk = std::chrono::steady_clock;

std::string_view trim_slashes(std::string_view s) {
  std::size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// What the stages ask of the verb, read once per request: whether it carries a body (POST, PUT,
// PATCH) and whether it is retried only when it never reached the upstream (POST, PATCH).
struct VerbTraits {
  bool has_body = false;
  bool retried_unsent_only = false;
};
VerbTraits verb_traits(std::string_view m) {
  using namespace std::string_view_literals;
  switch (m.size()) {
    case 3: return {m == "PUT"sv, false};
    case 4: if (m == "POST"sv) return {true, true}; break;
    case 5: if (m == "PATCH"sv) return {true, true}; break;
    default: break;
  }
  return {};
}

// The failures after which a POST or PATCH provably never reached the upstream.
bool never_sent(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const CircuitOpenError&) {
    return true;
  } catch (const BulkheadFullError&) {
    return true;
  } catch (const http::ClientError& ce) {
    switch (ce.errc()) {
      case http::ClientErrc::connect_timeout:
      case http::ClientErrc::connection_refused:
      case http::ClientErrc::host_not_found:
      case http::ClientErrc::host_unreachable:
        return true;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

struct FailureText {
  std::string message;
  std::string error_type;
  std::string error_message;
};

FailureText describe_failure(const std::exception_ptr& e, const std::string& service, const EndpointRecord& ep) {
  FailureText f;
  f.error_message = exception_text(e);
  const std::string& where = ep.key;  // host ":" port
  try {
    std::rethrow_exception(e);
  } catch (const http::ClientError& ce) {
    f.error_type = ce.code().message();
    auto c = ce.errc();
    if (c == http::ClientErrc::connection_reset) {
      f.message = "Сервис " + service + " недоступен или разорвал соединение. Проверьте, что сервис запущен на " + where;
    } else if (c == http::ClientErrc::connection_refused) {
      f.message = "Не удалось подключиться к сервису " + service + " на " + where + ". Сервис может быть не запущен.";
    } else if (http::is_timeout(ce.code())) {
      f.message = "Превышено время ожидания ответа от сервиса " + service;
    }
  } catch (const std::exception&) {
    f.error_type = "Exception";
  } catch (...) {
    f.error_type = "Exception";
  }
  if (f.message.empty()) f.message = "Ошибка при обработке запроса: " + f.error_message;
  return f;
}

// The client's fields sent on as they are, in this order.
constexpr std::array<std::string_view, 3> kPassedFields = {"Authorization", "X-API-Key", "X-Requested-With"};

// The client's fields the stages read (the first of each name), and the set of their lengths.
constexpr std::array<std::string_view, 8> kReadFields = {
    "User-Agent", "Accept", "Content-Type", "Cookie", "X-Session-ID", kPassedFields[0], kPassedFields[1], kPassedFields[2]};
constexpr std::uint32_t kReadLengths = [] {
  std::uint32_t set = 0;
  for (std::string_view name : kReadFields) set |= std::uint32_t{1} << name.size();  // all shorter than 32
  return set;
}();

// Whether a segment of the path is "." or "..".
bool has_dot_segment(std::string_view p) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Unreserved characters and the sub-delimiters a path segment may hold stay as they are.
constexpr std::string_view kSegmentKeeps = "-._~!$&'()*+,;=:@";

// kKept[c]: byte c stays as it is in a path segment.
constexpr std::array<bool, 256> kKept = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : kSegmentKeeps) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool kept_as_is(std::string_view seg) {
  for (char c : seg)
    if (!kKept[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Whether the path goes upstream as it is: no byte to encode and no "." or ".." segment.
bool plain_path(std::string_view p) {
  const char* at = p.data();
  const char* const end = at + p.size();
  for (;;) {
    const char* const seg = at;  // the segment's first byte
    while (at != end && kKept[static_cast<unsigned char>(*at)]) ++at;
    const std::size_t n = static_cast<std::size_t>(at - seg);
    if ((n == 1 || n == 2) && seg[0] == '.' && at[-1] == '.') return false;
    if (at == end) return true;
    if (*at++ != '/') return false;
  }
}

void append_segment(std::string& out, std::string_view seg) {
  if (kept_as_is(seg)) out.append(seg);
  else out.append(http::percent_encode(seg, kSegmentKeeps));
}

// The query parameters as the log lines show them.
Json query_object(const std::vector<http::KeepAliveField>& params) {
  Json out = Json::object();
  for (const auto& [k, v] : params) out[std::string(k)] = v;
  return out;
}

const std::string kUnknownIp = "unknown";

// Rare turns of the stages, out of their way.
[[gnu::cold, gnu::noinline]] void fail_status(monitoring::TraceContext& scope, int status) {
  scope.set_error("HTTP " + std::to_string(status));
}

// The answer to a request the protection refused.
[[gnu::cold, gnu::noinline]] http::Response refuse(const Logger& log, const security::ProtectionVerdict& verdict) {
  std::string error = verdict.error.value_or("");
  Json type = verdict.attack_type ? Json(security::to_text(*verdict.attack_type)) : Json();
  log.warning("Запрос заблокирован: %s (тип атаки: %s)", error,
              verdict.attack_type ? security::to_text(*verdict.attack_type) : "None");
  return http::Response::json(Json{{"success", false}, {"error", error}, {"attack_type", type}}, 429);
}

// A JSON body nested past the reader's bound: refused here rather than handed to the upstream.
[[gnu::cold, gnu::noinline]] http::Response too_deep_body(const Logger& log) {
  log.warning("Запрос заблокирован: JSON тела вложен глубже %d уровней", static_cast<int>(kJsonMaxDepth));
  return http::Response::json(Json{{"success", false}, {"error", "Bad Request"},
                                   {"message", "JSON тела запроса вложен слишком глубоко"}}, 400);
}

// cookie: the request's first Cookie field, if any.
std::optional<std::string> session_user_of(http::RequestContext& ctx, const std::string* cookie) {
  // Reading the session verifies its cookie: skip that when the request carries none (a session
  // read from no cookie is empty).
  if (!ctx.session_loaded() && (!cookie || cookie->empty() || !ctx.has_session_cookie())) return std::nullopt;
  Json v = ctx.session().get("user_id");
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

}  // namespace

// What the rules' services resolve to, per routing snapshot: a static service, or the place of
// its route in the registry (a request then reads the route with one load).
struct ServiceProxy::StaticCache {
  static constexpr std::uint32_t kNoRoute = 0xffffffffu;
  std::shared_ptr<const RoutingSnapshot> source;
  struct Entry {
    std::optional<EndpointRecord> endpoint;  // a static service with a host
    std::optional<std::string> error;        // its normalisation failed
    std::uint32_t route = kNoRoute;          // else its place with the registry
  };
  // Keyed by std::string: a look-up of one of a few names compares them without hashing.
  std::unordered_map<std::string, Entry> entries;
};

ServiceProxy::ServiceProxy(ProxyComponents components) : c_(std::move(components)) {
  if (!c_.clock) c_.clock = Clock::system();
  if (!c_.router) throw std::invalid_argument("ServiceProxy needs a router");
}

ServiceProxy::~ServiceProxy() = default;

bool ServiceProxy::is_module(const std::string& module) const { return c_.router->has_module(module); }

OptimizedProxy& ServiceProxy::optimized_proxy() {
  if (OptimizedProxy* p = proxy_ready_.load(std::memory_order_acquire)) return *p;
  std::call_once(proxy_once_, [this] {
    proxy_ = std::make_unique<OptimizedProxy>(c_.proxy_settings, c_.memory_optimizer, c_.lean_upstream);
    proxy_ready_.store(proxy_.get(), std::memory_order_release);
  });
  return *proxy_;
}

std::vector<std::string_view> ServiceProxy::path_segments(std::string_view p) {
  std::vector<std::string_view> segs;
  std::string_view rest(p);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (seg != ".") {
      segs.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segs;
}

std::string ServiceProxy::resolve_dot_segments(const std::string& path) {
  // Joining the segments again gives the path back when none is a dot segment.
  if (!has_dot_segment(path)) return path;
  auto segs = path_segments(path);
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

std::string ServiceProxy::upstream_path(const std::string& forwarded_path) {
  std::string out;
  append_upstream_path(out, forwarded_path);
  return out;
}

void ServiceProxy::append_upstream_path(std::string& out, std::string_view forwarded_path) {
  std::string_view p = trim_slashes(forwarded_path);
  if (auto q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
  const std::size_t from = out.size();
  if (plain_path(p)) {
    out.append(p);  // what joining its segments gives
  } else if (!has_dot_segment(p)) {
    // The segments in place: no list of them.
    for (std::size_t start = 0;;) {
      const std::size_t slash = p.find('/', start);
      append_segment(out, p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      out += '/';
      start = slash + 1;
    }
  } else {
    const auto segs = path_segments(p);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (i) out += '/';
      append_segment(out, segs[i]);
    }
  }
  while (out.size() > from && out.back() == '/') out.pop_back();
}

std::shared_ptr<const ServiceProxy::StaticCache> ServiceProxy::static_cache() {
  // The cache holds the rules it was built from, so an equal address is the same rules.
  const RoutingSnapshot& rules = c_.router->current();
  auto cache = cache_.load();
  if (cache->source.get() == &rules) return cache;
  return rebuild_static_cache();
}

std::shared_ptr<const ServiceProxy::StaticCache> ServiceProxy::rebuild_static_cache() {
  std::lock_guard lock(cache_mu_);
  auto snap = c_.router->snapshot();
  auto cache = cache_.load();
  if (cache->source == snap) return cache;  // another request rebuilt it
  auto fresh = std::make_shared<StaticCache>();
  fresh->source = snap;
  const Json& services = snap->static_services;
  if (services.is_object()) {
    for (auto it = services.begin(); it != services.end(); ++it) {
      const Json& raw = it.value();
      if (!raw.is_object() || !json_truthy(json_member(raw, "host"))) continue;
      StaticCache::Entry e;
      try {
        e.endpoint = EndpointRecord::from_json(entry_to_endpoint(normalize_static_service_entry(raw)));
      } catch (const std::exception& ex) {
        e.error = ex.what();
      }
      fresh->entries.emplace(it.key(), std::move(e));
    }
  }
  // The rules' other services are the registry's: their places are noted once here.
  if (c_.registry)
    for (const RouterRule& r : snap->rules)
      if (r.service && !fresh->entries.contains(*r.service))
        fresh->entries.emplace(*r.service, StaticCache::Entry{.route = c_.registry->route_place(*r.service)});
  cache_.store(fresh);
  return fresh;
}

std::optional<ResolvedEndpoint> ServiceProxy::resolve_proxy_endpoint(const std::string& service,
                                                                     const std::string& client_ip,
                                                                     const std::optional<std::string>& session_id) {
  return resolve_endpoint(service, client_ip, session_id ? std::string_view(*session_id) : std::string_view());
}

std::optional<ResolvedEndpoint> ServiceProxy::resolve_endpoint(const std::string& service, const std::string& client_ip,
                                                               std::string_view session_id) {
  auto cache = static_cache();
  const auto it = cache->entries.find(service);
  const StaticCache::Entry* e = it == cache->entries.end() ? nullptr : &it->second;
  if (e && e->route == StaticCache::kNoRoute) {
    if (e->error) throw std::invalid_argument(*e->error);
    return ResolvedEndpoint{&*e->endpoint, EndpointSource::static_service, std::move(cache), true, nullptr};
  }
  if (!c_.registry) return std::nullopt;
  const auto sid = session_id.empty() ? std::nullopt : std::optional<std::string_view>(session_id);
  ChosenEndpoint chosen = e ? c_.registry->choose(e->route, client_ip, sid)
                            : c_.registry->choose(std::string_view(service), client_ip, sid);
  if (!chosen) return std::nullopt;
  return ResolvedEndpoint{chosen.endpoint, EndpointSource::registry, std::move(chosen.keep), chosen.has_healthy,
                          chosen.connections};
}

void ServiceProxy::no_route(const std::string& module, const http::Request& req) const {
  log_.warning("Route not found", field("module", module), field("method", req.method), field("path", req.path));
  throw http::HttpError(404);
}

boost::asio::awaitable<std::optional<Json>> ServiceProxy::process_files_in_request(http::RequestContext& ctx) {
  const auto& req = ctx.request();
  try {
    std::vector<const http::UploadedFile*> uploads;
    for (const char* field_name : {"files", "file"}) {
      for (const auto& f : req.files())
        if (f.field == field_name) uploads.push_back(&f);
      if (!uploads.empty()) break;
    }
    bool any_named = false;
    for (auto* f : uploads) any_named = any_named || !f->filename.empty();
    if (!any_named) co_return std::nullopt;
    std::shared_ptr<FilesGateway> gateway = c_.files ? c_.files() : nullptr;
    if (!gateway || !gateway->get_provider()) co_return std::nullopt;

    Json summary = Json::object();
    for (const auto& [name, value] : req.form()) {
      if (name == "files" || name == "file" || summary.contains(name)) continue;
      summary[name] = value;
    }
    Json metadata = Json::object();
    if (auto m = req.form().get_opt("metadata"); m && !m->empty()) {
      Json parsed = read_json_or_discarded(*m);
      if (!parsed.is_discarded()) metadata = std::move(parsed);
    }
    std::optional<std::string> scope = req.form().get_opt("category");

    http::Runtime* rt = ctx.runtime() ? ctx.runtime() : http::Runtime::current();
    Json files = Json::array();
    for (auto* f : uploads) {
      if (f->filename.empty()) continue;
      try {
        // The type alone: the framework's table adds a charset for text types.
        std::string mime = http::mime_type_for(f->filename);
        if (auto semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
        auto job = [gateway, f, mime, scope] {
          return gateway->upload_bytes(f->data, f->filename, mime, scope, FilesAbsencePolicy::skip_feature);
        };
        // (GCC 12 mishandles co_await inside a conditional expression.)
        FilesOperationResult res;
        if (rt)
          res = co_await rt->run_blocking(std::move(job));
        else
          res = job();
        if (!res.success || !res.file_ref) continue;
        const FileRef& ref = *res.file_ref;
        files.push_back(Json{{"id", ref.id},
                             {"filename", ref.filename},
                             {"mime_type", ref.mime_type},
                             {"size", ref.size},
                             {"hash_sha256", ref.hash_sha256 ? Json(*ref.hash_sha256) : Json()},
                             {"metadata", metadata}});
      } catch (const std::exception& e) {
        log_.error("Ошибка при обработке файла %s для проксирования: %s", f->filename, e.what());
      }
    }
    if (files.empty()) co_return std::nullopt;
    summary["files"] = std::move(files);
    co_return summary;
  } catch (const std::exception& e) {
    log_.error("Ошибка при обработке файлов в запросе: %s", e.what());
  }
  co_return std::nullopt;
}

// One forwarded request as it passes the stages.
struct ServiceProxy::Exchange {
  Exchange(http::RequestContext& c, const std::string& svc, const std::string& fwd)
      : ctx(c), req(c.request()), service(svc), forwarded_path(fwd) {}

  http::RequestContext& ctx;
  const http::Request& req;
  const std::string& service;
  const std::string& forwarded_path;
  const std::string* client_ip = nullptr;
  // The client's fields the stages read (the first of each name), found in one pass.
  const std::string* user_agent = nullptr;
  const std::string* accept = nullptr;
  const std::string* content_type = nullptr;
  const std::string* cookie = nullptr;
  const std::string* session_header = nullptr;  // X-Session-ID
  std::array<const std::string*, 3> passed{};  // Authorization, X-API-Key, X-Requested-With
  bool has_body = false;
  bool retried_unsent_only = false;  // POST and PATCH
  bool body_typed_json = false;      // a body method whose Content-Type names JSON
  const Json* body_json = nullptr;  // the client's parsed JSON body of a body method

  Clk::time_point started;
  monitoring::TraceIdViews incoming;  // into the client's headers
  std::optional<monitoring::TraceContext> scope;
  const monitoring::Span* span = nullptr;  // the scope's, while it lasts

  SessionManager* sessions = nullptr;
  // The client's sticky id (a view into the request) or the one made for it (in made_id);
  // empty when there is none.
  std::string_view sticky;
  SessionManager::SessionIdText made_id;
  std::optional<ResolvedEndpoint> resolved;
  const EndpointRecord* ep = nullptr;

  // The request as sent, held by the call.
  struct Outbound {
    // Its headers and parameters are views into the client's request, constants and the
    // members below, none copied.
    ProxyRequest upstream;
    std::array<http::KeepAliveField, 4 + kPassedFields.size() + 4> fields;  // the headers' room
    std::string_view content_type;
    std::optional<Json> files_summary;
    std::string traceparent;        // its value
    std::string trace_id, span_id;  // made here when the request has no span
  };
  Outbound* out = nullptr;
  OptimizedProxy* upstream = nullptr;

  double elapsed = 0;

  // The error for the error handlers, with the span failed first.
  http::HttpError refuse(int status) {
    http::HttpError e(status);
    if (scope) scope->fail(e.what());
    return e;
  }
};

// While alive, the request counts as active with metrics, the performance monitor, the
// balancer (a registry endpoint) and the container tracker.
class ServiceProxy::ActiveRequest {
 public:
  ActiveRequest(const ProxyComponents& c, const std::string& service, const EndpointRecord& ep,
                ConnectionCount* balancer_count)
      : c_(c), service_(service), ep_(ep), balancer_(balancer_count) {
    if (c_.metrics) c_.metrics->increment_active_requests(service_);
    if (c_.performance) c_.performance->begin_request();
    if (balancer_) LoadBalancer::count_in(*balancer_);
    if (!ep_.container_id.empty() && c_.containers) c_.containers->track_request_start(ep_.container_id);
  }
  ~ActiveRequest() {
    if (c_.metrics) c_.metrics->decrement_active_requests(service_);
    if (c_.performance) c_.performance->end_request();
    if (balancer_) LoadBalancer::count_out(*balancer_);
    if (!ep_.container_id.empty() && c_.containers) c_.containers->track_request_end(ep_.container_id);
  }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  const ProxyComponents& c_;
  const std::string& service_;
  const EndpointRecord& ep_;
  ConnectionCount* balancer_;  // a registry endpoint's count with the balancer
};

// What one forwarded request works with. The io thread keeps finished calls: the names, the
// upstream request's strings and lists keep their room, and the coroutine that runs a request
// holds only a pointer (its frame stays small enough for the thread's frame cache).
struct ServiceProxy::Call {
  std::string service;
  std::string forwarded_path;
  std::optional<Exchange> x;  // while the request runs
  Exchange::Outbound out;
  OptimizedProxy::Exchange upstream;  // the exchange of the current attempt
  std::optional<ProxyResult> result;
  std::optional<http::Response> refusal;  // the protection's answer

  // Finished calls of this thread.
  static std::vector<CallPtr>& spares() {
    thread_local std::vector<CallPtr> kept;
    return kept;
  }
};

ServiceProxy::CallPtr ServiceProxy::take_call() {
  auto& spares = Call::spares();
  if (spares.empty()) return std::make_unique<Call>();
  CallPtr call = std::move(spares.back());
  spares.pop_back();
  return call;
}

// Only calls that ran to their reply come back; one dropped on the way is freed.
void ServiceProxy::keep_call(CallPtr call) {
  call->x.reset();  // ends the request's span
  call->result.reset();  // (a refusal was dropped where it was answered)
  Exchange::Outbound& o = call->out;
  o.upstream.url.clear();
  o.upstream.headers = {};  // views into the finished request
  o.upstream.params.clear();
  o.upstream.json_data = nullptr;
  o.upstream.data = nullptr;
  o.files_summary.reset();
  auto& spares = Call::spares();
  // As many as the requests one io thread has in flight under load (a client's connections, say).
  if (spares.size() < 256) spares.push_back(std::move(call));
}

boost::asio::awaitable<http::Response> ServiceProxy::proxy_to_service(http::RequestContext& ctx, std::string service,
                                                                      std::string forwarded_path) {
  CallPtr call = take_call();
  call->service = std::move(service);
  call->forwarded_path = std::move(forwarded_path);
  return run_call(ctx, std::move(call));
}

namespace {
// The client's part of a forwarded path after the rule's prefix (in out), joined by a slash.
void append_part(std::string& out, std::string_view part) {
  if (!out.empty() && !part.empty()) out += '/';
  out.append(part);
}
}  // namespace

// Inlined into its callers: a forwarded request passes one function of this file on its way to
// run_call.
[[gnu::always_inline]] inline boost::asio::awaitable<http::Response> ServiceProxy::forward_to(
    http::RequestContext& ctx, Resolution& rule, const std::string& path) {
  CallPtr call = take_call();
  call->service.assign(*rule.service);
  // The client's part is resolved on its own so that ".." cannot climb above the prefix.
  const std::string_view prefix = trim_slashes(rule.path_prefix);
  std::string& forwarded = call->forwarded_path;
  forwarded.assign(prefix);
  if (has_dot_segment(path)) [[unlikely]] {
    append_part(forwarded, resolve_dot_segments(path));
  } else {
    append_part(forwarded, path);
  }
  // Not a coroutine itself: the call, which the forwarding's frame owns, holds the names.
  return run_call(ctx, std::move(call));
}

boost::asio::awaitable<http::Response> ServiceProxy::handle_module_request(http::RequestContext& ctx,
                                                                           const std::string& module,
                                                                           const std::string& path) {
  Resolution r = c_.router->resolve_with_prefix(module, ctx.request());
  if (!r.service) no_route(module, ctx.request());
  return forward_to(ctx, r, path);
}

boost::asio::awaitable<http::Response> ServiceProxy::forward_if_module(http::RequestContext& ctx,
                                                                       const std::string& module,
                                                                       const std::string& path) {
  Resolution r = c_.router->resolve_with_prefix(module, ctx.request());
  if (r.service) return forward_to(ctx, r, path);
  // Whether any rule names the module is asked only when none matched.
  if (!is_module(module)) return {};
  no_route(module, ctx.request());
}

// The stages that need no waiting; false when the protection refused the request (its answer
// in call.refusal). Throws the 404/503 of choose_endpoint.
bool ServiceProxy::open_exchange(http::RequestContext& ctx, Call& call) {
  Exchange& x = call.x.emplace(ctx, call.service, call.forwarded_path);
  read_request(x);
  if (x.body_typed_json && !x.body_json && json_nesting_exceeds(x.req.body)) [[unlikely]] {
    call.refusal = too_deep_body(log_);
    return false;
  }
  if (!check_protection(x, call.refusal)) [[unlikely]] return false;
  start_trace(x);
  pick_sticky_id(x);
  choose_endpoint(x);
  x.out = &call.out;
  return true;
}

namespace {
const RetryHandler::RetryPredicate kAnyFailure;
const RetryHandler::RetryPredicate kNeverSent(never_sent);
}  // namespace

// The request as sent (target, body, headers); the call through retry > breaker > bulkhead,
// counted as active until it ends; then the reply. Every attempt is made in this frame.
boost::asio::awaitable<http::Response> ServiceProxy::run_call(http::RequestContext& ctx, CallPtr call) {
  if (!open_exchange(ctx, *call)) co_return close_call(std::move(call), nullptr);
  Exchange& x = *call->x;
  build_target(x);
  if (takes_files(x)) call->out.files_summary = co_await process_files_in_request(ctx);
  attach_body(x);
  forward_headers(x);
  log_forwarding(x);
  std::exception_ptr failure;
  {
    const EndpointRecord& ep = *x.ep;
    ActiveRequest active(c_, x.service, ep, x.resolved->connections);
    x.upstream = &optimized_proxy();
    Bulkhead* bulkhead = c_.resilience ? &c_.resilience->bulkhead_for(x.service) : nullptr;
    auto take_slot = [bulkhead] { return bulkhead ? bulkhead->acquire() : Bulkhead::Permit(); };
    const RetryHandler::RetryPredicate& may_retry = x.retried_unsent_only ? kNeverSent : kAnyFailure;
    try {
      for (RetryHandler::Attempts attempts = c_.fault_tolerance
                                                 ? c_.fault_tolerance->attempts_for(x.service, ep.key, may_retry)
                                                 : RetryHandler::Attempts::single();;) {
        std::exception_ptr error;
        try {
          attempts.begin();
          // The bulkhead slot, when there is one, is held for the attempt's whole exchange.
          Bulkhead::Permit slot = attempts.take(take_slot);
          // The exchange's waits are this frame's too (see OptimizedProxy::start).
          const ProxyRequest& sending = call->out.upstream;
          bool sent = false;
          if (x.upstream->start(sending, call->upstream)) sent = co_await x.upstream->lean_exchange(call->upstream);
          if (!x.upstream->received(call->upstream, sent)) co_await x.upstream->complete(sending, call->upstream);
          call->result = x.upstream->result(call->upstream);
          slot.release();
          attempts.succeeded();
          break;
        } catch (...) {
          error = std::current_exception();
        }
        x.upstream->log_failure(call->out.upstream, error);
        co_await attempts.after_failure(error);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    x.elapsed = std::chrono::duration<double>(Clk::now() - x.started).count();
  }  // no longer active when the reply is made
  co_return close_call(std::move(call), failure);
}

// The reply: the protection's refusal, the upstream's answer or the failure's 502; the call
// goes back to the thread.
http::Response ServiceProxy::close_call(CallPtr call, const std::exception_ptr& failure) {
  // A refused call never gets a result.
  if (!call->result) [[unlikely]] return refusal_or_failure(std::move(call), failure);
  http::Response out = reply(*call->x, *call->result);
  keep_call(std::move(call));
  return out;
}

[[gnu::cold]] http::Response ServiceProxy::refusal_or_failure(CallPtr call, const std::exception_ptr& failure) {
  http::Response out = call->refusal ? std::move(*call->refusal) : failure_reply(*call->x, failure);
  call->refusal.reset();
  keep_call(std::move(call));
  return out;
}

void ServiceProxy::read_request(Exchange& x) {
  const http::Request& req = x.req;
  x.client_ip = req.remote_addr.empty() ? &kUnknownIp : &req.remote_addr;
  // In the order of kReadFields.
  const std::string** const slots[] = {&x.user_agent,     &x.accept,    &x.content_type, &x.cookie,
                                       &x.session_header, &x.passed[0], &x.passed[1],    &x.passed[2]};
  static_assert(std::size(slots) == kReadFields.size());
  for (const auto& [name, value] : req.headers) {
    if (name.size() >= 32 || !((kReadLengths >> name.size()) & 1u)) continue;  // Host and the like
    for (std::size_t i = 0; i < kReadFields.size(); ++i) {
      if (!*slots[i] && http::iequals(name, kReadFields[i])) {
        *slots[i] = &value;
        break;
      }
    }
  }
  const VerbTraits verb = verb_traits(req.method);
  x.has_body = verb.has_body;
  x.retried_unsent_only = verb.retried_unsent_only;
  x.body_typed_json = x.has_body && req.is_json();
  x.body_json = (x.body_typed_json && req.json()) ? &*req.json() : nullptr;
}

// Attack and rate protection: a refusal ends the request before anything is counted.
bool ServiceProxy::check_protection(Exchange& x, std::optional<http::Response>& refusal) {
  if (!c_.protection) return true;
  auto verdict = c_.protection->check_request(
      *x.client_ip, session_user_of(x.ctx, x.cookie), x.body_json,
      x.user_agent ? std::optional<std::string_view>(*x.user_agent) : std::nullopt);
  if (verdict.allowed) [[likely]] return true;
  refusal = refuse(log_, verdict);
  return false;
}

// The incoming trace context and the request's span.
void ServiceProxy::start_trace(Exchange& x) {
  x.started = Clk::now();
  if (!c_.tracer) return;
  x.incoming = c_.tracer->find_trace_context(x.req.headers);
  if (!c_.tracer->enabled()) return;
  const std::pair<std::string_view, monitoring::AttributeValue> attributes[] = {
      {"service", x.service}, {"method", x.forwarded_path}, {"path", x.req.path}};
  x.scope.emplace(*c_.tracer, monitoring::SpanStart{.name_prefix = "proxy.",
                                                    .name = x.service,
                                                    .trace_id = x.incoming.trace_id,
                                                    .parent_span_id = x.incoming.span_id,
                                                    .attributes = attributes,
                                                    .started = x.started});
  x.span = x.scope->span().get();
}

// The sticky id: the client's own, else a new one.
void ServiceProxy::pick_sticky_id(Exchange& x) {
  x.sessions = c_.registry ? &c_.registry->session_manager() : nullptr;
  if (!x.sessions) return;
  x.sticky = x.sessions->session_id_of(x.req, x.cookie != nullptr, x.session_header);
  if (x.sticky.empty()) {
    x.made_id = x.sessions->make_session_id(*x.client_ip, x.user_agent ? std::string_view(*x.user_agent) : std::string_view());
    x.sticky = std::string_view(x.made_id.data(), x.made_id.size());
  }
}

// A static service, else the registry's choice: 404 when neither has one, 503 when every
// endpoint of a discovered service is unhealthy.
void ServiceProxy::choose_endpoint(Exchange& x) {
  try {
    x.resolved = resolve_endpoint(x.service, *x.client_ip, x.sticky);
  } catch (const std::exception& e) {
    if (x.scope) x.scope->fail(e.what());
    throw;
  }
  if (!x.resolved) [[unlikely]] endpoint_missing(x, 404);
  x.ep = x.resolved->endpoint;
  if (x.resolved->source == EndpointSource::registry && !x.resolved->has_healthy) [[unlikely]] endpoint_missing(x, 503);
}

// 404: no endpoint; 503: none healthy.
[[gnu::cold]] void ServiceProxy::endpoint_missing(Exchange& x, int status) {
  if (status == 404) log_.warning("Service not found", field("service", x.service), field("path", x.req.path));
  else log_.error("Service unavailable - no healthy endpoints", field("service", x.service), field("path", x.req.path));
  throw x.refuse(status);
}

// The target URL and the query (the first value of a repeated name).
void ServiceProxy::build_target(Exchange& x) {
  const EndpointRecord& ep = *x.ep;
  std::string& url = x.out->upstream.url;
  url.reserve(ep.protocol.size() + 3 + ep.authority.size() + 1 + x.forwarded_path.size());
  url.append(ep.protocol).append(std::string_view("://")).append(ep.authority);
  const std::size_t slash = url.size();
  url += '/';
  append_upstream_path(url, x.forwarded_path);
  if (url.size() == slash + 1) url.resize(slash);  // no path
  x.out->upstream.method = x.req.method;
  std::vector<http::KeepAliveField>& params = x.out->upstream.params;
  params.clear();
  for (const auto& [name, value] : x.req.query) {
    bool seen = false;
    for (std::size_t i = 0; i < params.size() && !seen; ++i) seen = params[i].name == name;
    if (!seen) params.push_back({name, value});
  }
}

// The content type sent on; true for a multipart upload whose files go to the files provider.
bool ServiceProxy::takes_files(Exchange& x) {
  x.out->content_type = x.content_type ? std::string_view(*x.content_type) : std::string_view("application/json");
  if (!x.has_body) [[likely]] return false;
  return x.out->content_type.find("multipart/form-data") != std::string_view::npos &&
         !x.req.files().empty();
}

// The body: the client's own bytes or parsed JSON, lent to the call (not copied); a multipart
// upload becomes the files provider's summary.
void ServiceProxy::attach_body(Exchange& x) {
  if (!x.has_body) return;
  if (x.out->files_summary) {
    x.out->upstream.json_data = &*x.out->files_summary;
    x.out->content_type = "application/json";
  }
  if (!x.out->upstream.json_data) {
    if (x.body_json) x.out->upstream.json_data = x.body_json;
    else x.out->upstream.data = &x.req.body;
  }
}

// Exactly these of the client's headers, then the trace headers: views, none copied, written
// over the upstream client's defaults (Connection is its own).
void ServiceProxy::forward_headers(Exchange& x) {
  Exchange::Outbound& o = *x.out;
  auto& h = o.fields;
  std::size_t n = 0;
  h[n++] = {"User-Agent", x.user_agent ? std::string_view(*x.user_agent) : "HarborDesk-Proxy/1.0"};
  h[n++] = {"Accept", x.accept ? std::string_view(*x.accept) : "application/json"};
  h[n++] = {"Connection", "keep-alive"};
  if (!(x.content_type && x.content_type->empty())) h[n++] = {"Content-Type", o.content_type};
  for (std::size_t i = 0; i < kPassedFields.size(); ++i) {
    const std::string* v = x.passed[i];
    if (v && !v->empty()) h[n++] = {kPassedFields[i], *v};
  }
  if (c_.tracer) {
    std::array<monitoring::Tracer::FieldView, 4> trace;
    std::size_t count = 0;
    if (x.span) {
      count = c_.tracer->put_trace_context(trace, o.traceparent, x.span->trace_id, x.span->span_id, x.span->span_id);
    } else {
      if (x.incoming.trace_id.empty()) o.trace_id = c_.tracer->generate_trace_id();
      else o.trace_id.assign(x.incoming.trace_id);
      o.span_id = c_.tracer->generate_span_id();
      count = c_.tracer->put_trace_context(trace, o.traceparent, o.trace_id, o.span_id);
    }
    for (std::size_t i = 0; i < count; ++i) h[n++] = {trace[i].first, trace[i].second};
  }
  o.upstream.headers = std::span<const http::KeepAliveField>(h.data(), n);
  o.upstream.over_defaults = true;
  // Every value sent is a constant, a generated id or (a part of) one of the client's fields: when
  // the server's head parser checked all of those, the upstream writer need not check them again.
  const http::Headers& in = x.req.headers;
  const std::uint64_t all = in.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in.size()) - 1;
  x.out->upstream.fields_checked = in.size() <= 64 && in.known_valid() == all;
}

void ServiceProxy::log_forwarding(Exchange& x) {
  if (!log_.enabled_for(LogLevel::info)) return;
  const ProxyRequest& u = x.out->upstream;
  log_.info("Проксирование запроса %s %s -> сервис %s", x.req.method, u.url, x.service, field("service", x.service),
            field("target_url", u.url), field("query_params", query_object(u.params)), field("host", x.ep->host),
            field("port", x.ep->port), field("method_path", x.forwarded_path),
            field("has_data", bool(u.json_data) || bool(u.data)), field("content_type", x.out->content_type));
}

// The upstream status and body, none of its headers, and the sticky cookie.
http::Response ServiceProxy::reply(Exchange& x, ProxyResult& result) {
  const int status = result.status;
  if (x.scope) {
    x.scope->set_attribute("http.status_code", status);
    x.scope->set_attribute("http.method", x.forwarded_path);
    x.scope->set_attribute("duration_ms", x.elapsed * 1000.0);
    if (status >= 400) [[unlikely]] fail_status(*x.scope, status);
  }
  if (c_.metrics) c_.metrics->record_request(x.service, x.forwarded_path, x.ep->key, status, x.elapsed);
  if (c_.performance) c_.performance->record_request(x.elapsed * 1000.0, true);

  http::Response out;
  x.ctx.lend_reply_fields(out.headers);
  if (result.compact_object) {
    out.status = status;
    out.body = std::move(result.body);
    out.headers.reserve(16);  // see below
    out.headers.add(http::known_name("Content-Type"), http::known_value("application/json"));
  } else if (result.kind == ProxyResult::Kind::json && result.json.is_object()) {
    out = http::Response::json(result.json, status);
  } else {
    out.status = status;
    if (result.kind == ProxyResult::Kind::json)
      out.body = result.json.dump(-1, ' ', false, Json::error_handler_t::replace);
    else
      out.body = std::move(result.body);
    if (result.content_type) out.headers.set("Content-Type", *result.content_type);
  }
  // Room for the cookie and the web host's secure and CORS headers: the connection's list, a
  // list kept by the thread, or one allocation, not a doubling per header.
  out.headers.reserve(16);
  if (x.sessions && !x.sticky.empty())
    out.set_cookie(x.sessions->cookie_layout(), x.sticky,
                   static_cast<long long>(x.sessions->get_session_lifetime(x.service)));
  return out;
}

// A request that still failed: 502 naming the cause, and a failure for auto-recovery.
http::Response ServiceProxy::failure_reply(Exchange& x, const std::exception_ptr& failure) {
  const EndpointRecord& ep = *x.ep;
  FailureText f = describe_failure(failure, x.service, ep);
  if (c_.resilience) c_.resilience->auto_recovery().register_failure(x.service, f.error_message);
  if (x.scope) {
    x.scope->set_attribute("error", true);
    x.scope->set_attribute("error.message", f.error_message);
    x.scope->set_attribute("duration_ms", x.elapsed * 1000.0);
    x.scope->fail(f.error_message);
  }
  if (c_.metrics) c_.metrics->record_request(x.service, x.forwarded_path, ep.key, 500, x.elapsed);
  if (c_.performance) c_.performance->record_request(x.elapsed * 1000.0, false);
  log_.error("Ошибка при проксировании запроса к сервису %s", x.service, field("service", x.service),
             field("target_url", x.out->upstream.url), field("endpoint", ep.key), field("error_type", f.error_type),
             field("error_message", f.error_message), field("query_params", query_object(x.out->upstream.params)),
             field("request_method", x.req.method));
  return http::Response::json(Json{{"success", false},
                                   {"message", f.message},
                                   {"error_type", f.error_type},
                                   {"service", x.service},
                                   {"endpoint", ep.key}},
                              502);
}

}  // namespace qv::gateway
