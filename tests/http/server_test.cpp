// The server on loopback: listeners, TLS, WebSocket, SSE, limits and malformed input.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "http/app.hpp"
#include "http/async.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "support/raw_client.hpp"
#include "support/test_env.hpp"

using namespace qv::http;
using qv::test::RawConn;
using qv::test::http_request;

namespace {

struct Fixture {
  explicit Fixture(int io_threads = 2) : rt(RuntimeOptions{io_threads, 4}) {}
  std::uint16_t start(ServerLimits limits = {}, std::optional<TlsFiles> tls = std::nullopt) {
    server = std::make_unique<Server>(rt, app, std::vector<Bind>{{"127.0.0.1", 0}}, std::move(tls), limits);
    server->start();
    return server->ports().at(0);
  }
  Runtime rt;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<Server> server;
};

}  // namespace

TEST(Server, TwoPortsOneBeforeServingRunAndBindFailureText) {
  Fixture f;
  std::atomic<int> runs{0};
  std::atomic<bool> hook_done{false};
  f.app->before_serving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ++runs;
    hook_done = true;
  });
  f.app->get("/", [&](RequestContext& c) {
    return Response::json({{"hook_done", hook_done.load()}, {"port", c.request().local_port}});
  });
  Server server(f.rt, f.app, {{"127.0.0.1", 0}, {"127.0.0.1", 0}});
  server.start();
  auto ports = server.ports();
  ASSERT_EQ(ports.size(), 2u);
  for (auto p : ports) {
    auto r = http_request(p, "GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto j = qv::Json::parse(r->body);
    EXPECT_TRUE(j["hook_done"].get<bool>());  // requests waited for the hook
    EXPECT_EQ(j["port"].get<int>(), p);
  }
  EXPECT_EQ(runs.load(), 1);

  // A taken port fails the start with the address and the reason; nothing else stays bound.
  Server clash(f.rt, f.app, {{"127.0.0.1", 0}, {"127.0.0.1", ports[1]}});
  try {
    clash.start();
    FAIL() << "bind should fail";
  } catch (const ServeError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(ports[1])), std::string::npos) << text;
    EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  }
  EXPECT_THROW(serve_listeners(f.rt, f.app, "127.0.0.1", {ports[0]}), ServeError);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Server, KeepAlivePipeliningAsyncRoutesAndRoutesAddedWhileServing) {
  Fixture f;
  route_async(*f.app, "/async/<int:n>", {"GET"}, [](RequestContext& c) -> boost::asio::awaitable<Response> {
    co_return Response::text("async " + c.param("n"));
  });
  f.app->post("/echo", [](RequestContext& c) { return Response::bytes(c.request().body); });
  auto port = f.start();

  RawConn c(port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /async/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = c.read_response();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "async 1");
  // Two pipelined requests, one with a chunked body.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                     "GET /async/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.read_response();
  auto r3 = c.read_response();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "abcde");
  EXPECT_EQ(r3->body, "async 2");

  // Added while serving: visible to the next request on the same connection.
  f.app->get("/late", [](RequestContext&) { return Response::text("late"); });
  ASSERT_TRUE(c.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r4 = c.read_response();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, "late");

  // Expect: 100-continue gets the interim reply before the body is sent.
  RawConn e(port);
  ASSERT_TRUE(e.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(e.recv_some(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(e.send("hi"));
  auto r5 = e.read_response();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->body, "hi");
}

TEST(Server, ReplyFieldsThatWouldSplitTheHeadAreDropped) {
  Fixture f;
  f.app->get("/h", [](RequestContext&) {
    Response r = Response::text("ok");
    r.headers.add("X-Fine", "a: b; c");
    r.headers.add("X-Cr", "a\rInjected-Cr: 1");
    r.headers.add("X-Lf", "a\nInjected-Lf: 1");
    r.headers.add("Bad:Name", "v");
    r.headers.add("Bad\nName", "v");
    return r;
  });
  auto port = f.start();
  RawConn c(port);
  ASSERT_TRUE(c.send("GET /h HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->headers.get("X-Fine"), "a: b; c");
  for (const char* gone : {"X-Cr", "X-Lf", "Injected-Cr", "Injected-Lf", "Bad", "Name"})
    EXPECT_FALSE(r->headers.contains(gone)) << gone;
}

TEST(Server, FieldChecksSeeEveryByteOfLongAndShortFields) {
  // A break at each position of fields of many lengths, in a list longer than 64 fields; the
  // fine fields (tabs included) all arrive, in order, once.
  Fixture f;
  f.app->get("/h", [](RequestContext&) {
    Response r = Response::text("ok");
    for (std::size_t len = 1; len <= 20; ++len) {
      r.headers.add("X-Fine-" + std::to_string(len), std::string(len, '\t') + "v");
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string value(len, 'v');
        value[pos] = pos % 2 ? '\r' : '\n';
        r.headers.add("X-Bad-" + std::to_string(len) + "-" + std::to_string(pos), value);
        std::string name(len, 'N');
        name[pos] = ':';
        r.headers.add(name, "v");
      }
    }
    return r;
  });
  auto port = f.start();
  RawConn c(port);
  ASSERT_TRUE(c.send("GET /h HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::vector<std::string> got;
  for (const auto& [k, v] : r->headers)
    if (k.rfind("X-", 0) == 0 || k.find('N') != std::string::npos) got.push_back(k + "=" + v);
  std::vector<std::string> want;
  for (std::size_t len = 1; len <= 20; ++len)
    want.push_back("X-Fine-" + std::to_string(len) + "=" + std::string(len, '\t') + "v");
  EXPECT_EQ(got, want);
}

TEST(Server, ExtraAppStartedAndStoppedAtRunTime) {
  Fixture f;
  f.app->get("/", [](RequestContext&) { return Response::text("main"); });
  auto main_port = f.start();
  auto extra = std::make_shared<App>();
  extra->get("/", [](RequestContext&) { return Response::text("extra"); });
  auto extra_server = std::make_unique<Server>(f.rt, extra, std::vector<Bind>{{"127.0.0.1", 0}});
  extra_server->start();
  auto extra_port = extra_server->ports()[0];
  RawConn idle(extra_port);  // an open keep-alive connection must not hold the stop
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(http_request(extra_port, "GET", "/")->body, "extra");
  extra_server->stop();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(http_request(extra_port, "GET", "/"));
  EXPECT_EQ(http_request(main_port, "GET", "/")->body, "main");
}

TEST(Server, HttpsWithCertificateFromOpenssl) {
  qv::test::TempDir dir;
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir.file("key.pem") +
                    " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Fixture f;
  f.app->get("/", [](RequestContext& c) {
    c.session().set("x", 1);
    return Response::text(c.request().is_tls ? "tls" : "plain");
  });
  auto port = f.start({}, TlsFiles{dir.file("cert.pem"), dir.file("key.pem")});
  RawConn c(port, 5000, /*tls=*/true);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tls");
  EXPECT_NE(r->headers.get("Set-Cookie").find("; Secure"), std::string::npos);

  Server bad(f.rt, f.app, {{"127.0.0.1", 0}}, TlsFiles{dir.file("missing.pem"), dir.file("key.pem")});
  EXPECT_THROW(bad.start(), ServeError);
}

namespace {
std::string ws_frame(int opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Reads one unmasked server frame: (opcode, payload).
std::optional<std::pair<int, std::string>> read_frame(RawConn& c) {
  std::string buf;
  auto need = [&](std::size_t n) {
    while (buf.size() < n) {
      std::string more = c.recv_some(n - buf.size());
      if (more.empty()) return false;
      buf += more;
    }
    return true;
  };
  if (!need(2)) return std::nullopt;
  int opcode = buf[0] & 0x0f;
  std::size_t len = buf[1] & 0x7f;
  std::size_t off = 2;
  if (len == 126) {
    if (!need(4)) return std::nullopt;
    len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    off = 4;
  }
  if (!need(off + len)) return std::nullopt;
  return std::make_pair(opcode, buf.substr(off, len));
}
}  // namespace

TEST(Server, WebSocketEchoesTextAndBinary) {
  Fixture f;
  websocket_route(*f.app, "/ws", [](RequestContext&, WebSocket& ws) -> boost::asio::awaitable<void> {
    while (auto m = co_await ws.receive()) {
      if (!co_await ws.send(std::move(*m))) break;
    }
  });
  auto port = f.start();
  RawConn c(port);
  ASSERT_TRUE(c.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  auto hs = c.read_response(/*head=*/true);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->status, 101);
  EXPECT_EQ(hs->headers.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  std::string binary("\x00\x01\x02\xff", 4);
  std::string long_text(300, 'x');
  ASSERT_TRUE(c.send(ws_frame(1, "héllo") + ws_frame(2, binary) + ws_frame(1, long_text)));
  auto t = read_frame(c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, 1);
  EXPECT_EQ(t->second, "héllo");
  auto b = read_frame(c);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, 2);
  EXPECT_EQ(b->second, binary);
  auto l = read_frame(c);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->second, long_text);
  ASSERT_TRUE(c.send(ws_frame(8, std::string("\x03\xe8", 2))));
  auto close = read_frame(c);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);

  // The same route without the upgrade headers is a bad request.
  EXPECT_EQ(http_request(port, "GET", "/ws")->status, 400);
}

TEST(Server, ServerSentEventsArriveAsProduced) {
  Fixture f;
  std::promise<void> first_seen;
  auto first_seen_future = first_seen.get_future().share();
  f.app->get("/events", [first_seen_future](RequestContext&) {
    return Response::sse([first_seen_future](SseWriter& w) {
      w.send("one", "tick", "1");
      // The second event is produced only after the client has read the first one:
      // a server that buffered the stream would never deliver it.
      if (first_seen_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
      w.send("two\nlines");
    });
  });
  auto port = f.start();
  RawConn c(port);
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  while (got.find("data: one\n\n") == std::string::npos) {
    std::string more = c.recv_some();
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("id: 1\nevent: tick\ndata: one\n\n"), std::string::npos);
  first_seen.set_value();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.recv_some();
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  EXPECT_NE(got.find("data: two\ndata: lines\n\n"), std::string::npos);
}

TEST(Server, HeaderAndBodyLimitsAndSlowClient) {
  Fixture f;
  f.app->post("/up", [](RequestContext& c) { return Response::text(std::to_string(c.request().body.size())); });
  ServerLimits limits;
  limits.max_body_bytes = 4096;
  limits.header_timeout = std::chrono::milliseconds(1000);
  auto port = f.start(limits);

  auto big_header = http_request(port, "GET", "/up", {}, "X-Big: " + std::string(100 * 1024, 'a') + "\r\n");
  ASSERT_TRUE(big_header);
  EXPECT_EQ(big_header->status, 431);

  EXPECT_EQ(http_request(port, "POST", "/up", std::string(4096, 'b'))->body, "4096");
  auto too_big = http_request(port, "POST", "/up", std::string(5000, 'b'));
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  // Chunked bodies are held to the same cap.
  RawConn chunked(port);
  std::string chunk(3000, 'c');
  ASSERT_TRUE(chunked.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + chunk +
                           "\r\nbb8\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto r = chunked.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  // One header byte every 250 ms: cut off after the 1 s header time-out, long before the
  // request could complete.
  RawConn slow(port, 200);
  ASSERT_TRUE(slow.ok());
  std::string request = "GET /up HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : request) {
    if (!slow.send(std::string(1, ch))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (slow.peer_closed_now()) {
      cut = true;
      break;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(cut);
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));  // the whole request would take 17 s
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
}

TEST(Server, KeepAliveIdleTimeoutRequestCapAndUndelimitedBodies) {
  Fixture f;
  f.app->get("/", [](RequestContext&) { return Response::text("x"); });
  ServerLimits limits;
  limits.keep_alive_timeout = std::chrono::milliseconds(300);
  limits.max_requests_per_connection = 3;
  auto port = f.start(limits);

  RawConn c(port);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Connection"), i == 3 ? "close" : "") << i;
  }
  EXPECT_TRUE(c.closed_by_peer());

  RawConn idle(port, 3000);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));

  // Request smuggling shapes: both framings, a non-chunked transfer coding, conflicting lengths.
  for (const char* raw : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                          "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
                          "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"}) {
    RawConn s(port);
    ASSERT_TRUE(s.send(raw));
    auto r = s.read_response();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 400) << raw;
    EXPECT_TRUE(s.closed_by_peer()) << raw;
  }
}

