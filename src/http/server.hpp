#pragma once
// Listeners that serve one application on one or more host:port binds, plain or TLS.
// Free of Boost.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/app.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace qv::http {

class Runtime;

struct ServerLimits {
  std::size_t max_header_bytes = 32 * 1024;         // request line and headers; more gets 431
  std::size_t max_body_bytes = 32 * 1024 * 1024;    // more gets 413
  std::chrono::milliseconds header_timeout{10000};  // from connect or first byte to the end of the headers
  std::chrono::milliseconds body_timeout{60000};    // longest pause while a body arrives
  // A body trickled in under the pause limit still ends: it must be whole within this, and once
  // body_rate_grace has passed have come at body_min_rate bytes per second on average at least.
  std::chrono::milliseconds body_total_timeout{600000};
  std::chrono::milliseconds body_rate_grace{10000};
  std::size_t body_min_rate = 1024;
  // Open connections from one client address; one more is closed at once. 0: no cap.
  std::size_t max_connections_per_address = 1024;
  // WebSocket routes: the largest message taken (a larger one closes with 1009), and the idle
  // time after which a connection that neither sent nor received is closed (1000).
  std::size_t max_websocket_message_bytes = 1024 * 1024;
  std::chrono::milliseconds websocket_idle_timeout{300000};
  std::chrono::milliseconds keep_alive_timeout{60000};  // idle time between requests
  std::chrono::milliseconds write_timeout{60000};       // longest pause while a reply is sent
  std::size_t max_requests_per_connection = 1000;
};

enum class TlsMinVersion { tls1_2, tls1_3 };

struct TlsFiles {
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  TlsMinVersion min_version = TlsMinVersion::tls1_2;
  // Names of TLS 1.3 suites (TLS_AES_128_GCM_SHA256, ...) set the 1.3 suites; other names set
  // the TLS 1.2 cipher list. A version none of the names belongs to keeps the library's default.
  std::vector<std::string> cipher_suites;
};

struct Bind {
  std::string host;
  std::uint16_t port = 0;  // 0: any free port (see Server::ports)
};

// A failed bind or an unusable certificate; what() names the address and the cause.
class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Server {
 public:
  Server(Runtime& runtime, std::shared_ptr<App> app, std::vector<Bind> binds, std::optional<TlsFiles> tls = std::nullopt,
         ServerLimits limits = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every address and starts serving; throws ServeError (nothing stays bound) when a
  // bind fails. Starts the application's before-serving hooks.
  void start();
  // Bound ports, in the order of the binds.
  std::vector<std::uint16_t> ports() const;
  // Stops accepting, closes every connection and waits for them to end (unless called on
  // an io thread). Idempotent.
  void stop();
  // As stop(), but waits at most max_wait; false when some connection is still ending then
  // (a handler still running on the worker pool): it ends on its own.
  bool stop_within(std::chrono::milliseconds max_wait);
  bool running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The server-side TLS context of these settings (OpenSSL's SSL_CTX), the key checked against the
// certificate. Throws ServeError naming the files (or the suites) and the cause.
std::shared_ptr<ssl_ctx_st> make_server_tls_context(const TlsFiles& tls);

// Serves app on host with every port until the runtime's shut-down is requested, over TLS when
// given. A bind or a TLS context that fails is logged ("Не удалось запустить HTTP listener на
// <binds>: <error>") and thrown as ServeError.
void serve_listeners(Runtime& runtime, std::shared_ptr<App> app, const std::string& host, const std::vector<int>& ports,
                     std::optional<TlsFiles> tls = std::nullopt, ServerLimits limits = {});

}  // namespace qv::http
