/*
 * Keeps the state of five protocols (whether each is enabled, its port, counters and
 * configuration), the open WebSocket connections, and the optional gRPC listener. The constructor
 * fills the entries from the configuration section; connections and requests then raise atomic
 * counters, while mu_ guards statuses, the connection map and the listener. The gRPC server is
 * started separately from start() and runs until stop() or destruction.
 */
#include "gateway/bookkeeping/protocol_manager.hpp"

#include <stdexcept>

namespace qv::gateway {

namespace {

// Matched by position with the setup table in the constructor, so both must keep the same order
// and length.
constexpr ProtocolType kTypes[] = {ProtocolType::HTTP1, ProtocolType::HTTP2, ProtocolType::HTTP3,
                                   ProtocolType::WEBSOCKET, ProtocolType::GRPC};

const Json& sub_map(const Json& section, const char* key) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json empty = Json::object();
  const Json& v = json_member(section, key);
  return v.is_object() ? v : empty;
}

Json setting(const Json& map, const char* key, Json def) {
  const Json& v = json_member(map, key);
  // An explicit null takes the default just like an absent value.
  return v.is_null() ? std::move(def) : v;
}

}  // namespace

const char* protocol_value(ProtocolType type) {
  switch (type) {
    case ProtocolType::HTTP1: return "http/1.1";
    case ProtocolType::HTTP2: return "http/2";
    case ProtocolType::HTTP3: return "http/3";
    case ProtocolType::WEBSOCKET: return "websocket";
    case ProtocolType::GRPC: return "grpc";
  }
  return "http/1.1";
}

ProtocolManager::ProtocolManager(const Json& section) {
  const Json& s = section.is_object() ? section : Json::object();
  struct Setup {
    const char* key;
    bool enabled_default;
    bool always_enabled;
    bool has_port;
    Json port_default;
  };
  const Setup setups[] = {{"http1", true, true, false, nullptr},
                          {"http2", false, false, true, nullptr},
                          {"http3", false, false, true, nullptr},
                          {"websocket", true, false, false, nullptr},
                          {"grpc", false, false, true, 50051}};
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Setup& u = setups[i];
    Entry& e = entries_[i];
    e.type = kTypes[i];
    e.config = sub_map(s, u.key);
    // HTTP/1.1 ignores its "enabled" setting; the other protocols fall back to the table's default
    // when none is given.
    e.enabled = u.always_enabled || json_truthy(setting(e.config, "enabled", u.enabled_default));
    e.status = e.enabled ? "enabled" : "disabled";
    if (u.has_port) e.port = setting(e.config, "port", u.port_default);
  }
}

ProtocolManager::~ProtocolManager() { stop(); }

bool ProtocolManager::is_protocol_enabled(ProtocolType type) const {
  std::lock_guard lock(mu_);
  const Entry& e = entry(type);
  // Both are needed: a failed gRPC start sets the status to "disabled" but leaves the enabled flag
  // as configured.
  return e.enabled && e.status == "enabled";
}

Json ProtocolManager::get_all_protocols() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const Entry& e : entries_) {
    Json item = Json::object();
    item["type"] = protocol_value(e.type);
    item["status"] = e.status;
    item["enabled"] = e.enabled;
    item["port"] = e.port;
    item["connections_count"] = e.connections.load();
    item["requests_count"] = e.requests.load();
    item["config"] = e.config;
    out[protocol_value(e.type)] = std::move(item);
  }
  return out;
}

void ProtocolManager::record_connection(ProtocolType type) { ++entry(type).connections; }
void ProtocolManager::record_request(ProtocolType type) { ++entry(type).requests; }

Json ProtocolManager::get_stats() const {
  long long connections = 0, requests = 0;
  for (const Entry& e : entries_) {
    connections += e.connections.load();
    requests += e.requests.load();
  }
  Json out = Json::object();
  // Locks mu_ itself, as do the two calls below, so this method must not hold the mutex when it
  // calls them.
  out["protocols"] = get_all_protocols();
  out["total_connections"] = connections;
  out["total_requests"] = requests;
  out["websocket_connections"] = websocket_connections();
  out["grpc_enabled"] = grpc_running();
  return out;
}

// Stores only the raw pointer, and removal frees nothing. The recorded count is cumulative and is
// not lowered on removal, unlike the map size.
void ProtocolManager::add_websocket_connection(const std::string& id, http::WebSocket* connection) {
  {
    std::lock_guard lock(mu_);
    websockets_[id] = connection;
  }
  record_connection(ProtocolType::WEBSOCKET);
}

void ProtocolManager::remove_websocket_connection(const std::string& id) {
  std::lock_guard lock(mu_);
  websockets_.erase(id);
}

std::size_t ProtocolManager::websocket_connections() const {
  std::lock_guard lock(mu_);
  return websockets_.size();
}

void ProtocolManager::start() { log_.info("Менеджер протоколов запущен"); }

// Does nothing when gRPC is disabled or already running. Failures are logged rather than thrown,
// and they disable the protocol, so a later call returns at the first check.
void ProtocolManager::start_grpc_server() {
  if (!is_protocol_enabled(ProtocolType::GRPC)) return;
  Json port;
  {
    std::lock_guard lock(mu_);
    if (grpc_) return;
    port = entry(ProtocolType::GRPC).port;
  }
  try {
    // The range is tested as long long before narrowing to int, where 4294967297 could otherwise
    // turn into port 1. A port given as a string or null is refused too.
    if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
      throw std::invalid_argument("неверный порт " + port.dump());
    const int p = static_cast<int>(port.get<long long>());
    // Created without the lock, since binding may take time, and it throws when the port is taken.
    GrpcListenerPtr listener = start_grpc_listener(p);
    {
      std::lock_guard lock(mu_);
      grpc_ = std::move(listener);
    }
    log_.info("gRPC сервер запущен на порту %s", p);
  } catch (const std::exception& e) {
    log_.error("Ошибка при запуске gRPC сервера: %s", e.what());
    std::lock_guard lock(mu_);
    entry(ProtocolType::GRPC).status = "disabled";
  }
}

void ProtocolManager::stop() {
  GrpcListenerPtr listener;  // shut down outside the lock
  // Declared after listener and therefore destroyed first, so the listener's shutdown wait does
  // not block other callers. A second stop moves a null pointer and has no effect.
  std::lock_guard lock(mu_);
  listener = std::move(grpc_);
}

bool ProtocolManager::grpc_running() const {
  std::lock_guard lock(mu_);
  return grpc_ != nullptr;
}

}  // namespace qv::gateway
