#pragma once
// A lean HTTP/1.1 client for the gateway's upstream calls: plain TCP to an address given as an
// IP literal, kept-alive connections owned by one io thread (no locks), the request head
// written from the caller's views with the body in one gathered write, the reply head parsed in
// place. Time-outs are deadlines that a sweep of the thread's connections enforces, so an
// exchange arms no timer. What it cannot take (names to resolve, TLS, a full pool) the caller
// sends through HttpClient; errors and their texts are HttpClient's.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "http/client_types.hpp"

namespace qv::http {

struct KeepAliveField {
  std::string_view name, value;
};

struct KeepAliveRequest {
  std::string_view method;
  std::string_view host;         // an IPv4 or IPv6 address literal
  std::uint16_t port = 80;
  std::string_view host_header;  // the Host value
  std::string_view target;       // origin form: path and query
  std::span<const KeepAliveField> headers;  // sent in order, after Host
  std::string_view body;
  // Every field's name is a token and its value holds no control byte but tab: the caller's
  // word (its fields come from a parsed request head and constants), so they go out unchecked.
  bool fields_checked = false;
};

class KeepAliveClient {
 public:
  // Uses the time-outs, the connection caps, the idle time-out, the header and body limits and
  // the user agent of `options`; decompression and redirects are the caller's.
  KeepAliveClient(boost::asio::any_io_executor io_thread, ClientOptions options);
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // True when the host is an address literal this client connects to directly.
  static bool takes_host(std::string_view host);

  // One exchange on the io thread of this client: false (nothing sent) when the host's pool is
  // full, else the reply in `out` (its buffers reused: the header strings are assigned into).
  // Throws ClientError.
  boost::asio::awaitable<bool> exchange(const KeepAliveRequest& request, ClientResponse& out);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qv::http