TEST(Server, TenThousandMalformedRequestsLeaveItServing) {
  Fixture f(2);
  f.app->get("/", [](RequestContext&) { return Response::text("alive"); });
  f.app->post("/p/<int:n>", [](RequestContext& c) { return Response::json(c.request().json().value_or(nullptr)); });
  ServerLimits limits;
  limits.max_body_bytes = 64 * 1024;
  limits.header_timeout = std::chrono::milliseconds(2000);
  auto port = f.start(limits);

  const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /p/1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"a\":[1]}",
      "POST /p/2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
      "GET /%zz/../..%00?a=%%&b HTTP/1.1\r\nHost: x\r\nCookie: session=a.b.c; x\r\n\r\n",
      "POST /p/3 HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /p/4 HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "GET / HTTP/1.1\r\nHost: x\r\n folded: header\r\n\r\n",
      "POST /p/5 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
      "POST /p/6 HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 99\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\n\r\n",
      "GET http://example/abs?q=1 HTTP/1.0\r\n\r\n",
  };
  const int kTotal = 10000;
  const int kThreads = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(12345 + t);
      for (int i = t; i < kTotal; i += kThreads) {
        std::string req;
        int kind = static_cast<int>(rng() % 10);
        if (kind == 0) {
          req.resize(1 + rng() % 200);
          for (char& ch : req) ch = static_cast<char>(rng() % 256);
        } else {
          req = seeds[rng() % seeds.size()];
          int edits = 1 + static_cast<int>(rng() % 4);
          for (int e = 0; e < edits && !req.empty(); ++e) {
            std::size_t pos = rng() % req.size();
            switch (rng() % 5) {
              case 0: req[pos] = static_cast<char>(rng() % 256); break;
              case 1: req.erase(pos, 1 + rng() % 8); break;
              case 2: req.insert(pos, std::string(1 + rng() % 3, "\r\n :\0%<>\x7f"[rng() % 9])); break;
              case 3: req.resize(pos); break;
              case 4: if (kind == 1) { /* keep intact: some requests should be valid */ } break;
            }
          }
        }
        RawConn c(port, 3000);
        if (!c.ok()) continue;
        c.send(req);
        c.shutdown_write();
        if (c.read_response()) ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(answered.load(), kTotal / 2);
  auto alive = http_request(port, "GET", "/");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->body, "alive");
}
