#pragma once
// The one pooled HTTP client through which the service proxy reaches backend services. Each
// io thread has its own connection pool, so an upstream connection stays on the thread that
// made it and the pools share no lock. One exchange becomes a small result: status, body
// (parsed JSON, text or bytes) and headers. Runs on io threads of an http::Runtime.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client_types.hpp"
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

// The body is lent by the caller and must outlive the call (retries send it again). The URL and
// the headers are kept in storage that earlier requests of the thread left (handed back when a
// request is destroyed), so that building one allocates nothing once the thread is warm.
struct ProxyRequest {
  ProxyRequest();
  ~ProxyRequest();
  ProxyRequest(const ProxyRequest&) = default;
  ProxyRequest& operator=(const ProxyRequest&) = default;

  std::string url;
  std::string method = "GET";
  http::HeaderList headers;
  http::HeaderList params;             // query parameters, sent only when there are any
  const Json* json_data = nullptr;     // sent as JSON when set (also {}, false, 0)
  const std::string* data = nullptr;   // else these bytes

  // Adds a header field, its texts in spare strings of the thread.
  void add_header(std::string_view name, std::string_view value);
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
  http::HeaderList headers;

  std::optional<std::string_view> header(std::string_view name) const { return http::find_header(headers, name); }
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

  // One exchange; throws http::ClientError for transport failures (logged first). Must run on an
  // io thread of an http::Runtime.
  boost::asio::awaitable<ProxyResult> proxy_request(const ProxyRequest& request);

  const ProxySettings& settings() const { return settings_; }
  // Body classification of one reply (pure).
  ProxyResult classify(int status, http::HeaderList headers, std::string body) const;
  // Hands a finished result's header list back to this io thread for the next exchange.
  void recycle(ProxyResult& result);

  // The clients of one runtime, one per io thread; dropped when that runtime is torn down.
  struct Pools;
  struct ThreadClients;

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
