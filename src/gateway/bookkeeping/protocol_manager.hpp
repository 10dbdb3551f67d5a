#pragma once
// The table of the protocols the gateway knows (HTTP/1.1, HTTP/2, HTTP/3, WebSocket, gRPC) with
// their settings and counters, the optional gRPC listener, and the bookkeeping of the /ws echo
// endpoint's connections. The HTTP/2 and HTTP/3 entries only report their settings. Thread-safe.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kernel/json.hpp"
#include "kernel/logger.hpp"

namespace qv::http {
class WebSocket;
}

namespace qv::gateway {

enum class ProtocolType { HTTP1, HTTP2, HTTP3, WEBSOCKET, GRPC };
// "http/1.1", "http/2", "http/3", "websocket", "grpc"
const char* protocol_value(ProtocolType type);

// A gRPC server with no service of ours: every call is answered UNIMPLEMENTED (grpc_listener.cpp).
class GrpcListener;
struct GrpcListenerDeleter {
  void operator()(GrpcListener* listener) const;
};
using GrpcListenerPtr = std::unique_ptr<GrpcListener, GrpcListenerDeleter>;
// Binds [::]:port without TLS (no port sharing) and serves on up to 10 threads; throws
// std::runtime_error when the port cannot be bound. Shut down when the pointer goes.
GrpcListenerPtr start_grpc_listener(int port);

class ProtocolManager {
 public:
  // section: `protocols`.
  explicit ProtocolManager(const Json& section = Json::object());
  ~ProtocolManager();

  bool is_protocol_enabled(ProtocolType type) const;
  // Protocol value -> {type, status, enabled, port, connections_count, requests_count, config}.
  Json get_all_protocols() const;
  void record_connection(ProtocolType type);
  void record_request(ProtocolType type);
  // protocols, total_connections, total_requests, websocket_connections, grpc_enabled.
  Json get_stats() const;

  // Keeps an open /ws connection (one WebSocket connection recorded); forgets it again.
  void add_websocket_connection(const std::string& id, http::WebSocket* connection);
  void remove_websocket_connection(const std::string& id);
  std::size_t websocket_connections() const;

  void start();
  // Starts the gRPC listener when gRPC is enabled; a failure is logged and turns the entry to
  // "disabled". Never throws.
  void start_grpc_server();
  // Shuts the gRPC listener down.
  void stop();
  bool grpc_running() const;

 private:
  struct Entry {
    ProtocolType type;
    std::string status;  // "enabled", "disabled", "unsupported"
    bool enabled = false;
    Json port;  // as configured; null when none
    Json config = Json::object();
    std::atomic<long long> connections{0}, requests{0};
  };
  Entry& entry(ProtocolType type) { return entries_[static_cast<std::size_t>(type)]; }
  const Entry& entry(ProtocolType type) const { return entries_[static_cast<std::size_t>(type)]; }

  Logger log_{"core.domain.platform.protocols"};
  std::array<Entry, 5> entries_;  // in the order of ProtocolType
  mutable std::mutex mu_;         // statuses, the listener and the connection map
  GrpcListenerPtr grpc_;
  std::unordered_map<std::string, http::WebSocket*> websockets_;
};

}  // namespace qv::gateway
