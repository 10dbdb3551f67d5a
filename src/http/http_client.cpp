/*
 * Sends HTTP/1.1 requests over pooled TCP, TLS and Unix-socket connections and returns either a
 * whole reply or a body stream. A URL becomes a Target; acquire waits for a host permit and a
 * client permit, then takes an idle connection or makes one, and the resulting ClientLease hands
 * it back or closes it. Whole replies go through run_request, exchange and exchange_on; streams go
 * through open_once and ClientStream::read. Both paths share the head parsing, the single retry on
 * a stale connection, and next_hop for redirects. Pools, DNS answers and TLS contexts live in Impl
 * behind one mutex, which is not held across a co_await.
 */
#include "http/http_client.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include "http/async_utils.hpp"
#include "http/content_decoder.hpp"
#include "http/detail/client_errors.hpp"
#include "http/detail/h1.hpp"
#include "http/headers.hpp"

namespace qv::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyTp = std::chrono::steady_clock::time_point;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;
using bsys_error = boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Internals

namespace {

// classify tells connect apart from the other two; that decides whether an error with no mapping
// of its own becomes connect_failed or io_error.
enum class Phase { connect, write, read };

[[noreturn]] void fail(ClientErrc e, const std::string& detail) { throw ClientError(e, detail); }

using detail::ms_text;
using detail::valid_token;
using detail::valid_value;

// timeout_code is what a timed-out operation is reported as, so callers choose it beforehand from
// the limit that applies: the phase's own or the total one.
ClientErrc classify(const bsys_error& ec, Phase phase, ClientErrc timeout_code) {
  return detail::classify_transport_error(ec, phase == Phase::connect, timeout_code);
}

std::string why(ClientErrc code, const bsys_error& ec) { return detail::transport_why(code, ec); }

}  // namespace

namespace detail {

// The order of the tests matters. The specific errors come first, then whole categories, then a
// fallback that depends on the phase. A new mapping for a single error has to stand above the
// category tests, or it is never reached.
ClientErrc classify_transport_error(const boost::system::error_code& ec, bool connecting, ClientErrc timeout_code) {
  namespace ae = asio::error;
  if (ec == beast::error::timeout) return timeout_code;
  if (ec == ae::connection_refused) return ClientErrc::connection_refused;
  if (ec == ae::connection_reset || ec == ae::broken_pipe || ec == ae::connection_aborted)
    return ClientErrc::connection_reset;
  // A peer that closes cleanly, in the middle of a message or without a TLS close notice gives the
  // same code. retriable relies on this to recognise a kept-alive connection that had gone stale.
  if (ec == ae::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == ssl::error::stream_truncated)
    return ClientErrc::server_disconnected;
  if (ec == ae::host_not_found || ec == ae::host_not_found_try_again || ec == ae::no_data || ec == ae::no_recovery)
    return ClientErrc::host_not_found;
  if (ec == ae::host_unreachable || ec == ae::network_unreachable) return ClientErrc::host_unreachable;
  if (ec == ae::operation_aborted) return ClientErrc::cancelled;
  if (ec == bhttp::error::body_limit) return ClientErrc::body_too_large;
  // OpenSSL packs library and reason into one number, so the reason is extracted before it is
  // compared. Certificate failures get their own code; the rest of this category is tls_error.
  if (ec.category() == asio::error::get_ssl_category()) {
    if (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      return ClientErrc::tls_certificate;
    return ClientErrc::tls_error;
  }
  // Compares categories, with bad_version serving just to name Beast's HTTP category. What is left
  // of that category here is malformed input, because the end-of-stream, partial-message and
  // body-limit errors were mapped above.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) return ClientErrc::protocol_error;
  return connecting ? ClientErrc::connect_failed : ClientErrc::io_error;
}

// Gives the system's message in brackets, with a leading blank so that it can be appended
// directly, for the codes that cover many causes. For codes that already say what happened, such
// as connection_refused, it gives an empty string.
std::string transport_why(ClientErrc code, const boost::system::error_code& ec) {
  switch (code) {
    case ClientErrc::connect_failed:
    case ClientErrc::io_error:
    case ClientErrc::tls_error:
    case ClientErrc::tls_certificate:
    case ClientErrc::protocol_error:
    case ClientErrc::host_not_found: return " (" + ec.message() + ")";
    default: return "";
  }
}

bool idempotent_method(std::string_view m) {
  if (m == "GET") return true;  // as nearly every request is sent
  // The length picks at most two candidates to compare. POST (4), PATCH (5) and CONNECT (7) share
  // a length with a listed method but fail its comparison, so they count as not repeatable.
  switch (m.size()) {
    // GET appears again for other spellings such as "get", which the exact comparison above does
    // not match.
    case 3: return iequals(m, "GET") || iequals(m, "PUT");
    case 4: return iequals(m, "HEAD");
    case 5: return iequals(m, "TRACE");
    case 6: return iequals(m, "DELETE");
    case 7: return iequals(m, "OPTIONS");
    default: return false;
  }
}

bool valid_token(std::string_view s) { return is_token(s); }
// Rejects CR, LF and NUL. A line break inside a value would end the header line and let the rest
// of the value be read as further fields or as the body.
bool valid_value(std::string_view s) {
  if (s.empty()) return true;
#if defined(__SSE2__)
  return every_byte(s.data(), s.size(), [](__m128i v) {
    const __m128i cr = _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'));
    const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    const __m128i nul = _mm_cmpeq_epi8(v, _mm_setzero_si128());
    // movemask sets one bit for each forbidden byte, and the xor turns that into one bit for each
    // allowed byte. With a line feed at position 3 the mask is 0x0008 and the result 0xfff7; a
    // block without forbidden bytes gives 0xffff.
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(cr, lf), nul)) ^ 0xffff;
  });
#else
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
#endif
}

}  // namespace detail

