#include "http/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/detail/app_state.hpp"
#include "http/detail/h1.hpp"
#include "http/detail/io_socket.hpp"
#include "http/detail/read_some.hpp"
#include "http/detail/serve.hpp"
#include "http/detail/ws_session.hpp"
#include "http/runtime.hpp"
#include "http/websocket.hpp"
#include "kernel/logger.hpp"
#include "kernel/per_thread.hpp"

namespace qv::http {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

Logger& server_log() {
  static Logger log("http.server");
  return log;
}

constexpr auto kNoDeadline = Clock::time_point::max();
constexpr std::chrono::milliseconds kSweepInterval{200};
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kStreamQueueLimit = 256 * 1024;

// "Date" header text, computed once per second per thread.
const std::string& date_text() {
  thread_local std::int64_t cached_sec = -1;
  thread_local std::string cached;
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (sec != cached_sec) {
    cached_sec = sec;
    cached = http_date(sec);
  }
  return cached;
}

std::string error_reply(int status) {
  std::string body(reason_phrase(status));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + body + "\r\n";
  out += "Date: " + date_text() + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

}  // namespace

// ---- connection bookkeeping ----

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the socket so that pending operations end; runs on the connection's io thread.
  virtual void close_now() = 0;
  Clock::time_point deadline = kNoDeadline;
  bool timed_out = false;
  std::list<ConnectionBase*>::iterator slot;
};

// One per io thread and server: closes connections whose deadline passed. A coarse sweep
// instead of a timer per connection keeps the per-request cost to a clock read.
struct Sweeper {
  explicit Sweeper(boost::asio::any_io_executor ex) : executor(ex), io(detail::io_executor_of(ex)), timer(ex) {}
  boost::asio::any_io_executor executor;
  detail::IoExecutor io;  // the same io thread, for the connections' sockets
  boost::asio::steady_timer timer;
  std::list<ConnectionBase*> connections;  // touched only on this io thread
  bool stopping = false;
  // Connections handed to this io thread that have not ended: counted up by the accepting
  // thread, down by this one. On a line of its own, away from what this thread touches.
  alignas(64) std::atomic<std::size_t> open{0};
};

// A descriptor taken off a listener on its way to the io thread that serves it; closed if it
// never gets there.
struct AcceptedFd {
  explicit AcceptedFd(int f) : fd(f) {}
  AcceptedFd(AcceptedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  AcceptedFd& operator=(AcceptedFd&&) = delete;
  ~AcceptedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A client address as 16 bytes (IPv4 in its IPv6-mapped form).
using AddressKey = std::array<unsigned char, 16>;
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

inline bool address_key(const sockaddr_storage& sa, AddressKey& key) {
  key.fill(0);
  if (sa.ss_family == AF_INET) {
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, 4);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    std::memcpy(key.data(), &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, 16);
    return true;
  }
  return false;
}

// Open connections per client address, taken when a connection is accepted and given back when
// it ends: never touched by a request.
class AddressCounts {
 public:
  bool take(const AddressKey& key, std::size_t cap) {
    std::lock_guard lock(mu_);
    std::size_t& n = open_[key];
    if (n >= cap) {
      if (n == 0) open_.erase(key);
      return false;
    }
    ++n;
    return true;
  }
  void give_back(const AddressKey& key) {
    std::lock_guard lock(mu_);
    auto it = open_.find(key);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<AddressKey, std::size_t, AddressKeyHash> open_;
};

// A connection's share of its address's count, given back when the connection ends.
struct AddressSlot {
  AddressSlot() = default;
  AddressSlot(std::shared_ptr<AddressCounts> c, const AddressKey& k) : counts(std::move(c)), key(k) {}
  AddressSlot(AddressSlot&& o) noexcept = default;
  AddressSlot& operator=(AddressSlot&& o) noexcept {
    if (this != &o) {
      if (counts) counts->give_back(key);
      counts = std::move(o.counts);
      key = o.key;
    }
    return *this;
  }
  ~AddressSlot() {
    if (counts) counts->give_back(key);
  }
  std::shared_ptr<AddressCounts> counts;  // null: not counted
  AddressKey key{};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Runtime& r, std::shared_ptr<App> a, std::vector<Bind> b, std::optional<TlsFiles> t, ServerLimits l)
      : rt(r), app(std::move(a)), binds(std::move(b)), tls_files(std::move(t)), limits(l) {}

  Runtime& rt;
  std::shared_ptr<App> app;
  std::vector<Bind> binds;
  std::optional<TlsFiles> tls_files;
  ServerLimits limits;
  std::optional<ssl::context> tls;

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<Sweeper>> sweepers;
  std::atomic<std::size_t> next_io{0};

  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t active_tasks = 0;  // accept loops, sweepers and connections still running
  std::shared_ptr<AddressCounts> address_counts = std::make_shared<AddressCounts>();

  void task_started() {
    std::lock_guard lock(mu);
    ++active_tasks;
  }
  void task_ended() {
    std::lock_guard lock(mu);
    if (--active_tasks == 0) cv.notify_all();
  }

