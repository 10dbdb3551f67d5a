// Loopback peers for the outbound client tests: scripted HTTP servers on TCP, TLS and Unix
// sockets, one thread per connection, written with plain blocking Asio/Beast calls.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/detail/client_errors.hpp"

namespace qv::test {

namespace fasio = boost::asio;
namespace fhttp = boost::beast::http;

using FakeRequest = fhttp::request<fhttp::string_body>;

// Runs one coroutine on `ctx` in this thread until it finishes (a client's housekeeping timer
// would keep a plain run() going).
template <class T>
T run_on(fasio::io_context& ctx, fasio::awaitable<T> a) {
  auto fut = fasio::co_spawn(ctx, std::move(a), fasio::use_future);
  ctx.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ctx.run_one_for(std::chrono::milliseconds(50));
  return fut.get();
}

// One accepted connection. Stream is a socket or an SSL stream over one.
template <class Stream>
struct BasicFakeConn {
  template <class... A>
  explicit BasicFakeConn(A&&... a) : stream(std::forward<A>(a)...) {}
  Stream stream;
  boost::beast::flat_buffer buf;

  // The next request, or nullopt when the client closed or sent garbage.
  std::optional<FakeRequest> read() {
    FakeRequest r;
    boost::system::error_code ec;
    fhttp::read(stream, buf, r, ec);
    if (ec) return std::nullopt;
    return r;
  }
  bool send(std::string_view raw) {
    boost::system::error_code ec;
    fasio::write(stream, fasio::buffer(raw.data(), raw.size()), ec);
    return !ec;
  }
  auto& socket() { return lowest(stream); }
  // Ends the connection with FIN (close) or RST (reset); safe against the server's own shut-down.
  void close() {
    std::lock_guard lk(close_mu_);
    boost::system::error_code ignore;
    socket().close(ignore);
  }
  void reset() {
    std::lock_guard lk(close_mu_);
    boost::system::error_code ignore;
    socket().set_option(fasio::socket_base::linger(true, 0), ignore);
    socket().close(ignore);
  }
  // Wakes a handler blocked in read (server shut-down, or the handler is done).
  void interrupt() {
    std::lock_guard lk(close_mu_);
    boost::system::error_code ignore;
    if (socket().is_open()) socket().shutdown(fasio::socket_base::shutdown_both, ignore);
  }

 private:
  std::mutex close_mu_;
  template <class S>
  static auto& lowest(S& s) {
    if constexpr (requires { s.next_layer(); }) return s.next_layer();
    else return s;
  }
};

// A raw reply: status line, headers (Content-Length added unless given or chunked), body.
inline std::string fake_reply(int status, const std::string& body = "",
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool has_len = false;
  for (const auto& [k, v] : headers) {
    s += k + ": " + v + "\r\n";
    if (k == "Content-Length" || k == "Transfer-Encoding") has_len = true;
  }
  if (!has_len) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return s + "\r\n" + body;
}

// Accepts on a listener and hands every connection to `handler` on a thread of its own.
// Protocol: boost::asio::ip::tcp or boost::asio::local::stream_protocol.
template <class Protocol, class Conn>
class BasicFakeServer {
 public:
  using Handler = std::function<void(Conn&)>;
  using MakeConn = std::function<std::unique_ptr<Conn>(typename Protocol::socket&&)>;

