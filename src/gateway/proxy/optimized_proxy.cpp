#include "gateway/proxy/optimized_proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <boost/url/url.hpp>

#include "kernel/compact_json.hpp"
#include "http/folded_text.hpp"
#include "http/headers.hpp"
#include "http/http_client.hpp"
#include "http/keep_alive_client.hpp"
#include "http/runtime.hpp"
#include "kernel/memory_optimizer.hpp"
#include "kernel/json_reader.hpp"
#include "kernel/time_util.hpp"

namespace qv::gateway {

namespace {

std::chrono::milliseconds seconds_to_ms(double s) {
  if (s <= 0) return std::chrono::milliseconds(0);
  return clamped_millis(s * 1000.0 + 0.5);
}

// Digits only. A length past 64 bits saturates: it still exceeds any threshold, as declared.
[[gnu::noinline]] std::optional<std::uint64_t> long_declared_length(std::string_view v) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (end != v.data() + v.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  return n;
}

std::optional<std::uint64_t> declared_length(std::optional<std::string_view> v) {
  if (!v || v->empty()) return std::nullopt;
  if (v->size() > 19) [[unlikely]] return long_declared_length(*v);
  std::uint64_t n = 0;  // 19 digits always fit
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void set_header(http::HeaderList& headers, std::string_view name, std::string_view value) {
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
  auto whole = [&](const char* key, auto def) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer() || it->get<long long>() < 0) return def;
    return static_cast<decltype(def)>(it->get<long long>());
  };
  s.max_connections = whole("max_connections", s.max_connections);
  s.max_connections_per_host = whole("max_connections_per_host", s.max_connections_per_host);
  s.timeout_total = json_number_or(section, "timeout_total", s.timeout_total);
  s.timeout_connect = json_number_or(section, "timeout_connect", s.timeout_connect);
  s.timeout_sock_read = json_number_or(section, "timeout_sock_read", s.timeout_sock_read);
  if (auto it = section.find("enable_streaming"); it != section.end() && it->is_boolean())
    s.enable_streaming = it->get<bool>();
  s.chunk_size = whole("chunk_size", s.chunk_size);
  s.large_response_threshold = whole("large_response_threshold", s.large_response_threshold);
  return s;
}

// What one io thread calls upstream with, and the buffers its exchanges reuse.
struct OptimizedProxy::ThreadClients {
  std::unique_ptr<http::HttpClient> general;
  std::unique_ptr<http::KeepAliveClient> lean;
  // The last upstream's URL prefix ("http://" authority) and where its parts lie in it: a proxy
  // calls the same few upstreams, and a URL with this prefix needs no reading of its authority.
  struct KnownAuthority {
    std::string prefix;
    std::size_t host_at = 0, host_size = 0, header_at = 0, header_size = 0;
    std::uint16_t port = 80;
  } known;
};

struct OptimizedProxy::Pools {
  http::Runtime* runtime = nullptr;
  // Slot i is made and used only by io thread i.
  std::vector<std::unique_ptr<ThreadClients>> slots;
};

OptimizedProxy::OptimizedProxy(const Json& settings, std::shared_ptr<MemoryOptimizer> memory_optimizer, bool lean_client)
    : settings_(ProxySettings::from_config(settings)), memory_optimizer_(std::move(memory_optimizer)), lean_(lean_client) {}

// The clients are dropped by their runtime's teardown (they are bound to its io_contexts).
OptimizedProxy::~OptimizedProxy() = default;

OptimizedProxy::ThreadClients& OptimizedProxy::clients_for_current_thread() {
  http::Runtime* rt = http::Runtime::current();
  if (!rt) throw std::logic_error("OptimizedProxy used outside an io thread");
  Pools* p = current_.load(std::memory_order_acquire);
  if (!p || p->runtime != rt) {
    std::lock_guard lock(mu_);
    p = current_.load(std::memory_order_acquire);
    if (!p || p->runtime != rt) {
      auto fresh = std::make_shared<Pools>();
      fresh->runtime = rt;
      fresh->slots.resize(rt->io_thread_count());
      rt->at_teardown([fresh] { fresh->slots.clear(); });
      pools_.push_back(fresh);
      p = fresh.get();
      current_.store(p, std::memory_order_release);
    }
  }
  std::size_t idx = http::Runtime::current_io_index();
  auto& slot = p->slots.at(idx);
  if (!slot) {
    http::ClientOptions o;
    std::size_t threads = std::max<std::size_t>(1, p->slots.size());
    // The totals are shared out between the io threads' pools.
    o.max_connections = std::max<std::size_t>(1, (settings_.max_connections + threads - 1) / threads);
    o.max_connections_per_host = std::max<std::size_t>(1, (settings_.max_connections_per_host + threads - 1) / threads);
    o.idle_timeout = std::chrono::seconds(60);
    o.dns_ttl = std::chrono::seconds(300);
    o.timeouts.connect = seconds_to_ms(settings_.timeout_connect);
    o.timeouts.read = seconds_to_ms(settings_.timeout_sock_read);
    o.timeouts.total = seconds_to_ms(settings_.timeout_total);
    o.follow_redirects = true;
    o.decompress = true;
    o.max_body_bytes = kMaxReplyBytes;  // also bounds the inflated body of a compressed reply
    o.user_agent.clear();  // the request always carries its own
    slot = std::make_unique<ThreadClients>();
    slot->general = std::make_unique<http::HttpClient>(rt->io_executor(idx), o);
    if (lean_) slot->lean = std::make_unique<http::KeepAliveClient>(rt->io_executor(idx), o);
  }
  return *slot;
}

namespace {

// Upstreams nearly always name the type in exactly this form; the folded search takes the rest.
bool json_type(std::string_view type) {
  return type.starts_with("application/json") || http::contains_folded(type, "application/json");
}

}  // namespace

namespace {

// A JSON body that is not already in the form a reply writes: parsed, or text when it is not JSON.
[[gnu::noinline]] void parse_body(ProxyResult& r, const std::string& body) {
  if (auto parsed = read_json(body)) {
    r.kind = ProxyResult::Kind::json;
    r.json = std::move(*parsed);
  } else {
    r.kind = ProxyResult::Kind::text;
  }
}

}  // namespace

ProxyResult OptimizedProxy::classify(int status, const http::HeaderList& headers, std::string body) const {
  // The two fields looked at, the first of each name, in one pass.
  std::optional<std::string_view> length_text, type;
  for (const auto& [k, v] : headers) {
    if (!length_text && http::iequals(k, "Content-Length")) length_text = v;
    else if (!type && http::iequals(k, "Content-Type")) type = v;
  }
  return classify(status, length_text, type, std::move(body));
}

ProxyResult OptimizedProxy::classify(int status, std::optional<std::string_view> length_text,
                                     std::optional<std::string_view> type, std::string body) const {
  ProxyResult r;
  r.status = status;
  r.content_type = type;
  auto length = declared_length(length_text);
  if (settings_.enable_streaming && length && *length > settings_.large_response_threshold) {
    r.kind = ProxyResult::Kind::bytes;
  } else if (type && json_type(*type)) {
    if (is_compact_json_object(body)) [[likely]] {
      r.kind = ProxyResult::Kind::json;
      r.compact_object = true;
      r.body = std::move(body);
      return r;
    }
    parse_body(r, body);
  } else {
    r.kind = ProxyResult::Kind::bytes;
  }
  r.body = std::move(body);
  return r;
}

namespace {

// Fields as views, with a set of bits of their names: a name whose bit is not in it is new
// without a comparison, which most of a request's fields are.
struct FieldSet {
  http::KeepAliveField* fields;  // with room for every field set
  std::size_t count = 0;
  std::uint64_t names = 0;  // the bits of the names among the fields

