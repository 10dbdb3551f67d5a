#pragma once
// WebSocket routes. The handler runs on an io thread after the before-request hooks let the
// handshake through; it must not block. One receive and one send may be pending at a time.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "http/app.hpp"

namespace qv::http {

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; nullopt once the connection is closed (by either side).
  virtual boost::asio::awaitable<std::optional<WsMessage>> receive() = 0;
  // False when the connection is gone.
  virtual boost::asio::awaitable<bool> send(WsMessage message) = 0;
  // Sends a close frame with code and reason (at most 123 bytes).
  virtual boost::asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(RequestContext&, WebSocket&)>;

struct WebSocketHandlerBox {
  WebSocketHandler fn;
};

void websocket_route(App& app, std::string rule, WebSocketHandler fn, std::string endpoint = {});
void websocket_route(Blueprint& bp, std::string rule, WebSocketHandler fn, std::string endpoint = {});

}  // namespace qv::http
