#pragma once
// The one pooled HTTP client through which the service proxy reaches backend services. Each
// io thread has its own connection pool, so an upstream connection stays on the thread that
// made it and the pools share no lock. One exchange becomes a small result: status, body
// (parsed JSON, text or bytes) and headers. Runs on io threads of an http::Runtime.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client_types.hpp"
#include "http/keep_alive_client.hpp"
#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv {
class MemoryOptimizer;
}
namespace qv::http {
class HttpClient;
class KeepAliveClient;
class Runtime;
}

namespace qv::gateway {

struct ProxySettings {
  std::size_t max_connections = 100000;
  std::size_t max_connections_per_host = 10000;
  double timeout_total = 10;
  double timeout_connect = 2;
  double timeout_sock_read = 5;
  bool enable_streaming = true;
  std::size_t chunk_size = 65536;
  std::uint64_t large_response_threshold = 1048576;

  // From the `proxy` section; values of the wrong type keep their defaults.
  static ProxySettings from_config(const Json& section);
};

// The body, the fields and the parameters are lent by the caller and must outlive the call
// (retries send them again).
struct ProxyRequest {
  std::string url;
  std::string method = "GET";
  std::span<const http::KeepAliveField> headers;
  std::vector<http::KeepAliveField> params;  // query parameters, sent only when there are any
  const Json* json_data = nullptr;     // sent as JSON when set (also {}, false, 0)
  const std::string* data = nullptr;   // else these bytes
  // Every header name is a token and every value holds no control byte but tab (they come from
  // a parsed request head and constants): sent without being checked again.
  bool fields_checked = false;
  // The headers are already what setting them over the defaults gives: User-Agent, Accept and
  // Connection first (Connection "keep-alive"), no name twice, and neither Host nor
  // Accept-Encoding. Sent as they are.
  bool over_defaults = false;
};

struct ProxyResult {
  enum class Kind { json, text, bytes };
  int status = 200;
  Kind kind = Kind::bytes;
  Json json;          // the parsed value when kind is json (not filled when compact_object)
  std::string body;   // the body as received (the JSON text too)
  // The body is a JSON object already written the way a reply writes it: it goes out as is,
  // unparsed.
  bool compact_object = false;
  // The reply's first Content-Type: a view into the reply it was read from (the exchange's, or
  // the fields given to classify), valid while that is.
  std::optional<std::string_view> content_type;
};

class OptimizedProxy {
 public:
  // With lean_client, plain-HTTP calls to address literals go through the keep-alive client;
  // without, every call takes the general client (both give the same results).
  explicit OptimizedProxy(const Json& settings, std::shared_ptr<MemoryOptimizer> memory_optimizer = nullptr,
                          bool lean_client = true);
  ~OptimizedProxy();
  OptimizedProxy(const OptimizedProxy&) = delete;
  OptimizedProxy& operator=(const OptimizedProxy&) = delete;

  // Most bytes of one upstream reply body, as received and as inflated: past it the reply fails
  // as a broken one, so that no upstream can make the gateway hold without limit (requests
  // stop at 32 MiB).
  static constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{64} << 20;

  // The clients of one runtime, one per io thread; dropped when that runtime is torn down.
  struct Pools;
  struct ThreadClients;

  // What one exchange works with: the request as the keep-alive client takes it and the reply.
  // A caller that keeps it from one exchange to the next keeps the room of its buffers.
  struct Exchange {
    ThreadClients* clients = nullptr;
    std::vector<http::KeepAliveField> fields;  // views over the request
    std::string json_body;
    std::string target;  // used when the target has a query added
    http::KeepAliveRequest lean;
    http::KeepAliveReply lean_reply;
    http::ClientResponse reply;  // the general client's
    bool sent = false;           // the keep-alive client took the request
    bool lean_answer = false;    // lean_reply is the answer
    std::optional<std::string_view> length, type;  // its first Content-Length and Content-Type
  };
  // One exchange, made in steps so that the caller awaits its waits in its own coroutine frame
  // (no frame of this class's own on the usual path). Must run on an io thread of an
  // http::Runtime:
  //   bool sent = false;
  //   if (proxy.start(request, e)) sent = co_await proxy.lean_exchange(e);
  //   if (!proxy.received(e, sent)) co_await proxy.complete(request, e);
  //   ProxyResult r = proxy.result(e);
  // The keep-alive client takes plain-HTTP calls to address literals; the general client the
  // rest, and redirects. Each step throws http::ClientError for transport failures, unlogged:
  // log_failure logs one. The request must outlive the steps.
  //
  // Readies e; true when the keep-alive client takes the request.
  bool start(const ProxyRequest& request, Exchange& e);
  // The keep-alive exchange (false: nothing was sent, its pool was full).
  boost::asio::awaitable<bool> lean_exchange(Exchange& e);
  // True when the keep-alive client's reply is the answer (false: nothing was sent, or the reply
  // is a redirect to follow).
  bool received(Exchange& e, bool sent);
  // The general client: the whole exchange, or the redirect of the keep-alive client's reply.
  boost::asio::awaitable<void> complete(const ProxyRequest& request, Exchange& e);
  ProxyResult result(Exchange& e) const;
  void log_failure(const ProxyRequest& request, const std::exception_ptr& error) const;

  const ProxySettings& settings() const { return settings_; }
  // Body classification of one reply (pure), from its first Content-Length and Content-Type.
  ProxyResult classify(int status, std::optional<std::string_view> length, std::optional<std::string_view> type,
                       std::string body) const;
  ProxyResult classify(int status, const http::HeaderList& headers, std::string body) const;

 private:
  ThreadClients& clients_for_current_thread();
  http::ClientRequest general_request(const ProxyRequest& request) const;
  boost::asio::awaitable<http::ClientResponse> general_exchange(ThreadClients& tc, const ProxyRequest& request);
  boost::asio::awaitable<http::ClientResponse> follow_redirect(ThreadClients& tc, const ProxyRequest& request,
                                                              http::ClientResponse& res);

  ProxySettings settings_;
  std::shared_ptr<MemoryOptimizer> memory_optimizer_;
  bool lean_ = true;
  Logger log_{"gateway.proxy"};
  std::mutex mu_;  // guards the making of pools
  std::atomic<Pools*> current_{nullptr};
  std::vector<std::shared_ptr<Pools>> pools_;  // kept: a request in flight may still use an older one
};

}  // namespace qv::gateway
