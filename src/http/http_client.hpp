// The outbound HTTP client: pooled keep-alive connections per host, DNS cache, time-outs that
// tell connect, read and total apart, redirects, gzip/deflate decoding, TLS and Unix sockets.
// Coroutine interface; blocking code uses BlockingHttpClient (blocking_http_client.hpp).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/client_types.hpp"
#include "kernel/clock.hpp"

namespace qv::http {

namespace asio = boost::asio;

class ClientStream;

struct PoolStats {
  std::size_t open = 0;   // connections open now: in use, being made, idle
  std::size_t idle = 0;
  std::uint64_t connects = 0;  // connections made since start
  std::uint64_t reuses = 0;    // exchanges that ran on a kept-alive connection
};

// The result of try_request: a reply, or the failure as a ClientErrc code and its detail.
struct ClientResult {
  ClientResponse response;
  std::error_code error;
  std::string detail;
  explicit operator bool() const { return !error; }
};

// One client serves any number of concurrent requests; share it. Each request runs on the
// executor of the coroutine that awaits it, which must run that coroutine's handlers one at a
// time (a strand, or a single-threaded io_context like the runtime's io threads). `home` runs
// the client's own housekeeping (closing idle connections) and the blocking facade's requests,
// so the same holds for it.
class HttpClient {
 public:
  explicit HttpClient(asio::any_io_executor home, ClientOptions options = {}, std::shared_ptr<Clock> clock = nullptr);
  // Closes idle connections; exchanges in flight finish on their own. Destroy the client before
  // the io_context(s) it ran on.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const;
  asio::any_io_executor executor() const;

  // One exchange (redirects followed as configured). Throws ClientError.
  asio::awaitable<ClientResponse> request(ClientRequest req);
  // Same, without throwing.
  asio::awaitable<ClientResult> try_request(ClientRequest req);
  // Sends the request (redirects followed as configured) and returns once the reply head is in;
  // the body is then read chunk by chunk within `limits`. Throws ClientError.
  asio::awaitable<ClientStream> open_stream(ClientRequest req, StreamLimits limits = {});

  // Closes every idle connection now.
  void close_idle();
  PoolStats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Undoes a gzip or deflate Content-Encoding of a whole reply body, as request() does with
// decompression on. Throws ClientError (decode_error, body_too_large).
void decode_reply_body(ClientResponse& res, std::uint64_t max_body_bytes);
// The request that follows `res` when it is a redirect that `sent` follows (Location resolved
// against its URL; method, body and headers changed as request() changes them; one redirect
// fewer allowed); nullopt when it is not. Throws ClientError as request() would.
std::optional<ClientRequest> redirect_request(const ClientRequest& sent, const ClientResponse& res);

// A reply whose body is read as it arrives (log streams, event streams). Holds its connection
// until the body ends or the stream is destroyed; use it from one coroutine at a time.
class ClientStream {
 public:
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  int status() const;
  const std::string& reason() const;
  const HeaderList& headers() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
  const std::string& url() const;

  // The next piece of the body (inflated when it came compressed); nullopt once the body ended
  // or the stream's time bound passed. Throws ClientError (read_timeout after a silence longer
  // than the idle time-out).
  asio::awaitable<std::optional<std::string>> read();
  // The rest of the body in one piece (same end conditions as read()).
  asio::awaitable<std::string> read_all();
  bool finished() const;            // the whole body was read
  bool time_limit_reached() const;  // ended by max_duration
  void close();                     // drops the connection
  // Makes a read under way fail at once (with a ClientError); the stream is then done. Call it on
  // the stream's executor, like read().
  void cancel();

  struct State;
  explicit ClientStream(std::unique_ptr<State> st);

 private:
  std::unique_ptr<State> st_;
};

}  // namespace qv::http
