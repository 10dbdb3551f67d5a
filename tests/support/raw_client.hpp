#pragma once
// A small blocking HTTP/1.1 client over plain sockets (and OpenSSL for TLS), for the server tests.
#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace qv::test {

struct RawResponse {
  int status = 0;
  qv::http::Headers headers;
  std::string body;
  std::string chunks_raw;  // chunked bodies: data as it arrived, chunk by chunk (for timing checks)
};

// A connection to 127.0.0.1:port; every read gives up after timeout_ms. `source`: the loopback
// address the connection comes from (127.0.0.2, say); the system's choice when empty.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port, int timeout_ms = 5000, bool tls = false, const std::string& source = {});
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data);
  // Reads whatever arrives (at most n bytes); "" on close or time-out.
  std::string recv_some(std::size_t n = 65536);
  // One response (Content-Length, chunked or until close); nullopt when the connection
  // closed or timed out before a whole response.
  std::optional<RawResponse> read_response(bool head = false);
  // True when the peer closed (read returns 0 or reset) within timeout_ms.
  bool closed_by_peer();
  void shutdown_write();
  // Without waiting: true when the peer has closed or reset the connection.
  bool peer_closed_now();

 private:
  int read_raw(char* buf, std::size_t n);
  bool fill();  // reads more into buf_
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<RawResponse> http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                        const std::string& body = {}, const std::string& extra_headers = {});

}  // namespace qv::test