  awaitable<void> accept_loop(tcp::acceptor& acceptor);
  std::size_t least_loaded_io();
  awaitable<void> sweep(Sweeper& s);
  void serve_accepted(AcceptedFd fd, AddressSlot slot, tcp protocol, std::size_t io_index, std::uint16_t local_port);
  template <class Stream>
  void spawn_connection(Stream stream, AddressSlot slot, std::size_t io_index, std::string remote_addr,
                        std::uint16_t remote_port, std::uint16_t local_port);
};

// ---- streamed bodies ----

namespace {

constexpr std::chrono::seconds kStreamIdleProbe{1};

// Whether the client closed or reset its side of the connection (a client that only shut down
// its sending side counts as gone too: no HTTP client streams a reply that way).
bool peer_gone(detail::IoSocket& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// Hands chunks from a producer on the worker pool to the connection on its io thread.
class StreamChannel : public StreamWriter {
 public:
  explicit StreamChannel(boost::asio::any_io_executor ex) : ex_(ex), timer_(std::make_shared<boost::asio::steady_timer>(ex)) {}

  bool write(std::string_view data) override {
    if (data.empty()) return !closed();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return gone_ || queued_ < kStreamQueueLimit; });
      if (gone_) return false;
      queue_.emplace_back(data);
      queued_ += data.size();
    }
    wake();
    return true;
  }
  bool closed() const override {
    std::lock_guard lock(mu_);
    return gone_;
  }
  // No more will come; `failed`: the producer gave up before its body was whole.
  void finish(bool failed) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      failed_ = failed;
    }
    wake();
  }
  bool failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  void client_gone() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
    }
    cv_.notify_all();
  }
  // Takes what is queued; done is true when nothing more will come.
  std::deque<std::string> take(bool& done) {
    std::deque<std::string> out;
    {
      std::lock_guard lock(mu_);
      out.swap(queue_);
      queued_ = 0;
      done = done_;
    }
    cv_.notify_all();
    return out;
  }
  boost::asio::steady_timer& timer() { return *timer_; }

 private:
  void wake() {
    boost::asio::post(ex_, [t = timer_] { t->cancel(); });
  }
  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool done_ = false;
  bool failed_ = false;
  bool gone_ = false;
};

}  // namespace

// ---- what a connection needs while it serves a request ----

namespace {

// The read buffer, the request, the route's values with the reply's fields, and the reply's head:
// taken by a connection when the bytes of a request arrive and given back once its reply is sent
// and nothing more is buffered. A kept-alive connection waiting for its next request holds none
// of it; the io thread keeps a few for the connections it serves, so that a request in steady
// state allocates nothing.
struct Work {
  beast::flat_buffer buffer;
  Request request;
  RequestRoom room;
  std::string head;

  // After a request that did not end in a reply (a failed read, a closed connection): nothing of
  // it may reach the next connection.
  void clear() {
    buffer.clear();
    request.reset();
    room.params.clear();
    room.reply_fields.clear();
    room.reply_fields_lent = false;
    head.clear();
  }
};

// The io thread's free Work: enough for the requests it serves at once; the rest of a burst goes
// back to the heap.
class WorkPool {
 public:
  static constexpr std::size_t kKept = 128;
  // What a kept Work may hold on to; more goes back with the request that needed it.
  static constexpr std::size_t kKeptBuffer = 16 * 1024;
  static constexpr std::size_t kKeptHead = 16 * 1024;

  ~WorkPool() {
    for (Work* w : free_) delete w;
    free_.clear();
    gone_ = true;
  }
  static Work* take() {
    WorkPool& p = mine();
    if (gone_ || p.free_.empty()) [[unlikely]] return new Work;
    Work* w = p.free_.back();
    p.free_.pop_back();
    return w;
  }
  static void give(Work* w) {
    WorkPool& p = mine();
    if (gone_ || p.free_.size() >= kKept) [[unlikely]] {
      delete w;
      return;
    }
    if (w->buffer.capacity() > kKeptBuffer) [[unlikely]] w->buffer = beast::flat_buffer();
    if (w->head.capacity() > kKeptHead) [[unlikely]] std::string().swap(w->head);
    p.free_.push_back(w);
  }

 private:
  static WorkPool& mine() {
    thread_local WorkPool pool;
    return pool;
  }
  std::vector<Work*> free_;
  static thread_local bool gone_;
};

thread_local bool WorkPool::gone_ = false;

}  // namespace

// A connection's report to the application's connection observer: opened when made, closed when
// the connection ends.
struct ConnectionWatch {
  ConnectionWatch() = default;
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  ~ConnectionWatch() {
    if (observer) observer->connection_closed(address);
  }
  void open(std::shared_ptr<ConnectionObserver> o, std::string_view a) {
    observer = std::move(o);
    address = a;
    if (observer) observer->connection_opened(address);
  }
  std::shared_ptr<ConnectionObserver> observer;
  std::string_view address;  // the connection's own remote address text
};

// ---- connection ----

template <class Stream>
class Connection final : public ConnectionBase, detail::ReadTarget {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, detail::IoSocket>;

  Connection(std::shared_ptr<Server::Impl> server, Sweeper& sweeper, Stream stream, AddressSlot address_slot,
             std::string remote_addr, std::uint16_t remote_port, std::uint16_t local_port)
      : server_(std::move(server)),
        sweeper_(sweeper),
        stream_(std::move(stream)),
        address_slot_(std::move(address_slot)),
        remote_addr_(std::move(remote_addr)),
        remote_port_(remote_port),
        local_port_(local_port) {
    watch_.open(server_->app->connection_observer(), remote_addr_);
  }
  ~Connection() override {
    if (work_) {
      work_->clear();
      WorkPool::give(work_);
    }
  }

  void close_now() override {
    closed_ = true;
    error_code ec;
    lowest().close(ec);
    if (stream_timer_) stream_timer_->cancel();
  }

