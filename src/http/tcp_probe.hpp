#pragma once
// One short TCP exchange for health probes: connect within a time-out, optionally write some
// bytes, optionally read one reply, close. Free of Asio networking headers.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::http {

enum class TcpProbeStatus {
  ok,               // connected (and wrote what was asked)
  connect_timeout,  // no connection within the time-out (name look-up included)
  refused,          // nothing listens at the address
  failed,           // any other failure; `error` says what
};

struct TcpProbeOutcome {
  TcpProbeStatus status = TcpProbeStatus::ok;
  std::string error;     // failure text when status is `failed`
  std::string received;  // bytes of the one read; empty when nothing came before the time-out or close
  bool ok() const { return status == TcpProbeStatus::ok; }
};

// Connects to host:port (an IPv6 address bare or in brackets) waiting at most `timeout`; writes
// `send` when given (also bounded by `timeout`); when `read_reply`, reads once, at most 1024
// bytes, waiting at most `timeout` (a read that times out or meets the peer's close is not a
// failure); then closes. Runs on the calling coroutine's executor and never throws for network
// failures.
boost::asio::awaitable<TcpProbeOutcome> tcp_probe(std::string host, std::uint16_t port, std::optional<std::string> send,
                                                  bool read_reply, std::chrono::milliseconds timeout);

}  // namespace qv::http
