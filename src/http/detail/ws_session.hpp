#pragma once
// Runs a WebSocket route on a connection whose handshake request was already read.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstddef>

#include "http/detail/io_socket.hpp"
#include "http/websocket.hpp"

namespace qv::http::detail {

struct WsLimits {
  std::size_t max_message;             // a larger message closes the connection with 1009
  std::chrono::milliseconds idle_timeout;  // nothing received for this long closes it
};

boost::asio::awaitable<void> serve_websocket(IoSocket& socket, RequestContext& ctx,
                                             const WebSocketHandler& handler, WsLimits limits);
boost::asio::awaitable<void> serve_websocket(boost::asio::ssl::stream<IoSocket>& stream,
                                             RequestContext& ctx, const WebSocketHandler& handler,
                                             WsLimits limits);

}  // namespace qv::http::detail
