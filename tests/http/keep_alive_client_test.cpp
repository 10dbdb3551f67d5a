#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <exception>

#include "http/blocking_http_client.hpp"
#include "http/client_fakes.hpp"
#include "http/keep_alive_client.hpp"

using namespace qv::http;
using namespace std::chrono_literals;
using qv::test::fake_reply;
using qv::test::FakeConn;
using qv::test::run_on;
using qv::test::FakeServer;
namespace asio = boost::asio;

namespace {

// Keeps each request's bytes as they arrived (head and body by Content-Length) and answers 200.
class RawRecorder {
 public:
  RawRecorder() : srv_([this](FakeConn& c) { serve(c); }) {}
  std::uint16_t port() const { return srv_.port(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(FakeConn& c) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        boost::system::error_code ec;
        const std::size_t n = c.stream.read_some(asio::buffer(buf), ec);
        if (ec) return;
        in.append(buf, n);
      }
      std::size_t length = 0;
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
      while (in.size() < end + 4 + length) {
        boost::system::error_code ec;
        const std::size_t n = c.stream.read_some(asio::buffer(buf), ec);
        if (ec) return;
        in.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(in.substr(0, end + 4 + length));
      }
      in.erase(0, end + 4 + length);
      if (!c.send(fake_reply(200, "ok"))) return;
    }
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
  FakeServer srv_;
};

struct Sent {
  std::string name, method;
  HeaderList headers;
  std::string body;
  bool plain = false;  // the fields are such that the caller may also send them as plain fields
};

ClientOptions options() {
  ClientOptions o;
  o.timeouts = {2000ms, 2000ms, 5000ms};
  o.follow_redirects = false;
  return o;
}

// A GET of target to the loopback port; host_header must outlive the request.
KeepAliveRequest loopback_get(std::uint16_t port, std::string_view host_header, std::string_view target = "/") {
  KeepAliveRequest r;
  r.method = "GET";
  r.host = "127.0.0.1";
  r.port = port;
  r.host_header = host_header;
  r.target = target;
  return r;
}

}  // namespace

