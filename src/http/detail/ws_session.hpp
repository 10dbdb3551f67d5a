#pragma once
// Runs a WebSocket route on a connection whose handshake request was already read.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstddef>

#include "http/detail/io_socket.hpp"
#include "http/websocket.hpp"

namespace qv::http::detail {

boost::asio::awaitable<void> serve_websocket(IoSocket& socket, RequestContext& ctx,
                                             const WebSocketHandler& handler, std::size_t max_message);
boost::asio::awaitable<void> serve_websocket(boost::asio::ssl::stream<IoSocket>& stream,
                                             RequestContext& ctx, const WebSocketHandler& handler,
                                             std::size_t max_message);

}  // namespace qv::http::detail
