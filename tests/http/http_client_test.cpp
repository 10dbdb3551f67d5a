/*
 * Runs the HTTP client against small servers inside the test process, over TCP on loopback, Unix
 * sockets and TLS, and checks what comes back. A test typically gives a server a handler, sends
 * requests through the blocking or the coroutine client, then compares status, body or error code.
 * The server's count of accepted connections is the evidence for pooling: it shows whether a
 * request reused a connection or opened one. Handlers may run beside the test's own thread, so
 * tests that must fix an order use promises or wait for the accept count, and shared results are
 * read after the reply or under a mutex.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/blocking_http_client.hpp"
#include "http/client_fakes.hpp"
#include "http/http_client.hpp"
#include "support/test_certs.hpp"
#include "support/test_env.hpp"

using namespace qv::http;
using namespace std::chrono_literals;
using qv::test::fake_reply;
using qv::test::FakeConn;
using qv::test::run_on;
using qv::test::FakeRequest;
using qv::test::FakeServer;
namespace fhttp = qv::test::fhttp;
namespace fasio = qv::test::fasio;

namespace {

// The sign and size of window_bits choose the wrapper zlib writes: 15 gives a zlib header and
// checksum, 15 + 16 gives gzip, and -15 gives bare deflate data with neither.
std::string compress(const std::string& in, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The whole input goes through one deflate call, so the buffer must hold the largest possible
  // result. With too little room, Z_FINISH would return Z_OK instead of Z_STREAM_END. The string
  // is cut to the bytes really written afterwards.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Sends a request that has to fail and returns its code. The category is checked first because an
// error number only means a ClientErrc inside the client's own category. An unexpected success is
// recorded as a test failure, but the function still returns.
ClientErrc errc_of(BlockingHttpClient& c, ClientRequest req) {
  auto r = c.try_request(std::move(req));
  EXPECT_FALSE(r) << "expected a failure, got status " << r.response.status;
  EXPECT_EQ(&r.error.category(), &client_category());
  return static_cast<ClientErrc>(r.error.value());
}

// The third duration bounds the whole request and the other two bound its steps. All are short
// enough to end a stuck test within seconds, and tests that probe a time-out lower them further.
ClientOptions fast_options() {
  ClientOptions o;
  o.timeouts = {2000ms, 2000ms, 5000ms};
  return o;
}

// Answers with the request target as body, so a test can tell which request a reply belongs to and
// how the URL was written on the wire.
auto echo_target = [](const FakeRequest& r) { return fake_reply(200, std::string(r.target())); };

}  // namespace

// ---- pooling ----

TEST(HttpClient, KeepAliveReusesOneConnection) {
  FakeServer srv(qv::test::serve_each<FakeConn>(echo_target));
  BlockingHttpClient c(fast_options());
  for (int i = 0; i < 5; ++i) {
    auto r = c.get(srv.url("/n" + std::to_string(i)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "/n" + std::to_string(i));
  }
  EXPECT_EQ(srv.accepted(), 1);
  // Five requests on one connection: the first opens it and the other four count as reuses.
  EXPECT_EQ(c.client().stats().reuses, 4u);
}

TEST(HttpClient, PerHostCapQueuesRequestsOnOneConnection) {
  FakeServer srv(qv::test::serve_each<FakeConn>(echo_target));
  asio::io_context ctx;
  auto opts = fast_options();
  opts.max_connections_per_host = 1;
  HttpClient client(ctx.get_executor(), opts);
  // Starts four requests on one context before waiting for any of them. With a cap of one
  // connection, three must queue until the one ahead gives it back.
  auto many = [&]() -> asio::awaitable<int> {
    std::vector<std::future<ClientResponse>> fs;
    for (int i = 0; i < 4; ++i)
      fs.push_back(asio::co_spawn(ctx, client.request(ClientRequest("GET", srv.url("/q"))), asio::use_future));
    int ok = 0;
    for (auto& f : fs) {
      // The futures are polled with a timer because f.get() on an unfinished one would block the
      // thread running this coroutine, and the requests need the same context to make progress.
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ctx, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      ok += f.get().status == 200;
    }
    co_return ok;
  };
  EXPECT_EQ(run_on(ctx, many()), 4);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(HttpClient, WaitingForAFreeConnectionCountsAsConnectTimeout) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the reply to /slow until the test sets the promise, which keeps the only permitted
  // connection busy for as long as the test needs.
  FakeServer srv([released](FakeConn& c) {
    while (auto r = c.read()) {
      if (r->target() == "/slow") released.wait();
      c.send(fake_reply(200, "x"));
    }
  });
  auto opts = fast_options();
  opts.max_connections_per_host = 1;
  opts.timeouts.connect = 150ms;
  BlockingHttpClient c(opts);
  // Runs on its own thread because the blocking call does not return until the release. The wait
  // for an accept that follows makes sure this request owns the connection before the second one
  // asks for it.
  auto slow = std::async(std::launch::async, [&] { return c.try_request(ClientRequest("GET", srv.url("/slow"))); });
  while (srv.accepted() == 0) std::this_thread::sleep_for(2ms);
  // The server would accept another connection, so the 150 ms run out purely in the client's own
  // queue. The slow request is already connected and is not touched by that limit.
  EXPECT_EQ(errc_of(c, ClientRequest("GET", srv.url("/fast"))), ClientErrc::connect_timeout);
  release.set_value();
  EXPECT_EQ(slow.get().response.status, 200);
}

TEST(HttpClient, IdleConnectionsExpireByTheClock) {
  FakeServer srv(qv::test::serve_each<FakeConn>(echo_target));
  auto clock = std::make_shared<qv::ManualClock>();
  asio::io_context ctx;
  HttpClient client(ctx.get_executor(), fast_options(), clock);
  run_on(ctx, client.request(ClientRequest("GET", srv.url())));
  // 59 s after the first request the connection is still usable, and using it starts its idle time
  // afresh.
  clock->advance(59s);
  run_on(ctx, client.request(ClientRequest("GET", srv.url())));
  EXPECT_EQ(srv.accepted(), 1);
  // Counted from the second request, 61 s have now passed idle, which is past the limit, so the
  // third request opens connection number two. The manual clock gets there without real waiting.
  clock->advance(61s);
  run_on(ctx, client.request(ClientRequest("GET", srv.url())));
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(HttpClient, ConnectionClosedByPeerWhileIdleIsReplaced) {
  // Replies as if it kept the connection, then closes it: the next request must not fail.
  FakeServer srv([](FakeConn& c) {
    if (auto r = c.read()) c.send(fake_reply(200, "once"));
    c.close();
  });
  BlockingHttpClient c(fast_options());
  EXPECT_EQ(c.get(srv.url()).body, "once");
  while (srv.accepted() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let the close arrive
  // A POST is not idempotent, so a client cannot freely send it twice. The second accept together
  // with the normal reply shows that the dead connection was replaced rather than reported as an
  // error.
  auto post = ClientRequest("POST", srv.url());
  post.body = "data";
  EXPECT_EQ(c.request(post).body, "once");
  EXPECT_EQ(srv.accepted(), 2);
}

// ---- bodies ----

TEST(HttpClient, CompressedBodiesAreDecoded) {
  const std::string text(5000, 'a');
  // Two cases carry the same "deflate" label over different formats, so the header alone cannot
  // tell the client how to decode: it has to go by the bytes.
  struct Case {
    const char* encoding;
    std::string body;
  } cases[] = {
      {"gzip", compress(text, 15 + 16)},
      {"deflate", compress(text, 15)},   // zlib-wrapped, as the standard says
      {"deflate", compress(text, -15)},  // raw, as some servers send
  };
  for (const auto& cs : cases) {
    // Written by the handler before it replies and read by the test after the reply has arrived,
    // so the exchange itself orders the two accesses.
    std::string seen_accept;
    FakeServer srv([&](FakeConn& c) {
      while (auto r = c.read()) {
        seen_accept = std::string((*r)[fhttp::field::accept_encoding]);
        c.send(fake_reply(200, cs.body, {{"Content-Encoding", cs.encoding}}));
      }
    });
    BlockingHttpClient c(fast_options());
    auto r = c.get(srv.url());
    EXPECT_EQ(r.body, text) << cs.encoding;
    EXPECT_TRUE(r.decoded);
    EXPECT_EQ(seen_accept, "gzip, deflate");
    auto raw = ClientRequest("GET", srv.url());
    // The same server now answers with the same compressed bytes, and the expected body is cs.body
    // instead of the 5000 letters.
    raw.decompress = false;
    EXPECT_EQ(c.request(raw).body, cs.body) << "decompression off keeps the bytes";
  }
}

TEST(HttpClient, CorruptCompressedBodyIsADecodeError) {
  // The HTTP framing of this reply is valid and only its content is not gzip, so the failure has
  // to come from the decoder.
  FakeServer srv(qv::test::serve_each<FakeConn>(
      [](const FakeRequest&) { return fake_reply(200, "definitely not gzip", {{"Content-Encoding", "gzip"}}); }));
  BlockingHttpClient c(fast_options());
  EXPECT_EQ(errc_of(c, ClientRequest("GET", srv.url())), ClientErrc::decode_error);
}

TEST(HttpClient, ChunkedAndCloseDelimitedBodies) {
  FakeServer chunked(qv::test::serve_each<FakeConn>([](const FakeRequest&) {
    // The body is given already framed: a chunk of 5 bytes, one of 6 bytes starting with a space,
    // and the zero chunk that ends it, giving the 11 bytes "hello world".
    return fake_reply(200, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}});
  }));
  FakeServer until_close([](FakeConn& c) {
    if (c.read()) c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end");
  });
  BlockingHttpClient c(fast_options());
  EXPECT_EQ(c.get(chunked.url()).body, "hello world");
  EXPECT_EQ(c.get(until_close.url()).body, "to the end");
  EXPECT_EQ(c.get(until_close.url()).body, "to the end");
  EXPECT_EQ(until_close.accepted(), 2) << "a close-delimited reply leaves no reusable connection";
}

// A reply framed otherwise than by its length or chunks is read to the close, and a reply after
// which the connection cannot carry another exchange leaves it out of the pool; a stream reads
// the same body. A malformed reply fails its exchange and leaves its connection out.
TEST(HttpClient, KeepsOnlyConnectionsWhoseReplyEndedCleanly) {
  for (const bool stream : {false, true}) {
    for (const qv::test::FirstReply& c : qv::test::first_replies()) {
      const auto srv = qv::test::one_reply_server(c);
      BlockingHttpClient client(fast_options());
      ClientResponse first;
      // Stays empty when the first exchange succeeds, so one comparison below covers both
      // outcomes.
      std::optional<ClientErrc> failed;
      if (stream) {
        fasio::io_context ctx;
        HttpClient async(ctx.get_executor(), fast_options());
        first = run_on(ctx, [&]() -> fasio::awaitable<ClientResponse> {
          ClientResponse r;
          // The error is caught inside the coroutine so that the next request still goes through
          // the same client and pool, which is what shows whether the connection was kept.
          try {
            auto s = co_await async.open_stream(ClientRequest("GET", srv->url()), {});
            // Set before the body is read. A malformed reply is expected to leave status 0, so it
            // has to fail while the stream is being opened and not later in read_all.
            r.status = s.status();
            r.body = co_await s.read_all();
          } catch (const ClientError& e) {
            failed = e.errc();
          }
          const auto next = co_await async.request(ClientRequest("GET", srv->url()));
          EXPECT_EQ(next.body, "next") << c.name;
          co_return r;
        }());
      } else {
        auto r = client.try_request(ClientRequest("GET", srv->url()));
        if (!r) failed = static_cast<ClientErrc>(r.error.value());
        first = std::move(r.response);
        EXPECT_EQ(client.get(srv->url()).body, "next") << c.name;
      }
      // A status of 0 in the table marks a malformed reply, which must give protocol_error. Any
      // other status must give no error at all.
      EXPECT_EQ(failed, c.status == 0 ? std::optional(ClientErrc::protocol_error) : std::nullopt)
          << c.name << (stream ? " (stream)" : "");
      EXPECT_EQ(first.status, c.status) << c.name << (stream ? " (stream)" : "");
      EXPECT_EQ(first.body, c.body) << c.name << (stream ? " (stream)" : "");
      // Two exchanges were made, so this count separates a connection that was reused from one
      // that was left out of the pool.
      EXPECT_EQ(srv->accepted(), c.connections) << c.name << (stream ? " (stream)" : "");
    }
  }
}

TEST(HttpClient, BodyAboveTheLimitFails) {
  FakeServer srv(qv::test::serve_each<FakeConn>([](const FakeRequest&) { return fake_reply(200, std::string(2000, 'x')); }));
  auto o = fast_options();
  o.max_body_bytes = 1000;
  BlockingHttpClient c(o);
  EXPECT_EQ(errc_of(c, ClientRequest("GET", srv.url())), ClientErrc::body_too_large);
}

// ---- redirects ----

TEST(HttpClient, RedirectsAreFollowedWithTheRightMethod) {
  // 302 turns a POST into a GET and 303 does so for a PUT, both dropping the body, while 307 and
  // 308 repeat method and body unchanged.
  struct Case {
    int status;
    std::string method, expect_method, expect_body;
  } cases[] = {
      {302, "GET", "GET", ""},
      {302, "POST", "GET", ""},
      {303, "PUT", "GET", ""},
      {307, "POST", "POST", "payload"},
      {308, "PUT", "PUT", "payload"},
  };
  for (const auto& cs : cases) {
    FakeServer srv(qv::test::serve_each<FakeConn>([&](const FakeRequest& r) {
      if (r.target() == "/from")
        return fake_reply(cs.status, "", {{"Location", "/to?x=1"}});
      // Reports what arrived after the redirect as method and body, for example "POST:payload" for
      // 307 and "GET:" for 303.
      return fake_reply(200, std::string(r.method_string()) + ":" + r.body());
    }));
    BlockingHttpClient c(fast_options());
    ClientRequest req(cs.method, srv.url("/from"));
    if (cs.method != "GET") req.body = "payload";
    auto r = c.request(req);
    EXPECT_EQ(r.status, 200) << cs.status;
    EXPECT_EQ(r.body, cs.expect_method + ":" + cs.expect_body) << cs.status << " " << cs.method;
    EXPECT_EQ(r.redirects, 1);
    // The Location is only a path with a query, so the final URL shows it was resolved against the
    // address of the first request.
    EXPECT_EQ(r.url, srv.url("/to?x=1"));
  }
}

TEST(HttpClient, RedirectLimitsAndOptOut) {
  FakeServer loop(qv::test::serve_each<FakeConn>([](const FakeRequest&) { return fake_reply(302, "", {{"Location", "/again"}}); }));
  BlockingHttpClient c(fast_options());
  ClientRequest req("GET", loop.url("/"));
  // The server redirects every request to /again, so only this limit can end the chain.
  req.max_redirects = 3;
  EXPECT_EQ(errc_of(c, req), ClientErrc::too_many_redirects);
  // With following turned off the redirect is an ordinary reply: its 302 and Location come back to
  // the caller, and the limit plays no part.
  req.follow_redirects = false;
  auto r = c.request(req);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/again");
}

TEST(HttpClient, CredentialsAreNotSentToAnotherOrigin) {
  std::mutex mu;
  // Tells "the second server was never reached" apart from "it was reached without the header",
  // which the handler records as an empty string.
  std::string auth_seen = "unset";
  FakeServer other(qv::test::serve_each<FakeConn>([&](const FakeRequest& r) {
    std::lock_guard lk(mu);
    auto it = r.find(fhttp::field::authorization);
    auth_seen = it == r.end() ? "" : std::string(it->value());
    return fake_reply(200, "other");
  }));
  FakeServer first(qv::test::serve_each<FakeConn>(
      [&](const FakeRequest&) { return fake_reply(301, "", {{"Location", other.url("/x")}}); }));
  BlockingHttpClient c(fast_options());
  // Both servers are on loopback but on different ports. A different port is a different origin,
  // so the redirect must drop the Authorization header.
  ClientRequest req("GET", first.url());
  req.headers = {{"Authorization", "Bearer secret"}};
  EXPECT_EQ(c.request(req).body, "other");
  std::lock_guard lk(mu);
  EXPECT_EQ(auth_seen, "");
}

// ---- failures that must be told apart ----

namespace {

// A listener whose accept queue is full: Linux drops further SYNs, so a connect hangs.
struct FullBacklogListener {
  int fd = -1;
  // These sockets stay open until the destructor, because they are what keeps the accept queue
  // occupied.
  std::vector<int> fillers;
  std::uint16_t port = 0;
  FullBacklogListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 0);
    // The address was bound with port 0, which lets the kernel pick a free port, so the real
    // number has to be read back from the socket.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Connect until one attempt stays pending: the queue is then full.
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, so that connect returns at once and the poll below decides the outcome. A
      // blocking connect would hang on the very attempt that finds the queue full.
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers.push_back(s);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      // A finished connect makes the socket writable. If poll returns 0 after 100 ms, the
      // handshake is still pending and the queue takes no more, so the loop stops.
      pollfd p{s, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 0) break;
    }
  }
  ~FullBacklogListener() {
    for (int s : fillers) ::close(s);
    ::close(fd);
  }
};

// A port that refuses: bound (so nobody else takes it) but not listening.
struct RefusingPort {
  int fd = -1;
  std::uint16_t port = 0;
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
};

}  // namespace

TEST(HttpClient, FailuresAreToldApart) {
  FullBacklogListener full;
  RefusingPort refusing;
  FakeServer resetting([](FakeConn& c) {
    if (c.read()) c.reset();
  });
  // The request is read before closing because closing a socket with unread data can send a reset,
  // and this case would then look like the one above.
  FakeServer closing([](FakeConn& c) {
    if (c.read()) c.close();
  });
  FakeServer silent([](FakeConn& c) {
    if (c.read()) c.read();  // never answers; returns when the client gives up
  });
  FakeServer garbage(qv::test::serve_each<FakeConn>([](const FakeRequest&) { return std::string("SPDY/9 what\r\n\r\n"); }));
  // Sends a byte every 20 ms: each read gets data, only the total time-out can end it.
  FakeServer dribbling([](FakeConn& c) {
    // Up to 150 bytes at 20 ms each last about 3 s, well past the 700 ms total, while a gap of 20
    // ms never reaches the 300 ms read limit. The loop ends early once a send fails.
    if (!c.read()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 150 && c.send("x"); ++i) std::this_thread::sleep_for(20ms);
  });

  auto o = fast_options();
  // The total is larger than the step limits, so a hanging connect or a silent server hits its own
  // limit first and gets its own code. Only the dribbling server reaches 700 ms.
  o.timeouts = {300ms, 300ms, 700ms};
  BlockingHttpClient c(o);
  auto port_url = [](std::uint16_t p) { return "http://127.0.0.1:" + std::to_string(p) + "/"; };
  struct Case {
    std::string name, url;
    ClientErrc expect;
  } cases[] = {
      {"never accepted", port_url(full.port), ClientErrc::connect_timeout},
      {"refused", port_url(refusing.port), ClientErrc::connection_refused},
      {"reset", resetting.url(), ClientErrc::connection_reset},
      {"closed early", closing.url(), ClientErrc::server_disconnected},
      {"silent", silent.url(), ClientErrc::read_timeout},
      {"not HTTP", garbage.url(), ClientErrc::protocol_error},
      {"too slow overall", dribbling.url(), ClientErrc::total_timeout},
      {"bad URL", "ftp://127.0.0.1/", ClientErrc::invalid_url},
  };
  for (const auto& cs : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(errc_of(c, ClientRequest("GET", cs.url)), cs.expect) << cs.name;
    // Guards against a failure that is classified correctly but arrives late: 1500 ms is about
    // twice the total limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << cs.name;
  }
  EXPECT_TRUE(is_timeout(make_error_code(ClientErrc::connect_timeout)));
  EXPECT_FALSE(is_timeout(make_error_code(ClientErrc::connection_refused)));
}

TEST(HttpClient, ConnectTimeoutWithinTheTotalReportsTheTotal) {
  FullBacklogListener full;
  ClientRequest req("GET", "http://127.0.0.1:" + std::to_string(full.port) + "/");
  // The reverse of the usual proportions: the connect may take 5 s but the whole request only 200
  // ms. The code must name the bound that ran out, even though the client was still connecting.
  req.timeouts = Timeouts{5000ms, 5000ms, 200ms};
  BlockingHttpClient c(fast_options());
  EXPECT_EQ(errc_of(c, req), ClientErrc::total_timeout);
}

TEST(HttpClient, HeaderInjectionIsRefused) {
  BlockingHttpClient c(fast_options());
  ClientRequest req("GET", "http://127.0.0.1:9/");
  // Written as it stands, the line break would end X-A and begin a second header field. The
  // expected code is invalid_request and not a connection error, so the check has to come before
  // any connect.
  req.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  EXPECT_EQ(errc_of(c, req), ClientErrc::invalid_request);
  // Cleared so that the next refusal can only come from the method, whose space would shift the
  // parts of the request line.
  req.headers = {};
  req.method = "GET /other";
  EXPECT_EQ(errc_of(c, req), ClientErrc::invalid_request);
}

TEST(HttpClient, QueryParametersAreEncoded) {
  FakeServer srv(qv::test::serve_each<FakeConn>(echo_target));
  BlockingHttpClient c(fast_options());
  ClientRequest req("GET", srv.url("/p?a=1"));
  // Added after the query already in the URL, joined with "&". The space becomes %20, the
  // ampersand inside the value %26 so that it does not split it, and é its two UTF-8 bytes,
  // %C3%A9.
  req.query = {{"q", "a b&c"}, {"z", "é"}};
  EXPECT_EQ(c.request(req).body, "/p?a=1&q=a%20b%26c&z=%C3%A9");
}

TEST(HttpClient, NamesAreResolved) {
  // "localhost" comes from the hosts file (no DNS traffic); where it also maps to ::1, on which
  // nothing listens, the next address is tried.
  FakeServer srv(qv::test::serve_each<FakeConn>(echo_target));
  BlockingHttpClient c(fast_options());
  auto r = c.get("http://localhost:" + std::to_string(srv.port()) + "/named");
  EXPECT_EQ(r.body, "/named");
  EXPECT_EQ(c.get("http://localhost:" + std::to_string(srv.port()) + "/again").body, "/again");
  EXPECT_EQ(srv.accepted(), 1);
}

// ---- Unix sockets ----

TEST(HttpClient, UnixSocketTransport) {
  qv::test::TempDir dir;
  std::string path = dir.file("engine.sock");
  qv::test::UnixFakeServer srv(path, qv::test::serve_each<qv::test::UnixFakeConn>([](const FakeRequest& r) {
    return fake_reply(200, std::string(r.target()) + " " + std::string(r[fhttp::field::host]));
  }));
  BlockingHttpClient c(fast_options());
  // The host in this URL is not connected to: it only supplies the Host header, while unix_socket
  // decides where the bytes go.
  ClientRequest by_option("GET", "http://localhost/v1.43/containers/json?all=1");
  by_option.unix_socket = path;
  EXPECT_EQ(c.request(by_option).body, "/v1.43/containers/json?all=1 localhost");
  std::string encoded;
  // Slashes in the socket path are written as %2F so that the path fits in the URL's host part,
  // and the first real slash begins the request target.
  for (char ch : path) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
  EXPECT_EQ(c.get("http+unix://" + encoded + "/health").body, "/health localhost");
  EXPECT_EQ(srv.accepted(), 1) << "both forms share the socket's pool";
  ClientRequest missing("GET", "http://localhost/");
  missing.unix_socket = dir.file("absent.sock");
  auto r = c.try_request(missing);
  EXPECT_FALSE(r);
}

// A remote peer's Location cannot send the client into a local socket; a socket's own reply may
// lead elsewhere on that socket.
TEST(HttpClient, RedirectsDoNotReachAnotherUnixSocket) {
  qv::test::TempDir dir;
  std::string path = dir.file("engine.sock");
  std::string other_path = dir.file("other.sock");
  auto encode = [](const std::string& p) {
    std::string out;
    for (char ch : p) out += ch == '/' ? std::string("%2F") : std::string(1, ch);
    return out;
  };
  // Offers one redirect to a different socket, /hop, and one back to itself, /stay. Any other
  // target names the engine and the target, so the body shows where a redirect ended.
  qv::test::UnixFakeServer engine(path, qv::test::serve_each<qv::test::UnixFakeConn>([&](const FakeRequest& r) {
    if (r.target() == "/hop") return fake_reply(302, "", {{"Location", "http+unix://" + encode(other_path) + "/x"}});
    if (r.target() == "/stay") return fake_reply(307, "", {{"Location", "http+unix://" + encode(path) + "/inside"}});
    return fake_reply(200, "engine " + std::string(r.target()));
  }));
  qv::test::UnixFakeServer other(other_path, qv::test::serve_each<qv::test::UnixFakeConn>(
                                                 [](const FakeRequest&) { return fake_reply(200, "other"); }));
  FakeServer remote(qv::test::serve_each<FakeConn>([&](const FakeRequest&) {
    return fake_reply(302, "", {{"Location", "http+unix://" + encode(path) + "/containers/json"}});
  }));
  BlockingHttpClient c(fast_options());
  EXPECT_EQ(errc_of(c, ClientRequest("GET", remote.url("/"))), ClientErrc::invalid_url);
  EXPECT_EQ(errc_of(c, ClientRequest("GET", "http+unix://" + encode(path) + "/hop")), ClientErrc::invalid_url);
  // The refusal has to happen before connecting, and not merely discard a reply that the other
  // socket already gave.
  EXPECT_EQ(other.accepted(), 0);
  EXPECT_EQ(c.get("http+unix://" + encode(path) + "/stay").body, "engine /inside");
  // Reaches the same socket through the option instead of the URL. The redirect names it in URL
  // form, so the two forms must be recognised as the same place.
  ClientRequest by_option("GET", "http://localhost/stay");
  by_option.unix_socket = path;
  EXPECT_EQ(c.request(by_option).body, "engine /inside");
  EXPECT_EQ(engine.accepted(), 1) << "the socket's own redirects stay on its connection";

  // The gateway's way: the reply it got, turned into the next request.
  ClientResponse moved;
  // Built by hand because redirect_request works on a reply the caller already holds. The original
  // request went over TCP, so a Location that leads to a socket makes it throw.
  moved.status = 302;
  moved.headers = {{"Location", "http+unix://" + encode(path) + "/containers/json"}};
  EXPECT_THROW(redirect_request(ClientRequest("GET", remote.url("/")), moved), ClientError);
}

// ---- streams ----

TEST(HttpClient, StreamEndsAtItsTimeBound) {
  FakeServer srv([](FakeConn& c) {
    if (!c.read()) return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 200 chunks at 20 ms apart would run for about 4 s, so the stream is still producing data
    // when its 300 ms are over.
    for (int i = 0; i < 200; ++i) {
      if (!c.send("5\r\nline\n\r\n")) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  BlockingHttpClient c(fast_options());
  auto t0 = std::chrono::steady_clock::now();
  // The first limit bounds the whole stream and the second the silence between reads. Data every
  // 20 ms never meets the second, so only the first can end this one.
  auto s = c.open_stream(ClientRequest("GET", srv.url("/logs?follow=1")), StreamLimits{300ms, 1000ms});
  EXPECT_EQ(s.status(), 200);
  std::string all;
  while (auto chunk = s.read()) all += *chunk;
  auto took = std::chrono::steady_clock::now() - t0;
  // Reaching the time bound is a normal end: read returns no chunk and does not throw. The two
  // flags let the caller tell it from a stream the server completed.
  EXPECT_TRUE(s.time_limit_reached());
  EXPECT_FALSE(s.finished());
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(all.size(), 5u);
  // A chunk carries the five bytes of "line" and its newline, so a remainder would mean that one
  // was cut in the middle.
  EXPECT_EQ(all.size() % 5, 0u);
}

TEST(HttpClient, FiniteStreamFinishesAndFreesItsConnection) {
  FakeServer srv(qv::test::serve_each<FakeConn>([](const FakeRequest& r) {
    if (r.target() == "/moved") return fake_reply(307, "", {{"Location", "/stream"}});
    if (r.target() == "/stream") return fake_reply(200, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}});
    return fake_reply(200, "plain");
  }));
  BlockingHttpClient c(fast_options());
  {
    // The inner scope drops the stream before the next request is made, which then finds its
    // connection in the pool.
    auto s = c.open_stream(ClientRequest("GET", srv.url("/moved")));
    std::string all;
    while (auto chunk = s.read()) all += *chunk;
    EXPECT_EQ(all, "abcdef");
    EXPECT_TRUE(s.finished());
  }
  EXPECT_EQ(c.get(srv.url("/after")).body, "plain");
  EXPECT_EQ(srv.accepted(), 2) << "one for the redirect, one kept for the stream and the request after it";
}

TEST(HttpClient, SilentStreamIsAReadTimeout) {
  FakeServer srv([](FakeConn& c) {
    if (!c.read()) return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.read();  // silent until the client gives up
  });
  BlockingHttpClient c(fast_options());
  // Here the silence limit of 150 ms is the shorter one. Unlike the overall bound, which ends the
  // reads quietly, it is an error and throws.
  auto s = c.open_stream(ClientRequest("GET", srv.url()), StreamLimits{5000ms, 150ms});
  try {
    s.read();
    ADD_FAILURE() << "no time-out";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.errc(), ClientErrc::read_timeout);
  }
}

TEST(HttpClient, QuietStreamIsWaitedOnInSlicesAndDroppedMidRead) {
  std::promise<void> more;
  auto more_future = more.get_future().share();
  std::promise<void> client_gone;
  // The handler has its own copy of the shared future but refers to the promise client_gone, which
  // is declared before the server and so outlives it.
  FakeServer srv([more_future, &client_gone](FakeConn& c) {
    if (!c.read()) return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
    more_future.wait();
    c.send("1\r\nb\r\n");
    c.read();  // quiet until the client drops the stream
    client_gone.set_value();
  });
  BlockingHttpClient c(fast_options());
  {
    // A first limit of zero does not end the stream at once, as it outlasts the waits below. The
    // silence limit of 60 s is far longer than the test, so neither limit interferes.
    auto s = c.open_stream(ClientRequest("GET", srv.url("/logs?follow=1")), StreamLimits{0ms, 60000ms});
    ASSERT_TRUE(s.ready_within(5000ms));
    EXPECT_EQ(s.read(), "a");
    // False only says that nothing has arrived yet. The stream stays usable and the read stays
    // pending, so "b" is delivered later without loss.
    EXPECT_FALSE(s.ready_within(100ms));
    EXPECT_FALSE(s.ready_within(100ms)) << "the read under way is the one waited on again";
    more.set_value();
    ASSERT_TRUE(s.ready_within(5000ms));
    EXPECT_EQ(s.read(), "b");
    // Leaves a read pending on purpose, so that the end of the scope destroys the stream in the
    // middle of it.
    EXPECT_FALSE(s.ready_within(100ms));
  }  // dropped while its read is under way
  // The server's last read can return only once the connection is closed, so this shows that
  // dropping the stream really closed it.
  EXPECT_EQ(client_gone.get_future().wait_for(10s), std::future_status::ready);
}

// ---- TLS ----

namespace {

// Keeps the directory together with the paths of the files made in it, so that both live equally
// long.
struct Certs {
  qv::test::TempDir dir;
  qv::test::TestCertificates files;
};

// Made once, for all TLS cases.
const qv::test::TestCertificates& certs() {
  // A function-local static is initialised on first use and only once, even with several threads,
  // so test runs without a TLS case make no certificates.
  static std::unique_ptr<Certs> c = [] {
    auto c = std::make_unique<Certs>();
    c->files = qv::test::make_test_certificates(c->dir.path());
    return c;
  }();
  return c->files;
}

std::shared_ptr<fasio::ssl::context> server_tls(bool require_client_cert) {
  auto ctx = std::make_shared<fasio::ssl::context>(fasio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs().server_cert);
  ctx->use_private_key_file(certs().server_key, fasio::ssl::context::pem);
  if (require_client_cert) {
    ctx->load_verify_file(certs().ca);
    // Both flags are needed: verify_peer asks the client for a certificate, but without the second
    // flag a client that sends none would still be let in.
    ctx->set_verify_mode(fasio::ssl::verify_peer | fasio::ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

}  // namespace

TEST(HttpClient, TlsWithAndWithoutVerification) {
  qv::test::TlsFakeServer srv(server_tls(false), qv::test::serve_each<qv::test::TlsFakeConn>(echo_target));
  // Reading the system trust store counts against the connect time; under a sanitizer on a busy
  // machine it takes seconds. No case here waits on a time-out.
  ClientOptions o = fast_options();
  o.timeouts = {20000ms, 20000ms, 30000ms};
  BlockingHttpClient c(o);

  ClientRequest unverified("GET", srv.url("/a"));
  unverified.tls = TlsOptions{.verify = false};
  EXPECT_EQ(c.request(unverified).body, "/a");

  ClientRequest trusted("GET", srv.url("/b"));
  trusted.tls = TlsOptions{.verify = true, .ca_file = certs().ca};
  EXPECT_EQ(c.request(trusted).body, "/b");
  EXPECT_EQ(c.request(trusted).body, "/b");

  // Sets no TLS options, so the defaults apply: verification is on and uses the system's trust
  // store.
  ClientRequest system_store("GET", srv.url("/c"));
  EXPECT_EQ(errc_of(c, system_store), ClientErrc::tls_certificate) << "a private CA is not trusted by default";

  ClientRequest wrong_name("GET", srv.url("/d"));
  // The chain is valid here, as in the trusted case. Only the name differs from those in the
  // certificate, so the name check alone must reject it.
  wrong_name.tls = TlsOptions{.verify = true, .ca_file = certs().ca, .server_name = "elsewhere.example"};
  EXPECT_EQ(errc_of(c, wrong_name), ClientErrc::tls_certificate);
  // One connection for /a, one for the two /b requests, and one each for /c and /d. A failed
  // handshake still counts, because the TCP connection was accepted before it.
  EXPECT_EQ(srv.accepted(), 4) << "settings differ, so do pools; the trusted pair shared one connection";
}

TEST(HttpClient, TlsClientCertificate) {
  qv::test::TlsFakeServer srv(server_tls(true), qv::test::serve_each<qv::test::TlsFakeConn>(echo_target));
  BlockingHttpClient c(fast_options());
  ClientRequest req("GET", srv.url("/mtls"));
  req.tls = TlsOptions{.verify = true, .ca_file = certs().ca};
  // Only the failure is checked and not its code: under TLS 1.3 a client can finish its own side
  // of the handshake before it learns that the server refused it.
  EXPECT_FALSE(c.try_request(req)) << "the server demands a certificate";
  // The certificate and its private key go together: the key proves that the client owns the
  // certificate it presents.
  req.tls->client_cert_file = certs().client_cert;
  req.tls->client_key_file = certs().client_key;
  EXPECT_EQ(c.request(req).body, "/mtls");
}