// The keep-alive client writes each request head as the general client does, byte for byte:
// Host first (or where the caller's last Host is), the fields in order, then User-Agent,
// Accept-Encoding and Content-Length as the general client adds them.
TEST(KeepAliveClient, WritesEachRequestAsTheGeneralClientDoes) {
  const std::vector<Sent> cases = {
      {"plain get", "GET", {}, ""},
      {"fields in order", "GET", {{"Accept", "application/json"}, {"X-Trace-ID", "abc"}, {"Authorization", "Bearer t"}}, ""},
      {"own agent, encoding and host", "GET", {{"user-agent", "mine/1"}, {"Accept-Encoding", "identity"}, {"host", "example.test"}}, ""},
      {"two hosts among fields", "GET", {{"Accept", "a"}, {"Host", "first"}, {"X-A", "b"}, {"host", "second"}, {"X-B", "c"}}, ""},
      {"connection close", "GET", {{"Connection", "close"}}, ""},
      {"empty post", "POST", {}, ""},
      {"put with a body", "PUT", {{"Content-Type", "text/plain"}}, "some body"},
      {"empty options", "OPTIONS", {}, ""},
      {"delete with a body", "DELETE", {}, "x"},
      {"empty patch", "PATCH", {}, ""},
      {"long value", "GET", {{"X-Long", std::string(300, 'v') + "\xc3\xa9"}}, ""},
      {"proxied get", "GET", {{"User-Agent", "a/1"}, {"Accept", "*/*"}, {"Connection", "keep-alive"}, {"X-Trace-ID", "t"}}, "", true},
      {"proxied post", "POST", {{"User-Agent", "a/1"}, {"Content-Type", "application/json"}}, "{}", true},
      {"proxied empty post", "POST", {{"user-agent", "b"}}, "", true},
  };
  RawRecorder general_seen, lean_seen;
  BlockingHttpClient general(options());
  asio::io_context ctx;
  KeepAliveClient lean(ctx.get_executor(), options());
  const std::string lean_host = "127.0.0.1:" + std::to_string(lean_seen.port());
  std::vector<std::pair<std::size_t, std::string>> sent;  // per lean request: its case and how it went
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Sent& c = cases[i];
    ClientRequest g(c.method, "http://127.0.0.1:" + std::to_string(general_seen.port()) + "/p?q=1");
    g.headers = c.headers;
    g.body = c.body;
    EXPECT_EQ(general.request(std::move(g)).status, 200) << c.name;

    std::vector<KeepAliveField> fields;
    for (const auto& [k, v] : c.headers) fields.push_back({k, v});
    // Fields the caller vouches for, and plain ones, are written just as checked ones are.
    for (const char* how : {"checked", "vouched", "plain"}) {
      const bool plain = how == std::string_view("plain");
      if (plain && !c.plain) continue;
      KeepAliveRequest r = loopback_get(lean_seen.port(), lean_host, "/p?q=1");
      r.method = c.method;
      r.headers = fields;
      r.body = c.body;
      r.fields_checked = how != std::string_view("checked");
      r.plain_fields = plain;
      ClientResponse out;
      ASSERT_TRUE(run_on(ctx, lean.exchange(r, out))) << c.name;
      EXPECT_EQ(out.status, 200) << c.name;
      EXPECT_EQ(out.body, "ok") << c.name;
      sent.emplace_back(i, how);
    }
  }
  const auto want = general_seen.seen();
  auto got = lean_seen.seen();
  ASSERT_EQ(got.size(), sent.size());
  ASSERT_EQ(want.size(), cases.size());
  const std::string general_host = "127.0.0.1:" + std::to_string(general_seen.port());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (auto at = got[i].find(lean_host); at != std::string::npos) got[i].replace(at, lean_host.size(), general_host);
    EXPECT_EQ(got[i], want[sent[i].first]) << cases[sent[i].first].name << " (" << sent[i].second << ")";
  }
  EXPECT_EQ(got[0], "GET /p?q=1 HTTP/1.1\r\nHost: " + general_host +
                        "\r\nUser-Agent: Quillvane\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
}

// A CR, LF or NUL anywhere in a value (short values and long ones, checked a word at a time),
// a name that is not a token, or a bad method: refused before anything is sent.
TEST(KeepAliveClient, RefusesFieldsThatWouldBreakTheHead) {
  asio::io_context ctx;
  KeepAliveClient lean(ctx.get_executor(), options());
  auto refusal = [&](std::string_view method, std::string_view name, std::string_view value) -> std::string {
    const KeepAliveField fields[] = {{"Accept", "text/plain"}, {name, value}};
    KeepAliveRequest r = loopback_get(9, "127.0.0.1:9");
    r.method = method;
    r.headers = fields;
    ClientResponse out;
    try {
      run_on(ctx, lean.exchange(r, out));
    } catch (const ClientError& e) {
      EXPECT_EQ(e.errc(), ClientErrc::invalid_request);
      return std::string(e.what()).substr(0, std::string(e.what()).find(':'));
    }
    return "sent";
  };
  for (std::size_t len = 1; len <= 20; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string value(len, 'a');
        value[at] = bad;
        ASSERT_EQ(refusal("GET", "X-Value", value), "bad header X-Value") << len << " " << at << " " << int(bad);
      }
    }
  }
  EXPECT_EQ(refusal("GET", "X Value", "a"), "bad header X Value");
  EXPECT_EQ(refusal("GET", "", "a"), "bad header ");
  EXPECT_EQ(refusal("GET /x", "X-Value", "a"), "bad method");
}