  // The connection's requests are all served in this one coroutine frame: an idle kept-alive
  // connection keeps no other frame of its own.
  awaitable<void> run() {
    auto self = shared_from_this();
    if (sweeper_.stopping) {
      uncount();
      co_return;
    }
    sweeper_.connections.push_front(this);
    slot = sweeper_.connections.begin();
    const Ended ended{*this};
    try {
      const ServerLimits& limits = server_->limits;
      App& app = *server_->app;
      Runtime& rt = server_->rt;
      auto tok = boost::asio::redirect_error(boost::asio::use_awaitable, ec_);

      expire_in(limits.header_timeout);
      error_code nb_ec;
      lowest().non_blocking(true, nb_ec);
      if constexpr (kTls) {
        co_await stream_.async_handshake(ssl::stream_base::server, tok);
        if (ec_) co_return;
      }

      for (std::size_t served = 0;; ++served) {
        // The head is parsed in place from the buffered bytes; the socket is read only when more
        // are needed. Idle until the first byte of a request, then the header time-out runs. A
        // deadline only matters while the connection waits: it is set before a read, so a head that
        // comes whole costs no clock reading of its own. A connection with nothing buffered gives
        // its Work back while it waits.
        bool started = false;  // the header time-out runs
        detail::HeadView head;
        detail::HeadValidator validator;
        std::size_t scanned = 0;
        if (work_ && work_->buffer.size() == 0) give_back();
        for (;;) {
          if (work_) {
            Request& r = work_->request;
            auto parsed = detail::parse_head(
                buffered(), limits.max_header_bytes, head,
                [&r](std::string_view k, std::string_view v) {
                  r.headers.add(FieldText::checked_name(k), FieldText::checked_value(v));
                },
                scanned);
            if (parsed == detail::HeadParse::complete) break;
            if (parsed == detail::HeadParse::partial && !validator.feed(buffered())) parsed = detail::HeadParse::invalid;
            if (parsed != detail::HeadParse::partial) [[unlikely]] {
              co_await fail(parsed == detail::HeadParse::too_large ? 431 : 400);
              co_return;
            }
            scanned = work_->buffer.size();
          }
          if (scanned > 0) {
            if (!started) {
              started = true;
              expire_in(limits.header_timeout);
            }
          } else if (served > 0) {
            expire_in(limits.keep_alive_timeout);
          }
          detail::ReadResult got;
          if constexpr (kTls) {
            got = co_await detail::read_some(stream_, work().buffer.prepare(8192));
          } else {
            got = co_await detail::read_some(stream_, static_cast<detail::ReadTarget&>(*this));
          }
          if (got.ec || closed_) [[unlikely]] co_return;
          work_->buffer.commit(got.n);
        }
        Request& req = work_->request;
        detail::RequestFraming framing;
        if (!read_start_line(head, req) || !detail::read_request_framing(req.version, req.headers, framing) ||
            (req.version == 11 && framing.hosts != 1)) [[unlikely]] {
          co_await fail(400);
          co_return;
        }
        work_->buffer.consume(head.size);
        if (framing.chunked || framing.length > 0) [[unlikely]] {
          if (framing.length > limits.max_body_bytes) {
            co_await fail(413);
            co_return;
          }
          if (const std::string* expect = req.headers.find("Expect");
              expect && iequals(*expect, "100-continue") && work_->buffer.size() == 0) {
            static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            expire_in(limits.write_timeout);
            co_await boost::asio::async_write(stream_, boost::asio::buffer(cont), tok);
            if (ec_) co_return;
          }
          int status = co_await read_body(framing, req.body);
          if (status < 0) co_return;
          if (status > 0) {
            co_await fail(status);
            co_return;
          }
        }
        deadline = kNoDeadline;

        assign_changed(req.remote_addr, remote_addr_);
        req.remote_port = remote_port_;
        req.local_port = local_port_;
        req.is_tls = kTls;
        bool keep_alive = framing.keep_alive && served + 1 < limits.max_requests_per_connection;

        if (!detail::is_ready(app)) [[unlikely]] co_await detail::wait_until_ready(app);
        if (std::uint64_t v = app.version(); v != snapshot_version_ || !snapshot_) [[unlikely]] {
          snapshot_ = app.snapshot();
          snapshot_version_ = v;
        }
        RequestContext ctx(req, snapshot_, work_->room, &rt);
        // The flow's steps that need no waiting run inline and the route's handler is awaited
        // here; finish_flow only where the worker pool is needed. The handler's reply is made in
        // place; any other (a hook's, the preflight's, an error page) goes into `early`.
        Response early;
        std::optional<Response> handled;
        detail::Flow flow;
        detail::start_flow(ctx, early, flow);
        if (flow.step == detail::Flow::Step::handler) [[likely]] {
          try {
            handled.emplace(co_await detail::call_handler(ctx));
            flow.answered();
          } catch (...) {
            flow.failed(std::current_exception());
          }
        }
        Response& resp = handled ? *handled : early;
        if (handled) [[likely]] detail::advance(ctx, resp, flow);  // a handler that threw: finish_flow
        if (!flow.settled()) [[unlikely]] co_await detail::finish_flow(rt, ctx, resp, flow);
        if (closed_) [[unlikely]] co_return;
        if (flow.step == detail::Flow::Step::upgrade) [[unlikely]] {
          // The socket now belongs to the WebSocket session; no deadlines apply.
          co_await detail::serve_websocket(stream_, ctx, ctx.route()->spec.websocket_handler->fn,
                                           {limits.max_websocket_message_bytes, limits.websocket_idle_timeout});
          co_return;
        }
        if (server_->stopping.load()) [[unlikely]] keep_alive = false;
        // A reply in memory usually goes out in one direct send: no coroutine of its own.
        bool ok = true;
        const ReplyShape shape = shape_reply(resp, req);
        if (resp.stream) [[unlikely]] {
          ok = co_await write_streamed(resp, req, keep_alive, shape);
        } else {
          std::size_t sent = 0;
          if (!write_now(resp, req, keep_alive, shape, sent)) [[unlikely]] co_await write_rest(sent);
          ok = !ec_;
        }
        if (!ok || closed_) [[unlikely]] co_return;
        if (!keep_alive) [[unlikely]] {
          co_await linger();
          co_return;
        }
        // The request's objects are kept for the next one, with the room of their strings, and so
        // is the reply's list of fields; the reply's body for a later reply of this thread.
        work_->room.take_back(resp.headers);
        req.reset();
        recycle_body(std::move(resp.body));
      }
    } catch (const std::exception& e) {
      server_log().warning("Connection from %s ended by an error: %s", remote_addr_, e.what());
    }
  }

