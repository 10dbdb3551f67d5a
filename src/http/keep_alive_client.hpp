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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // The fields hold User-Agent, no Host, no Accept-Encoding and no Connection but
  // "Connection: keep-alive": the caller's word, so they are written without being looked at.
  bool plain_fields = false;
};

// A reply as the keep-alive client reads it: the final head kept as one copy of its bytes with
// its fields as places in it (no string per field), and the body. Reused from one exchange to
// the next, it keeps the room of its buffers.
class KeepAliveReply {
 public:
  int status = 0;
  std::string body;  // as received (a compressed body is not decoded)

  std::size_t field_count() const { return fields_.size(); }
  std::string_view name(std::size_t i) const { return at(fields_[i].name_at, fields_[i].name_size); }
  std::string_view value(std::size_t i) const { return at(fields_[i].value_at, fields_[i].value_size); }
  // First value of a field, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The reply as the general client gives it (status, reason, fields); the body is moved.
  void move_to(ClientResponse& out);

 private:
  friend struct KeepAliveReplyAccess;
  struct Place {
    std::uint32_t name_at, name_size, value_at, value_size;
  };
  std::string_view at(std::uint32_t from, std::uint32_t size) const { return {head_.data() + from, size}; }
  std::string head_;  // the head's bytes
  std::vector<Place> fields_;
  Place reason_{};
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
  // full, else the reply in `out` (its buffers reused). Throws ClientError.
  boost::asio::awaitable<bool> exchange(const KeepAliveRequest& request, KeepAliveReply& out);
  // The same, the reply given as the general client gives it.
  boost::asio::awaitable<bool> exchange(const KeepAliveRequest& request, ClientResponse& out);

  // Hosts (host:port) it keeps a pool for: those with an open connection, and those that lost
  // their last one until a sweep forgets them. On its io thread.
  std::size_t hosts() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qv::http
