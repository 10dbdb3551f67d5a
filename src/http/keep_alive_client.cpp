#include "http/keep_alive_client.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "http/detail/client_errors.hpp"
#include "http/detail/h1.hpp"
#include "http/detail/io_socket.hpp"
#include "http/detail/read_some.hpp"
#include "http/headers.hpp"
#include "kernel/per_thread.hpp"

namespace qv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::SteadyTp;

namespace {

constexpr std::chrono::milliseconds kIdleSweepInterval{50};
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kKeptBuffer = 65536;  // a larger read buffer is released after its exchange

// Failures are rare: their paths, message text included, are laid out away from the exchange's.
[[noreturn, gnu::cold, gnu::noinline]] void fail(ClientErrc e, const std::string& detail) { throw ClientError(e, detail); }
[[noreturn, gnu::cold, gnu::noinline]] void fail(ClientErrc e, const char* detail) { throw ClientError(e, detail); }

[[noreturn, gnu::cold, gnu::noinline]] void bad_header(std::string_view name) {
  fail(ClientErrc::invalid_request, "bad header " + std::string(name));
}

[[noreturn, gnu::cold, gnu::noinline]] void no_host(std::string_view host) {
  fail(ClientErrc::invalid_url, "no host in " + std::string(host));
}

SteadyTp steady_now() { return std::chrono::steady_clock::now(); }

using detail::IoExecutor;

struct Conn {
  explicit Conn(const IoExecutor& ex) : sock(ex) {}
  detail::IoSocket sock;
  std::string key;  // host ":" port
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0, begin = 0, end = 0;  // unread bytes are buf[begin, end)
  SteadyTp deadline = SteadyTp::max();     // of the operation in progress
  bool timed_out = false;
  bool busy = true;
  SteadyTp idle_since{};
  std::size_t index = 0;               // in State::conns
  std::vector<Conn*>* idle = nullptr;  // the idle list of its host:port

  std::string_view unread() const { return {buf.get() + begin, end - begin}; }
  void consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  // A kept-alive connection that the peer has not closed and that holds no stray bytes.
  bool alive() {
    if (begin != end) return false;
    char b;
    ssize_t r = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Progress {
  bool got_reply_bytes = false;
  bool write_failed = false;
};

}  // namespace

struct KeepAliveClient::State {
  State(asio::any_io_executor e, ClientOptions o)
      : ex(std::move(e)), io(detail::io_executor_of(ex)), opts(std::move(o)), timer(ex) {}

  asio::any_io_executor ex;
  IoExecutor io;  // the same io thread, for the sockets
  ClientOptions opts;
  std::vector<std::unique_ptr<Conn>> conns;  // every open connection
  StringMap<std::vector<Conn*>> idle;        // by host:port, the most recent last
  StringMap<std::size_t> per_host;           // open connections by host:port
  std::size_t empty_hosts = 0;               // per_host entries at 0, left for the sweep to forget
  asio::steady_timer timer;
  bool sweeping = false;
  bool stopped = false;
  std::vector<std::string> spare_heads;  // request head buffers, lent to one exchange at a time
  std::string last_key;                  // the host:port last taken from, and its idle list
  std::vector<Conn*>* last_list = nullptr;

  // `now`: the caller's clock reading.
  Conn* take_idle(std::string_view k, bool check_alive, SteadyTp now) {
    // Most exchanges of a thread go to the host of the one before: its list is remembered.
    if (k != last_key && !remember(k)) [[unlikely]] return nullptr;
    auto& list = *last_list;
    while (!list.empty()) {
      Conn* c = list.back();
      list.pop_back();
      if (now - c->idle_since >= opts.idle_timeout || (check_alive ? !c->alive() : c->begin != c->end)) [[unlikely]] {
        drop(c);
        continue;
      }
      c->busy = true;
      c->timed_out = false;
      return c;
    }
    return nullptr;
  }

  // Makes k's idle list the remembered one; false when k has none.
  [[gnu::noinline]] bool remember(std::string_view k) {
    auto it = idle.find(k);
    if (it == idle.end()) return false;
    last_key.assign(k);
    last_list = &it->second;
    return true;
  }