 private:
  // Off the count and the sweeper's list, its socket closed, however run ends.
  struct Ended {
    Connection& c;
    ~Ended() {
      c.uncount();
      error_code ec;
      c.lowest().close(ec);
      c.sweeper_.connections.erase(c.slot);
    }
  };

  detail::IoSocket& lowest() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void expire_in(std::chrono::milliseconds d) { deadline = Clock::now() + d; }

  Work& work() {
    if (!work_) work_ = WorkPool::take();
    return *work_;
  }
  void give_back() { WorkPool::give(std::exchange(work_, nullptr)); }
  boost::asio::mutable_buffer take() override { return work().buffer.prepare(8192); }
  void untouched() override {
    if (work_ && work_->buffer.size() == 0) give_back();
  }

  // The reply's bytes: the head and, when it was not copied into it, the body.
  std::array<boost::asio::const_buffer, 2> reply_buffers(std::size_t skip) const {
    std::string_view head = work_->head, body = reply_body_;
    const std::size_t in_head = std::min(skip, head.size());
    head.remove_prefix(in_head);
    body.remove_prefix(std::min(skip - in_head, body.size()));
    return {boost::asio::buffer(head.data(), head.size()), boost::asio::buffer(body.data(), body.size())};
  }

  // Writes the rest of the reply from `sent` on (result in ec_).
  awaitable<void> write_rest(std::size_t sent) {
    co_await boost::asio::async_write(stream_, reply_buffers(sent),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec_));
    deadline = kNoDeadline;
  }
  std::string_view buffered() const {
    auto b = work_->buffer.data();
    return {static_cast<const char*>(b.data()), b.size()};
  }

  // Method, target and version; false for a request line that is not HTTP/1.0 or 1.1.
  static bool read_start_line(const detail::HeadView& head, Request& req) {
    if (!detail::is_token(head.start[0])) return false;
    const std::string_view version = head.start[2];
    if (version.size() != 8 || std::memcmp(version.data(), "HTTP/1.", 7) != 0) return false;
    if (version[7] == '1') req.version = 11;
    else if (version[7] == '0') req.version = 10;
    else return false;
    assign_changed(req.method, head.start[0]);
    return req.set_target(head.start[1]);
  }

  // Reads the body into `body`: 0 when whole, an error status (413, 400) to answer, -1 when
  // the client went away or was too slow.
  awaitable<int> read_body(const detail::RequestFraming& f, std::string& body) {
    const ServerLimits& limits = server_->limits;
    detail::ChunkedDecoder decoder;
    if (!f.chunked) body.reserve(static_cast<std::size_t>(f.length));
    const Clock::time_point started = Clock::now();
    for (;;) {
      if (f.chunked) {
        std::size_t used = 0;
        const auto r = decoder.feed(buffered(), used, body, limits.max_body_bytes);
        work_->buffer.consume(used);
        if (r == detail::ChunkedDecoder::Result::done) co_return 0;
        if (r == detail::ChunkedDecoder::Result::invalid) co_return decoder.too_large() ? 413 : 400;
      } else {
        const std::string_view have = buffered();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have.size(), f.length - body.size()));
        body.append(have.substr(0, take));
        work_->buffer.consume(take);
        if (body.size() == f.length) co_return 0;
      }
      body_deadline(started, body.size());
      const detail::ReadResult got = co_await detail::read_some(stream_, work_->buffer.prepare(65536));
      if (got.ec || closed_) co_return -1;
      work_->buffer.commit(got.n);
    }
  }

  // The next read of a body waits at most the pause limit, and not past the body's total time nor
  // past the time when what has come would fall under the minimum rate.
  void body_deadline(Clock::time_point started, std::size_t received) {
    const ServerLimits& limits = server_->limits;
    Clock::time_point d = std::min(Clock::now() + limits.body_timeout, started + limits.body_total_timeout);
    if (limits.body_min_rate > 0) {
      const auto earned = std::chrono::milliseconds(received * 1000 / limits.body_min_rate);
      d = std::min(d, started + limits.body_rate_grace + earned);
    }
    deadline = d;
  }

  // Answers a request that could not be read (431, 413 or 400) and closes.
  awaitable<void> fail(int status) {
    if (closed_) co_return;
    std::string reply = error_reply(status);
    expire_in(server_->limits.write_timeout);
    co_await boost::asio::async_write(stream_, boost::asio::buffer(reply),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec_));
    if (!ec_) co_await linger();
  }

  // Half-closes and drains what the client still sends, so that it reads our reply instead
  // of a reset.
  awaitable<void> linger() {
    if (closed_) co_return;
    uncount();
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    deadline = Clock::now() + kLingerTime;
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    while (total < kLingerBytes && !closed_) {
      std::size_t n = co_await lowest().async_read_some(boost::asio::buffer(scratch),
                                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }

  // True when text holds CR or LF (or, in a name, a colon). Eight bytes at a time: a word with
  // no byte below 14 (LF is 10, CR 13) and, in a name, no colon cannot break the field; only a
  // suspect word is looked at byte by byte. The last word may overlap the one before it.
  static bool breaks_field(std::string_view text, bool name) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto breaks = [name](const char* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\r' || c == '\n' || (name && c == ':')) return true;
      }
      return false;
    };
    auto suspect = [name](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      std::uint64_t s = (w - kOnes * 14) & ~w & kHighs;
      if (name) {
        const std::uint64_t x = w ^ (kOnes * ':');
        s |= (x - kOnes) & ~x & kHighs;
      }
      return s != 0;
    };
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n < 8) return breaks(p, n);
    for (std::size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      if (suspect(p + i) && breaks(p + i, 8)) return true;
      if (i + 8 == n) return false;
    }
  }

  // The framing fields are the server's own.
  static bool framing_field(std::string_view k) {
    // Most names differ in length or first letter: no case-blind compare for them.
    if (k.empty()) return false;
    const char first = static_cast<char>(k[0] | 0x20);
    if (first == 'c') return iequals(k, "Content-Length") || iequals(k, "Connection");
    return first == 't' && iequals(k, "Transfer-Encoding");
  }

  [[gnu::always_inline]] static char* put_text(char* p, std::string_view text) { return detail::put_text(p, text); }

  // Whether the line just written at `line` ("name: value", the name `name_size` bytes, the
  // value ending at `end`) holds a CR or LF, or a colon in its name. Readable room of 16 bytes
  // follows it: whole blocks are scanned and the bytes past the text masked off.
  static bool breaks_line(const char* line, std::size_t name_size, const char* end) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    auto hits = [&](const char* from, std::size_t n, __m128i also) {
      for (std::size_t at = 0; at < n; at += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf)), _mm_cmpeq_epi8(b, also));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        const std::size_t left = n - at;
        if ((left >= 16 ? mask : mask & ((1u << left) - 1)) != 0) return true;
      }
      return false;
    };
    const char* const value = line + name_size + 2;
    return hits(line, name_size, _mm_set1_epi8(':')) || hits(value, static_cast<std::size_t>(end - value), cr);