// A caller that gives up on an exchange (as a fallback's time limit racing it does) ends the
// read that waits for the reply at once, instead of at the read time-out.
TEST(KeepAliveClient, AnExchangeGivenUpOnEndsItsReadAtOnce) {
  std::atomic<bool> asked{false};
  FakeServer silent([&](FakeConn& c) {
    char buf[4096];
    for (;;) {  // takes the request and never answers
      boost::system::error_code ec;
      c.stream.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asked = true;
    }
  });
  asio::io_context ctx;
  ClientOptions o = options();
  o.timeouts.read = 3000ms;
  KeepAliveClient lean(ctx.get_executor(), o);
  const std::string host = "127.0.0.1:" + std::to_string(silent.port());
  const KeepAliveRequest r = loopback_get(silent.port(), host);
  ClientResponse out;
  auto give_up_once_asked = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!asked) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  auto race = [&]() -> asio::awaitable<std::exception_ptr> {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, lean.exchange(r, out), asio::deferred),
                                                         asio::co_spawn(ex, give_up_once_asked(), asio::deferred));
    auto [order, error, taken, waited] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::deferred);
    EXPECT_EQ(order[0], 1u);
    co_return error;
  };
  const std::exception_ptr error = run_on(ctx, race());
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    EXPECT_EQ(e.errc(), ClientErrc::cancelled) << e.what();
  }
}

// The client connects directly to what the address parser takes: a dotted IPv4 address is read
// without it, and must be read the same.
TEST(KeepAliveClient, TakesTheHostsTheAddressParserTakes) {
  const std::vector<std::string> hosts = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.22.199", "256.1.1.1", "1.2.3.256", "01.2.3.4",  "1.02.3.4",
      "1.2.3.00",  "1.2.3",   "1.2.3.4.",        ".1.2.3.4",    "1..2.3",    "1.2.3.4.5", "1234.1.1.1", "1.2.3.4:80",
      "1.2.3.-4",  "",        "::1",             "[::1]",       "fe80::1",   "a.b.c.d",   "localhost",  "1.2.3.4 ",
      "0x1.2.3.4", "1.2.3.1000"};
  for (const auto& h : hosts) {
    boost::system::error_code ec;
    asio::ip::make_address(h, ec);
    EXPECT_EQ(KeepAliveClient::takes_host(h), !ec) << h;
  }
}

