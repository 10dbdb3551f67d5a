/*
 * Forwards a client request to the service behind a module and turns the upstream's answer, or its
 * failure, into the reply. The router picks service and prefix, then proxy_to_service runs its
 * numbered steps from the protection check to the reply. Endpoints come from a cache of static
 * services, rebuilt when the router's snapshot changes, and otherwise from the registry. Order
 * matters: a request refused by protection is neither traced nor counted, and the activity
 * counters open only once an endpoint is known. Request data and endpoint are lent by pointer or
 * reference, so their owners must outlive the call.
 */
#include "gateway/service_proxy.hpp"

// GCC 12 misreads the coroutine frames of Asio awaitables as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "gateway/fault_tolerance.hpp"
#include "gateway/optimized_proxy.hpp"
#include "gateway/request_tracker.hpp"
#include "gateway/resilience.hpp"
#include "gateway/router.hpp"
#include "gateway/service_registry.hpp"
#include "gateway/static_services.hpp"
#include "http/context.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/runtime.hpp"
#include "kernel/files_gateway.hpp"
#include "monitoring/metrics_collector.hpp"
#include "monitoring/performance_monitor.hpp"
#include "monitoring/tracer.hpp"
#include "security/security_protection_manager.hpp"

namespace qv::gateway {

namespace {

using Clk = std::chrono::steady_clock;

// Returns a view into s, valid only as long as the caller's text. "/a/b//" gives "a/b"; a string
// of slashes alone, or an empty one, gives an empty view. Inner slashes stay.
std::string_view trim_slashes(std::string_view s) {
  std::size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// Decides whether a body is forwarded at all: a DELETE or GET body is dropped. The comparison is
// exact, so only the upper-case names match.
bool is_body_method(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The failures after which a POST or PATCH provably never reached the upstream.
bool never_sent(const std::exception_ptr& e) {
  // Rethrowing is how the stored exception's type is read; e must not be null, since
  // std::rethrow_exception requires a real exception.
  try {
    std::rethrow_exception(e);
  } catch (const CircuitOpenError&) {
    return true;
  } catch (const BulkheadFullError&) {
    return true;
  } catch (const http::ClientError& ce) {
    // These four end before a connection exists, so no byte of the request has left. Anything
    // else, such as a reset or a timeout while waiting for the answer, may come after the upstream
    // has acted, and repeating it could apply the same change twice.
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

// The message is the sentence shown to the client; error_type goes into both the reply and the
// log, while the raw error_message goes to the log, the span and auto-recovery.
struct FailureText {
  std::string message;
  std::string error_type;
  std::string error_message;
};

// Sorts the failure by rethrowing it, so e must not be null. Reset, refused and timeout get a
// sentence of their own; every other failure leaves message empty and falls through to the general
// sentence at the end, which quotes the exception's text.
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

// The query parameters as the log lines show them.
Json query_object(const http::HeaderList& params) {
  Json out = Json::object();
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

// Gives the user id as text for the protection check. A string is taken as it is, an empty one
// counting as none; the integer 42 becomes "42" and 1.5 becomes "1.5". Null, booleans, arrays and
// objects give none.
std::optional<std::string> session_user_id(http::RequestContext& ctx) {
  // Reading the session verifies its cookie: skip that when the request carries none.
  if (!ctx.session_loaded() && ctx.request().header("Cookie").empty()) return std::nullopt;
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

// Endpoints of the static services, parsed once per routing snapshot instead of once per request.
// It is filled before it is published and not changed afterwards, so readers use it without a
// lock.
struct ServiceProxy::StaticCache {
  // Identifies the snapshot the entries were made from. Holding it also keeps its address from
  // being reused, so an equal pointer in static_cache really means the same snapshot.
  std::shared_ptr<const RoutingSnapshot> source;
  // One of the two is set: the endpoint, or the text of the error that prevented it. Keeping the
  // error lets a bad entry fail only requests for its own service, while the others still resolve.
  struct Entry {
    std::optional<EndpointRecord> endpoint;  // a static service with a host
    std::optional<std::string> error;        // its normalisation failed
  };
  std::unordered_map<std::string, Entry> entries;
};

// The router is the one component that must be given, and a missing clock becomes the system
// clock. The registry, tracer, metrics, protection and the rest may be null, so each use of them
// is guarded by a check.
ServiceProxy::ServiceProxy(ProxyComponents components) : c_(std::move(components)) {
  if (!c_.clock) c_.clock = Clock::system();
  if (!c_.router) throw std::invalid_argument("ServiceProxy needs a router");
}

// Defined here because destroying proxy_ needs OptimizedProxy as a complete type.
ServiceProxy::~ServiceProxy() = default;

bool ServiceProxy::is_module(const std::string& module) const { return c_.router->has_module(module); }

// Builds the upstream client on the first proxied request. call_once makes concurrent first
// requests wait for one construction; should that throw, the next caller tries again.
OptimizedProxy& ServiceProxy::optimized_proxy() {
  std::call_once(proxy_once_, [this] { proxy_ = std::make_unique<OptimizedProxy>(c_.proxy_settings, c_.memory_optimizer); });
  return *proxy_;
}

// Splits at "/" and applies dot segments as it goes: "." is skipped and ".." removes the segment
// before it, or nothing at the start. "a/./b/../c" gives a, c and "../../x" gives x. Empty
// segments are kept, so "a//b" gives three and "" gives one empty segment. The views point into p,
// which must outlive them.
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
    // The last segment has no slash after it, so it must be handled before the loop ends; that is
    // also why a trailing slash yields a final empty segment.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segs;
}

// Joins the resolved segments again without encoding them; upstream_path does that later. A
// trailing slash survives here: "a/b/../c/" becomes "a/c/".
std::string ServiceProxy::resolve_dot_segments(const std::string& path) {
  auto segs = path_segments(path);
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

// Makes the path part of the target URL, without leading slash in the usual case. "/v1/my
// file/?x=1" is trimmed, cut at "?" to "v1/my file/", split, encoded to "v1/my%20file/" and
// stripped to "v1/my%20file". The query is dropped here because proxy_to_service sends the
// parameters separately.
std::string ServiceProxy::upstream_path(const std::string& forwarded_path) {
  std::string_view p = trim_slashes(forwarded_path);
  if (auto q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
  auto segs = path_segments(p);
  // Segments are encoded one by one, so the slashes joining them stay separators.
  std::string out;
  out.reserve(p.size() + 8);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    // Unreserved characters and the sub-delimiters a path segment may hold stay as they are.
    out += http::percent_encode(segs[i], "-._~!$&'()*+,;=:@");
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Returns the cache for the router's current snapshot, building it when the snapshot has changed.
// The usual case takes no lock. Requests already using an older cache keep it alive through their
// own shared pointer.
std::shared_ptr<const ServiceProxy::StaticCache> ServiceProxy::static_cache() {
  auto snap = c_.router->snapshot();
  auto cache = cache_.load(std::memory_order_acquire);
  if (cache && cache->source == snap) return cache;
  std::lock_guard lock(cache_mu_);
  // Another thread may have built the cache while this one waited for the lock; looking again
  // avoids doing the work twice.
  cache = cache_.load(std::memory_order_acquire);
  if (cache && cache->source == snap) return cache;
  auto fresh = std::make_shared<StaticCache>();
  fresh->source = snap;
  const Json& services = snap->static_services;
  if (services.is_object()) {
    for (auto it = services.begin(); it != services.end(); ++it) {
      const Json& raw = it.value();
      // An entry without a host gets no place in the cache, so resolve_proxy_endpoint goes on to
      // the registry for that service.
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
  // The release store pairs with the acquire loads above: a thread that sees the new pointer also
  // sees the filled entries.
  cache_.store(fresh, std::memory_order_release);
  return fresh;
}

// A static service wins over a registry service of the same name, and then neither client_ip nor
// session_id plays a part. The result carries a raw endpoint pointer together with the shared
// owner of what it points into, so it must be kept for as long as the endpoint is used. None means
// that the service is unknown or no endpoint was chosen; a static entry that failed to parse
// throws.
std::optional<ResolvedEndpoint> ServiceProxy::resolve_proxy_endpoint(const std::string& service,
                                                                     const std::string& client_ip,
                                                                     const std::optional<std::string>& session_id) {
  auto cache = static_cache();
  if (auto it = cache->entries.find(service); it != cache->entries.end()) {
    if (it->second.error) throw std::invalid_argument(*it->second.error);
    return ResolvedEndpoint{&*it->second.endpoint, EndpointSource::static_service, cache};
  }
  if (!c_.registry) return std::nullopt;
  auto chosen = c_.registry->choose_endpoint(service, client_ip, std::nullopt, session_id);
  if (!chosen) return std::nullopt;
  return ResolvedEndpoint{chosen.endpoint, EndpointSource::registry, std::move(chosen.snapshot)};
}

boost::asio::awaitable<http::Response> ServiceProxy::handle_module_request(http::RequestContext& ctx,
                                                                           const std::string& module,
                                                                           const std::string& path) {
  const auto& req = ctx.request();
  // The prefix comes from the route that matched, so it belongs to this request and not to the
  // module as a whole.
  Resolution r = c_.router->resolve_with_prefix(module, req);
  if (!r.service) {
    log_.warning("Route not found", field("module", module), field("method", req.method), field("path", req.path));
    throw http::HttpError(404);
  }
  // The client's part is resolved on its own so that ".." cannot climb above the prefix.
  std::string forwarded = resolve_dot_segments(path);
  // With prefix "/api/" and client path "../admin", the client's part is first reduced to "admin"
  // and the result is "api/admin". Joining before resolving would give "admin", outside the
  // prefix.
  if (std::string_view prefix = trim_slashes(r.path_prefix); !prefix.empty())
    forwarded = forwarded.empty() ? std::string(prefix) : std::string(prefix) + "/" + forwarded;
  // proxy_to_service takes service and path by reference; awaiting it here keeps r and forwarded
  // alive in this frame until it has finished.
  co_return co_await proxy_to_service(ctx, *r.service, forwarded);
}

// Stores the uploads through the files gateway and returns a JSON object of form fields plus file
// references, to be sent in place of the multipart body. None means that nothing was stored (no
// named file, no provider, every upload failed, or an error), and the caller then forwards the
// original body.
boost::asio::awaitable<std::optional<Json>> ServiceProxy::process_files_in_request(http::RequestContext& ctx) {
  const auto& req = ctx.request();
  try {
    std::vector<const http::UploadedFile*> uploads;
    // "file" is looked at only when no upload came under "files"; the two are not merged.
    for (const char* field_name : {"files", "file"}) {
      for (const auto& f : req.files())
        if (f.field == field_name) uploads.push_back(&f);
      if (!uploads.empty()) break;
    }
    bool any_named = false;
    for (auto* f : uploads) any_named = any_named || !f->filename.empty();
    // A browser sends an empty file input as a part without a filename, so such parts alone do not
    // count as an upload.
    if (!any_named) co_return std::nullopt;
    std::shared_ptr<FilesGateway> gateway = c_.files ? c_.files() : nullptr;
    if (!gateway || !gateway->get_provider()) co_return std::nullopt;

    Json summary = Json::object();
    for (const auto& [name, value] : req.form()) {
      // The first value of a repeated field wins, and the two upload names are left out because
      // "files" is filled with the references below.
      if (name == "files" || name == "file" || summary.contains(name)) continue;
      summary[name] = value;
    }
    Json metadata = Json::object();
    if (auto m = req.form().get_opt("metadata"); m && !m->empty()) {
      // Parsing without exceptions: text that is not JSON leaves metadata as the empty object. The
      // same metadata is attached to each stored file.
      Json parsed = Json::parse(*m, nullptr, false);
      if (!parsed.is_discarded()) metadata = std::move(parsed);
    }
    std::optional<std::string> scope = req.form().get_opt("category");

    // Uploading blocks, so it runs on the runtime's blocking pool when there is a runtime; without
    // one the job runs inline and holds the current thread.
    http::Runtime* rt = ctx.runtime() ? ctx.runtime() : http::Runtime::current();
    Json files = Json::array();
    for (auto* f : uploads) {
      if (f->filename.empty()) continue;
      // The try is per file, so one failed upload is logged and left out while the rest go on.
      try {
        // The type alone: the framework's table adds a charset for text types.
        std::string mime = http::mime_type_for(f->filename);
        if (auto semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
        // The job holds f as a pointer into the request, which stays valid because this coroutine
        // waits for the job; the gateway is held by shared pointer.
        auto job = [gateway, f, mime, scope] {
          return gateway->upload_bytes(f->data, f->filename, mime, scope, FilesAbsencePolicy::skip_feature);
        };
        // (GCC 12 mishandles co_await inside a conditional expression.)
        FilesOperationResult res;
        if (rt)
          res = co_await rt->run_blocking(std::move(job));
        else
          res = job();
        // A file without a reference is left out of the list with no log line here; only
        // exceptions are logged.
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

boost::asio::awaitable<http::Response> ServiceProxy::proxy_to_service(http::RequestContext& ctx,
                                                                      const std::string& service,
                                                                      const std::string& forwarded_path) {
  const http::Request& req = ctx.request();
  // Static so that client_ip can refer either to it or to the request's address without a copy.
  static const std::string kUnknownIp = "unknown";
  const std::string& client_ip = req.remote_addr.empty() ? kUnknownIp : req.remote_addr;
  const std::string* ua = req.headers.find("User-Agent");
  const bool has_body = is_body_method(req.method);
  const bool declared_json = req.is_json();
  // Null when the method has no body, the type is not JSON or the body does not parse; in the last
  // case the raw bytes are forwarded instead.
  const Json* body_json = (has_body && declared_json && req.json()) ? &*req.json() : nullptr;

  // 1. Attack and rate protection: a refusal ends the request before anything is counted.
  if (c_.protection) {
    auto verdict = c_.protection->check_request(client_ip, session_user_id(ctx), body_json,
                                                ua ? std::optional<std::string>(*ua) : std::nullopt);
    if (!verdict.allowed) {
      std::string error = verdict.error.value_or("");
      Json type = verdict.attack_type ? Json(security::to_text(*verdict.attack_type)) : Json();
      log_.warning("Запрос заблокирован: %s (тип атаки: %s)", error,
                   verdict.attack_type ? security::to_text(*verdict.attack_type) : "None");
      co_return http::Response::json(Json{{"success", false}, {"error", error}, {"attack_type", type}}, 429);
    }
  }

  // 2-3. Trace context and the span.
  const auto started = Clk::now();
  monitoring::TraceIds incoming;
  if (c_.tracer) incoming = c_.tracer->extract_trace_context(req.headers);
  monitoring::TraceState current;
  std::optional<monitoring::TraceContext> scope;
  if (c_.tracer && c_.tracer->enabled()) {
    // Room for the three attributes set when the answer comes.
    Json attributes = Json::object();
    auto& map = attributes.get_ref<Json::object_t&>();
    map.reserve(6);
    map.emplace("service", service);
    map.emplace("method", forwarded_path);
    map.emplace("path", req.path);
    scope.emplace(*c_.tracer, "proxy." + service, incoming.trace_id, incoming.span_id, std::move(attributes), &current);
  }
  const std::shared_ptr<monitoring::Span> span = scope ? scope->span() : nullptr;
  // Marks the span as failed and hands the error back for the caller to throw, so that a refusal
  // also shows in the trace.
  auto refuse = [&](int status) {
    http::HttpError e(status);
    if (scope) scope->fail(e.what());
    return e;
  };

  // 4. Sticky id.
  std::optional<std::string> sticky;
  SessionManager* sessions = c_.registry ? &c_.registry->session_manager() : nullptr;
  if (sessions) {
    sticky = sessions->get_session_id(req);
    if (!sticky) sticky = sessions->create_session_id(client_ip, ua ? *ua : std::string());
  }

  // 5-6. Endpoint.
  std::optional<ResolvedEndpoint> resolved;
  try {
    resolved = resolve_proxy_endpoint(service, client_ip, sticky);
  } catch (const std::exception& e) {
    if (scope) scope->fail(e.what());
    throw;
  }
  if (!resolved) {
    log_.warning("Service not found", field("service", service), field("path", req.path));
    throw refuse(404);
  }
  // Points into resolved, which lives in this frame until the reply is made.
  const EndpointRecord& ep = *resolved->endpoint;
  const bool from_registry = resolved->source == EndpointSource::registry;
  // Only registry endpoints get this check; a static service is called without it. A service that
  // has meanwhile left the published snapshot also passes, with the endpoint already chosen.
  if (from_registry && c_.registry) {
    auto snap = c_.registry->services();
    if (snap->find(service) && !c_.registry->has_healthy_endpoints(service)) {
      log_.error("Service unavailable - no healthy endpoints", field("service", service), field("path", req.path));
      throw refuse(503);
    }
  }

  // 7-8. Target URL and query.
  ProxyRequest preq;
  std::string& target_url = preq.url;
  const std::string path = upstream_path(forwarded_path);
  // For "http", "app:8080" and "v1/items" this is 4+3+8+1+8 = 24 characters, the exact length of
  // the URL, so the appends need no further growth.
  target_url.reserve(ep.protocol.size() + 3 + ep.key.size() + 1 + path.size());
  target_url.append(ep.protocol).append("://").append(ep.key);  // the key is host ":" port
  if (!path.empty()) target_url.append("/").append(path);
  preq.method = req.method;
  http::HeaderList& params = preq.params;
  for (const auto& [name, value] : req.query) {
    // "a=1&b=2&a=3" is forwarded as a=1, b=2, in the order of first appearance.
    bool seen = false;
    for (const auto& q : params) seen = seen || q.first == name;
    if (!seen) params.emplace_back(name, value);  // the first value of a repeated name
  }

  // 9. Body: the client's own bytes or parsed JSON, lent to the call (not copied).
  const std::string* client_type = req.headers.find("Content-Type");
  std::string content_type = client_type ? *client_type : std::string("application/json");
  // Declared outside the block because preq.json_data may point into it until the call, with its
  // retries, is over.
  std::optional<Json> files_summary;
  if (has_body) {
    if (content_type.find("multipart/form-data") != std::string::npos && !req.files().empty()) {
      files_summary = co_await process_files_in_request(ctx);
      if (files_summary) {
        preq.json_data = &*files_summary;
        // The body is now the JSON summary, so the client's multipart type with its boundary no
        // longer fits it.
        content_type = "application/json";
      }
    }
    // At most one of json_data and data is set: a file summary first, then the parsed JSON, then
    // the raw body.
    if (!preq.json_data) {
      if (body_json) preq.json_data = body_json;
      else preq.data = &req.body;
    }
  }

  // 10. Headers: exactly these of the client's, then the trace headers.
  preq.headers.reserve(10);
  preq.headers.emplace_back("User-Agent", ua ? *ua : std::string("HarborDesk-Proxy/1.0"));
  const std::string* accept = req.headers.find("Accept");
  preq.headers.emplace_back("Accept", accept ? *accept : std::string("application/json"));
  // A client that sent no type gets the JSON default; one that sent an empty type has none
  // forwarded.
  if (!(client_type && client_type->empty())) preq.headers.emplace_back("Content-Type", content_type);
  for (const char* name : {"Authorization", "X-API-Key", "X-Requested-With"}) {
    const std::string* v = req.headers.find(name);
    if (v && !v->empty()) preq.headers.emplace_back(name, *v);
  }
  if (c_.tracer) {
    // With a span its own ids are sent on. Without one the client's trace id is continued, or a
    // new one made, under a fresh span id and no parent.
    std::string trace_id = span ? span->trace_id : incoming.trace_id;
    if (trace_id.empty()) trace_id = c_.tracer->generate_trace_id();
    std::string span_id = span ? span->span_id : c_.tracer->generate_span_id();
    std::string parent = span ? span->span_id : std::string();
    for (auto& h : c_.tracer->inject_trace_context(trace_id, span_id, parent)) preq.headers.push_back(std::move(h));
  }

  // 11. The info line.
  if (log_.enabled_for(LogLevel::info)) {
    log_.info("Проксирование запроса %s %s -> сервис %s", req.method, target_url, service, field("service", service),
              field("target_url", target_url), field("query_params", query_object(params)), field("host", ep.host),
              field("port", ep.port), field("method_path", forwarded_path),
              field("has_data", bool(preq.json_data) || bool(preq.data)), field("content_type", content_type));
  }

  // 12. Counted as active until the end, whatever the outcome.
  struct Active {
    ServiceProxy& self;
    const std::string& service;
    const EndpointRecord& ep;
    // Remembers that the balancer was incremented, so the destructor does not take a connection
    // off for a static endpoint that never added one.
    bool balancer = false;
    Active(ServiceProxy& s, const std::string& svc, const EndpointRecord& e, bool from_registry)
        : self(s), service(svc), ep(e) {
      auto& c = self.c_;
      if (c.metrics) c.metrics->increment_active_requests(service);
      if (c.performance) c.performance->increment_active_requests();
      if (from_registry && c.registry) {
        c.registry->load_balancer().increment_connections(service, ep.key);
        balancer = true;
      }
      if (!ep.container_id.empty() && c.containers) c.containers->track_request_start(ep.container_id);
    }
    ~Active() {
      auto& c = self.c_;
      if (c.metrics) c.metrics->decrement_active_requests(service);
      if (c.performance) c.performance->decrement_active_requests();
      if (balancer) c.registry->load_balancer().decrement_connections(service, ep.key);
      if (!ep.container_id.empty() && c.containers) c.containers->track_request_end(ep.container_id);
    }
  } active(*this, service, ep, from_registry);

  // 13-14. The call: retry > breaker > bulkhead > request.
  OptimizedProxy& upstream = optimized_proxy();
  std::shared_ptr<Bulkhead> bulkhead = c_.resilience ? c_.resilience->get_bulkhead(service) : nullptr;
  // Called once per try, so each try takes its own bulkhead slot and gives it back at its end; no
  // slot is held between retries. It refers to locals of this frame, which outlive the awaited
  // call.
  std::function<boost::asio::awaitable<ProxyResult>()> attempt = [&upstream, &preq, &bulkhead]() -> boost::asio::awaitable<ProxyResult> {
    // The bulkhead slot, when there is one, is held for the whole exchange.
    Bulkhead::Permit slot = bulkhead ? bulkhead->acquire() : Bulkhead::Permit();
    co_return co_await upstream.proxy_request(preq);
  };
  RetryHandler::RetryPredicate may_retry;
  // These methods may change something on every repeat, so they are retried only when nothing was
  // sent. The others, PUT included, are idempotent in HTTP and pass an empty predicate.
  if (req.method == "POST" || req.method == "PATCH") may_retry = never_sent;

  std::optional<ProxyResult> result;
  std::exception_ptr failure;
  try {
    if (c_.fault_tolerance)
      result = co_await c_.fault_tolerance->execute_with_fault_tolerance<ProxyResult>(service, ep.key, std::move(attempt),
                                                                                       may_retry);
    else
      result = co_await attempt();
  } catch (...) {
    // Only stored here and examined below, so that both outcomes share one elapsed time. After
    // this block either result or failure is set, which is what lets describe_failure rethrow it.
    failure = std::current_exception();
  }
  const double elapsed = std::chrono::duration<double>(Clk::now() - started).count();

  if (result) {
    // 16. Reply with the upstream status and body, none of its headers, and the sticky cookie.
    const int status = result->status;
    if (scope) {
      scope->set_attribute("http.status_code", status);
      scope->set_attribute("http.method", forwarded_path);
      scope->set_attribute("duration_ms", elapsed * 1000.0);
      // An answer of 400 or above marks the span, yet it is still a result: it goes to the client
      // with its own status and is not reported to auto-recovery.
      if (status >= 400) scope->set_error("HTTP " + std::to_string(status));
    }
    if (c_.metrics) c_.metrics->record_request(service, forwarded_path, ep.key, status, elapsed);
    if (c_.performance) c_.performance->record_request(elapsed * 1000.0, true);

    http::Response reply;
    // The body already holds JSON text, so it is moved into the reply as bytes with no new
    // serialisation.
    if (result->compact_object) {
      reply = http::Response::bytes(std::move(result->body), "application/json", status);
    } else if (result->kind == ProxyResult::Kind::json && result->json.is_object()) {
      reply = http::Response::json(result->json, status);
    } else {
      // JSON that is not an object, such as an array, and non-JSON bodies come here. Only this
      // branch copies the upstream's Content-Type. The replace handler puts a substitute for
      // invalid UTF-8, where the default one would throw.
      reply.status = status;
      if (result->kind == ProxyResult::Kind::json)
        reply.body = result->json.dump(-1, ' ', false, Json::error_handler_t::replace);
      else
        reply.body = std::move(result->body);
      if (auto type = result->header("Content-Type")) reply.headers.set("Content-Type", std::string(*type));
    }
    // Set on each such reply, not just for a new id, so the client's Max-Age starts afresh every
    // time. The lifetime is cut to whole seconds: 90.5 gives 90.
    if (sessions && sticky) {
      const auto& cc = sessions->get_cookie_config();
      http::CookieOptions o;
      o.path = cc.path;
      if (cc.domain) o.domain = *cc.domain;
      o.max_age = static_cast<long long>(sessions->get_session_lifetime(service));
      o.http_only = cc.httponly;
      o.secure = cc.secure;
      o.same_site = cc.samesite;
      reply.set_cookie(cc.name, *sticky, o);
    }
    co_return reply;
  }

  // A request that still failed: 502 naming the cause, and a failure for auto-recovery.
  FailureText f = describe_failure(failure, service, ep);
  // Reached only when the call threw after the retries were used up or not allowed.
  if (c_.resilience) c_.resilience->auto_recovery().register_failure(service, f.error_message);
  if (scope) {
    scope->set_attribute("error", true);
    scope->set_attribute("error.message", f.error_message);
    scope->set_attribute("duration_ms", elapsed * 1000.0);
    scope->fail(f.error_message);
  }
  if (c_.metrics) c_.metrics->record_request(service, forwarded_path, ep.key, 500, elapsed);
  if (c_.performance) c_.performance->record_request(elapsed * 1000.0, false);
  log_.error("Ошибка при проксировании запроса к сервису %s", service, field("service", service),
             field("target_url", target_url), field("endpoint", ep.key), field("error_type", f.error_type),
             field("error_message", f.error_message), field("query_params", query_object(params)),
             field("request_method", req.method));
  co_return http::Response::json(Json{{"success", false},
                                      {"message", f.message},
                                      {"error_type", f.error_type},
                                      {"service", service},
                                      {"endpoint", ep.key}},
                                 502);
}

}  // namespace qv::gateway