  bool room_for(std::string_view k) const {
    if (conns.size() >= opts.max_connections) return false;
    auto it = per_host.find(k);
    return it == per_host.end() || it->second < opts.max_connections_per_host;
  }

  Conn* adopt(std::string_view k, std::shared_ptr<State> self) {
    auto c = std::make_unique<Conn>(io);
    c->key.assign(k);
    c->index = conns.size();
    Conn* raw = c.get();
    conns.push_back(std::move(c));
    auto it = per_host.find(k);
    if (it == per_host.end()) it = per_host.emplace(std::string(k), 0).first;
    else if (it->second == 0) --empty_hosts;
    ++it->second;
    auto list = idle.find(k);
    if (list == idle.end()) list = idle.emplace(std::string(k), std::vector<Conn*>{}).first;
    raw->idle = &list->second;  // map nodes stay where they are
    if (!sweeping) {
      sweeping = true;
      asio::co_spawn(ex, sweep(std::move(self)), asio::detached);
    }
    return raw;
  }

  // `now`: when its exchange ended.
  void release(Conn* c, bool reusable, SteadyTp now) {
    if (!reusable || stopped) [[unlikely]] {
      drop(c);
      return;
    }
    c->busy = false;
    c->deadline = SteadyTp::max();
    c->idle_since = now;
    if (c->cap > kKeptBuffer) [[unlikely]] shed_buffer(*c);
    c->idle->push_back(c);
  }

  [[gnu::noinline]] static void shed_buffer(Conn& c) {
    c.buf.reset();
    c.cap = c.begin = c.end = 0;
  }

  // Closes the connection and forgets it (it must not be in an idle list).
  [[gnu::noinline]] void drop(Conn* c) {
    error_code ec;
    c->sock.close(ec);
    if (auto it = per_host.find(c->key); it != per_host.end() && it->second > 0 && --it->second == 0) ++empty_hosts;
    const std::size_t i = c->index;
    if (i + 1 != conns.size()) {
      conns[i] = std::move(conns.back());
      conns[i]->index = i;
    }
    conns.pop_back();
  }

  void drop_idle(Conn* c) {
    std::erase(*c->idle, c);
    drop(c);
  }

  // Forgets the hosts left without a connection (their idle lists are empty, and no connection
  // points at them), once they are half of those known: the walk costs no more than the drops
  // that emptied them, and upstreams that come and go leave nothing behind.
  void forget_empty_hosts() {
    if (empty_hosts == 0 || empty_hosts * 2 < per_host.size()) return;
    for (auto it = per_host.begin(); it != per_host.end();) {
      if (it->second != 0) {
        ++it;
        continue;
      }
      idle.erase(it->first);
      it = per_host.erase(it);
    }
    empty_hosts = 0;
    last_key.clear();
    last_list = nullptr;
  }

