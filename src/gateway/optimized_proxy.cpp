/*
 * Forwards HTTP requests from coroutines running on io threads and sorts each response into JSON,
 * text or raw bytes. Settings are read once at construction. Each io thread has its own client,
 * made on first use and then reached without a lock; the mutex guards only the creation of a set
 * of clients for a new runtime. A request takes its thread's client, puts the caller's headers
 * over the defaults, waits for the whole response and hands it to the classifier. Client errors
 * are logged and passed on to the caller.
 */
#include "gateway/optimized_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "http/headers.hpp"
#include "http/http_client.hpp"
#include "http/runtime.hpp"
#include "kernel/memory_optimizer.hpp"

namespace qv::gateway {

namespace {

// Needs section to be an object, which from_config checks first. Negative numbers pass through
// here, and seconds_to_ms turns them into zero.
double number_or(const Json& section, const char* key, double def) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_number()) return def;
  return it->get<double>();
}

std::chrono::milliseconds seconds_to_ms(double s) {
  if (s <= 0) return std::chrono::milliseconds(0);
  // Adding 0.5 rounds to the nearest millisecond: 0.0006 s becomes 1 ms and 0.0004 s becomes 0.
  return std::chrono::milliseconds(static_cast<long long>(s * 1000.0 + 0.5));
}

// Looks for the type anywhere in the value and ignores case, so "Application/JSON; charset=utf-8"
// matches. The cast to unsigned char matters because std::tolower is undefined for negative values
// other than EOF.
bool contains_json_type(std::string_view content_type) {
  static constexpr std::string_view kJson = "application/json";
  if (content_type.size() < kJson.size()) return false;
  for (std::size_t i = 0; i + kJson.size() <= content_type.size(); ++i) {
    std::size_t j = 0;
    while (j < kJson.size() &&
           std::tolower(static_cast<unsigned char>(content_type[i + j])) == static_cast<unsigned char>(kJson[j]))
      ++j;
    if (j == kJson.size()) return true;
  }
  return false;
}

std::optional<std::uint64_t> declared_length(const http::HeaderList& headers) {
  auto v = http::find_header(headers, "Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    // A sign, a blank or a comma makes the whole value count as undeclared, so "10, 10" gives
    // nothing.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void set_header(http::HeaderList& headers, const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (http::iequals(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

}  // namespace

ProxySettings ProxySettings::from_config(const Json& section) {
  ProxySettings s;
  if (!section.is_object()) return s;
  // The default also sets the result type. A missing, negative or fractional value keeps the
  // default.
  auto whole = [&](const char* key, auto def) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer() || it->get<long long>() < 0) return def;
    return static_cast<decltype(def)>(it->get<long long>());
  };
  s.max_connections = whole("max_connections", s.max_connections);
  s.max_connections_per_host = whole("max_connections_per_host", s.max_connections_per_host);
  s.timeout_total = number_or(section, "timeout_total", s.timeout_total);
  s.timeout_connect = number_or(section, "timeout_connect", s.timeout_connect);
  s.timeout_sock_read = number_or(section, "timeout_sock_read", s.timeout_sock_read);
  if (auto it = section.find("enable_streaming"); it != section.end() && it->is_boolean())
    s.enable_streaming = it->get<bool>();
  s.chunk_size = whole("chunk_size", s.chunk_size);
  s.large_response_threshold = whole("large_response_threshold", s.large_response_threshold);
  return s;
}

struct OptimizedProxy::Pools {
  http::Runtime* runtime = nullptr;
  // Slot i is made and used only by io thread i.
  std::vector<std::unique_ptr<http::HttpClient>> slots;
};

OptimizedProxy::OptimizedProxy(const Json& settings, std::shared_ptr<MemoryOptimizer> memory_optimizer)
    : settings_(ProxySettings::from_config(settings)), memory_optimizer_(std::move(memory_optimizer)) {}

// The clients are dropped by their runtime's teardown (they are bound to its io_contexts).
OptimizedProxy::~OptimizedProxy() = default;