namespace {


// Parses without any look-up, so a host name simply yields an error. connect uses it to leave out
// the TLS server name for addresses, which that extension does not permit.
bool is_ip_literal(const std::string& host) {
  bsys_error ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool idempotent(std::string_view m) { return detail::idempotent_method(m); }

// Where a request goes, taken from its URL.
struct Target {
  bool tls = false;
  std::string host;         // to resolve and verify (no brackets)
  // Keeps the brackets of an IPv6 address, unlike host, and leaves out the scheme's default port.
  std::string host_header;  // host[:port]
  std::uint16_t port = 0;
  std::string target;       // path and query
  std::string unix_path;
  // The URL without its fragment. Relative Location values are resolved against it, and it is
  // reported as the reply's url.
  boost::urls::url url;
  // Decides in next_hop whether credentials go along to the next hop. Scheme, host and port all
  // count, so a move from https to http on one host is a change of origin.
  std::string origin() const { return unix_path.empty() ? (tls ? "https://" : "http://") + host_header : "unix:" + unix_path; }
};

// Turns a parsed URL into the parts needed to connect and to write the request line, or throws
// invalid_url. Used for the caller's URL and again for each redirect, so a rule added here holds
// for both.
Target make_target(boost::urls::url u, const std::string& unix_socket) {
  Target t;
  std::string scheme = u.scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http+unix") {
    t.unix_path = u.host();  // the decoded host is the socket path
    if (t.unix_path.empty()) fail(ClientErrc::invalid_url, "no socket path in " + std::string(u.buffer()));
    t.host = t.host_header = "localhost";
  } else if (scheme == "http" || scheme == "https") {
    t.tls = scheme == "https";
    if (u.host_type() == boost::urls::host_type::ipv6) t.host = u.host_ipv6_address().to_string();
    else t.host = u.host_address();
    if (t.host.empty()) fail(ClientErrc::invalid_url, "no host in " + std::string(u.buffer()));
    std::uint16_t def = t.tls ? 443 : 80;
    t.port = u.has_port() ? u.port_number() : def;
    // An empty port, or one too large for 16 bits, also arrives here as 0, so this test catches
    // malformed ports as well as a literal 0.
    if (u.has_port() && t.port == 0) fail(ClientErrc::invalid_url, "bad port in " + std::string(u.buffer()));
    t.host_header = std::string(u.encoded_host_and_port());
    if (t.port == def && u.has_port()) t.host_header = std::string(u.encoded_host());
    t.unix_path = unix_socket;
  } else {
    fail(ClientErrc::invalid_url, "unsupported scheme in " + std::string(u.buffer()));
  }
  // Fragments are not sent to servers. Removing it before the URL is stored also keeps it out of
  // the base for redirects and out of the reported url.
  u.remove_fragment();
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  t.url = std::move(u);
  return t;
}

Target parse_target(const std::string& url, const HeaderList& query, const std::string& unix_socket) {
  auto r = boost::urls::parse_uri(url);
  if (!r) fail(ClientErrc::invalid_url, "cannot parse URL " + url);
  boost::urls::url u(*r);
  // Extra parameters follow those already in the URL: "/p?a=1" with b=2 gives "/p?a=1&b=2". The
  // params view takes care of the escaping.
  for (const auto& [k, v] : query) u.params().append({k, v});
  return make_target(std::move(u), unix_socket);
}

// Joins the TLS options that shape a context or a handshake. The text keys both the context cache
// and the pools, so a new option that affects either must be added here; otherwise a request could
// be given a connection made under different verification rules.
std::string tls_key(const TlsOptions& o) {
  return std::string(o.verify ? "v" : "n") + '\n' + o.ca_file + '\n' + o.client_cert_file + '\n' + o.client_key_file +
         '\n' + o.server_name;
}

// Effective settings of one request.
struct Settings {
  // These initial values matter where no client is at hand, as in redirect_settings; settings_for
  // overwrites every field from the request or the client options.
  Timeouts timeouts;
  bool follow = true;
  int max_redirects = 10;
  bool decompress = true;
  TlsOptions tls;
};

using detail::Deadline;
using detail::phase_deadline;

// The expiry belongs to the lowest layer and stays in force for later operations until it is
// replaced. That is why connect clears it before handing a stream out, and why every write and
// read sets its own.
template <class Stream>
void set_expiry(Stream& s, const Deadline& d) {
  auto& low = beast::get_lowest_layer(s);
  if (d.at == SteadyTp::max()) low.expires_never();
  else low.expires_at(d.at);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections and the pool

struct PooledConnection {
  // Code that works on the stream goes through std::visit, so one template serves all three
  // transports. A connection is passed around by unique_ptr and is not copied or moved itself.
  std::variant<TcpStream, TlsStream, UnixStream> stream;
  // Holds bytes read beyond what a parser consumed. It must stay with the connection from one
  // parser to the next, since the start of a body often arrives together with the head.
  beast::flat_buffer buffer;
  std::string key;
  asio::any_io_executor ex;
  SteadyTp idle_since{};
  // Points at Impl::open, so the Impl has to outlive each connection.
  std::atomic<std::size_t>* open_counter = nullptr;

  // Does not raise the counter: connect did that before it began connecting. From here on the
  // destructor is responsible for lowering it.
  template <class S>
  PooledConnection(S&& s, std::string k, asio::any_io_executor e, std::atomic<std::size_t>* counter)
      : stream(std::forward<S>(s)), key(std::move(k)), ex(std::move(e)), open_counter(counter) {
    // Reads take what the buffer can hold: a small one would cost a syscall per 512 bytes.
    buffer.reserve(16384);
  }
  ~PooledConnection() {
    if (open_counter) open_counter->fetch_sub(1);
  }
  int fd() {
    return std::visit([](auto& s) { return static_cast<int>(beast::get_lowest_layer(s).socket().native_handle()); },
                      stream);
  }
  // An idle connection is usable when the peer has neither closed it nor sent anything unasked.
  bool alive() {
    // Bytes left over with no request outstanding belong to no reply that is expected, so the next
    // exchange would misread them as its own.
    if (buffer.size() > 0) return false;
    int f = fd();
    if (f < 0) return false;
    char b;
    // Peeks one byte without waiting. A result of 0 means the peer closed, 1 means it sent
    // something unasked, and EAGAIN means the connection is quiet and open, which is the one case
    // that counts as alive.
    ssize_t r = ::recv(f, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct ClientHostPool {
  // cap bounds the leases in use for this host. Idle connections hold no permit; a lease must get
  // one before it takes a connection from the queue.
  explicit ClientHostPool(std::size_t cap) : sem(cap) {}
  AsyncSemaphore sem;
  std::deque<std::unique_ptr<PooledConnection>> idle;  // back: most recently used
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor h, ClientOptions o, std::shared_ptr<Clock> c)
      : home(std::move(h)), opts(std::move(o)), clock(c ? std::move(c) : Clock::system()),
        total_sem(opts.max_connections), sweeper(home) {}

  asio::any_io_executor home;
  // Must stay ahead of total_sem: members are built in declaration order, and total_sem reads its
  // limit from opts because the constructor argument has been moved from by then.
  ClientOptions opts;
  // Measures idle times and the age of DNS entries. Network deadlines use
  // std::chrono::steady_clock directly, since they are handed to Asio timers.
  std::shared_ptr<Clock> clock;
  std::atomic<std::size_t> open{0};  // before the pools: connections decrement it when destroyed
  std::atomic<std::uint64_t> connects{0};
  std::atomic<std::uint64_t> reuses{0};
  AsyncSemaphore total_sem;

  std::mutex mu;  // guards everything below
  std::unordered_map<std::string, std::shared_ptr<ClientHostPool>> pools;
  // Total length of all idle queues. Every push to and removal from a queue must adjust it under
  // mu, because make_room and the sweeper's re-arming rely on it.
  std::size_t idle_count = 0;
  bool closed = false;
  asio::steady_timer sweeper;
  // True while a wait is outstanding, so that giving back many connections starts one timer wait
  // and does not keep pushing the sweep further off.
  bool sweeper_armed = false;
  std::unordered_map<std::string, std::shared_ptr<ssl::context>> tls_contexts;
  struct DnsEntry {
    std::vector<tcp::endpoint> endpoints;
    SteadyTp expires;
    // Picks the entry to evict when the cache is full and nothing in it has expired.
    SteadyTp added;
  };
  std::unordered_map<std::string, DnsEntry> dns;

  // Request settings replace the client's as whole values: a request that carries its own tls or
  // timeouts takes nothing of that group from the client options.
  Settings settings_for(const ClientRequest& r) const {
    Settings s;
    s.timeouts = r.timeouts.value_or(opts.timeouts);
    s.follow = r.follow_redirects.value_or(opts.follow_redirects);
    s.max_redirects = r.max_redirects.value_or(opts.max_redirects);
    s.decompress = r.decompress.value_or(opts.decompress);
    s.tls = r.tls.value_or(opts.tls);
    return s;
  }

  // Two requests share connections exactly when their keys are equal. For TLS the options are part
  // of the key, so a connection made without verification does not serve a request that asks for
  // it.
  std::string pool_key(const Target& t, const Settings& s) const {
    if (!t.unix_path.empty()) return "unix:" + t.unix_path;
    std::string k = (t.tls ? "https://" : "http://") + t.host + ":" + std::to_string(t.port);
    if (t.tls) k += "\n" + tls_key(s.tls);
    return k;
  }

  std::shared_ptr<ClientHostPool> pool_for(const std::string& key) {
    std::lock_guard lk(mu);
    auto& p = pools[key];
    // At least one permit, since with a limit of 0 every request to the host would wait until its
    // deadline. sweep compares against the same expression, so the two must change together.
    if (!p) p = std::make_shared<ClientHostPool>(std::max<std::size_t>(1, opts.max_connections_per_host));
    return p;
  }

  // Looks up under the lock, builds without it because certificate files may have to be read, then
  // inserts under the lock. When two callers build the same context at once, emplace keeps the
  // first and both get that one.
  std::shared_ptr<ssl::context> tls_context(const TlsOptions& o) {
    auto key = tls_key(o);
    {
      std::lock_guard lk(mu);
      if (auto it = tls_contexts.find(key); it != tls_contexts.end()) return it->second;
    }
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    try {
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      if (o.verify) {
        ctx->set_verify_mode(ssl::verify_peer);
        if (o.ca_file.empty()) ctx->set_default_verify_paths();
        else ctx->load_verify_file(o.ca_file);
      } else {
        ctx->set_verify_mode(ssl::verify_none);
      }
      if (!o.client_cert_file.empty()) {
        ctx->use_certificate_chain_file(o.client_cert_file);
        // Without a separate key file, the certificate file is expected to hold the private key
        // too.
        ctx->use_private_key_file(o.client_key_file.empty() ? o.client_cert_file : o.client_key_file, ssl::context::pem);
      }
    } catch (const boost::system::system_error& e) {
      fail(ClientErrc::tls_error, std::string("cannot set up TLS: ") + e.what());
    }
    std::lock_guard lk(mu);
    return tls_contexts.emplace(key, ctx).first->second;
  }

  // Takes a kept-alive connection, preferring one made on the caller's executor. check_alive
  // peeks at the socket first (a syscall): needed before a request that may not be sent twice;
  // a safe one is simply sent again on a fresh connection when the peer had closed this one.
  std::unique_ptr<PooledConnection> take_idle(ClientHostPool& pool, const asio::any_io_executor& ex, bool check_alive) {
    std::vector<std::unique_ptr<PooledConnection>> dead;  // closed outside the lock
    std::unique_ptr<PooledConnection> got;
    {
      std::lock_guard lk(mu);
      auto now = clock->steady_now();
      while (!pool.idle.empty() && !got) {
        // Look at a few of the most recent for one on our executor, else take the most recent.
        std::size_t pick = pool.idle.size() - 1;
        // Checks at most the eight newest. With 20 idle connections that is index 19 down to 12;
        // if none was made on ex, pick stays at 19. The limit bounds the time spent under the
        // lock.
        for (std::size_t i = 0; i < std::min<std::size_t>(8, pool.idle.size()); ++i) {
          std::size_t j = pool.idle.size() - 1 - i;
          if (pool.idle[j]->ex == ex) {
            pick = j;
            break;
          }
        }
        auto c = std::move(pool.idle[pick]);
        pool.idle.erase(pool.idle.begin() + static_cast<std::ptrdiff_t>(pick));
        --idle_count;
        // Even without the peek, leftover bytes rule a connection out. A rejected one goes to dead
        // and the loop tries another, until one fits or the queue is empty.
        if (now - c->idle_since >= opts.idle_timeout || (check_alive ? !c->alive() : c->buffer.size() > 0))
          dead.push_back(std::move(c));
        else got = std::move(c);
      }
    }
    return got;
  }

  // Keeps the number of open connections within max_connections by closing the oldest idle one.
  void make_room() {
    // Declared outside the locked block so that the socket is closed after mu has been released.
    std::unique_ptr<PooledConnection> victim;
    {
      std::lock_guard lk(mu);
      // Idle connections count as open but hold no permit. With a limit of 2, one in use and one
      // idle, a request for another host still gets the second permit; open is then 2, so the idle
      // one is closed before connect raises the count again.
      if (open.load() < opts.max_connections || idle_count == 0) return;
      ClientHostPool* oldest = nullptr;
      // Comparing queue fronts is enough, because give_back appends at the back and each front is
      // therefore the longest idle of its pool.
      for (auto& [k, p] : pools)
        if (!p->idle.empty() && (!oldest || p->idle.front()->idle_since < oldest->idle.front()->idle_since))
          oldest = p.get();
      if (!oldest) return;
      victim = std::move(oldest->idle.front());
      oldest->idle.pop_front();
      --idle_count;
    }
  }

  // Takes the pool by shared_ptr, so it stays alive here whatever the map does. idle_since is set
  // before the connection is queued, as the other methods read it from there.
  void give_back(std::shared_ptr<ClientHostPool> pool, std::unique_ptr<PooledConnection> c) {
    c->idle_since = clock->steady_now();
    std::lock_guard lk(mu);
    if (closed) return;  // c is closed on return
    pool->idle.push_back(std::move(c));
    ++idle_count;
    arm_sweeper_locked();
  }

  void arm_sweeper_locked() {
    if (sweeper_armed || closed) return;
    sweeper_armed = true;
    // The lower bound of 100 ms keeps a zero or tiny idle time-out from making the timer fire in a
    // tight loop.
    sweeper.expires_after(std::max<std::chrono::milliseconds>(opts.idle_timeout, std::chrono::milliseconds(100)));
    // Holds a weak pointer, so an armed timer does not keep a discarded client alive.
    sweeper.async_wait([w = weak_from_this()](const bsys_error& ec) {
      if (ec) return;
      if (auto self = w.lock()) self->sweep();
    });
  }

  // Closes idle connections past the idle time-out, and forgets pools with nothing in them.
  void sweep() {
    // Declared before the lock guard and therefore destroyed after it: the sockets close once mu
    // is free. close_idle uses the same order.
    std::vector<std::unique_ptr<PooledConnection>> dead;
    std::lock_guard lk(mu);
    sweeper_armed = false;
    auto now = clock->steady_now();
    for (auto it = pools.begin(); it != pools.end();) {
      auto& idle = it->second->idle;
      while (!idle.empty() && now - idle.front()->idle_since >= opts.idle_timeout) {
        dead.push_back(std::move(idle.front()));
        idle.pop_front();
        --idle_count;
      }
      // A use count of 1 means that the map alone holds the pool. pool_for hands out copies under
      // mu, so the count cannot rise during this test; erasing a pool still in use would give
      // later requests a second semaphore and so exceed the host limit.
      if (idle.empty() && it->second.use_count() == 1 &&
          it->second->sem.available() == std::max<std::size_t>(1, opts.max_connections_per_host))
        it = pools.erase(it);
      else
        ++it;
    }
    // With nothing idle the timer rests until the next give_back arms it.
    if (idle_count > 0) arm_sweeper_locked();
  }

  void close_idle() {
    std::vector<std::unique_ptr<PooledConnection>> dead;
    std::lock_guard lk(mu);
    for (auto& [k, p] : pools)
      while (!p->idle.empty()) {
        dead.push_back(std::move(p->idle.front()));
        p->idle.pop_front();
      }
    idle_count = 0;
  }

  // Leases still out may finish later; closed makes give_back drop their connections, and it stops
  // the sweeper from being armed again.
  void shutdown() {
    close_idle();
    std::lock_guard lk(mu);
    closed = true;
    sweeper.cancel();
  }

  asio::awaitable<std::vector<tcp::endpoint>> resolve(const Target& t, Deadline d, ClientErrc timeout_code);
  asio::awaitable<std::unique_ptr<PooledConnection>> connect(const Target& t, const Settings& s, const std::string& key,
                                                        Deadline d, ClientErrc timeout_code);
};

// A connection taken from the pool, with the permits it holds. Hands the connection back when
// the exchange left it reusable, else closes it.
struct ClientLease {
  // Declared first and so destroyed last: the connection's destructor still lowers a counter
  // inside Impl.
  std::shared_ptr<HttpClient::Impl> impl;
  std::shared_ptr<ClientHostPool> pool;
  AsyncSemaphore::Permit host_permit;
  AsyncSemaphore::Permit total_permit;
  std::unique_ptr<PooledConnection> conn;
  bool reused = false;

  ClientLease() = default;
  ClientLease(ClientLease&&) = default;
  ClientLease& operator=(ClientLease&&) = default;
  ~ClientLease() { finish(false); }
  // May be called repeatedly. The first call moves or resets conn and the permits, so the call
  // from the destructor then finds nothing to do. A lease dropped by an exception closes its
  // connection.
  void finish(bool reusable) {
    if (conn && reusable && impl) impl->give_back(pool, std::move(conn));
    conn.reset();
    // Permits go back after the connection is idle, so a woken waiter finds it.
    host_permit.reset();
    total_permit.reset();
  }
};

asio::awaitable<std::vector<tcp::endpoint>> HttpClient::Impl::resolve(const Target& t, Deadline d,
                                                                        ClientErrc timeout_code) {
  bsys_error ec;
  auto addr = asio::ip::make_address(t.host, ec);
  // An address needs no look-up and takes no place in the cache.
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, t.port)};
  std::string key = t.host + ":" + std::to_string(t.port);
  {
    std::lock_guard lk(mu);
    if (auto it = dns.find(key); it != dns.end()) {
      if (clock->steady_now() < it->second.expires) co_return it->second.endpoints;
      dns.erase(it);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may still run after this coroutine has returned or
  // thrown.
  struct State {
    explicit State(const asio::any_io_executor& e) : resolver(e), timer(e) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto st = std::make_shared<State>(ex);
  if (d.at != SteadyTp::max()) {
    st->timer.expires_at(d.at);
    st->timer.async_wait([st](const bsys_error& e) {
      if (e) return;
      st->timed_out = true;
      st->resolver.cancel();
    });
  }
  auto [rec, results] = co_await st->resolver.async_resolve(t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
  st->timer.cancel();
  // Tested before rec, because the time-out works by cancelling the resolver, and the aborted
  // look-up would otherwise be reported as cancelled by the caller.
  if (st->timed_out) fail(d.is_total ? ClientErrc::total_timeout : timeout_code, "look-up of " + t.host + " timed out");
  if (rec) {
    auto code = classify(rec, Phase::connect, timeout_code);
    fail(code, "cannot resolve " + t.host + why(code, rec));
  }
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
  if (eps.empty()) fail(ClientErrc::host_not_found, "cannot resolve " + t.host);
  {
    std::lock_guard lk(mu);
    auto now = clock->steady_now();
    if (dns.size() >= std::max<std::size_t>(1, opts.dns_cache_size)) {
      // Full: drop expired entries, then the oldest.
      for (auto it = dns.begin(); it != dns.end();) it = it->second.expires <= now ? dns.erase(it) : std::next(it);
      if (dns.size() >= std::max<std::size_t>(1, opts.dns_cache_size)) {
        // A linear search, reached when the cache is full of entries that are still valid. The
        // bound of at least 1 above guarantees that the map is not empty here.
        auto oldest = std::min_element(dns.begin(), dns.end(), [](auto& a, auto& b) { return a.second.added < b.second.added; });
        dns.erase(oldest);
      }
    }
    // Stores the whole list of endpoints, so a cached answer still lets connect try each address.
    dns[key] = DnsEntry{eps, now + opts.dns_ttl, now};
  }
  co_return eps;
}

// Makes one connection within a single deadline that spans look-up, TCP connect and handshake.
// open goes up at the start, so every failure before a PooledConnection exists must lower it by
// hand; after that the destructor does, and lowering it again would count twice.
asio::awaitable<std::unique_ptr<PooledConnection>> HttpClient::Impl::connect(const Target& t, const Settings& s,
                                                                         const std::string& key, Deadline d,
                                                                         ClientErrc timeout_code) {
  auto ex = co_await asio::this_coro::executor;
  auto tcode = d.is_total ? ClientErrc::total_timeout : timeout_code;
  open.fetch_add(1);
  connects.fetch_add(1);
  std::atomic<std::size_t>* counter = &open;
  if (!t.unix_path.empty()) {
    UnixStream us(ex);
    set_expiry(us, d);
    auto [ec] = co_await us.async_connect(asio::local::stream_protocol::endpoint(t.unix_path),
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      open.fetch_sub(1);
      auto code = classify(ec, Phase::connect, tcode);
      fail(code, "connect to unix:" + t.unix_path + why(code, ec));
    }
    us.expires_never();
    co_return std::make_unique<PooledConnection>(std::move(us), key, ex, counter);
  }
  std::vector<tcp::endpoint> eps;
  try {
    eps = co_await resolve(t, d, timeout_code);
  } catch (...) {
    open.fetch_sub(1);
    throw;
  }
  TcpStream ts(ex);
  set_expiry(ts, d);
  // Tries the endpoints in turn until one accepts, all under the one expiry set above.
  auto [ec, ep] = co_await ts.async_connect(eps, asio::as_tuple(asio::use_awaitable));
  std::string where = t.host + ":" + std::to_string(t.port);
  if (ec) {
    open.fetch_sub(1);
    auto code = classify(ec, Phase::connect, tcode);
    fail(code, "connect to " + where + why(code, ec));
  }
  bsys_error ignore;
  // Sends small requests at once instead of waiting to merge them with later data. A failure here
  // costs speed, not correctness, so it is ignored.
  ts.socket().set_option(tcp::no_delay(true), ignore);
  if (!t.tls) {
    ts.expires_never();
    co_return std::make_unique<PooledConnection>(std::move(ts), key, ex, counter);
  }
  // The PooledConnection owns the stream from here, so its destructor keeps the open count right.
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = tls_context(s.tls);
  } catch (...) {
    open.fetch_sub(1);
    throw;
  }
  auto conn = std::make_unique<PooledConnection>(TlsStream(std::move(ts), *ctx), key, ex, counter);
  auto& tls = std::get<TlsStream>(conn->stream);
  // server_name replaces the URL's host both as the name sent to the server and as the name the
  // certificate is checked against.
  std::string name = s.tls.server_name.empty() ? t.host : s.tls.server_name;
  if (!is_ip_literal(name)) SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());
  // A valid chain alone would accept any host's certificate; this callback adds the check of the
  // name.
  if (s.tls.verify) tls.set_verify_callback(ssl::host_name_verification(name));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    auto code = classify(hec, Phase::connect, tcode);
    // Unspecific failures become tls_error, since the TCP connection was already up. Time-outs,
    // resets and certificate errors keep their own codes.
    if (code == ClientErrc::connect_failed || code == ClientErrc::io_error) code = ClientErrc::tls_error;
    fail(code, "TLS handshake with " + where + why(code, hec));
  }
  beast::get_lowest_layer(tls).expires_never();
  co_return conn;
}

// ---------------------------------------------------------------------------------------------
// One exchange

namespace {

// Records how far an attempt got before it failed; retriable reads it to decide whether the
// request may be sent again.
struct Progress {
  bool got_reply_bytes = false;
  bool write_failed = false;
};

// Validates the method and each header before anything is written, and runs before a connection is
// acquired, so a bad request uses no permit.
bhttp::request<bhttp::string_body> build_request(const Target& t, const std::string& method, const HeaderList& headers,
                                                 const std::string& body, const Settings& s, const ClientOptions& o) {
  if (!valid_token(method)) fail(ClientErrc::invalid_request, "bad method");
  bhttp::request<bhttp::string_body> r;
  r.version(11);
  r.method_string(method);
  r.target(t.target);
  r.set(bhttp::field::host, t.host_header);
  bool has_ua = false, has_ae = false;
  for (const auto& [k, v] : headers) {
    if (!valid_token(k) || !valid_value(v)) fail(ClientErrc::invalid_request, "bad header " + k);
    // A Host given by the caller replaces the one from the URL. Other fields are inserted, so
    // repeated names are all sent.
    if (iequals(k, "host")) r.set(bhttp::field::host, v);
    else r.insert(k, v);
    has_ua |= iequals(k, "user-agent");
    has_ae |= iequals(k, "accept-encoding");
  }
  if (!has_ua && !o.user_agent.empty()) r.set(bhttp::field::user_agent, o.user_agent);
  // Offered when the caller named no encodings. A caller's own Accept-Encoding is sent unchanged,
  // and the reply is still decoded when decompress is on.
  if (!has_ae && s.decompress) r.set(bhttp::field::accept_encoding, "gzip, deflate");
  r.body() = body;
  // Sets the framing fields from the actual body, so it has to come after the body is assigned.
  r.prepare_payload();
  return r;
}

template <class Stream>
asio::awaitable<void> write_request(Stream& s, bhttp::request<bhttp::string_body>& req, const Settings& st,
                                    SteadyTp total, Progress& pr) {
  auto d = phase_deadline(st.timeouts.read, total);
  set_expiry(s, d);
  auto [ec, n] = co_await bhttp::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Set before throwing: retriable accepts a failed write for any method, as long as the peer
    // disconnected and no reply byte was seen.
    pr.write_failed = true;
    auto tcode = d.is_total ? ClientErrc::total_timeout : ClientErrc::write_timeout;
    auto code = classify(ec, Phase::write, tcode);
    fail(code, "sending the request" + why(code, ec));
  }
}

// Reads into `parser` until `done(parser)`, each read bounded by the read time-out.
template <class Stream, class Parser, class Done>
asio::awaitable<void> read_until(Stream& s, beast::flat_buffer& buf, Parser& parser, const Settings& st, SteadyTp total,
                                 Progress& pr, Done done) {
  while (!done(parser)) {
    // Renewed for every read, so the read time-out limits silence, not duration. With 30 s, a peer
    // sending something every 20 s can go on until the total deadline.
    auto d = phase_deadline(st.timeouts.read, total);
    set_expiry(s, d);
    auto [ec, n] = co_await bhttp::async_read_some(s, buf, parser, asio::as_tuple(asio::use_awaitable));
    // Never reset, so an interim reply counts too: once the server has answered with anything, the
    // request is not repeated.
    if (parser.got_some()) pr.got_reply_bytes = true;
    // Signals that a caller-supplied buffer is full, which is progress and not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      auto tcode = d.is_total ? ClientErrc::total_timeout : ClientErrc::read_timeout;
      auto code = classify(ec, Phase::read, tcode);
      if (code == ClientErrc::io_error && ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
        code = ClientErrc::protocol_error;
      if (ec == bhttp::error::header_limit) code = ClientErrc::protocol_error;
      fail(code, code == tcode ? "no reply within " + ms_text(d.is_total ? st.timeouts.total : st.timeouts.read)
                               : "reading the reply" + why(code, ec));
    }
  }
}

// The limits belong to the parser object, so this must follow every emplace.
template <class Parser>
void limit_parser(Parser& p, const ClientOptions& o, const std::string& method) {
  // Clamped because the parser takes 32 bits; a plain cast of 4294967296 would give a limit of 0.
  p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX)));
  if (o.max_body_bytes == std::numeric_limits<std::uint64_t>::max()) p.body_limit(boost::none);
  else p.body_limit(o.max_body_bytes);
  // A reply to HEAD may state the length of a body that it does not send, and without this the
  // parser would wait for it.
  if (iequals(method, "HEAD")) p.skip(true);
}