  // Closes connections whose operation is past its deadline (the operation then ends as a
  // time-out) and idle ones past the idle time-out, and forgets hosts left without a connection;
  // runs while any connection is open.
  static asio::awaitable<void> sweep(std::shared_ptr<State> st) {
    while (!st->stopped && !st->conns.empty()) {
      st->timer.expires_after(kIdleSweepInterval);
      error_code ec;
      co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (st->stopped) break;
      const SteadyTp now = steady_now();
      for (std::size_t i = 0; i < st->conns.size();) {
        Conn* c = st->conns[i].get();
        if (c->busy) {
          if (c->deadline <= now && !c->timed_out) {
            c->timed_out = true;
            error_code ignore;
            c->sock.close(ignore);
          }
          ++i;
        } else if (now - c->idle_since >= st->opts.idle_timeout) {
          st->drop_idle(c);  // moves the last connection to i
        } else {
          ++i;
        }
      }
      st->forget_empty_hosts();
    }
    st->forget_empty_hosts();
    st->sweeping = false;
  }
};

namespace {

using State = KeepAliveClient::State;

}  // namespace

// The reader's way into a reply.
struct KeepAliveReplyAccess {
  static std::vector<KeepAliveReply::Place>& fields(KeepAliveReply& r) { return r.fields_; }
  static void keep_head(KeepAliveReply& r, std::string_view head, std::uint32_t reason_at, std::size_t reason_size) {
    r.head_.assign(head);
    r.reason_ = {reason_at, static_cast<std::uint32_t>(reason_size), 0, 0};
  }
};

std::optional<std::string_view> KeepAliveReply::header(std::string_view name) const {
  for (const Place& f : fields_) {
    const std::string_view n = at(f.name_at, f.name_size);
    if (iequals(n, name)) return at(f.value_at, f.value_size);
  }
  return std::nullopt;
}

void KeepAliveReply::move_to(ClientResponse& out) {
  out = ClientResponse();
  out.status = status;
  out.reason.assign(at(reason_.name_at, reason_.name_size));
  out.headers.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) out.headers.emplace_back(std::string(name(i)), std::string(value(i)));
  out.body = std::move(body);
}

namespace {

[[gnu::noinline]] void grow(Conn& c) {
  if (c.begin > 0) {
    std::memmove(c.buf.get(), c.buf.get() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
    if (c.end < c.cap) return;
  }
  std::size_t cap = c.cap ? c.cap * 2 : kReadChunk;
  auto next = std::make_unique<char[]>(cap);
  if (c.end) std::memcpy(next.get(), c.buf.get(), c.end);
  c.buf = std::move(next);
  c.cap = cap;
}

// Ends one read of the reply (`n` bytes at the buffer's end, within the read time-out of `d`).
// False at the end of the stream when `eof_ends` (a body that runs until the close), else throws
// on any failure.
[[noreturn, gnu::cold, gnu::noinline]] void read_failed(const State& st, const Conn& c, const detail::Deadline& d,
                                                      const error_code& ec) {
  const ClientErrc tcode = d.is_total ? ClientErrc::total_timeout : ClientErrc::read_timeout;
  const ClientErrc code = c.timed_out ? tcode : detail::classify_transport_error(ec, false, tcode);
  fail(code, code == tcode ? "no reply within " + detail::ms_text(d.is_total ? st.opts.timeouts.total : st.opts.timeouts.read)
                           : "reading the reply" + detail::transport_why(code, ec));
}

// False at the end of the stream when `eof_ends`, else throws.
[[gnu::noinline]] bool read_ended(const State& st, const Conn& c, const detail::Deadline& d, const error_code& ec,
                                  bool eof_ends) {
  if (ec == asio::error::eof && eof_ends && !c.timed_out) return false;
  read_failed(st, c, d, ec);
}

bool took_bytes(const State& st, Conn& c, const detail::Deadline& d, const error_code& ec, std::size_t n, Progress& pr,
                bool eof_ends) {
  c.end += n;
  if (n > 0) pr.got_reply_bytes = true;
  if (!ec) [[likely]] return true;
  return read_ended(st, c, d, ec, eof_ends);
}

asio::awaitable<Conn*> connect(std::shared_ptr<State> st, const KeepAliveRequest& r, std::string_view key,
                               SteadyTp total) {
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(r.host), ec);
  if (ec) no_host(r.host);
  const auto d = detail::phase_deadline(st->opts.timeouts.connect, total);
  const ClientErrc tcode = d.is_total ? ClientErrc::total_timeout : ClientErrc::connect_timeout;
  Conn* c = st->adopt(key, st);
  c->deadline = d.at;
  co_await c->sock.async_connect(tcp::endpoint(addr, r.port), asio::redirect_error(asio::use_awaitable, ec));
  c->deadline = SteadyTp::max();
  if (ec) {
    const ClientErrc code = c->timed_out ? tcode : detail::classify_transport_error(ec, true, tcode);
    std::string where = c->key;
    st->drop(c);
    fail(code, "connect to " + where + detail::transport_why(code, ec));
  }
  c->sock.set_option(tcp::no_delay(true), ec);
  c->sock.non_blocking(true, ec);
  co_return c;
}

using detail::put_text;

// A head buffer's first use, or a longer head than any before.
[[gnu::noinline]] void grow_head(std::string& h, std::size_t size) { h.resize(size); }

// The field names the head writer treats apart, told by their length and first letter before
// the whole name is compared (a trace field shares User-Agent's length).
enum class Named { other, host, user_agent, accept_encoding, connection };
Named named(std::string_view name) {
  if (name.size() != 4 && name.size() != 10 && name.size() != 15) return Named::other;
  switch (name.front() | 0x20) {
    case 'h': return name.size() == 4 && iequals(name, "host") ? Named::host : Named::other;
    case 'u': return iequals(name, "user-agent") ? Named::user_agent : Named::other;
    case 'c': return iequals(name, "connection") ? Named::connection : Named::other;
    case 'a': return iequals(name, "accept-encoding") ? Named::accept_encoding : Named::other;
    default: return Named::other;
  }
}

// put_text for the head's single texts of any length: one copy of its branches, not one per text.
[[gnu::noinline]] char* put_some(char* p, std::string_view text) { return put_text(p, text); }

constexpr std::string_view kHost = "Host: ";

char* put_host(char* p, std::string_view host) {
  p = put_text(p, kHost);
  p = put_some(p, host);
  return put_text(p, "\r\n");
}

// One "name: value" line.
[[gnu::always_inline]] inline char* put_field(char* p, const KeepAliveField& f) {
  p = put_text(p, f.name);
  p = put_text(p, ": ");
  p = put_text(p, f.value);
  return put_text(p, "\r\n");
}

// The caller's fields when it vouches for neither their names nor their values: each checked,
// and the Host, User-Agent, Accept-Encoding and Connection ones looked at.
[[gnu::noinline]] char* put_fields(const KeepAliveRequest& r, char* p, const KeepAliveField* own_host,
                                   std::string_view host, bool& has_ua, bool& has_ae, bool& keep_alive) {
  has_ua = r.plain_fields;
  for (const KeepAliveField& f : r.headers) {
    if (!r.fields_checked && (!detail::is_token(f.name) || !detail::valid_value(f.value))) bad_header(f.name);
    switch (r.plain_fields ? Named::other : named(f.name)) {
      case Named::host:
        if (&f == own_host) p = put_host(p, host);
        continue;
      case Named::user_agent:
        has_ua = true;
        break;
      case Named::accept_encoding:
        has_ae = true;
        break;
      case Named::connection:
        if (detail::connection_word(f.value) == detail::ConnectionWord::close) keep_alive = false;
        break;
      case Named::other:
        break;
    }
    p = put_field(p, f);
  }
  return p;
}

// The request head as HttpClient writes it: Host first (or, when the caller gives Host, in the
// place of its last Host field, with that value), the caller's fields in order, then User-Agent
// and Accept-Encoding when missing, then Content-Length. The room is measured first, then each
// field is checked (unless the caller vouches for them) as it is copied into `h` (grown when
// short, never shrunk); the head is the view returned.
std::string_view write_head(const State& st, const KeepAliveRequest& r, std::string& h, bool& keep_alive) {
  if (!detail::is_token(r.method)) fail(ClientErrc::invalid_request, "bad method");
  static constexpr std::string_view kVersion = " HTTP/1.1\r\n", kUserAgent = "User-Agent: ",
                                    kAcceptEncoding = "Accept-Encoding: gzip, deflate\r\n",
                                    kLength = "Content-Length: ";
  const KeepAliveField* own_host = nullptr;  // the caller's last Host field
  std::size_t fields = 0;
  for (const KeepAliveField& f : r.headers) {
    fields += f.name.size() + f.value.size() + 4;
    if (!r.plain_fields && f.name.size() == 4 && iequals(f.name, "host")) own_host = &f;
  }
  const std::string_view host = own_host ? own_host->value : r.host_header;
  const std::string_view agent = st.opts.user_agent;
  char digits[24];
  std::string_view length;
  if (!r.body.empty() || iequals(r.method, "POST") || iequals(r.method, "PUT") || iequals(r.method, "OPTIONS"))
    length = std::string_view(digits, std::to_chars(digits, digits + sizeof digits, r.body.size()).ptr);
  // With both defaults and the length, whether or not they are written.
  const std::size_t size = r.method.size() + 1 + r.target.size() + kVersion.size() + kHost.size() + host.size() + 2 +
                           fields + kUserAgent.size() + agent.size() + 2 + kAcceptEncoding.size() + kLength.size() +
                           length.size() + 2 + 2;
  if (h.size() < size) [[unlikely]] grow_head(h, size);

  char* const start = h.data();
  char* p = put_some(start, r.method);
  *p++ = ' ';
  p = put_some(p, r.target);
  p = put_text(p, kVersion);
  if (!own_host) p = put_host(p, host);
  bool has_ua = true, has_ae = false;
  if (r.plain_fields && r.fields_checked) [[likely]] {
    for (const KeepAliveField& f : r.headers) {
      p = put_field(p, f);
    }
  } else {
    p = put_fields(r, p, own_host, host, has_ua, has_ae, keep_alive);
  }
  if (!has_ua && !agent.empty()) {
    p = put_text(p, kUserAgent);
    p = put_some(p, agent);
    p = put_text(p, "\r\n");
  }
  if (!has_ae && st.opts.decompress) p = put_text(p, kAcceptEncoding);
  if (!length.empty()) {
    p = put_text(p, kLength);
    p = put_some(p, length);
    p = put_text(p, "\r\n");
  }
  p = put_text(p, "\r\n");
  return {start, static_cast<std::size_t>(p - start)};
}

// Nothing sent: 0 when the socket's buffer is full, else throws.
[[gnu::noinline]] std::size_t send_stalled(const error_code& ec, Progress& pr) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  pr.write_failed = true;
  const ClientErrc code = detail::classify_transport_error(ec, false, ClientErrc::write_timeout);
  fail(code, "sending the request" + detail::transport_why(code, ec));
}

// Most requests fit the socket's buffer: one direct send, no trip through the scheduler and no
// coroutine. False when only `sent` bytes went out (send_rest sends the others); throws on a failure.
bool send_now(Conn& c, std::string_view head, std::string_view body, Progress& pr, std::size_t& sent) {
  error_code ec;
  std::size_t n = 0;
  if (body.empty()) {
    n = c.sock.write_some(asio::buffer(head.data(), head.size()), ec);
  } else {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
    n = c.sock.write_some(bufs, ec);
  }
  if (ec) [[unlikely]] n = send_stalled(ec, pr);
  sent = n;
  return n == head.size() + body.size();
}

asio::awaitable<void> send_rest(const State& st, Conn& c, std::string_view head, std::string_view body, std::size_t n,
                                SteadyTp total, Progress& pr) {
  const auto d = detail::phase_deadline(st.opts.timeouts.read, total);
  c.deadline = d.at;
  std::string_view rest_head = n < head.size() ? head.substr(n) : std::string_view();
  std::string_view rest_body = body.substr(n > head.size() ? n - head.size() : 0);
  std::array<asio::const_buffer, 2> rest{asio::buffer(rest_head.data(), rest_head.size()),
                                         asio::buffer(rest_body.data(), rest_body.size())};
  error_code ec;
  co_await asio::async_write(c.sock, rest, asio::redirect_error(asio::use_awaitable, ec));
  c.deadline = SteadyTp::max();
  if (ec) {
    pr.write_failed = true;
    const ClientErrc tcode = d.is_total ? ClientErrc::total_timeout : ClientErrc::write_timeout;
    const ClientErrc code = c.timed_out ? tcode : detail::classify_transport_error(ec, false, tcode);
    fail(code, "sending the request" + detail::transport_why(code, ec));
  }
}

// The status line of a reply head; throws when it is not one.
int read_status(const detail::HeadView& hv) {
  const int status = detail::read_status_line(hv);
  if (status == 0) fail(ClientErrc::protocol_error, "reading the reply (bad version)");
  if (status < 0) fail(ClientErrc::protocol_error, "reading the reply (bad status)");
  return status;
}

void append_body(const State& st, KeepAliveReply& out, std::string_view part) {
  if (out.body.size() + part.size() > st.opts.max_body_bytes) fail(ClientErrc::body_too_large, "reading the reply");
  out.body.append(part);
}

// Room for field i of a reply with more fields than the one before (within the capacity kept).
template <class Places>
[[gnu::noinline]] void more_places(Places& places, std::size_t i) {
  places.resize(std::max(i + 1, places.capacity()));
}

// One reply read from a connection's buffer as its bytes arrive; the caller reads more bytes
// whenever step() asks for them (no coroutine of its own).
struct ReplyReader {
  enum class Need { bytes, bytes_or_end, nothing };
  enum class Stage { head, length, chunked, until_close, done };
  Stage stage = Stage::head;
  bool keep_alive = false;
  std::uint8_t interims = 0;  // interim replies read (in the padding after keep_alive)
  static_assert(detail::kMaxInterimReplies < 255);
  std::uint64_t length = 0;
  // Bytes of a head arriving in pieces already known to hold no blank line: the next read is
  // looked at only past them, so a peer sending its head a byte at a time is not parsed anew
  // from the start on every byte.
  std::size_t head_seen = 0;
  detail::ChunkedDecoder decoder;