// One reply object reused for replies of different shapes on one kept-alive connection: each
// gives its own status, fields (an interim head's left out), first value of a repeated name and
// body; the general client's form of the last one carries the same.
TEST(KeepAliveClient, AReusedReplyHoldsOnlyTheLatestReplysFields) {
  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"several fields", "HTTP/1.1 200 OK\r\nServer: up\r\nContent-Type: text/plain\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok",
       200, {{"Server", "up"}, {"Content-Type", "text/plain"}, {"X-A", "1"}, {"Content-Length", "2"}}, "ok"},
      {"after an interim head", "HTTP/1.1 100 Continue\r\nX-Early: 1\r\nX-More: 2\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 3\r\n\r\nabc",
       201, {{"content-length", "3"}}, "abc"},
      {"repeated name", "HTTP/1.1 404 Not Found\r\nX-R: first\r\nX-R: second\r\nContent-Length: 0\r\n\r\n", 404,
       {{"X-R", "first"}, {"X-R", "second"}, {"Content-Length", "0"}}, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       {{"Transfer-Encoding", "chunked"}}, "abcde"},
  };
  // Each reply whole, then again in pieces of a few bytes, each its own read: a head read in
  // pieces gives the same reply.
  std::atomic<std::size_t> next{0};
  FakeServer canned([&](FakeConn& c) {
    std::string in;
    char buf[4096];
    while (next < 2 * cases.size()) {
      while (in.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        const std::size_t n = c.stream.read_some(asio::buffer(buf), ec);
        if (ec) return;
        in.append(buf, n);
      }
      in.erase(0, in.find("\r\n\r\n") + 4);
      const bool pieces = next >= cases.size();
      const std::string& wire = cases[next++ % cases.size()].wire;
      if (!pieces) {
        if (!c.send(wire)) return;
        continue;
      }
      for (std::size_t at = 0; at < wire.size(); at += 3) {
        if (!c.send(std::string_view(wire).substr(at, 3))) return;
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  asio::io_context ctx;
  KeepAliveClient lean(ctx.get_executor(), options());
  const std::string host = "127.0.0.1:" + std::to_string(canned.port());
  const KeepAliveRequest r = loopback_get(canned.port(), host);
  KeepAliveReply reply;
  for (std::size_t round = 0; round < 2 * cases.size(); ++round) {
    const Case& c = cases[round % cases.size()];
    ASSERT_TRUE(run_on(ctx, lean.exchange(r, reply))) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name;
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 0; i < reply.field_count(); ++i) fields.emplace_back(reply.name(i), reply.value(i));
    EXPECT_EQ(fields, c.fields) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.header("x-r").value_or("none"), c.status == 404 ? "first" : "none") << c.name;
    EXPECT_FALSE(reply.header("X-Early")) << c.name;
  }
  ClientResponse general;
  reply.move_to(general);
  EXPECT_EQ(general.status, 200);
  EXPECT_EQ(general.reason, "OK");
  EXPECT_EQ(general.headers, (HeaderList{{"Transfer-Encoding", "chunked"}}));
  EXPECT_EQ(general.body, "abcde");
}

// A reply framed otherwise than by its length or chunks is read to the close, and a reply after
// which the connection cannot carry another exchange leaves it out of the pool. A malformed
// reply fails its exchange and leaves its connection out.
TEST(KeepAliveClient, KeepsOnlyConnectionsWhoseReplyEndedCleanly) {
  for (const qv::test::FirstReply& c : qv::test::first_replies()) {
    const auto srv = qv::test::one_reply_server(c);
    asio::io_context ctx;
    KeepAliveClient lean(ctx.get_executor(), options());
    const std::string host = "127.0.0.1:" + std::to_string(srv->port());
    const KeepAliveRequest r = loopback_get(srv->port(), host);
    KeepAliveReply reply;
    if (c.status == 0) {
      try {
        run_on(ctx, lean.exchange(r, reply));
        ADD_FAILURE() << c.name << ": taken, status " << reply.status;
      } catch (const ClientError& e) {
        EXPECT_EQ(e.errc(), ClientErrc::protocol_error) << c.name << ": " << e.what();
      }
    } else {
      ASSERT_TRUE(run_on(ctx, lean.exchange(r, reply))) << c.name;
      EXPECT_EQ(reply.status, c.status) << c.name;
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    ASSERT_TRUE(run_on(ctx, lean.exchange(r, reply))) << c.name;
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, "next") << c.name;
    EXPECT_EQ(srv->accepted(), c.connections) << c.name;
  }
}

// A host's pool is forgotten once it holds no connection: a gateway whose upstreams come and go
// keeps no entry for every host it ever reached, and the hosts it still holds keep their
// connections.
TEST(KeepAliveClient, HostsWithoutConnectionsAreForgotten) {
  FakeServer kept(qv::test::serve_each<FakeConn>([](const qv::test::FakeRequest&) { return fake_reply(200, "kept"); }));
  std::vector<std::unique_ptr<FakeServer>> gone;
  for (int i = 0; i < 4; ++i)
    gone.push_back(std::make_unique<FakeServer>(qv::test::serve_each<FakeConn>(
        [](const qv::test::FakeRequest&) { return fake_reply(200, "gone", {{"Connection", "close"}}); })));
  asio::io_context ctx;
  KeepAliveClient lean(ctx.get_executor(), options());
  const auto ask = [&](const FakeServer& srv, const std::string& body) {
    const std::string host = "127.0.0.1:" + std::to_string(srv.port());
    KeepAliveReply reply;
    ASSERT_TRUE(run_on(ctx, lean.exchange(loopback_get(srv.port(), host), reply)));
    EXPECT_EQ(reply.body, body);
  };
  ask(kept, "kept");
  for (const auto& srv : gone) ask(*srv, "gone");
  // The sweep, which runs while a connection is open, forgets the hosts whose connection closed.
  auto settle = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && lean.hosts() != 1; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  run_on(ctx, settle());
  EXPECT_EQ(lean.hosts(), 1u);
  ask(kept, "kept");
  EXPECT_EQ(kept.accepted(), 1);
  ask(*gone[0], "gone");
  EXPECT_EQ(gone[0]->accepted(), 2);
}