#else
    const char* const value = line + name_size + 2;
    return breaks_field({line, name_size}, true) || breaks_field({value, static_cast<std::size_t>(end - value)}, false);
#endif
  }

  // The fields that go out, as "name: value" lines, from p on (room for every field, and 16
  // bytes more, is there); the end of what was written. A field known valid (see
  // Headers::known_valid) is copied as it is; another is checked in its copy, and taken back
  // when a CR or LF (or a colon in its name) would break the head: header injection through
  // a value would split the reply. A first Connection field that says "close" turns
  // keep_alive false. The ready fields (known valid, none of them a framing field) go out in
  // front of their item (one loop for the items on both sides of them: one copy of its code).
  static char* put_fields(char* p, const Headers& fields, const ReadyFields& ready, bool& keep_alive) {
    const std::span<const Headers::Item> items = fields.items();
    const std::size_t at = std::min(ready.at, items.size());
    bool connection_seen = false;
    std::uint64_t known = fields.known_valid();  // bit 0: the next item's mark
    for (std::size_t i = 0;; ++i) {
      if (i == at) p = put_text(p, ready.text);
      if (i == items.size()) return p;
      const auto& [k, v] = items[i];
      const bool checked = (known & 1) != 0;
      known >>= 1;
      if (framing_field(k)) {
        // Of the framing names only Connection has ten bytes.
        if (k.size() == 10 && !connection_seen) {
          connection_seen = true;
          if (iequals(v, "close")) keep_alive = false;
        }
        continue;
      }
      char* const line = p;
      p = put_text(p, k);
      std::memcpy(p, ": ", 2);  // one store each
      p = put_text(p + 2, v);
      if (!checked && breaks_line(line, k.size(), p)) {
        p = line;
        continue;
      }
      std::memcpy(p, "\r\n", 2);
      p += 2;
    }
  }

  static char* put_number(char* p, std::uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

  // The reply head, written into `out` with one resize: status line, Date, the reply's fields,
  // then the framing fields. A reply whose (first) Connection field says "close" ends the
  // connection: keep_alive turns false.
  void put_headers(std::string& out, const Response& r, std::optional<std::uint64_t> length, bool chunked,
                   bool& keep_alive, int version) {
    using namespace std::string_view_literals;
    const std::string_view reason = reason_phrase(r.status);
    const std::string& date = date_text();
    std::size_t fields = r.ready.text.size();
    for (const auto& [k, v] : r.headers) fields += k.size() + v.size() + 4;
    // Status line, Date line, fields, the longest framing fields, the blank line, and the
    // scan's room (see put_fields).
    const std::size_t room = 9 + 20 + 1 + reason.size() + 8 + date.size() + 2 + fields + 38 + 24 + 2 + 16;
    const std::size_t at = out.size();
    out.resize(at + room);
    char* p = out.data() + at;
    p = put_text(p, version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    // Three digits: shape_reply has made any other status a 500.
    const unsigned status = static_cast<unsigned>(r.status);
    p[0] = static_cast<char>('0' + status / 100);
    p[1] = static_cast<char>('0' + status / 10 % 10);
    p[2] = static_cast<char>('0' + status % 10);
    p[3] = ' ';
    p += 4;
    p = put_text(p, reason);
    p = put_text(p, "\r\nDate: "sv);
    p = put_text(p, date);
    p = put_text(p, "\r\n"sv);
    p = put_fields(p, r.headers, r.ready, keep_alive);
    bool no_body = r.status == 204 || r.status == 304;
    if (!no_body) {
      if (chunked) {
        p = put_text(p, "Transfer-Encoding: chunked\r\n"sv);
      } else if (length) {
        p = put_text(p, "Content-Length: "sv);
        p = put_number(p, *length);
        p = put_text(p, "\r\n"sv);
      }
    }
    if (!keep_alive) {
      p = put_text(p, "Connection: close\r\n"sv);
    } else if (version == 10) {
      p = put_text(p, "Connection: keep-alive\r\n"sv);
    }
    p = put_text(p, "\r\n"sv);
    out.resize(static_cast<std::size_t>(p - out.data()));
  }

  // What every reply goes through before its head is written (an invalid status becomes a
  // plain 500); whether it is HEAD or a bodiless status.
  struct ReplyShape {
    bool head_only;
    bool no_body;
  };
  ReplyShape shape_reply(Response& r, const Request& req) {
    if (r.status < 200 || r.status > 599) [[unlikely]] replace_invalid_status(r, req);
    work_->head.clear();
    return {std::string_view(req.method) == "HEAD", r.status == 204 || r.status == 304};
  }

  // Interim or invented codes cannot end a request; the handler made a mistake.
  [[gnu::cold, gnu::noinline]] static void replace_invalid_status(Response& r, const Request& req) {
    server_log().error("Handler for %s answered with status %d", req.path, r.status);
    r = Response::text("Internal Server Error", 500);
  }

  // A reply whose body is in memory: head and body in one direct non-blocking send when the
  // socket has room (plain sockets; the usual case). True when done (result in ec_); else
  // `sent` bytes are out and write_rest sends the others.
  bool write_now(Response& r, const Request& req, bool& keep_alive, ReplyShape shape, std::size_t& sent) {
    std::string& head_text = work_->head;
    put_headers(head_text, r, r.body.size(), false, keep_alive, req.version);
    expire_in(server_->limits.write_timeout);
    reply_body_ = {};
    if (!(shape.head_only || shape.no_body || r.body.empty())) {
      // A plain socket sends head and body in one gathered send, with no copy; over TLS a short
      // body joins the head, so that both go out in one record.
      if (kTls && r.body.size() <= 4096) head_text.append(r.body);
      else reply_body_ = r.body;
    }
    ec_.clear();
    sent = 0;
    if constexpr (!kTls) {
      error_code ec;
      const std::size_t total = head_text.size() + reply_body_.size();
      std::size_t n = reply_body_.empty() ? stream_.write_some(boost::asio::buffer(head_text), ec)
                                          : stream_.write_some(reply_buffers(0), ec);
      if (!ec && n == total) [[likely]] {
        deadline = kNoDeadline;
        return true;
      }
      return short_write(ec, n, sent);
    }
    return false;
  }

  // A direct send that did not take the whole reply: true when it failed (in ec_), else `sent`
  // bytes are out and write_rest sends the others.
  [[gnu::noinline]] bool short_write(const error_code& ec, std::size_t n, std::size_t& sent) {
    if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      ec_ = ec;
      deadline = kNoDeadline;
      return true;
    }
    sent = ec ? 0 : n;
    return false;
  }

  awaitable<bool> write_streamed(Response& r, const Request& req, bool& keep_alive, ReplyShape shape) {
    const ServerLimits& limits = server_->limits;
    auto tok = boost::asio::redirect_error(boost::asio::use_awaitable, ec_);
    const bool head_only = shape.head_only;
    const bool no_body = shape.no_body;

    // Streamed body: chunked unless the length is known (HTTP/1.0 gets raw bytes and a close).
    std::optional<std::uint64_t> length = r.stream->content_length;
    bool chunked = !length && req.version >= 11 && !no_body;
    if (!length && !chunked) keep_alive = false;
    std::string& head_text = work_->head;
    put_headers(head_text, r, length, chunked, keep_alive, req.version);
    expire_in(limits.write_timeout);
    co_await boost::asio::async_write(stream_, boost::asio::buffer(head_text), tok);
    deadline = kNoDeadline;
    if (ec_) co_return false;
    if (head_only || no_body) co_return true;

    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<StreamChannel>(executor);
    stream_timer_ = &channel->timer();
    server_->rt.post_work([channel, producer = r.stream->producer] {
      bool failed = true;
      try {
        producer(*channel);
        failed = false;
      } catch (const std::exception& e) {
        server_log().error("Streamed reply failed: %s", e.what());
      } catch (...) {
        server_log().error("Streamed reply failed");
      }
      channel->finish(failed);
    });
    std::uint64_t sent = 0;
    bool ok = true;
    std::string frame;
    for (;;) {
      bool done = false;
      std::deque<std::string> batch = channel->take(done);
      if (!batch.empty()) {
        frame.clear();
        std::size_t size = 0;
        for (const auto& c : batch) size += c.size();
        if (length) {
          // Never send more than announced.
          std::uint64_t room = *length - sent;
          for (const auto& c : batch) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.size(), room));
            frame.append(c.data(), take);
            room -= take;
          }
        } else if (chunked) {
          char hex[20];
          int n = std::snprintf(hex, sizeof hex, "%zx\r\n", size);
          frame.append(hex, static_cast<std::size_t>(n));
          for (const auto& c : batch) frame.append(c);
          frame.append("\r\n");
        } else {
          for (const auto& c : batch) frame.append(c);
        }
        sent += length ? frame.size() : size;
        expire_in(limits.write_timeout);
        co_await boost::asio::async_write(stream_, boost::asio::buffer(frame), tok);
        deadline = kNoDeadline;
        if (ec_ || closed_) {
          ok = false;
          break;
        }
        continue;
      }
      if (done || closed_) break;
      // While the producer has nothing to send no write would find out that the client went:
      // its socket is looked at now and then instead.
      channel->timer().expires_after(kStreamIdleProbe);
      error_code wait_ec;
      co_await channel->timer().async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, wait_ec));
      if (!wait_ec && peer_gone(lowest())) {
        ok = false;
        break;
      }
    }
    channel->client_gone();  // releases a producer still writing
    stream_timer_ = nullptr;
    if (!ok || closed_) co_return false;
    // A failed or short body: the client must see a close, not the end of a whole one.
    if (channel->failed() || (length && sent < *length)) co_return false;
    if (chunked) {
      static const std::string last = "0\r\n\r\n";
      expire_in(limits.write_timeout);
      co_await boost::asio::async_write(stream_, boost::asio::buffer(last), tok);
      deadline = kNoDeadline;
      if (ec_) co_return false;
    }
    co_return true;
  }

  std::shared_ptr<Server::Impl> server_;
  Sweeper& sweeper_;
  Stream stream_;
  AddressSlot address_slot_;
  std::string remote_addr_;
  ConnectionWatch watch_;  // after remote_addr_, whose text it views: ends before it
  std::uint16_t remote_port_;
  std::uint16_t local_port_;
  Work* work_ = nullptr;  // while a request is read and served, and while bytes stay buffered
  std::string_view reply_body_;  // the body sent after the head when it was not copied into it
  std::shared_ptr<const detail::AppSnapshot> snapshot_;  // refreshed when the application changes
  std::uint64_t snapshot_version_ = 0;
  error_code ec_;
  bool closed_ = false;
  bool counted_ = true;  // in its io thread's count of open connections

  // Takes the connection off its io thread's count once it serves no more requests. Before the
  // close (or half-close), so that a client that sees it and connects again finds this thread
  // with one connection less.
  void uncount() {
    if (std::exchange(counted_, false)) sweeper_.open.fetch_sub(1, std::memory_order_relaxed);
  }
  boost::asio::steady_timer* stream_timer_ = nullptr;
};

