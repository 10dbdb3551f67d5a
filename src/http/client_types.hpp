// Plain types of the outbound HTTP client: requests, replies, settings and errors.
// Free of Boost so that code outside src/http can build requests and read replies.
#pragma once
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::http {

// Why an outbound exchange failed. The gateway picks its error reply from these, so time-outs,
// refusals, resets and early closes are kept apart.
enum class ClientErrc {
  connect_timeout = 1,   // no connection within the connect time-out (pool wait, look-up, connect, TLS handshake)
  read_timeout,          // the peer sent nothing for the read time-out
  write_timeout,         // the request could not be sent within the read time-out
  total_timeout,         // the whole exchange took longer than the total time-out
  connection_refused,    // nothing listens at the address
  connection_reset,      // the peer reset the connection
  server_disconnected,   // the peer closed the connection before the reply was complete
  host_not_found,        // the name does not resolve
  host_unreachable,      // no route to the host or network
  connect_failed,        // any other failure to connect
  tls_error,             // TLS handshake or record failure
  tls_certificate,       // the peer's certificate failed verification
  protocol_error,        // the reply is not valid HTTP
  too_many_redirects,
  invalid_url,
  invalid_request,       // a method or header that cannot be sent as is (control characters, ...)
  body_too_large,        // reply body above the configured limit
  decode_error,          // a compressed body that does not inflate
  cancelled,             // the client was shut down or the operation cancelled
  io_error,              // any other I/O failure
};

const std::error_category& client_category();
inline std::error_code make_error_code(ClientErrc e) { return {static_cast<int>(e), client_category()}; }
// True for connect, read, write and total time-outs.
bool is_timeout(std::error_code ec);

// A failed exchange. code() is in client_category(); what() adds the detail (address, cause).
class ClientError : public std::system_error {
 public:
  ClientError(ClientErrc e, const std::string& detail) : std::system_error(make_error_code(e), detail) {}
  ClientErrc errc() const { return static_cast<ClientErrc>(code().value()); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

struct TlsOptions {
  bool verify = true;            // check the peer's chain and host name
  std::string ca_file;           // trusted CAs (PEM); empty: the system's store
  std::string client_cert_file;  // client certificate chain (PEM), for mutual TLS
  std::string client_key_file;   // its private key (PEM)
  std::string server_name;       // SNI and name to verify; empty: the URL's host

  bool operator==(const TlsOptions&) const = default;
};

// Zero means "no limit" for every time-out.
struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(2)};
  std::chrono::milliseconds read{std::chrono::seconds(5)};  // longest silence while sending or reading
  std::chrono::milliseconds total{std::chrono::seconds(10)};
};

struct ClientOptions {
  std::size_t max_connections = 100000;          // connections in use at once, all hosts
  std::size_t max_connections_per_host = 10000;  // in use at once, per scheme+host+port+TLS settings
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};  // idle kept-alive connections closed after
  std::chrono::seconds dns_ttl{300};
  std::size_t dns_cache_size = 1024;
  Timeouts timeouts;
  bool follow_redirects = true;
  int max_redirects = 10;
  bool decompress = true;  // ask for and undo gzip/deflate
  std::size_t max_header_bytes = 64 * 1024;
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  std::string user_agent = "Quillvane";  // sent when the request has none; empty: none
  TlsOptions tls;
};

struct ClientRequest {
  std::string method = "GET";
  // http://, https://, or http+unix://<percent-encoded socket path>/<path>.
  std::string url;
  HeaderList headers;
  HeaderList query;  // appended to the URL's query, encoded
  std::string body;
  // Connect through this Unix socket instead of TCP; the URL then gives only path and Host.
  std::string unix_socket;
  std::optional<Timeouts> timeouts;
  std::optional<bool> follow_redirects;
  std::optional<int> max_redirects;
  std::optional<bool> decompress;
  std::optional<TlsOptions> tls;

  ClientRequest() = default;
  ClientRequest(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // as received, in order (Content-Encoding kept even when the body was decoded)
  std::string body;    // decoded when it came compressed and decompression is on
  std::string url;     // the URL that answered, after redirects
  int redirects = 0;
  bool decoded = false;  // the body was inflated from gzip or deflate

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// Bounds of a streamed reply (log streams).
struct StreamLimits {
  // The stream ends quietly when this much time has passed since it was opened (0: no bound).
  std::chrono::milliseconds max_duration{0};
  // Longest silence between two chunks before read_timeout (0: the request's read time-out).
  std::chrono::milliseconds idle_timeout{0};
  std::size_t chunk_size = 65536;
};

}  // namespace qv::http

template <>
struct std::is_error_code_enum<qv::http::ClientErrc> : std::true_type {};