  BasicFakeServer(typename Protocol::endpoint ep, Handler h, MakeConn make, int backlog = 64)
      : acceptor_(ctx_), handler_(std::move(h)), make_(std::move(make)) {
    acceptor_.open(ep.protocol());
    if constexpr (std::is_same_v<Protocol, fasio::ip::tcp>) acceptor_.set_option(fasio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(backlog);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~BasicFakeServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->interrupt();
    for (auto& t : threads_) t.join();
  }
  int accepted() const { return accepted_.load(); }
  typename Protocol::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void accept_loop() {
    for (;;) {
      typename Protocol::socket s(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++accepted_;
      std::lock_guard lk(mu_);
      Conn* c = conns_.emplace_back(make_(std::move(s))).get();
      threads_.emplace_back([this, c] {
        try {
          handler_(*c);
        } catch (...) {
        }
        c->interrupt();  // done with it: the peer sees the end of the stream
      });
    }
  }
  fasio::io_context ctx_;
  typename Protocol::acceptor acceptor_;
  Handler handler_;
  MakeConn make_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
};

using FakeConn = BasicFakeConn<fasio::ip::tcp::socket>;
using UnixFakeConn = BasicFakeConn<fasio::local::stream_protocol::socket>;
using TlsFakeConn = BasicFakeConn<fasio::ssl::stream<fasio::ip::tcp::socket>>;

// Plain HTTP on 127.0.0.1, a free port.
class FakeServer : public BasicFakeServer<fasio::ip::tcp, FakeConn> {
 public:
  explicit FakeServer(Handler h, int backlog = 64)
      : BasicFakeServer({fasio::ip::make_address("127.0.0.1"), 0}, std::move(h),
                        [](fasio::ip::tcp::socket&& s) { return std::make_unique<FakeConn>(std::move(s)); }, backlog) {}
  std::uint16_t port() const { return endpoint().port(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
};

class UnixFakeServer : public BasicFakeServer<fasio::local::stream_protocol, UnixFakeConn> {
 public:
  UnixFakeServer(const std::string& path, Handler h)
      : BasicFakeServer(fasio::local::stream_protocol::endpoint(path), std::move(h),
                        [](fasio::local::stream_protocol::socket&& s) { return std::make_unique<UnixFakeConn>(std::move(s)); }) {}
};

// TLS on 127.0.0.1; the handshake happens before the handler runs (a failed one ends the connection).
class TlsFakeServer : public BasicFakeServer<fasio::ip::tcp, TlsFakeConn> {
 public:
  TlsFakeServer(std::shared_ptr<fasio::ssl::context> ctx, Handler h)
      : BasicFakeServer({fasio::ip::make_address("127.0.0.1"), 0}, wrap(std::move(h)),
                        [ctx](fasio::ip::tcp::socket&& s) { return std::make_unique<TlsFakeConn>(std::move(s), *ctx); }),
        ctx_(std::move(ctx)) {}
  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(endpoint().port()) + path;
  }

 private:
  static Handler wrap(Handler h) {
    return [h = std::move(h)](TlsFakeConn& c) {
      boost::system::error_code ec;
      c.stream.handshake(fasio::ssl::stream_base::server, ec);
      if (!ec) h(c);
    };
  }
  std::shared_ptr<fasio::ssl::context> ctx_;
};

// Answers every request on a connection with `reply(request)` until the client closes.
template <class Conn>
std::function<void(Conn&)> serve_each(std::function<std::string(const FakeRequest&)> reply) {
  return [reply = std::move(reply)](Conn& c) {
    while (auto r = c.read())
      if (!c.send(reply(*r))) return;
  };
}

// Replies that a client must not take for a whole exchange on a connection it keeps: each sent
// as the first reply of the first connection of one_reply_server, with what the client should
// make of it. `closes`: the server closes the connection after it.
struct FirstReply {
  const char* name;
  std::string wire;
  bool closes;
  int status;  // 0: the exchange fails as a malformed reply
  std::string body;
  int connections;  // after a second request
};

// `n` interim replies, then a final one.
inline std::string after_interim(int n, std::string_view final_reply) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
  return s.append(final_reply);
}

inline const std::vector<FirstReply>& first_replies() {
  static constexpr std::string_view kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  static const std::vector<FirstReply> cases = {
      {"a length, on a kept connection", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", 1},
      {"a coding other than chunked outweighs the length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello world", true, 200, "hello world", 2},
      {"chunked before another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, 200,
       "5\r\nhello\r\n0\r\n\r\n", 2},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false,
       101, "", 2},
      {"as many interim replies as taken", after_interim(qv::http::detail::kMaxInterimReplies, kHello), false, 200,
       "hello", 1},
      {"more interim replies than taken", after_interim(qv::http::detail::kMaxInterimReplies + 1, kHello), false, 0, "",
       2},
  };
  return cases;
}

// Sends `c.wire` to the first request of its first connection (and closes that one when
// c.closes); every other request gets 200 "next".
inline std::unique_ptr<FakeServer> one_reply_server(const FirstReply& c) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  return std::make_unique<FakeServer>([c, first](FakeConn& conn) {
    if (first->exchange(false)) {
      if (!conn.read() || !conn.send(c.wire) || c.closes) return;
    }
    while (conn.read())
      if (!conn.send(fake_reply(200, "next"))) return;
  });
}

}  // namespace qv::test