// 101 is left out because it is the final reply: no other HTTP reply follows it on that
// connection.
bool interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// Whether a reply head just read has a length that must be ignored: the parser frames a body
// whose transfer coding is not chunked by its Content-Length, but such a body runs to the close.
template <class Parser>
bool length_overridden(const Parser& p) {
  return !p.is_done() && !p.chunked() && p.content_length() &&
         p.get().find(bhttp::field::transfer_encoding) != p.get().end();
}

// Replaces the parser (its head already taken) by one that reads the rest of the stream as a
// body without a length.
template <class Body>
[[gnu::noinline]] void frame_to_close(std::optional<bhttp::response_parser<Body>>& p, const ClientOptions& o,
                                      const std::string& method) {
  // A minimal head with neither a length nor a transfer coding, which makes the parser take
  // everything up to the close as body. The real status and fields must be copied before this, as
  // the old parser is gone.
  static constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\n\r\n";
  p.emplace();
  limit_parser(*p, o, method);
  beast::error_code ec;
  p->put(asio::buffer(kHead.data(), kHead.size()), ec);
}

void copy_head(const bhttp::response_header<>& h, ClientResponse& r) {
  r.status = static_cast<int>(h.result_int());
  r.reason = std::string(h.reason());
  r.headers.clear();
  // Keeps the order and repeated names, so several Set-Cookie fields stay separate.
  for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

// Runs one exchange on a connection that is already open. reusable is set after the reply has been
// read completely; a throw before or after that still closes the connection, since the caller
// passes the flag on only when it has a result.
template <class Stream>
asio::awaitable<ClientResponse> exchange_on(Stream& s, PooledConnection& c, bhttp::request<bhttp::string_body>& req,
                                            const std::string& method, const Settings& st, const ClientOptions& o,
                                            SteadyTp total, Progress& pr, bool& reusable) {
  co_await write_request(s, req, st, total, pr);
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  bool to_close = false;
  for (int interims = 0;; detail::count_interim(interims)) {
    parser.emplace();
    limit_parser(*parser, o, method);
    bool head_seen = false;
    // Normally reads to the end of the message. The framing is examined once, when the head
    // completes; if its length must be ignored, reading stops there so that no body bytes are
    // consumed under the wrong framing.
    co_await read_until(s, c.buffer, *parser, st, total, pr, [&](auto& p) {
      if (p.is_done()) return true;
      if (head_seen || !p.is_header_done()) return false;
      head_seen = true;
      return to_close = length_overridden(p);
    });
    if (!interim(parser->get().result_int())) break;
  }
  ClientResponse res;
  // Has to precede frame_to_close, which destroys the parser that holds this head.
  copy_head(parser->get(), res);
  if (to_close) [[unlikely]] {
    frame_to_close(parser, o, method);
    co_await read_until(s, c.buffer, *parser, st, total, pr, [](auto& p) { return p.is_done(); });
  }
  auto& msg = parser->get();
  res.body = std::move(msg.body());
  // After a switch of protocols the connection carries no more HTTP exchanges.
  reusable = res.status != 101 && msg.keep_alive() && req.keep_alive() && !parser->need_eof() && c.buffer.size() == 0;
  if (st.decompress) decode_reply_body(res, o.max_body_bytes);
  co_return res;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streams

struct ClientStream::State {
  // Held for as long as the body is being read, so an open stream occupies one host permit and one
  // client permit until it ends, fails, is closed or is destroyed.
  ClientLease lease;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::unique_ptr<ContentDecoder> decoder;
  Settings settings;
  StreamLimits limits;
  // Comes from the stream's max_duration and not from the request's total time-out, which covers
  // just the part up to the head.
  SteadyTp end_at = SteadyTp::max();
  ClientResponse head;
  bool keep_alive = false;
  bool finished = false;
  bool time_limit = false;
  bool closed = false;
};

ClientStream::ClientStream(std::unique_ptr<State> st) : st_(std::move(st)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
// Defined here, where State is complete; the unique_ptr member cannot destroy an incomplete type.
ClientStream::~ClientStream() = default;

int ClientStream::status() const { return st_->head.status; }
const std::string& ClientStream::reason() const { return st_->head.reason; }
const HeaderList& ClientStream::headers() const { return st_->head.headers; }
const std::string& ClientStream::url() const { return st_->head.url; }
bool ClientStream::finished() const { return st_->finished; }
bool ClientStream::time_limit_reached() const { return st_->time_limit; }

// Destroys the connection at once, so no read may be in progress. cancel is the one to use while a
// read is pending.
void ClientStream::close() {
  st_->closed = true;
  st_->lease.finish(false);
}

// Aborts the pending operation but leaves the connection in place, because the suspended read
// still refers to it. That read then fails, closes the lease and throws; reads after it give
// nullopt.
void ClientStream::cancel() {
  st_->closed = true;
  if (st_->lease.conn) std::visit([](auto& s) { beast::get_lowest_layer(s).cancel(); }, st_->lease.conn->stream);
}

namespace {
template <class Stream>
asio::awaitable<std::size_t> stream_read_some(Stream& s, ClientStream::State& st, char* buf, std::size_t cap) {
  auto& p = *st.parser;
  p.get().body().data = buf;
  p.get().body().size = cap;
  auto idle = st.limits.idle_timeout.count() > 0 ? st.limits.idle_timeout : st.settings.timeouts.read;
  auto d = phase_deadline(idle, st.end_at);
  set_expiry(s, d);
  auto [ec, n] = co_await bhttp::async_read_some(s, st.lease.conn->buffer, p, asio::as_tuple(asio::use_awaitable));
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    // Running into the stream's own duration limit is a normal end, reported through the flag,
    // while silence beyond the idle limit throws.
    if (ec == beast::error::timeout && d.is_total) {
      st.time_limit = true;
      co_return 0;
    }
    auto code = classify(ec, Phase::read, ClientErrc::read_timeout);
    fail(code, code == ClientErrc::read_timeout ? "no stream data within " + ms_text(idle) : "reading the stream" + why(code, ec));
  }
  // The parser lowers size by what it has written: with cap 4096 and 1096 left, 3000 bytes
  // arrived. The result can be 0 when just framing, such as a chunk header, was read.
  co_return cap - p.get().body().size;
}
}  // namespace

asio::awaitable<std::optional<std::string>> ClientStream::read() {
  auto& st = *st_;
  for (;;) {
    if (st.finished || st.time_limit || st.closed || !st.lease.conn) co_return std::nullopt;
    if (st.parser->is_done()) {
      st.finished = true;
      // Lets the decoder check that its input is complete, before the connection goes back to the
      // pool.
      if (st.decoder) st.decoder->finish();
      // A body that ran to the close, or bytes beyond its end, leaves nothing the next request
      // could use.
      bool reusable = st.keep_alive && !st.parser->need_eof() && st.lease.conn->buffer.size() == 0;
      st.lease.finish(reusable);
      co_return std::nullopt;
    }
    // At least one byte: with a buffer of size 0 the loop could never make progress.
    std::string chunk(std::max<std::size_t>(1, st.limits.chunk_size), '\0');
    std::size_t n;
    try {
      n = co_await std::visit(
          [&](auto& s) { return stream_read_some(s, st, chunk.data(), chunk.size()); }, st.lease.conn->stream);
    } catch (...) {
      st.lease.finish(false);
      throw;
    }
    if (st.time_limit) {
      st.lease.finish(false);
      co_return std::nullopt;
    }
    chunk.resize(n);
    if (st.decoder && n > 0) {
      std::string out;
      st.decoder->feed(chunk, out);
      chunk = std::move(out);
    }
    // An empty string is not handed out, since callers take nullopt as the end; a decoder may need
    // more input before it yields anything, so the loop reads on.
    if (!chunk.empty()) co_return chunk;
  }
}

// ---------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(asio::any_io_executor home, ClientOptions options, std::shared_ptr<Clock> clock)
    : impl_(std::make_shared<Impl>(std::move(home), std::move(options), std::move(clock))) {}

// Running requests and open streams share ownership of Impl, so they can finish after the client
// is gone; their connections are then closed instead of kept.
HttpClient::~HttpClient() { impl_->shutdown(); }

const ClientOptions& HttpClient::options() const { return impl_->opts; }
asio::any_io_executor HttpClient::executor() const { return impl_->home; }
void HttpClient::close_idle() { impl_->close_idle(); }

PoolStats HttpClient::stats() const {
  PoolStats s;
  s.open = impl_->open.load();
  s.connects = impl_->connects.load();
  s.reuses = impl_->reuses.load();
  // Covers idle_count alone. The atomics are read before it, so the figures need not belong to the
  // same instant.
  std::lock_guard lk(impl_->mu);
  s.idle = impl_->idle_count;
  return s;
}

namespace {

// Gets a connection for `t`: waits for a permit of its host and of the client, then reuses an
// idle connection or makes a new one, all within the connect time-out.
asio::awaitable<ClientLease> acquire(std::shared_ptr<HttpClient::Impl> impl, const Target& t, const Settings& s,
                               bool allow_idle, bool check_alive, SteadyTp total) {
  ClientLease lease;
  lease.impl = impl;
  auto key = impl->pool_key(t, s);
  lease.pool = impl->pool_for(key);
  // One absolute deadline for both waits and for connecting: with 5 s, a request that waited 4 s
  // for permits has 1 s left to connect.
  auto d = phase_deadline(s.timeouts.connect, total);
  auto tcode = d.is_total ? ClientErrc::total_timeout : ClientErrc::connect_timeout;
  auto ex = co_await asio::this_coro::executor;
  // The host permit comes first, so requests queued for a busy host do not hold client-wide
  // permits that other hosts could use.
  lease.host_permit = co_await lease.pool->sem.permit_until(d.at);
  if (!lease.host_permit) fail(tcode, "no free connection to " + t.origin());
  lease.total_permit = co_await impl->total_sem.permit_until(d.at);
  if (!lease.total_permit) fail(tcode, "no free connection (client limit)");
  if (allow_idle) lease.conn = impl->take_idle(*lease.pool, ex, check_alive);
  if (lease.conn) {
    lease.reused = true;
    impl->reuses.fetch_add(1);
    co_return lease;
  }
  impl->make_room();
  lease.conn = co_await impl->connect(t, s, key, d, ClientErrc::connect_timeout);
  co_return lease;
}

bool retriable(const ClientError& e, const Progress& pr, const std::string& method) {
  auto c = e.errc();
  // Time-outs, protocol errors and the like are not repeated: just a vanished peer suggests that
  // the pooled connection was stale.
  if (c != ClientErrc::connection_reset && c != ClientErrc::server_disconnected) return false;
  if (pr.got_reply_bytes) return false;
  return pr.write_failed || idempotent(method);
}

// One request/reply on a pooled connection. A kept-alive connection that the peer had closed
// meanwhile is replaced by a fresh one when the request is safe to send again.
asio::awaitable<ClientResponse> exchange(std::shared_ptr<HttpClient::Impl> impl, const Target& t,
                                         const std::string& method, const HeaderList& headers,
                                         const std::string& body, const Settings& s, SteadyTp total) {
  // Built once and used for both attempts.
  auto req = build_request(t, method, headers, body, s, impl->opts);
  for (int attempt = 0;; ++attempt) {
    ClientLease lease = co_await acquire(impl, t, s, attempt == 0, !idempotent(method), total);
    Progress pr;
    bool reusable = false;
    std::optional<ClientResponse> res;
    std::optional<ClientError> err;
    try {
      auto& conn = *lease.conn;
      res = co_await std::visit(
          [&](auto& st) { return exchange_on(st, conn, req, method, s, impl->opts, total, pr, reusable); }, conn.stream);
    } catch (const ClientError& e) {
      err = e;
    }
    if (res) {
      lease.finish(reusable);
      co_return std::move(*res);
    }
    lease.finish(false);
    // The second attempt does not look at idle connections, so reused is false then and a request
    // is sent at most twice.
    if (lease.reused && attempt == 0 && retriable(*err, pr, method)) continue;
    throw *err;
  }
}

// Where a redirect leads: true (and t, method, headers and body updated for the next hop) when
// `res` is a redirect that is to be followed.
bool next_hop(const ClientResponse& res, const Settings& s, int redirects, Target& t, std::string& method,
              HeaderList& headers, std::string& body) {
  int st = res.status;
  bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
  auto loc = res.header("Location");
  if (!s.follow || !redirect || !loc) return false;
  // redirects counts the hops already made. With a limit of 10 the tenth redirect is followed and
  // the eleventh throws; with 0 the first one throws.
  if (redirects >= s.max_redirects)
    fail(ClientErrc::too_many_redirects, "more than " + std::to_string(s.max_redirects) + " redirects");
  auto ref = boost::urls::parse_uri_reference(*loc);
  if (!ref) fail(ClientErrc::protocol_error, "bad Location " + std::string(*loc));
  boost::urls::url next;
  if (auto rr = boost::urls::resolve(t.url, *ref, next); !rr)
    fail(ClientErrc::protocol_error, "bad Location " + std::string(*loc));
  // A relative Location stays on the current socket, while one that names a host leaves it and is
  // connected over TCP.
  Target nt = make_target(std::move(next), t.unix_path.empty() || !ref->has_authority() ? t.unix_path : "");
  // Which local socket to talk to is the caller's choice, never the peer's.
  if (!nt.unix_path.empty() && nt.unix_path != t.unix_path)
    fail(ClientErrc::invalid_url, "redirect to a Unix socket in " + std::string(*loc));
  if (nt.origin() != t.origin()) {
    // Credentials are not sent on to another origin.
    std::erase_if(headers, [](const auto& h) {
      return iequals(h.first, "authorization") || iequals(h.first, "cookie") ||
             iequals(h.first, "proxy-authorization") || iequals(h.first, "host");
    });
  }
  // 303 turns everything but HEAD into GET, while 301 and 302 do so for POST alone. 307 and 308
  // repeat method and body unchanged, and so does a DELETE answered with 302.
  bool to_get = st == 303 ? !iequals(method, "HEAD") : ((st == 301 || st == 302) && iequals(method, "POST"));
  if (to_get) {
    method = "GET";
    body.clear();
    // These describe the body that has just been dropped.
    std::erase_if(headers, [](const auto& h) {
      return iequals(h.first, "content-type") || iequals(h.first, "content-length") ||
             iequals(h.first, "transfer-encoding");
    });
  }
  t = std::move(nt);
  return true;
}

// Works without a client, so missing values fall back to fixed defaults and not to ClientOptions.
Settings redirect_settings(const ClientRequest& r) {
  Settings s;
  s.follow = r.follow_redirects.value_or(true);
  s.max_redirects = r.max_redirects.value_or(10);
  return s;
}

asio::awaitable<ClientResponse> run_request(std::shared_ptr<HttpClient::Impl> impl, ClientRequest r) {
  auto s = impl->settings_for(r);
  // Fixed once before the loop, so the total time-out covers all redirects together and not each
  // hop.
  SteadyTp total = s.timeouts.total.count() > 0 ? std::chrono::steady_clock::now() + s.timeouts.total : SteadyTp::max();
  Target t = parse_target(r.url, r.query, r.unix_socket);
  std::string method = r.method;
  HeaderList headers = std::move(r.headers);
  std::string body = std::move(r.body);
  for (int redirects = 0;; ++redirects) {
    ClientResponse res = co_await exchange(impl, t, method, headers, body, s, total);
    // Recorded before next_hop, which overwrites t with the next destination.
    res.url = std::string(t.url.buffer());
    res.redirects = redirects;
    if (!next_hop(res, s, redirects, t, method, headers, body)) co_return res;
  }
}

}  // namespace

void decode_reply_body(ClientResponse& res, std::uint64_t max_body_bytes) {
  // A reply to HEAD can name an encoding and have no body; there is nothing to decode then.
  if (res.body.empty()) return;
  auto enc = res.header("Content-Encoding");
  if (!enc) return;
  auto dec = ContentDecoder::for_encoding(*enc, max_body_bytes);
  if (!dec) return;
  std::string out;
  dec->feed(res.body, out);
  dec->finish();
  // The headers stay as received, so Content-Encoding and Content-Length still describe the
  // encoded body; decoded tells the caller that the body no longer matches them.
  res.body = std::move(out);
  res.decoded = true;
}

// Computes the next request without sending it, for callers that follow redirects themselves.
// Gives nullopt when res is not to be followed, and throws where next_hop does.
std::optional<ClientRequest> redirect_request(const ClientRequest& sent, const ClientResponse& res) {
  Settings s = redirect_settings(sent);
  Target t = parse_target(sent.url, sent.query, sent.unix_socket);
  std::string method = sent.method;
  HeaderList headers = sent.headers;
  std::string body = sent.body;
  if (!next_hop(res, s, 0, t, method, headers, body)) return std::nullopt;
  // The URL already contains the earlier query parameters where they still apply, so next.query
  // stays empty; copying it would add them twice.
  ClientRequest next(std::move(method), std::string(t.url.buffer()));
  next.headers = std::move(headers);
  next.body = std::move(body);
  next.unix_socket = t.unix_path;
  next.timeouts = sent.timeouts;
  next.follow_redirects = s.follow;
  // Each call passes 0 hops to next_hop, so the remaining budget is carried in the request: 3, 2,
  // 1, 0, and the redirect after that throws.
  next.max_redirects = s.max_redirects - 1;
  next.decompress = sent.decompress;
  next.tls = sent.tls;
  return next;
}

asio::awaitable<ClientResponse> HttpClient::request(ClientRequest req) {
  co_return co_await run_request(impl_, std::move(req));
}

// Turns ClientError into a result; exceptions of other types still reach the caller.
asio::awaitable<ClientResult> HttpClient::try_request(ClientRequest req) {
  ClientResult out;
  try {
    out.response = co_await run_request(impl_, std::move(req));
  } catch (const ClientError& e) {
    out.error = e.code();
    out.detail = e.what();
  }
  co_return out;
}

namespace {

// Sends the request and reads the reply head; the body is left for ClientStream::read.
asio::awaitable<std::unique_ptr<ClientStream::State>> open_once(std::shared_ptr<HttpClient::Impl> impl, const Target& t,
                                                                const std::string& method, const HeaderList& headers,
                                                                const std::string& body, const Settings& s,
                                                                const StreamLimits& limits, SteadyTp end_at,
                                                                SteadyTp total) {
  auto req = build_request(t, method, headers, body, s, impl->opts);
  for (int attempt = 0;; ++attempt) {
    auto st = std::make_unique<ClientStream::State>();
    st->settings = s;
    st->limits = limits;
    st->end_at = end_at;
    st->lease = co_await acquire(impl, t, s, attempt == 0, true, total);
    Progress pr;
    std::optional<ClientError> err;
    try {
      auto& conn = *st->lease.conn;
      // The head must arrive within the total time-out; the body is bounded by the stream's limits.
      auto head_total = std::min(total, end_at);
      co_await std::visit(
          [&](auto& s2) -> asio::awaitable<void> {
            co_await write_request(s2, req, s, head_total, pr);
            for (int interims = 0;; detail::count_interim(interims)) {
              st->parser.emplace();
              limit_parser(*st->parser, impl->opts, method);
              co_await read_until(s2, conn.buffer, *st->parser, s, head_total, pr,
                                  [](auto& p) { return p.is_header_done(); });
              if (!interim(st->parser->get().result_int())) break;
              // An interim reply has no body; read on for the real one.
              co_await read_until(s2, conn.buffer, *st->parser, s, head_total, pr, [](auto& p) { return p.is_done(); });
            }
          },
          conn.stream);
    } catch (const ClientError& e) {
      err = e;
    }
    if (err) {
      bool reused = st->lease.reused;
      st->lease.finish(false);
      if (reused && attempt == 0 && retriable(*err, pr, method)) continue;
      throw *err;
    }
    copy_head(st->parser->get(), st->head);
    if (length_overridden(*st->parser)) [[unlikely]] frame_to_close(st->parser, impl->opts, method);
    st->head.url = std::string(t.url.buffer());
    // Takes the status from the saved head, as the parser may have been replaced by one holding a
    // stand-alone 200 head. In that case read finds need_eof set and does not reuse the
    // connection.
    st->keep_alive = st->head.status != 101 && st->parser->get().keep_alive() && req.keep_alive();
    // When no decoder comes back for the named encoding, read passes the bytes on as they arrive.
    if (s.decompress)
      if (auto enc = st->head.header("Content-Encoding"))
        st->decoder = ContentDecoder::for_encoding(*enc, impl->opts.max_body_bytes);
    co_return st;
  }
}

}  // namespace

asio::awaitable<ClientStream> HttpClient::open_stream(ClientRequest r, StreamLimits limits) {
  auto impl = impl_;
  auto s = impl->settings_for(r);
  auto opened = std::chrono::steady_clock::now();
  SteadyTp total = s.timeouts.total.count() > 0 ? opened + s.timeouts.total : SteadyTp::max();
  SteadyTp end_at = limits.max_duration.count() > 0 ? opened + limits.max_duration : SteadyTp::max();
  Target t = parse_target(r.url, r.query, r.unix_socket);
  std::string method = r.method;
  HeaderList headers = std::move(r.headers);
  std::string body = std::move(r.body);
  for (int redirects = 0;; ++redirects) {
    auto st = co_await open_once(impl, t, method, headers, body, s, limits, end_at, total);
    st->head.redirects = redirects;
    if (!next_hop(st->head, s, redirects, t, method, headers, body)) co_return ClientStream(std::move(st));
    st->lease.finish(false);  // the redirect's own body is not worth reading
  }
}

// Reaching the time limit or a closed stream ends the loop just like a complete body, so callers
// check finished or time_limit_reached to tell a partial result from a whole one.
asio::awaitable<std::string> ClientStream::read_all() {
  std::string all;
  for (;;) {
    auto chunk = co_await read();
    if (!chunk) break;
    all += *chunk;
  }
  co_return all;
}

}  // namespace qv::http