http::HttpClient& OptimizedProxy::client_for_current_thread() {
  http::Runtime* rt = http::Runtime::current();
  if (!rt) throw std::logic_error("OptimizedProxy used outside an io thread");
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the runtime and the sized slots behind it.
  Pools* p = current_.load(std::memory_order_acquire);
  if (!p || p->runtime != rt) {
    std::lock_guard lock(mu_);
    // Looked at again under the lock, since another thread may have published the pools while this
    // one waited.
    p = current_.load(std::memory_order_acquire);
    if (!p || p->runtime != rt) {
      auto fresh = std::make_shared<Pools>();
      fresh->runtime = rt;
      // Sized once before publication, so no thread grows the vector while another reads it.
      fresh->slots.resize(rt->io_thread_count());
      // The callback shares ownership of the pools, so clearing them works even after the proxy is
      // gone. pools_ keeps them alive for the raw pointer in current_.
      rt->at_teardown([fresh] { fresh->slots.clear(); });
      pools_.push_back(fresh);
      p = fresh.get();
      current_.store(p, std::memory_order_release);
    }
  }
  std::size_t idx = http::Runtime::current_io_index();
  auto& slot = p->slots.at(idx);
  // No lock is needed, because the index is the current thread's own.
  if (!slot) {
    http::ClientOptions o;
    std::size_t threads = std::max<std::size_t>(1, p->slots.size());
    // The totals are shared out between the io threads' pools.
    o.max_connections = std::max<std::size_t>(1, (settings_.max_connections + threads - 1) / threads);
    // Rounded up, with a minimum of 1, so no thread is left without a connection. A limit of 100
    // over 8 threads gives (100 + 7) / 8 = 13 each, or up to 104 together.
    o.max_connections_per_host = std::max<std::size_t>(1, (settings_.max_connections_per_host + threads - 1) / threads);
    o.idle_timeout = std::chrono::seconds(60);
    o.dns_ttl = std::chrono::seconds(300);
    o.timeouts.connect = seconds_to_ms(settings_.timeout_connect);
    o.timeouts.read = seconds_to_ms(settings_.timeout_sock_read);
    o.timeouts.total = seconds_to_ms(settings_.timeout_total);
    o.follow_redirects = true;
    o.decompress = true;
    o.user_agent.clear();  // the request always carries its own
    slot = std::make_unique<http::HttpClient>(rt->io_executor(idx), o);
  }
  return *slot;
}

ProxyResult OptimizedProxy::classify(int status, http::HeaderList headers, std::string body) const {
  ProxyResult r;
  r.status = status;
  auto length = declared_length(headers);
  auto type = http::find_header(headers, "Content-Type");
  // The length test comes first, so a response declared above the threshold is not parsed even
  // when it is JSON. The body has already been read in full; this decides only how it is labelled.
  if (settings_.enable_streaming && length && *length > settings_.large_response_threshold) {
    r.kind = ProxyResult::Kind::bytes;
  } else if (type && contains_json_type(*type)) {
    // With exceptions turned off, bad JSON comes back as a discarded value and the response is
    // labelled text.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
      r.kind = ProxyResult::Kind::text;
    } else {
      r.kind = ProxyResult::Kind::json;
      r.json = std::move(parsed);
    }
  } else {
    r.kind = ProxyResult::Kind::bytes;
  }
  // Moved only after parsing has read it. The raw body is kept beside the parsed JSON.
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The request is taken by value, so it lives in the coroutine frame while the call is suspended.
boost::asio::awaitable<ProxyResult> OptimizedProxy::proxy_request(ProxyRequest request) {
  http::HttpClient& client = client_for_current_thread();
  http::ClientRequest req(request.method, request.url);
  req.headers.reserve(request.headers.size() + 3);
  req.headers.emplace_back("User-Agent", "Gateway-Core-Proxy/1.0");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Connection", "keep-alive");
  // The caller's headers replace the defaults whatever their letter case. Because set_header
  // overwrites, a name the caller repeats is sent once, with its last value.
  for (auto& [name, value] : request.headers) set_header(req.headers, name, value);
  req.query = std::move(request.params);
  if (request.json_data) {
    // json_data takes precedence over data. The replace handler swaps invalid UTF-8 for the
    // replacement character, where the default would throw.
    req.body = request.json_data->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!http::find_header(req.headers, "Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
  } else if (request.data) {
    req.body = std::move(*request.data);
  }
  std::exception_ptr error;
  try {
    http::ClientResponse res = co_await client.request(std::move(req));
    co_return classify(res.status, std::move(res.headers), std::move(res.body));
  } catch (const http::ClientError& e) {
    if (http::is_timeout(e.code()))
      log_.warning("Timeout при проксировании запроса: %s %s", request.method, request.url);
    else
      log_.error("Ошибка при проксировании запроса: %s %s: %s", request.method, request.url, e.what());
    error = std::current_exception();
  }
  // Reached only through the handler above, as success has already returned, so error is never
  // null here. The caller gets the original exception.
  std::rethrow_exception(error);
}

}  // namespace qv::gateway