// ---- server ----

awaitable<void> Server::Impl::sweep(Sweeper& s) {
  auto self = shared_from_this();
  while (!s.stopping) {
    s.timer.expires_after(kSweepInterval);
    error_code ec;
    co_await s.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (s.stopping) break;
    auto now = Clock::now();
    for (ConnectionBase* c : s.connections) {
      if (c->deadline <= now && !c->timed_out) {
        c->timed_out = true;
        c->close_now();
      }
    }
  }
  for (ConnectionBase* c : s.connections) c->close_now();
  task_ended();
}

template <class Stream>
void Server::Impl::spawn_connection(Stream stream, AddressSlot slot, std::size_t io_index, std::string remote_addr,
                                    std::uint16_t remote_port, std::uint16_t local_port) {
  Sweeper& sweeper = *sweepers[io_index];
  auto conn = std::make_shared<Connection<Stream>>(shared_from_this(), sweeper, std::move(stream), std::move(slot),
                                                   std::move(remote_addr), remote_port, local_port);
  boost::asio::co_spawn(sweeper.executor, conn->run(), [self = shared_from_this(), conn](std::exception_ptr) {
    self->task_ended();
  });
}

// Runs on the io thread that serves the connection, so that its socket state, its object and its
// coroutine frames come from that thread's memory. Made on the accepting thread, the state of
// connections served by different io threads would lie side by side, and every request would
// pass the cache lines they share between those threads.
void Server::Impl::serve_accepted(AcceptedFd accepted, AddressSlot slot, tcp protocol, std::size_t io_index,
                                  std::uint16_t local_port) {
  detail::IoSocket sock(sweepers[io_index]->io);
  error_code ec;
  sock.assign(protocol, accepted.fd, ec);
  if (ec) {
    sweepers[io_index]->open.fetch_sub(1, std::memory_order_relaxed);
    task_ended();
    return;
  }
  accepted.fd = -1;  // the socket owns it now
  sock.set_option(tcp::no_delay(true), ec);
  auto remote = sock.remote_endpoint(ec);
  std::string addr = ec ? std::string() : remote.address().to_string();
  std::uint16_t rport = ec ? 0 : remote.port();
  if (tls) {
    spawn_connection(ssl::stream<detail::IoSocket>(std::move(sock), *tls), std::move(slot), io_index, std::move(addr),
                     rport, local_port);
  } else {
    spawn_connection(std::move(sock), std::move(slot), io_index, std::move(addr), rport, local_port);
  }
}

