// Blocking face of the outbound HTTP client, for worker-pool handlers and background threads.
// Free of Boost. Never call it from an io thread: it waits for the reply.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/client_types.hpp"

namespace qv::http {

class HttpClient;
class BlockingStream;

class BlockingHttpClient {
 public:
  // A client with its own io thread.
  explicit BlockingHttpClient(ClientOptions options = {});
  // Shares `client` and runs requests on its executor (an io thread of the runtime, say), which
  // must run one handler at a time: a single-threaded io_context or a strand.
  explicit BlockingHttpClient(std::shared_ptr<HttpClient> client);
  ~BlockingHttpClient();
  BlockingHttpClient(const BlockingHttpClient&) = delete;
  BlockingHttpClient& operator=(const BlockingHttpClient&) = delete;

  // Throws ClientError (and std::logic_error when called on the thread that would run it).
  ClientResponse request(ClientRequest req);
  // Never throws a ClientError: failures are in the result.
  struct Result {
    ClientResponse response;
    std::error_code error;
    std::string detail;
    explicit operator bool() const { return !error; }
  };
  Result try_request(ClientRequest req);

  ClientResponse get(const std::string& url) { return request(ClientRequest("GET", url)); }

  BlockingStream open_stream(ClientRequest req, StreamLimits limits = {});

  HttpClient& client();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Blocking reads of a streamed reply; see ClientStream.
class BlockingStream {
 public:
  BlockingStream(BlockingStream&&) noexcept;
  BlockingStream& operator=(BlockingStream&&) noexcept;
  ~BlockingStream();

  int status() const;
  const HeaderList& headers() const;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
  // Next piece of the body; nullopt at its end or when the time bound passed. Throws ClientError.
  std::optional<std::string> read();
  // Waits at most `slice` for the next piece, starting its read unless one is under way; a read
  // that outlasts the wait stays under way for the next call. True when read() now answers at
  // once. A follower of a quiet stream can so look up between slices (has its own client gone?).
  bool ready_within(std::chrono::milliseconds slice);
  bool finished() const;
  bool time_limit_reached() const;

  struct State;
  explicit BlockingStream(std::unique_ptr<State> st);

 private:
  std::unique_ptr<State> st_;
};

}  // namespace qv::http
