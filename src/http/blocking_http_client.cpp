/*
 * Lets ordinary threads use the coroutine HttpClient: a request or read is spawned as a coroutine
 * on the client's executor, and the caller waits on a std::future for its result. The client
 * either gets an io_context and thread of its own or shares an executor that someone else runs. An
 * open stream holds the same Impl as the client that made it, and its pending future links
 * ready_within() to the read() that follows.
 */
#include "http/blocking_http_client.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/http_client.hpp"

namespace qv::http {

struct BlockingHttpClient::Impl {
  // Set only when the client runs on an io thread of its own.
  std::unique_ptr<asio::io_context> own_ctx;
  // Keeps run() from returning while no request is under way.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::shared_ptr<HttpClient> client;

  // Runs when the last client or stream lets go. With an own io thread that must not happen on
  // that thread, which cannot join itself.
  ~Impl() {
    client.reset();  // closes idle connections while their io_context still exists
    if (own_ctx) {
      guard.reset();
      own_ctx->stop();
      if (thread.joinable()) thread.join();
    }
  }

  // Runs `make()` (an awaitable) on the client's executor and waits for its result.
  template <class T, class F>
  T run(F make) {
    // get() also rethrows on the calling thread what the coroutine threw.
    return start<T>(std::move(make)).get();
  }
  // The same without waiting: the result comes through the future.
  template <class T, class F>
  std::future<T> start(F make) {
    auto ex = client->executor();
    // target() is null for a strand, so this recognises a plain io_context executor only.
    if (auto* io = ex.target<asio::io_context::executor_type>())
      if (io->running_in_this_thread())
        throw std::logic_error("blocking HTTP call on the io thread that would have to serve it");
    // make() is called on this thread, but the coroutine body first runs on the executor. make may
    // be gone by then, so the coroutine must not refer to its captures.
    return asio::co_spawn(ex, make(), asio::use_future);
  }
};

BlockingHttpClient::BlockingHttpClient(ClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->own_ctx = std::make_unique<asio::io_context>(1);
  impl_->guard.emplace(impl_->own_ctx->get_executor());
  impl_->client = std::make_shared<HttpClient>(impl_->own_ctx->get_executor(), std::move(options));
  // Started last: without the guard, run() could find no work and return at once.
  impl_->thread = std::thread([ctx = impl_->own_ctx.get()] { ctx->run(); });
}

// No context or thread is owned here, so someone else must be running the executor or calls wait
// forever.
BlockingHttpClient::BlockingHttpClient(std::shared_ptr<HttpClient> client) : impl_(std::make_shared<Impl>()) {
  impl_->client = std::move(client);
}

BlockingHttpClient::~BlockingHttpClient() = default;

HttpClient& BlockingHttpClient::client() { return *impl_->client; }

ClientResponse BlockingHttpClient::request(ClientRequest req) {
  auto c = impl_->client;
  return impl_->run<ClientResponse>([c, r = std::move(req)]() mutable { return c->request(std::move(r)); });
}

// The std::logic_error of start() still gets through.
BlockingHttpClient::Result BlockingHttpClient::try_request(ClientRequest req) {
  auto c = impl_->client;
  auto r = impl_->run<ClientResult>([c, rq = std::move(req)]() mutable { return c->try_request(std::move(rq)); });
  return Result{std::move(r.response), r.error, std::move(r.detail)};
}

namespace {
asio::awaitable<int> drop_stream(std::shared_ptr<std::optional<ClientStream>> s) {
  s->reset();
  co_return 0;
}
asio::awaitable<int> cancel_stream(std::optional<ClientStream>* s) {
  if (*s) (*s)->cancel();
  co_return 0;
}
asio::awaitable<std::optional<std::string>> read_stream(ClientStream* s) { co_return co_await s->read(); }
}  // namespace

struct BlockingStream::State {
  std::shared_ptr<BlockingHttpClient::Impl> owner;
  std::optional<ClientStream> stream;
  // A read begun by ready_within() and not yet taken by read().
  std::optional<std::future<std::optional<std::string>>> pending;
  ~State() {
    // A read still under way uses the stream: it ends first.
    if (pending && owner) {
      try {
        owner->run<int>([s = &stream] { return cancel_stream(s); });
        // wait() rather than get(): the outcome of the abandoned read, error included, is dropped.
        pending->wait();
      } catch (...) {
      }
    }
    // The connection is dropped or pooled on the client's executor, like every other use of it.
    if (stream && owner) {
      auto s = std::make_shared<std::optional<ClientStream>>(std::move(stream));
      try {
        // An exception leaving a destructor would end the program, hence the catch.
        owner->run<int>([s] { return drop_stream(s); });
      } catch (...) {
      }
    }
  }
};

namespace {
// Parameters by value: the coroutine frame owns them.
asio::awaitable<std::optional<ClientStream>> open_stream_on(std::shared_ptr<HttpClient> c, ClientRequest r,
                                                            StreamLimits limits) {
  co_return co_await c->open_stream(std::move(r), limits);
}
}  // namespace

BlockingStream BlockingHttpClient::open_stream(ClientRequest req, StreamLimits limits) {
  // If opening throws, the stream is still empty and ~State has nothing to cancel or drop.
  auto st = std::make_unique<BlockingStream::State>();
  st->owner = impl_;
  auto c = impl_->client;
  st->stream = impl_->run<std::optional<ClientStream>>(
      [c, r = std::move(req), limits]() mutable { return open_stream_on(c, std::move(r), limits); });
  return BlockingStream(std::move(st));
}

BlockingStream::BlockingStream(std::unique_ptr<State> st) : st_(std::move(st)) {}
BlockingStream::BlockingStream(BlockingStream&&) noexcept = default;
BlockingStream& BlockingStream::operator=(BlockingStream&&) noexcept = default;
BlockingStream::~BlockingStream() = default;

// These four read the stream on the calling thread, without a trip to the executor. After a move
// st_ is null, so a moved-from object must not be asked.
int BlockingStream::status() const { return st_->stream->status(); }
const HeaderList& BlockingStream::headers() const { return st_->stream->headers(); }
bool BlockingStream::finished() const { return st_->stream->finished(); }
bool BlockingStream::time_limit_reached() const { return st_->stream->time_limit_reached(); }

std::optional<std::string> BlockingStream::read() {
  if (st_->pending) {
    // Taken out before get(), so that a read that throws leaves no spent future behind and the
    // next call starts a new one.
    auto f = std::move(*st_->pending);
    st_->pending.reset();
    return f.get();
  }
  // State lives on the heap, so this pointer holds even if the BlockingStream is moved during the
  // read.
  auto* s = &*st_->stream;
  return st_->owner->run<std::optional<std::string>>([s] { return read_stream(s); });
}

// With slices of 250 ms and a piece arriving after 600 ms, the first call starts the read and
// returns false, the second returns false, and the third returns true after about 100 ms. A failed
// read counts as ready too; read() then throws its error.
bool BlockingStream::ready_within(std::chrono::milliseconds slice) {
  if (!st_->pending) {
    auto* s = &*st_->stream;
    st_->pending = st_->owner->start<std::optional<std::string>>([s] { return read_stream(s); });
  }
  return st_->pending->wait_for(slice) == std::future_status::ready;
}

}  // namespace qv::http