  // The stream ended where a body that runs until the close may end.
  void end_of_stream() { stage = Stage::done; }

  Need step(const State& st, Conn& c, std::string_view method, KeepAliveReply& out) {
    switch (stage) {
      case Stage::head:
        if (!read_head(st, c, method, out)) return Need::bytes;
        return step(st, c, method, out);
      case Stage::length: {
        const std::string_view have = c.unread();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have.size(), length - out.body.size()));
        out.body.append(have.data(), take);
        c.consume(take);
        if (out.body.size() != length) return Need::bytes;
        stage = Stage::done;
        return Need::nothing;
      }
      case Stage::chunked:
        return chunks(st, c, out);
      case Stage::until_close:
        return until_close(st, c, out);
      case Stage::done:
        break;
    }
    return Need::nothing;
  }

  // The other framings, kept apart from the usual one's path.
  [[gnu::noinline]] Need chunks(const State& st, Conn& c, KeepAliveReply& out) {
    std::size_t used = 0;
    const auto r = decoder.feed(c.unread(), used, out.body, st.opts.max_body_bytes);
    c.consume(used);
    if (r == detail::ChunkedDecoder::Result::done) {
      stage = Stage::done;
      return Need::nothing;
    }
    if (r == detail::ChunkedDecoder::Result::invalid) {
      if (decoder.too_large()) fail(ClientErrc::body_too_large, "reading the reply");
      fail(ClientErrc::protocol_error, "reading the reply (bad chunk)");
    }
    return Need::bytes;
  }
  [[gnu::noinline]] Need until_close(const State& st, Conn& c, KeepAliveReply& out) {
    append_body(st, out, c.unread());
    c.consume(c.end - c.begin);
    return Need::bytes_or_end;
  }

  // The final reply's head (interim ones skipped) and its framing; false while it is not whole.
  bool read_head(const State& st, Conn& c, std::string_view method, KeepAliveReply& out) {
    for (;;) {
      detail::HeadView hv;
      std::size_t fields = 0;
      detail::ReplyFramingReader framing;  // fed in the same pass
      const std::string_view in = c.unread();
      if (head_seen != 0 && in.size() <= st.opts.max_header_bytes &&
          in.find("\r\n\r\n", head_seen > 3 ? head_seen - 3 : 0) == std::string_view::npos) [[unlikely]] {
        head_seen = in.size();
        return false;
      }
      auto& places = KeepAliveReplyAccess::fields(out);
      const auto place = [base = in.data()](std::string_view part) { return static_cast<std::uint32_t>(part.data() - base); };
      const auto parsed = detail::parse_reply_head(in, st.opts.max_header_bytes, hv, fields,
                                                   [&](std::size_t i, std::string_view k, std::string_view v) {
                                                     if (i == 0) framing = {};  // the fields again, from the first
                                                     framing.add(k, v);
                                                     if (i >= places.size()) [[unlikely]] more_places(places, i);
                                                     places[i] = {place(k), static_cast<std::uint32_t>(k.size()), place(v),
                                                                  static_cast<std::uint32_t>(v.size())};
                                                   });
      if (parsed == detail::HeadParse::partial) {
        head_seen = in.size();
        return false;
      }
      if (parsed == detail::HeadParse::too_large)
        fail(ClientErrc::protocol_error, "reading the reply (header limit exceeded)");
      if (parsed == detail::HeadParse::invalid) fail(ClientErrc::protocol_error, "reading the reply (bad reply head)");
      const int status = read_status(hv);
      places.erase(places.begin() + static_cast<std::ptrdiff_t>(fields), places.end());  // never grows
      KeepAliveReplyAccess::keep_head(out, in.substr(0, hv.size), place(hv.start[2]), hv.start[2].size());
      out.status = status;
      const bool http10 = hv.start[0] == "HTTP/1.0";
      c.consume(hv.size);
      head_seen = 0;
      if (status < 200 && status != 101) [[unlikely]] {
        detail::count_interim(interims);
        continue;
      }

      detail::ReplyFraming rf;
      if (!framing.done(method, status, http10, rf))
        fail(ClientErrc::protocol_error, "reading the reply (bad Content-Length)");
      keep_alive = rf.keep_alive;
      out.body.clear();
      // The body of the last reply usually left with it: a spare of the thread's instead.
      if (rf.body != detail::BodyFraming::none &&
          (rf.body != detail::BodyFraming::length || out.body.capacity() < rf.length)) {
        std::string spare = spare_body();
        if (spare.capacity() > out.body.capacity()) out.body.swap(spare);
        recycle_body(std::move(spare));
      }
      switch (rf.body) {
        case detail::BodyFraming::none:
          stage = Stage::done;
          break;
        case detail::BodyFraming::length:
          if (rf.length > st.opts.max_body_bytes) fail(ClientErrc::body_too_large, "reading the reply");
          length = rf.length;
          stage = Stage::length;
          break;
        case detail::BodyFraming::chunked:
          stage = Stage::chunked;
          break;
        case detail::BodyFraming::until_close:
          keep_alive = false;
          stage = Stage::until_close;
          break;
      }
      return true;
    }
  }
};