// The io thread serving the fewest connections, the first such from a turn that moves on with
// each call (so equal threads take connections in turn). Handed out in plain turns, connections
// that clients close and open again (as at a request cap) pile up on some threads over time.
std::size_t Server::Impl::least_loaded_io() {
  const std::size_t n = sweepers.size();
  const std::size_t start = next_io.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t best = start;
  std::size_t fewest = sweepers[start]->open.load(std::memory_order_relaxed);
  for (std::size_t k = 1; k < n && fewest > 0; ++k) {
    const std::size_t i = (start + k) % n;
    const std::size_t open = sweepers[i]->open.load(std::memory_order_relaxed);
    if (open < fewest) {
      fewest = open;
      best = i;
    }
  }
  return best;
}

// Takes connections off the listener and hands them to the io threads, as bare descriptors (see
// serve_accepted), each to the least loaded.
awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  const std::uint16_t local_port = acceptor.local_endpoint().port();
  const tcp protocol = acceptor.local_endpoint().protocol();
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer backoff(executor);
  error_code ec;
  acceptor.non_blocking(true, ec);
  while (!stopping.load()) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec == boost::asio::error::operation_aborted) break;
        if (!ec) continue;
      } else if (err == EBADF || err == EINVAL) {
        break;  // the listener was closed
      } else if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
        continue;  // that connection went before it was taken
      } else {
        ec.assign(err, boost::system::system_category());
      }
      // Out of descriptors and the like: wait a little instead of spinning.
      server_log().warning("Accept failed: %s", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      continue;
    }
    AcceptedFd accepted(fd);
    if (stopping.load()) break;
    AddressSlot slot;
    if (AddressKey key; limits.max_connections_per_address > 0 && address_key(peer, key)) {
      // One address past its cap: closed unread, before it costs a coroutine.
      if (!address_counts->take(key, limits.max_connections_per_address)) continue;
      slot = AddressSlot(address_counts, key);
    }
    const std::size_t idx = least_loaded_io();
    sweepers[idx]->open.fetch_add(1, std::memory_order_relaxed);
    task_started();
    boost::asio::post(sweepers[idx]->executor,
                      [self, accepted = std::move(accepted), slot = std::move(slot), protocol, idx, local_port]() mutable {
                        self->serve_accepted(std::move(accepted), std::move(slot), protocol, idx, local_port);
                      });
  }
  task_ended();
}