  // A name's bit, from its length and its first letter in either case (names of one length
  // mostly begin differently); 0, always compared, for an empty name.
  static constexpr std::uint64_t bit(std::string_view name) {
    if (name.empty()) return 0;
    return std::uint64_t{1} << ((name.size() * 5 + static_cast<unsigned char>(name.front() | 0x20)) & 63);
  }
  bool has(std::string_view name) const {
    if (const std::uint64_t b = bit(name); b && !(names & b)) return false;
    return std::any_of(fields, fields + count, [name](const auto& f) { return http::iequals(f.name, name); });
  }
  // The value of a field of the same name is replaced, else the field is added at the end.
  [[gnu::always_inline]] void set(std::string_view name, std::string_view value) {
    const std::uint64_t b = bit(name);
    if (!b || (names & b)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (http::iequals(fields[i].name, name)) {
          fields[i].value = value;
          return;
        }
      }
    }
    fields[count++] = {name, value};
    names |= b;
  }
};

// The parts of "http://host:port/path" that the lean client takes; false for anything else.
struct LeanTarget {
  std::string_view host, host_header, path;
  std::uint16_t port = 80;
};
bool lean_target(std::string_view url, LeanTarget& t) {
  static constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  std::size_t slash = 0;  // the authority ends at the first of / ? #
  while (slash < url.size() && url[slash] != '/' && url[slash] != '?' && url[slash] != '#') ++slash;
  const std::string_view authority = url.substr(0, slash);
  t.path = url.substr(slash);
  if (!t.path.empty() && t.path.front() != '/') return false;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port_text = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (t.host.find(':') != std::string_view::npos) return false;
  }
  if (t.host.empty() || t.host.find('@') != std::string_view::npos || !http::KeepAliveClient::takes_host(t.host))
    return false;
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535) return false;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return false;
    t.port = static_cast<std::uint16_t>(port);
  }
  // The Host value as the general client writes it: the port left out when it is the default.
  t.host_header = t.port == 80 && !port_text.empty() ? authority.substr(0, authority.size() - port_text.size() - 1)
                                                     : authority;
  return true;
}