// A request head buffer borrowed from the client for one exchange.
struct LentHead {
  explicit LentHead(State& s) : st(s) {
    if (!st.spare_heads.empty()) {
      text = std::move(st.spare_heads.back());
      st.spare_heads.pop_back();
    }
  }
  ~LentHead() {
    if (st.spare_heads.size() < 64) st.spare_heads.push_back(std::move(text));
  }
  State& st;
  std::string text;
};

bool retriable(const ClientError& e, const Progress& pr, bool idempotent) {
  auto code = e.errc();
  if (code != ClientErrc::connection_reset && code != ClientErrc::server_disconnected) return false;
  if (pr.got_reply_bytes) return false;
  return pr.write_failed || idempotent;
}

}  // namespace

KeepAliveClient::KeepAliveClient(asio::any_io_executor io_thread, ClientOptions options)
    : st_(std::make_shared<State>(std::move(io_thread), std::move(options))) {}

std::size_t KeepAliveClient::hosts() const { return st_->per_host.size(); }

KeepAliveClient::~KeepAliveClient() {
  st_->stopped = true;
  error_code ec;
  st_->timer.cancel();
  for (auto& c : st_->conns) c->sock.close(ec);
}

namespace {
// A dotted IPv4 address: four decimal parts of 0..255 without leading zeros.
bool dotted_ipv4(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (p == end || *p++ != '.')) return false;
    const char* const first = p;
    unsigned value = 0;
    for (unsigned digit; p != end && p - first < 3 && (digit = static_cast<unsigned>(*p - '0')) < 10; ++p)
      value = value * 10 + digit;
    if (p == first || value > 255 || (*first == '0' && p - first > 1)) return false;
  }
  return p == end;
}
}  // namespace