namespace {

// The reasons OpenSSL queued for the last failure, oldest first.
std::string openssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    if (!out.empty()) out += "; ";
    out += reason ? reason : buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

std::shared_ptr<SSL_CTX> make_server_tls_context(const TlsFiles& tls) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw ServeError("TLS context: " + openssl_errors());
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_options(c, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_SINGLE_DH_USE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_min_proto_version(c, tls.min_version == TlsMinVersion::tls1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
  std::string v13, v12;
  for (const auto& name : tls.cipher_suites) {
    std::string& list = name.rfind("TLS_", 0) == 0 ? v13 : v12;
    list += (list.empty() ? "" : ":") + name;
  }
  if (!v13.empty() && SSL_CTX_set_ciphersuites(c, v13.c_str()) != 1)
    throw ServeError("TLS 1.3 cipher suites " + v13 + ": " + openssl_errors());
  if (!v12.empty() && SSL_CTX_set_cipher_list(c, v12.c_str()) != 1)
    throw ServeError("TLS 1.2 ciphers " + v12 + ": " + openssl_errors());
  if (SSL_CTX_use_certificate_chain_file(c, tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(c) != 1)
    throw ServeError("TLS certificate " + tls.cert_file + " / key " + tls.key_file + ": " + openssl_errors());
  return ctx;
}

Server::Server(Runtime& runtime, std::shared_ptr<App> app, std::vector<Bind> binds, std::optional<TlsFiles> tls,
               ServerLimits limits)
    : impl_(std::make_shared<Impl>(runtime, std::move(app), std::move(binds), std::move(tls), limits)) {}

Server::~Server() { stop(); }

void Server::start() {
  Impl& s = *impl_;
  if (s.running.load() || s.stopping.load()) throw ServeError("Server already started");
  if (s.tls_files) {
    std::shared_ptr<SSL_CTX> made = make_server_tls_context(*s.tls_files);
    SSL_CTX_up_ref(made.get());  // the Asio context owns one reference
    s.tls.emplace(made.get());
  }
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < s.binds.size(); ++i) {
    const Bind& b = s.binds[i];
    std::string where = b.host + ":" + std::to_string(b.port);
    error_code ec;
    tcp::endpoint ep;
    auto addr = boost::asio::ip::make_address(b.host.empty() ? "0.0.0.0" : b.host, ec);
    if (ec) {
      tcp::resolver resolver(s.rt.io_executor(0));
      auto results = resolver.resolve(b.host, std::to_string(b.port), tcp::resolver::passive, ec);
      if (ec || results.empty()) throw ServeError(where + ": " + (ec ? ec.message() : "host not found"));
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(addr, b.port);
    }
    auto acc = std::make_unique<tcp::acceptor>(s.rt.io_executor(i % s.rt.io_thread_count()));
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) throw ServeError(where + ": " + ec.message());
    ports.push_back(acc->local_endpoint().port());
    acceptors.push_back(std::move(acc));
  }
  s.acceptors = std::move(acceptors);
  s.ports = std::move(ports);
  s.running.store(true);
  for (std::size_t i = 0; i < s.rt.io_thread_count(); ++i) {
    s.sweepers.push_back(std::make_unique<Sweeper>(s.rt.io_executor(i)));
  }
  detail::begin_serving(s.rt, *s.app);
  for (auto& sw : s.sweepers) {
    s.task_started();
    s.rt.spawn(sw->executor, s.sweep(*sw), "connection sweeper");
  }
  for (auto& acc : s.acceptors) {
    s.task_started();
    s.rt.spawn(acc->get_executor(), s.accept_loop(*acc), "accept loop");
  }
}

std::vector<std::uint16_t> Server::ports() const { return impl_->ports; }

bool Server::running() const { return impl_->running.load() && !impl_->stopping.load(); }

void Server::stop() { stop_within(std::chrono::milliseconds::max()); }

bool Server::stop_within(std::chrono::milliseconds max_wait) {
  Impl& s = *impl_;
  if (!s.running.load() || s.stopping.exchange(true)) return true;
  for (auto& acc : s.acceptors) {
    boost::asio::post(acc->get_executor(), [a = acc.get()] {
      error_code ec;
      a->close(ec);
    });
  }
  for (auto& sw : s.sweepers) {
    boost::asio::post(sw->executor, [w = sw.get()] {
      w->stopping = true;
      w->timer.cancel();
    });
  }
  if (s.rt.on_io_thread()) return true;
  std::unique_lock lock(s.mu);
  auto drained = [&] { return s.active_tasks == 0; };
  if (max_wait == std::chrono::milliseconds::max()) {
    s.cv.wait(lock, drained);
    return true;
  }
  return s.cv.wait_for(lock, max_wait, drained);
}

void serve_listeners(Runtime& runtime, std::shared_ptr<App> app, const std::string& host, const std::vector<int>& ports,
                     std::optional<TlsFiles> tls, ServerLimits limits) {
  std::vector<Bind> binds;
  std::string names;
  for (int p : ports) {
    binds.push_back(Bind{host, static_cast<std::uint16_t>(p)});
    if (!names.empty()) names += ", ";
    names += host + ":" + std::to_string(p);
  }
  Server server(runtime, std::move(app), std::move(binds), std::move(tls), limits);
  try {
    server.start();
  } catch (const ServeError& e) {
    server_log().error("Не удалось запустить HTTP listener на %s: %s", names, e.what());
    throw;
  }
  runtime.wait_for_shutdown();
  server.stop();
}

}  // namespace qv::http