bool learn_authority(OptimizedProxy::ThreadClients::KnownAuthority& known, std::string_view url, LeanTarget& t);

// lean_target, answered from the thread's last authority when the URL starts with it.
bool lean_target_of(OptimizedProxy::ThreadClients::KnownAuthority& known, std::string_view url, LeanTarget& t) {
  const std::string_view prefix = known.prefix;
  if (!prefix.empty() && url.starts_with(prefix) && (url.size() == prefix.size() || url[prefix.size()] == '/'))
      [[likely]] {
    t.host = url.substr(known.host_at, known.host_size);
    t.host_header = url.substr(known.header_at, known.header_size);
    t.port = known.port;
    t.path = url.substr(prefix.size());
    return true;
  }
  return learn_authority(known, url, t);
}

// lean_target_of for a URL that does not start with the thread's last authority, which it becomes.
[[gnu::noinline]] bool learn_authority(OptimizedProxy::ThreadClients::KnownAuthority& known, std::string_view url,
                                       LeanTarget& t) {
  if (!lean_target(url, t)) return false;
  const auto at = [url](std::string_view part) { return static_cast<std::size_t>(part.data() - url.data()); };
  known.prefix.assign(url.substr(0, at(t.path)));
  known.host_at = at(t.host);
  known.host_size = t.host.size();
  known.header_at = at(t.host_header);
  known.header_size = t.host_header.size();
  known.port = t.port;
  return true;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

http::ClientRequest OptimizedProxy::general_request(const ProxyRequest& request) const {
  http::ClientRequest req(request.method, request.url);
  req.headers.reserve(request.headers.size() + 3);
  req.headers.emplace_back("User-Agent", "Gateway-Core-Proxy/1.0");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Connection", "keep-alive");
  for (const auto& [name, value] : request.headers) set_header(req.headers, name, value);
  req.query.reserve(request.params.size());
  for (const auto& [name, value] : request.params) req.query.emplace_back(name, value);
  if (request.json_data) {
    req.body = request.json_data->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!http::find_header(req.headers, "Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
  } else if (request.data) {
    req.body = *request.data;
  }
  return req;
}

namespace {

// The defaults, each set by the request's headers in order (in e's room, kept for the next
// exchange), and a JSON body's type when missing.
[[gnu::noinline]] std::span<const http::KeepAliveField> fields_over_defaults(const ProxyRequest& request,
                                                                            OptimizedProxy::Exchange& e) {
  static constexpr http::KeepAliveField kDefaults[] = {
      {"User-Agent", "Gateway-Core-Proxy/1.0"}, {"Accept", "application/json"}, {"Connection", "keep-alive"}};
  static constexpr std::uint64_t kDefaultLengths = [] {
    std::uint64_t set = 0;
    for (const auto& f : kDefaults) set |= FieldSet::bit(f.name);
    return set;
  }();
  const std::size_t most = std::size(kDefaults) + request.headers.size() + 1;
  if (e.fields.size() < most) e.fields.resize(most);
  std::copy(std::begin(kDefaults), std::end(kDefaults), e.fields.begin());
  FieldSet fields{e.fields.data(), std::size(kDefaults), kDefaultLengths};
  for (const auto& [name, value] : request.headers) fields.set(name, value);
  if (request.json_data && !fields.has("Content-Type")) fields.set("Content-Type", "application/json");
  return {e.fields.data(), fields.count};
}

// The target with the query of `params`, written into `out`.
[[gnu::noinline]] std::string_view with_query(std::string& out, std::string_view path,
                                              const std::vector<http::KeepAliveField>& params) {
  out.assign(path);
  boost::urls::url q;
  for (const auto& [k, v] : params) q.params().append({k, v});
  out.append("?").append(q.encoded_query());
  return out;
}

// The keep-alive request in e: the fields and the target as views over the request. False when
// the keep-alive client does not take the request. The fields are the general client's: these
// defaults, each set by the request's headers in order.
bool prepare_lean(OptimizedProxy::ThreadClients& tc, const ProxyRequest& request, OptimizedProxy::Exchange& e) {
  LeanTarget lt;
  if (!tc.lean || !lean_target_of(tc.known, request.url, lt)) return false;
  // Fields the request gives whole: taken as they are unless a JSON body's type is to be added.
  const bool whole = request.over_defaults &&
                     (!request.json_data || std::any_of(request.headers.begin(), request.headers.end(), [](const auto& f) {
                       return http::iequals(f.name, "Content-Type");
                     }));
  const std::span<const http::KeepAliveField> fields_set = whole ? request.headers : fields_over_defaults(request, e);
  std::string_view body;
  if (request.json_data) {
    e.json_body = request.json_data->dump(-1, ' ', false, Json::error_handler_t::replace);
    body = e.json_body;
  } else if (request.data) {
    body = *request.data;
  }

  std::string_view target = lt.path.empty() ? std::string_view("/") : lt.path;
  if (!request.params.empty()) target = with_query(e.target, target, request.params);

  http::KeepAliveRequest& kr = e.lean;
  kr.method = request.method;
  kr.host = lt.host;
  kr.port = lt.port;
  kr.host_header = lt.host_header;
  kr.target = target;
  kr.headers = fields_set;
  kr.body = body;
  kr.fields_checked = request.fields_checked;  // the defaults are constants
  kr.plain_fields = whole;
  return true;
}

}  // namespace

// The general client, for what the keep-alive client does not take (its request kept out of
// the caller's frame).
boost::asio::awaitable<http::ClientResponse> OptimizedProxy::general_exchange(ThreadClients& tc,
                                                                              const ProxyRequest& request) {
  co_return co_await tc.general->request(general_request(request));
}

// The general client follows a redirect of the keep-alive exchange (kept out of its frame).
boost::asio::awaitable<http::ClientResponse> OptimizedProxy::follow_redirect(ThreadClients& tc,
                                                                            const ProxyRequest& request,
                                                                            http::ClientResponse& res) {
  if (auto next = http::redirect_request(general_request(request), res)) co_return co_await tc.general->request(std::move(*next));
  co_return std::move(res);
}

namespace {
[[gnu::noinline]] void forget_reply(http::ClientResponse& reply) { reply = http::ClientResponse(); }
}  // namespace

bool OptimizedProxy::start(const ProxyRequest& request, Exchange& e) {
  ThreadClients& tc = clients_for_current_thread();
  e.clients = &tc;
  e.sent = false;
  e.lean_answer = false;
  if (e.reply.status != 0) [[unlikely]] forget_reply(e.reply);  // a general client's reply of a former exchange
  return prepare_lean(tc, request, e);
}

boost::asio::awaitable<bool> OptimizedProxy::lean_exchange(Exchange& e) {
  return e.clients->lean->exchange(e.lean, e.lean_reply);
}

namespace {
// A body to decode or a redirect to follow: the reply in the general client's form.
[[gnu::noinline]] bool general_form(OptimizedProxy::Exchange& e, bool moved) {
  e.lean_reply.move_to(e.reply);
  http::decode_reply_body(e.reply, e.clients->general->options().max_body_bytes);
  return !moved;
}
}  // namespace

bool OptimizedProxy::received(Exchange& e, bool sent) {
  e.sent = sent;
  if (!sent) return false;
  http::KeepAliveReply& lean = e.lean_reply;
  // The fields looked at, in one pass: their names differ in length.
  e.length = e.type = std::nullopt;
  bool encoded = false, located = false;
  for (std::size_t i = 0; i < lean.field_count(); ++i) {
    const std::string_view k = lean.name(i);
    switch (k.size()) {
      case 8: located = located || http::iequals(k, "Location"); break;
      case 12: if (!e.type && http::iequals(k, "Content-Type")) e.type = lean.value(i); break;
      case 14: if (!e.length && http::iequals(k, "Content-Length")) e.length = lean.value(i); break;
      case 16: encoded = encoded || http::iequals(k, "Content-Encoding"); break;
      default: break;
    }
  }
  const bool moved = located && is_redirect(lean.status);
  if (!moved && (!encoded || lean.body.empty())) [[likely]] {
    e.lean_answer = true;
    return true;
  }
  return general_form(e, moved);
}

boost::asio::awaitable<void> OptimizedProxy::complete(const ProxyRequest& request, Exchange& e) {
  if (e.sent)
    e.reply = co_await follow_redirect(*e.clients, request, e.reply);
  else
    e.reply = co_await general_exchange(*e.clients, request);
}

ProxyResult OptimizedProxy::result(Exchange& e) const {
  if (e.lean_answer) [[likely]] return classify(e.lean_reply.status, e.length, e.type, std::move(e.lean_reply.body));
  return classify(e.reply.status, e.reply.headers, std::move(e.reply.body));
}

void OptimizedProxy::log_failure(const ProxyRequest& request, const std::exception_ptr& error) const {
  try {
    std::rethrow_exception(error);
  } catch (const http::ClientError& e) {
    if (http::is_timeout(e.code()))
      log_.warning("Timeout при проксировании запроса: %s %s", request.method, request.url);
    else
      log_.error("Ошибка при проксировании запроса: %s %s: %s", request.method, request.url, e.what());
  } catch (...) {
  }
}

}  // namespace qv::gateway