bool KeepAliveClient::takes_host(std::string_view host) {
  // The usual case, a dotted IPv4 address, without a string and the resolver library's parse.
  if (dotted_ipv4(host)) return true;
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The whole exchange in one frame: the head written, sent on a kept-alive connection (or a new
// one), the reply read as it arrives; a reused connection that turns out closed is tried once
// more on a new one when that cannot repeat a request the upstream took.
asio::awaitable<bool> KeepAliveClient::exchange(const KeepAliveRequest& r, ClientResponse& out) {
  KeepAliveReply reply;
  if (!co_await exchange(r, reply)) co_return false;
  reply.move_to(out);
  co_return true;
}

asio::awaitable<bool> KeepAliveClient::exchange(const KeepAliveRequest& r, KeepAliveReply& out) {
  std::shared_ptr<State> st = st_;  // alive while this exchange is
  const ClientOptions& o = st->opts;
  // The clock is read where time may have passed: here, after each wait, and the reading serves
  // every deadline and time stamp until the next wait.
  SteadyTp now = steady_now();
  const SteadyTp total = o.timeouts.total.count() > 0 ? now + o.timeouts.total : SteadyTp::max();
  const bool idempotent = detail::idempotent_method(r.method);
  bool keep_alive = true;
  LentHead head(*st);
  const std::string_view head_text = write_head(*st, r, head.text, keep_alive);
  // The pool key, host ":" port.
  char key_text[80];
  if (r.host.size() > 64) [[unlikely]] no_host(r.host);
  std::memcpy(key_text, r.host.data(), r.host.size());
  key_text[r.host.size()] = ':';
  char* key_end = std::to_chars(key_text + r.host.size() + 1, key_text + sizeof key_text, r.port).ptr;
  const std::string_view key(key_text, static_cast<std::size_t>(key_end - key_text));
  for (int attempt = 0;; ++attempt) {
    Conn* c = attempt == 0 ? st->take_idle(key, !idempotent, now) : nullptr;
    const bool reused = c != nullptr;
    if (!c) [[unlikely]] {
      if (!st->room_for(key)) co_return false;
      c = co_await connect(st, r, key, total);
      now = steady_now();
    }
    Progress pr;
    std::optional<ClientError> err;
    bool reusable = false;
    try {
      std::size_t sent = 0;
      if (!send_now(*c, head_text, r.body, pr, sent)) [[unlikely]] {
        co_await send_rest(*st, *c, head_text, r.body, sent, total, pr);
        now = steady_now();
      }
      ReplyReader reply;
      for (ReplyReader::Need need; (need = reply.step(*st, *c, r.method, out)) != ReplyReader::Need::nothing;) {
        if (c->end == c->cap) [[unlikely]] grow(*c);
        const auto d = detail::phase_deadline(o.timeouts.read, total, now);
        c->deadline = d.at;
        // The connection is this io thread's, so its read resumes the exchange directly.
        const detail::ReadResult got =
            co_await detail::read_some(c->sock, asio::buffer(c->buf.get() + c->end, c->cap - c->end));
        now = steady_now();
        c->deadline = SteadyTp::max();
        if (!took_bytes(*st, *c, d, got.ec, got.n, pr, need == ReplyReader::Need::bytes_or_end)) reply.end_of_stream();
      }
      reusable = reply.keep_alive && c->begin == c->end;
    } catch (const ClientError& e) {
      err = e;
    }
    if (!err) [[likely]] {
      st->release(c, reusable && keep_alive, now);
      co_return true;
    }
    st->drop(c);
    if (reused && attempt == 0 && retriable(*err, pr, idempotent)) continue;
    throw *err;
  }
}

}  // namespace qv::http
