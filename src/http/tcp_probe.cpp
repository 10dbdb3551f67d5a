#include "http/tcp_probe.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// GCC 12 sees Asio's coroutine-frame allocation (aligned_alloc) and its release (the frame's
// operator delete) in different places and warns although they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qv::http {

// The same aliases as the client's, at the same scope: a unity batch may hold both files.
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bsys_error = boost::system::error_code;
using SteadyTp = std::chrono::steady_clock::time_point;

namespace {

struct ProbeState {
  explicit ProbeState(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  unsigned generation = 0;  // a timer wakeup already queued for an earlier step must not count
  bool fired = false;
};

// Bounds the next step: when `at` passes first, the pending look-up or socket operation is
// cancelled and `fired` tells the step it timed out.
void arm(const std::shared_ptr<ProbeState>& st, SteadyTp at) {
  unsigned gen = ++st->generation;
  st->fired = false;
  st->timer.expires_at(at);
  st->timer.async_wait([st, gen](const bsys_error& e) {
    if (e || gen != st->generation) return;
    st->fired = true;
    st->resolver.cancel();
    bsys_error ignore;
    st->socket.cancel(ignore);
  });
}

void disarm(const std::shared_ptr<ProbeState>& st) {
  ++st->generation;
  st->timer.cancel();
}

void close(const std::shared_ptr<ProbeState>& st) {
  bsys_error ignore;
  if (!st->socket.is_open()) return;
  st->socket.shutdown(tcp::socket::shutdown_both, ignore);
  st->socket.close(ignore);
}

TcpProbeOutcome failure(TcpProbeStatus status, std::string error = {}) {
  TcpProbeOutcome out;
  out.status = status;
  out.error = std::move(error);
  return out;
}

}  // namespace

asio::awaitable<TcpProbeOutcome> tcp_probe(std::string host, std::uint16_t port, std::optional<std::string> send,
                                           bool read_reply, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ProbeState>(ex);
  auto now = [] { return std::chrono::steady_clock::now(); };

  // Connect: look-up and connection attempts share one time-out.
  arm(st, now() + timeout);
  std::vector<tcp::endpoint> endpoints;
  bsys_error ec;
  // An IPv6 address may come as a URL carries it, in brackets.
  std::string_view literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  auto addr = asio::ip::make_address(literal, ec);
  if (!ec && (literal.size() == host.size() || addr.is_v6())) {
    endpoints.emplace_back(addr, port);
  } else {
    auto [rec, results] =
        co_await st->resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (st->fired) co_return failure(TcpProbeStatus::connect_timeout);
    if (rec) {
      disarm(st);
      co_return failure(TcpProbeStatus::failed, "cannot resolve " + host + ": " + rec.message());
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) {
      disarm(st);
      co_return failure(TcpProbeStatus::failed, "cannot resolve " + host);
    }
  }
  bsys_error last;
  for (const auto& ep : endpoints) {
    if (st->socket.is_open()) {
      bsys_error ignore;
      st->socket.close(ignore);
    }
    auto [cec] = co_await st->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    last = cec;
    if (!cec || st->fired) break;
  }
  bool timed_out = st->fired;
  disarm(st);
  if (last) {
    close(st);
    if (timed_out) co_return failure(TcpProbeStatus::connect_timeout);
    if (last == asio::error::connection_refused) co_return failure(TcpProbeStatus::refused);
    co_return failure(TcpProbeStatus::failed, last.message());
  }

  TcpProbeOutcome out;
  if (send) {
    arm(st, now() + timeout);
    auto [wec, n] = co_await asio::async_write(st->socket, asio::buffer(*send), asio::as_tuple(asio::use_awaitable));
    (void)n;
    timed_out = st->fired;
    disarm(st);
    if (wec) {
      close(st);
      co_return failure(TcpProbeStatus::failed, timed_out ? "Write timeout" : wec.message());
    }
  }
  if (read_reply) {
    arm(st, now() + timeout);
    std::string buf(1024, '\0');
    auto [rec, n] = co_await st->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    timed_out = st->fired;
    disarm(st);
    buf.resize(n);
    out.received = std::move(buf);
    // A silent peer (time-out) or one that closed without a word: nothing received, no failure.
    if (rec && n == 0 && !timed_out && rec != asio::error::eof) {
      close(st);
      co_return failure(TcpProbeStatus::failed, rec.message());
    }
  }
  close(st);
  co_return out;
}

}  // namespace qv::http
