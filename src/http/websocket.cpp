/*
 * Runs one WebSocket connection over a plain or a TLS stream with Beast. Both entry points lead to
 * one coroutine template, which sets the limits, answers the handshake, hands the socket to the
 * route's handler and closes the connection if the handler left it open. Network errors are turned
 * into return values, and a flag shared by receive, send and close stops further use after the
 * first failure.
 */
#include "http/websocket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/detail/ws_session.hpp"
#include "kernel/logger.hpp"

namespace qv::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using boost::asio::awaitable;
using boost::system::error_code;

namespace {

// Holds the stream by reference, so the stream must outlive it. `open_` goes false on a failed
// read or write or on the first close, and does not come back.
template <class Stream>
class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(Stream& s) : ws_(s) {}

  awaitable<std::optional<WsMessage>> receive() override {
    if (!open_) co_return std::nullopt;
    beast::flat_buffer buf;
    error_code ec;
    // redirect_error puts a failure into `ec` instead of throwing. A peer's close, the idle
    // time-out and a message above the size limit all arrive here and end as nullopt.
    co_await ws_.async_read(buf, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      open_ = false;
      co_return std::nullopt;
    }
    co_return WsMessage{beast::buffers_to_string(buf.data()), !ws_.got_text()};
  }

  awaitable<bool> send(WsMessage message) override {
    if (!open_) co_return false;
    // The message type must be set before the write starts. `message` is a by-value parameter, so
    // its bytes live in the coroutine frame until the write is done.
    ws_.text(!message.binary);
    error_code ec;
    co_await ws_.async_write(boost::asio::buffer(message.data), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      open_ = false;
      co_return false;
    }
    co_return true;
  }

  awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (!open_) co_return;
    // Cleared before the wait, so a send or second close made while the close frame is under way
    // returns at once.
    open_ = false;
    if (reason.size() > 123) {
      // A close frame holds 123 bytes of reason, and the peer fails the connection on one that
      // is not UTF-8: cut before the character that does not fit whole.
      std::size_t n = 123;
      while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
      // With 122 ASCII bytes and one two-byte character the size is 124; byte 123 is a
      // continuation byte, so n steps back to 122 and the whole character is dropped.
      reason.resize(n);
    }
    error_code ec;
    ws::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    co_await ws_.async_close(cr, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  bool is_open() const override { return open_ && ws_.is_open(); }

  ws::stream<Stream&> ws_;
  bool open_ = true;
};

template <class Stream>
awaitable<void> run(Stream& stream, RequestContext& ctx, const WebSocketHandler& handler, WsLimits limits) {
  WebSocketImpl<Stream> sock(stream);
  sock.ws_.read_message_max(limits.max_message);
  // No pings to keep a silent client: one that sends nothing for the idle time is let go.
  ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::server);
  t.idle_timeout = limits.idle_timeout;
  t.keep_alive_pings = false;
  // Set before the accept so that the suggested handshake time-out covers the handshake as well.
  sock.ws_.set_option(t);

  const Request& r = ctx.request();
  // The upgrade request has already been read from the stream, so it is rebuilt here for Beast to
  // check and answer. insert keeps repeated headers, where set would replace them.
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, r.target, static_cast<unsigned>(r.version)};
  for (const auto& [k, v] : r.headers) req.insert(k, v);
  error_code ec;
  co_await sock.ws_.async_accept(req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;

  bool failed = false;
  try {
    co_await handler(ctx, sock);
  } catch (const std::exception& e) {
    Logger("http.websocket").error("WebSocket handler for %s failed: %s", r.path, e.what());
    // Only noted here, because co_await is not allowed inside a catch block; the close below then
    // sends 1011 (internal error) instead of 1000 (normal).
    failed = true;
  }
  if (sock.is_open()) co_await sock.close(failed ? 1011 : 1000, {});
}

}  // namespace

// Not a coroutine itself: it passes the references on, so the socket, context and handler must
// stay alive until the returned awaitable has finished.
awaitable<void> serve_websocket(IoSocket& socket, RequestContext& ctx,
                                const WebSocketHandler& handler, WsLimits limits) {
  return run(socket, ctx, handler, limits);
}

awaitable<void> serve_websocket(boost::asio::ssl::stream<IoSocket>& stream, RequestContext& ctx,
                                const WebSocketHandler& handler, WsLimits limits) {
  return run(stream, ctx, handler, limits);
}

}  // namespace qv::http::detail
