// The server on loopback: listeners, TLS, WebSocket, SSE, limits and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "http/app.hpp"
#include "http/detail/h1.hpp"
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

// Members are destroyed in reverse order: the server goes first, then the app, then the runtime
// whose threads both rely on. State that a handler captures by reference must outlive the fixture,
// so the tests that share tables or promises with their handlers declare those above it.
struct Fixture {
  explicit Fixture(int io_threads = 2) : rt(RuntimeOptions{io_threads, 4}) {}
  // Port 0 lets the kernel pick a free port, so tests running side by side do not collide; the
  // number it chose can be read from ports() once start() has returned. Register hooks on the app
  // before calling this if the first request has to see them.
  std::uint16_t start(ServerLimits limits = {}, std::optional<TlsFiles> tls = std::nullopt) {
    server = std::make_unique<Server>(rt, app, std::vector<Bind>{{"127.0.0.1", 0}}, std::move(tls), limits);
    server->start();
    return server->ports().at(0);
  }
  Runtime rt;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<Server> server;
};

// The throw sits inside a coroutine, so it comes out when the awaitable is awaited and not at the
// call. The async route flow test sets this against a handler that throws before it has an
// awaitable to return. The mode is taken by value because the coroutine frame must own it once the
// caller's temporary is gone.
boost::asio::awaitable<Response> answer_unless_failing(std::string mode) {
  if (mode == "handler-fails") throw std::runtime_error("inside the handler");
  co_return Response::text("handler");
}

}  // namespace

TEST(Server, ConnectionsGoToTheIoThreadsInTurnAndStayThere) {
  Fixture f(3);
  // The reply names the io thread that ran the handler. A handler that ran elsewhere would report
  // -1, which the per-thread count below would show as an unexpected key.
  route_async(*f.app, "/who", {"GET"}, [&f](RequestContext& c) -> boost::asio::awaitable<Response> {
    co_return Response::json({{"io", f.rt.on_io_thread() ? static_cast<int>(Runtime::current_io_index()) : -1},
                              {"addr", c.request().remote_addr},
                              {"port", c.request().remote_port}});
  });
  auto port = f.start();

  std::vector<std::unique_ptr<RawConn>> conns;
  std::vector<int> first;
  std::map<int, int> per_thread;
  // Without a reply this gives a null Json, so the caller's is_object() check stops the test
  // before a field is looked up.
  auto ask = [](RawConn& c) {
    EXPECT_TRUE(c.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    return r ? qv::Json::parse(r->body) : qv::Json();
  };
  // The connections stay in the vector, hence open, while later ones arrive, so the server's count
  // per thread keeps growing. Waiting for a reply before the next connect also fixes the order in
  // which they are accepted.
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(conns.back()->ok());
    auto j = ask(*conns.back());
    ASSERT_TRUE(j.is_object()) << i;
    EXPECT_EQ(j["addr"], "127.0.0.1");
    EXPECT_GT(j["port"].get<int>(), 0);
    first.push_back(j["io"].get<int>());
    ++per_thread[first.back()];
  }
  // Every io thread took two of the six, in turn; a connection's later requests stay on its thread.
  EXPECT_EQ(per_thread, (std::map<int, int>{{0, 2}, {1, 2}, {2, 2}}));
  // With three threads taken in turn, connection i and connection i + 3 share one: 0 with 3, 1
  // with 4, 2 with 5. The starting thread is left open.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i], first[i + 3]) << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ask(*conns[i])["io"].get<int>(), first[i]) << i;
}

TEST(Server, NewConnectionsGoToTheIoThreadWithFewest) {
  Fixture f(2);
  route_async(*f.app, "/who", {"GET"}, [&f](RequestContext&) -> boost::asio::awaitable<Response> {
    co_return Response::json({{"io", static_cast<int>(Runtime::current_io_index())}});
  });
  auto port = f.start();
  // The extra text goes in as whole field lines between Host and the blank line, so it must end in
  // CRLF itself. A missing reply gives -1, which matches no thread.
  auto io_of = [](RawConn& c, std::string_view extra = "") {
    EXPECT_TRUE(c.send("GET /who HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n"));
    auto r = c.read_response();
    return r ? qv::Json::parse(r->body)["io"].get<int>() : -1;
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  std::vector<int> io;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    io.push_back(io_of(*conns.back()));
  }
  // Two of four on thread 0 leaves two for thread 1, the even start that the rest of the test
  // builds on.
  ASSERT_EQ(std::count(io.begin(), io.end(), 0), 2);
  // The server closes both connections of one thread (as it does at a request cap); the
  // clients' next two connections fill that thread up again, not one each.
  const int emptied = io[0];
  // Each connection on the chosen thread is closed by its own last request. Waiting for the close
  // matters: a connection opened while the old one still counted could rightly go to the other
  // thread.
  for (int i = 0; i < 4; ++i) {
    if (io[i] != emptied) continue;
    EXPECT_EQ(io_of(*conns[i], "Connection: close\r\n"), emptied);
    EXPECT_TRUE(conns[i]->closed_by_peer());
  }
  // The loads are now 0 and 2. The first new connection makes them 1 and 2, so the second must
  // also go to the emptied thread; plain turn-taking would have split the pair.
  for (int i = 0; i < 2; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    EXPECT_EQ(io_of(*conns.back()), emptied) << i;
  }
  // Even again: the threads take the next ones in turn.
  std::map<int, int> per_thread;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    ++per_thread[io_of(*conns.back())];
  }
  // From 2 and 2, four more connections end at 4 and 4, so each thread has to take two of them,
  // whichever comes first.
  EXPECT_EQ(per_thread, (std::map<int, int>{{0, 2}, {1, 2}}));
}

TEST(Server, TwoPortsOneBeforeServingRunAndBindFailureText) {
  Fixture f;
  std::atomic<int> runs{0};
  std::atomic<bool> hook_done{false};
  // The sleep leaves time for a request to arrive while the hook is still running. A server that
  // answered early would report hook_done as false, since the flag is set after the sleep.
  f.app->before_serving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ++runs;
    hook_done = true;
  });
  f.app->get("/", [&](RequestContext& c) {
    return Response::json({{"hook_done", hook_done.load()}, {"port", c.request().local_port}});
  });
  // Both listeners belong to one server and one app, so the hook count must be 1 and not one per
  // port. The handler returns local_port so that each listener can be told apart by its reply.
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
  // The first bind of this server asks for a free port and can succeed; the second wants a port
  // that is already being served. The error must therefore name the second address, not just say
  // that starting failed.
  try {
    clash.start();
    FAIL() << "bind should fail";
  } catch (const ServeError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(ports[1])), std::string::npos) << text;
    EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  }
  EXPECT_THROW(serve_listeners(f.rt, f.app, "127.0.0.1", {ports[0]}), ServeError);
  // Neither failed start may run the before_serving hook again, so the count stays where the first
  // server left it.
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
  // Both requests went out in one write, and the replies must come back in request order although
  // the first goes to a plain handler and the second to a coroutine. The chunks of 3 and 2 bytes
  // join to "abcde" with no framing left in the body.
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
  // The interim head is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
  // Reading that many leaves the final reply untouched for read_response().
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
    // Colons, spaces and semicolons are legal inside a value, so this one shows that the check
    // does not drop more than it should.
    r.headers.add("X-Fine", "a: b; c");
    // A lone CR and a lone LF are tried separately, because some readers accept either one as the
    // end of a line.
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
  // Besides the names as added, this looks for what a client would make of the broken ones:
  // "Bad:Name: v" reads as a field Bad, and "Bad\nName: v" leaves a line that reads as a field
  // Name.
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
      // The value is a run of tabs and one letter. Tabs are control characters that a value may
      // hold, so a check that refuses whatever lies below the space would lose these fields.
      r.headers.add("X-Fine-" + std::to_string(len), std::string(len, '\t') + "v");
      // Each length gets one broken value and one broken name for each position, which makes 210
      // of each over lengths 1 to 20. With the 20 fine fields that is 440 additions, far past the
      // 64th.
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string value(len, 'v');
        // Even positions get LF and odd ones CR, so both bytes are met at many offsets without
        // doubling the list.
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
  // The filter picks up names that start with X- or contain an N, so a broken field that slipped
  // through would turn up as an extra entry and fail the comparison.
  for (const auto& [k, v] : r->headers)
    if (k.rfind("X-", 0) == 0 || k.find('N') != std::string::npos) got.push_back(k + "=" + v);
  std::vector<std::string> want;
  for (std::size_t len = 1; len <= 20; ++len)
    want.push_back("X-Fine-" + std::to_string(len) + "=" + std::string(len, '\t') + "v");
  EXPECT_EQ(got, want);
}

TEST(Server, RepliesKeepTheirFineFieldsInOrderAndTheServersFraming) {
  // Field lists around the head writer's limits, on one kept-alive connection: empty values,
  // values longer than a 16-byte block, a name with a colon on its own, the framing fields (the
  // server's own), 64 and 65 fields, a break in the very last byte, and last a reply that asks
  // to close the connection.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Value lengths run from 0 to 39 and start again: X-N0 is empty, X-N27 is 27 times 'b', X-N40 is
  // empty again. A value copied with the wrong length or from the wrong slot therefore shows.
  auto numbered = [](int n) {
    Fields out;
    for (int i = 0; i < n; ++i) out.emplace_back("X-N" + std::to_string(i), std::string(static_cast<std::size_t>(i % 40), 'a' + i % 26));
    return out;
  };
  struct Case {
    const char* what;
    Fields fields;
    std::size_t arrive;  // how many of the fields arrive, from the first, in order
  };
  // In the framing cases the fields that should arrive come first, so one number can describe the
  // result. The broken value of the last case is 31 letters and a line feed, 32 bytes in all,
  // which puts the break at the very end of its second 16-byte block.
  std::vector<Case> cases = {
      {"plain", {{"X-A", "1"}, {"X-Empty", ""}, {"X-Long", std::string(100, 'v') + "\t" + std::string(30, 'w')}}, 3},
      {"colon name", {{"X-A", "1"}, {"X-B", "2"}, {"Bad:Name", "v"}}, 2},
      {"framing", {{"X-A", "1"}, {"X-B", "2"}, {"Content-Length", "999"}, {"transfer-encoding", "chunked"}, {"Connection", "keep-alive"}}, 2},
      // The first Connection field is the one read: the connection stays open for the next cases.
      {"two connection fields", {{"X-A", "1"}, {"CONNECTION", "keep-alive"}, {"Connection", "close"}}, 1},
      {"64 fields", numbered(64), 64},
      {"65 fields", numbered(65), 65},
      {"break in the last byte", {{"X-A", "1"}, {"X-B", std::string(31, 'v') + "\n"}}, 1},
  };
  Fixture f;
  // The handler reads the table by reference; it is declared above the fixture, so it is still
  // there when the server shuts down.
  f.app->get("/h/<int:i>", [&cases](RequestContext& c) {
    Response r = Response::text("ok");
    for (const auto& [k, v] : cases[static_cast<std::size_t>(*c.param_int("i"))].fields) r.headers.add(k, v);
    return r;
  });
  // The lower-case name and the capital in "Close" check that the server matches both without
  // regard to case, and that it writes its own single "Connection: close" instead of passing the
  // handler's field on.
  f.app->get("/close", [](RequestContext&) {
    Response r = Response::text("bye");
    r.headers.add("X-A", "1");
    r.headers.add("connection", "Close");
    return r;
  });
  auto port = f.start();
  RawConn c(port);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    ASSERT_TRUE(c.send("GET /h/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n")) << k.what;
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->body, "ok") << k.what;
    Fields got;  // every field but the server's and the text reply's own
    for (const auto& [name, value] : r->headers)
      if (name != "Date" && name != "Content-Type" && name != "Content-Length") got.emplace_back(name, value);
    EXPECT_EQ(got, Fields(k.fields.begin(), k.fields.begin() + static_cast<std::ptrdiff_t>(k.arrive))) << k.what;
    // The body "ok" is 2 bytes. Exactly one Content-Length may arrive, also in the case whose
    // handler set 999: two differing lengths would leave the client unsure where the reply ends.
    EXPECT_EQ(r->headers.get_all("Content-Length"), std::vector<std::string>{"2"}) << k.what;
    EXPECT_FALSE(r->headers.contains("Transfer-Encoding")) << k.what;
    // The replies on this connection carry no Connection field, even where the handler asked for
    // keep-alive, because HTTP/1.1 keeps a connection open by default.
    EXPECT_FALSE(r->headers.contains("Connection")) << k.what;
  }
  ASSERT_TRUE(c.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto bye = c.read_response();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->body, "bye");
  EXPECT_EQ(bye->headers.get_all("Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(Server, FieldsKnownValidGoOutAsCheckedOnesWould) {
  // Fields of constants known valid are copied unchecked; the plain ones between them are still
  // checked and dropped when broken, a known framing field is still the server's own, and past
  // the 64th item (where the marks end) constants are checked like any field and still arrive.
  Fixture f;
  f.app->get("/k", [](RequestContext&) {
    Response r = Response::text("ok");
    // Three additions in 40 rounds make 120 items, so the 64th is passed a little after the middle
    // and the same constants are sent both with and without a mark. The broken value between them
    // is unmarked and must be caught in both stretches.
    for (int i = 0; i < 40; ++i) {
      r.headers.add(known_name("X-Known"), known_value("a: b;\tc"));
      r.headers.add("X-Bad", "v\r\nInjected: 1");
      r.headers.add(known_name("X-Plain-Value"), "fine");
    }
    r.headers.add(known_name("Content-Length"), known_value("999"));
    // The second field has a known value but a plain name with a colon in it. A mark on one half
    // must not excuse the other, so the field has to be dropped.
    Headers::Field front[] = {{known_name("X-First"), known_value("")}, {"Bad:Name", known_value("v")}};
    // Inserting at the front moves the items behind it, and their marks have to move along. If the
    // marks stayed put, a broken plain value could land on a position that counts as checked.
    r.headers.insert(0, front);
    return r;
  });
  auto port = f.start();
  RawConn c(port);
  for (int round = 0; round < 2; ++round) {  // the second reply refills the first one's slots
    ASSERT_TRUE(c.send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    // Expected are X-First with its empty value and then 40 pairs, 81 fields in all. A copy of
    // "Injected" would also be collected and break the match.
    std::vector<std::string> got, want = {"X-First="};
    for (const auto& [k, v] : r->headers)
      if (k.rfind("X-", 0) == 0 || k.find("Name") != std::string::npos || k == "Injected") got.push_back(k + "=" + v);
    for (int i = 0; i < 40; ++i) {
      want.push_back("X-Known=a: b;\tc");
      want.push_back("X-Plain-Value=fine");
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r->headers.get_all("Content-Length"), std::vector<std::string>{"2"});
  }
}

TEST(Server, ReadyFieldsGoOutWhereTheirItemsWould) {
  // A hook may hand fields over as their wire text, to stand in front of one of the reply's
  // items. The reply must read as if they were items there: with a later hook that reads the
  // items or only one that does not, CORS finding its origin field among them (no second one),
  // and the session's fields going behind them. Each case runs with the fields as items too.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The list and the text below describe the same fields in the same order, and a change to one
  // must be made to the other. Being static, they outlive the hook that hands them to a reply.
  static const MultiDict::Field kFields[] = {{known_name("X-R1"), known_value("one")},
                                             {known_name("Access-Control-Allow-Origin"), known_value("*")}};
  static const std::string kText = "X-R1: one\r\nAccess-Control-Allow-Origin: *\r\n";
  // The position counts the reply's items including Content-Type: 0 is Content-Type, 1 is X-A and
  // 2 is Set-Cookie. So 2 means in front of the cookie, and 9 lies past the end and must behave
  // like appending.
  struct Case {
    const char* what;
    std::size_t at;
    bool reader, session;
    Fields want;  // but Date, Content-Type and Content-Length
  };
  const std::pair<std::string, std::string> r1{"X-R1", "one"}, origin{"Access-Control-Allow-Origin", "*"},
      a{"X-A", "1"}, cookie{"Set-Cookie", "c=1"}, seen{"X-Seen", "Content-Type,X-A,X-R1,Access-Control-Allow-Origin,Set-Cookie"};
  const std::vector<Case> cases = {
      {"in front of the cookie", 2, false, false, {a, r1, origin, cookie}},
      {"first", 0, false, false, {r1, origin, a, cookie}},
      {"past the last item", 9, false, false, {a, cookie, r1, origin}},
      {"a reader after the hook", 2, true, false, {a, r1, origin, cookie, seen}},
      {"with a session", 2, false, true, {a, r1, origin, cookie, {"Vary", "Cookie"}}},
  };
  auto of = [&cases](RequestContext& c) -> const Case& { return cases[static_cast<std::size_t>(*c.param_int("i"))]; };
  // Setting a session value makes the server add Vary and a Set-Cookie of its own after the hooks
  // have run. Those two must follow the ready fields and the handler's own cookie.
  auto handler = [&of](RequestContext& c) {
    Response r = Response::text("ok");
    r.headers.add("X-A", "1");
    r.headers.add("Set-Cookie", "c=1");
    if (of(c).session) c.session().set("k", "v");
    return r;
  };
  // The route's last value picks the form: 1 hands over the wire text together with its fields and
  // position, 0 inserts the same fields as ordinary items at the same position. Both must give the
  // same reply.
  auto set_fields = [&of](RequestContext& c, Response& r) {
    if (*c.param_int("ready") == 1) {
      r.ready = {kText, kFields, of(c).at};
    } else {
      MultiDict::Field copy[] = {kFields[0], kFields[1]};
      r.headers.insert(of(c).at, copy);
    }
  };
  // The hooks of a route run innermost blueprint first, the application's last.
  Blueprint inner("inner");
  inner.after_request(set_fields, HookMode::nonblocking);
  inner.get("/r/<int:i>/<int:ready>", handler);
  Blueprint reading("reading", "/read");
  // This hook belongs to the outer blueprint and so runs after set_fields. It walks the items and
  // writes the names it met into X-Seen, which proves that ready fields have become real items by
  // the time a hook looks at them.
  reading.after_request(
      [](RequestContext&, Response& r) {
        std::string names;
        for (const auto& [k, v] : r.headers) names += (names.empty() ? "" : ",") + k;
        r.headers.add("X-Seen", names);
      },
      HookMode::nonblocking);
  reading.register_blueprint(inner);
  Blueprint plain("plain", "/plain");
  plain.after_request(set_fields, HookMode::nonblocking);
  plain.get("/r/<int:i>/<int:ready>", handler);
  Fixture f;
  // CORS would add its own Access-Control-Allow-Origin. The expected lists hold that field once,
  // so it has to notice the one that came in as ready text.
  f.app->enable_cors(CorsOptions{});
  f.app->register_blueprint(reading);
  f.app->register_blueprint(plain);
  // On the plain route this is the one hook after set_fields, and it declares that it does not
  // touch the fields. That is the case in which the ready text can stay text all the way to the
  // wire.
  f.app->after_request([](RequestContext&, Response&) {}, HookMode::nonblocking, FieldUse::none);
  auto port = f.start();
  RawConn c(port);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One expected list serves both forms, so a difference between them shows up as a failure
    // labelled "(ready)" or "(items)".
    for (const int ready : {1, 0}) {
      const std::string what = std::string(cases[i].what) + (ready ? " (ready)" : " (items)");
      const std::string target = std::string(cases[i].reader ? "/read" : "/plain") + "/r/" + std::to_string(i) + "/" +
                                 std::to_string(ready);
      ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = c.read_response();
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->body, "ok") << what;
      Fields got;
      for (const auto& [name, value] : r->headers) {
        if (name == "Date" || name == "Content-Type" || name == "Content-Length") continue;
        // The session cookie's text is signed: its name is enough.
        got.emplace_back(name, value.starts_with("session=") ? "session" : value);
      }
      Fields want = cases[i].want;
      if (cases[i].session) want.emplace_back("Set-Cookie", "session");
      EXPECT_EQ(got, want) << what;
    }
  }
}

TEST(Server, EachKeptAliveRequestStartsAfresh) {
  // A connection reuses its request objects: nothing one request carried (body, parsed JSON,
  // form, cookies, query, fields, route values) may show in the next, whatever their sizes.
  Fixture f;
  // The reply lists what the handler can see of the request. Sizes are given beside the texts, so
  // a leftover field, cookie or query item shows even when its content would not.
  auto seen = [](RequestContext& c) {
    const Request& q = c.request();
    std::string params;
    for (const auto& [k, v] : c.params()) params += k + "=" + v + ";";
    return Response::json({{"method", q.method},
                           {"target", q.target},
                           {"path", q.path},
                           {"query", q.query_string},
                           {"query_items", q.query.size()},
                           {"fields", q.headers.size()},
                           {"body", q.body},
                           {"json", q.json() ? q.json()->dump() : ""},
                           {"form", q.form().size()},
                           {"cookies", q.cookies().size()},
                           {"params", params}});
  };
  // The same answer is served by a plain route and by an async one, and the steps below switch
  // between them, so objects filled in one flow are reused in the other.
  f.app->route("/s/<a>/<b>", {"GET", "POST"}, seen);
  route_async(*f.app, "/a/<c>", {"GET", "POST"},
              [seen](RequestContext& c) -> boost::asio::awaitable<Response> { co_return seen(c); });
  auto port = f.start();
  // At 6000 bytes this makes the path, query, field and body buffers grow. The short requests
  // after it then show whether a bigger buffer still gives away its old length or content.
  const std::string long_value(6000, 'L');
  struct Step {
    std::string request;
    int status;
    qv::Json want;  // null: only the status is checked
  };
  // The target is left out of the expected object, because the loop takes it from the request text
  // itself.
  auto expect = [](std::string method, std::string path, std::string query, int query_items, int fields,
                   std::string body, std::string json, int form, int cookies, std::string params) {
    return qv::Json{{"method", method}, {"path", path},   {"query", query}, {"query_items", query_items},
                    {"fields", fields}, {"body", body},   {"json", json},   {"form", form},
                    {"cookies", cookies}, {"params", params}};
  };
  // The first step fills as much as it can: five fields, two cookies, two query items and a JSON
  // body of 7 bytes. The GET after it has one field and must report everything else as empty. The
  // later steps do the same for a form, for the long values and for requests that end in 404 or
  // 405.
  const std::vector<Step> steps = {
      {"POST /s/one/two?x=1&y=2 HTTP/1.1\r\nHost: x\r\nCookie: a=b; c=d\r\nContent-Type: application/json\r\n"
       "X-Extra: 1\r\nContent-Length: 7\r\n\r\n{\"k\":1}",
       200, expect("POST", "/s/one/two", "x=1&y=2", 2, 5, "{\"k\":1}", "{\"k\":1}", 0, 2, "a=one;b=two;")},
      {"GET /a/three HTTP/1.1\r\nHost: x\r\n\r\n", 200, expect("GET", "/a/three", "", 0, 1, "", "", 0, 0, "c=three;")},
      {"POST /s/%C3%A9/x HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 7\r\n\r\na=1&b=2",
       200, expect("POST", "/s/\xC3\xA9/x", "", 0, 3, "a=1&b=2", "", 2, 0, "a=\xC3\xA9;b=x;")},
      {"GET /s/p/q HTTP/1.1\r\nHost: x\r\n\r\n", 200, expect("GET", "/s/p/q", "", 0, 1, "", "", 0, 0, "a=p;b=q;")},
      {"POST /a/" + long_value + "?" + long_value + " HTTP/1.1\r\nHost: x\r\nX-Long: " + long_value +
           "\r\nContent-Length: 6000\r\n\r\n" + long_value,
       200, expect("POST", "/a/" + long_value, long_value, 1, 3, long_value, "", 0, 0, "c=" + long_value + ";")},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
      {"GET /a/w HTTP/1.1\r\nHost: x\r\n\r\n", 200, expect("GET", "/a/w", "", 0, 1, "", "", 0, 0, "c=w;")},
      // The start line's texts are kept for the next request to write over: longer, shorter,
      // the same length with other bytes, and the other target forms.
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 404, nullptr},
      {"GET http://x/a/ww?z=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       expect("GET", "/a/ww", "z=1", 1, 1, "", "", 0, 0, "c=ww;")},
      {"PUT /a/vv HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, nullptr},
      {"GET /a/vv HTTP/1.1\r\nHost: x\r\n\r\n", 200, expect("GET", "/a/vv", "", 0, 1, "", "", 0, 0, "c=vv;")},
  };
  RawConn c(port);
  for (const Step& s : steps) {
    const std::string line = s.request.substr(0, std::min<std::size_t>(40, s.request.find('\r')));
    ASSERT_TRUE(c.send(s.request)) << line;
    auto r = c.read_response();
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->status, s.status) << line;
    if (!s.want.is_null()) {
      // The target as the request line gave it.
      const std::size_t from = s.request.find(' ') + 1;
      qv::Json got = qv::Json::parse(r->body);
      EXPECT_EQ(got.value("target", ""), s.request.substr(from, s.request.find(" HTTP/") - from)) << line;
      got.erase("target");
      EXPECT_EQ(got, s.want) << line;
    }
  }
}

TEST(Server, RepliesOnTheConnectionsFieldListCarryOnlyTheirOwn) {
  // A handler may start its reply's fields on the list its connection keeps from reply to reply:
  // each reply on a kept-alive connection shows exactly its own fields, whatever the one before
  // had, also when a reply took the list and was then replaced, or never took it.
  Fixture f(1);
  route_async(*f.app, "/r/<int:n>", {"GET"}, [](RequestContext& c) -> boost::asio::awaitable<Response> {
    const std::string mode = c.request().query.get("mode");
    Response r;
    // "own" leaves the connection's list alone and builds its fields in a list of its own, which
    // must not disturb the replies before and after it that borrow.
    if (mode != "own") c.lend_reply_fields(r.headers);
    if (mode == "twice") c.lend_reply_fields(r.headers);  // the second is no use
    // The reply that holds the lent list is overwritten here, and the fields below go onto the new
    // one. The next request on the connection must still find the list usable and empty.
    if (mode == "replaced") r = Response::text("other");
    const int n = std::stoi(c.param("n"));
    // Values get longer with the index: field 0 is "0", field 2 is "2" and 60 letters, field 19 is
    // "19" and 570 letters. A reused slot that kept part of an older value would not match.
    for (int i = 0; i < n; ++i) r.headers.add("X-F" + std::to_string(i), std::to_string(i) + std::string(i * 30, 'v'));
    r.body = "ok";
    co_return r;
  });
  auto port = f.start();
  // The counts go down as well as up. After five fields come one and then none, so a list that was
  // not cleared would show old fields at once.
  const std::vector<std::pair<int, std::string>> steps = {
      {5, "lend"}, {1, "lend"}, {0, "lend"}, {7, "own"}, {2, "lend"}, {20, "twice"},
      {3, "replaced"}, {4, "lend"}, {0, "own"}, {6, "lend"}, {1, "lend"},
  };
  RawConn c(port);
  for (const auto& [n, mode] : steps) {
    const std::string line = "/r/" + std::to_string(n) + "?mode=" + mode;
    ASSERT_TRUE(c.send("GET " + line + " HTTP/1.1\r\nHost: x\r\n\r\n")) << line;
    auto r = c.read_response();
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->status, 200) << line;
    EXPECT_EQ(r->body, "ok") << line;
    int seen = 0;
    for (const auto& [k, v] : r->headers) {
      if (k.rfind("X-F", 0) != 0) continue;
      const int i = std::stoi(k.substr(3));
      // Comparing the index with the running count checks the order and catches gaps or repeats;
      // the total after the loop catches fields missing at the end.
      EXPECT_EQ(i, seen) << line;
      EXPECT_EQ(v, std::to_string(i) + std::string(i * 30, 'v')) << line;
      ++seen;
    }
    EXPECT_EQ(seen, n) << line;
  }
}

TEST(Server, StatusesThatCannotEndARequestBecomeA500) {
  // Interim or invented codes from a handler: a plain 500, and the connection goes on.
  Fixture f(1);
  f.app->route("/s/<int:code>", {"GET"}, [](RequestContext& c) {
    Response r = Response::text("mine", static_cast<int>(*c.param_int("code")));
    r.headers.add("X-Mine", "1");
    return r;
  });
  auto port = f.start();
  RawConn c(port);
  // The pairs sit on the edges of the accepted range: 199 and 600 are replaced, 200 and 599 pass.
  // They share one connection, so each pair after a replaced one also proves that the connection
  // went on.
  for (const auto& [code, status] : std::vector<std::pair<int, int>>{
           {0, 500}, {100, 500}, {199, 500}, {200, 200}, {599, 599}, {600, 500}, {999, 500}, {204, 204}}) {
    const std::string line = "/s/" + std::to_string(code);
    ASSERT_TRUE(c.send("GET " + line + " HTTP/1.1\r\nHost: x\r\n\r\n")) << line;
    auto r = c.read_response();
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->status, status) << line;
    const bool replaced = status == 500;
    // A 204 has no body, so the handler's "mine" must not be sent; on a kept-alive connection the
    // client would take those bytes for the start of the next reply.
    EXPECT_EQ(r->body, replaced ? "Internal Server Error" : status == 204 ? "" : "mine") << line;
    // The replacement is a whole new reply. A field that the handler had set must not survive on
    // the 500.
    EXPECT_EQ(r->headers.contains("X-Mine"), !replaced) << line;
  }
}

TEST(Server, AsyncRouteFlowRunsHooksInlineOrOnThePool) {
  // Where each step of an async route's flow runs (io thread or worker pool) and what the reply
  // is, for hooks that answer, fail or ask for a worker thread, and handlers that fail; with and
  // without a blocking hook in front (without one, the handler is awaited by the connection itself).
  struct Case {
    const char* mode;
    int status;
    const char* body;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"plain", 200, "handler", {"b1@io", "b2@pool", "b3@io", "handler@io", "a2@io", "a1@io"}},
      {"b1-answers", 203, "from b1", {"b1@io", "a2@io", "a1@io"}},
      {"b2-answers", 203, "from b2", {"b1@io", "b2@pool", "a2@io", "a1@io"}},
      {"b1-fails", 403, "handled", {"b1@io", "error@pool", "a2@io", "a1@io"}},
      {"b3-pool", 200, "handler", {"b1@io", "b2@pool", "b3@pool", "handler@io", "a2@io", "a1@io"}},
      {"handler-fails", 500, "handled", {"b1@io", "b2@pool", "b3@io", "handler@io", "error@pool", "a2@io", "a1@io"}},
      {"early", 500, "handled", {"b1@io", "b2@pool", "b3@io", "handler@io", "error@pool", "a2@io", "a1@io"}},
      {"a2-pool", 200, "handler", {"b1@io", "b2@pool", "b3@io", "handler@io", "a2@pool", "a1@pool"}},
  };
  for (bool blocking_hook : {true, false}) {
    std::mutex mu;
    std::vector<std::string> log;
    // Steps are noted from io threads and workers alike, hence the lock. The place is read at the
    // moment of the call, so it tells where the step really ran.
    auto note = [&](const std::string& what) {
      std::lock_guard lock(mu);
      log.push_back(what + (on_io_thread() ? "@io" : "@pool"));
    };
    auto mode = [](RequestContext& c) { return c.request().query.get("m"); };
    Fixture f;
    f.app->enable_cors();
    f.app->before_request(
        [&](RequestContext& c) -> std::optional<Response> {
          note("b1");
          if (mode(c) == "b1-answers") return Response::text("from b1", 203);
          if (mode(c) == "b1-fails") throw HttpError(403);
          return std::nullopt;
        },
        HookMode::nonblocking);
    if (blocking_hook) {
      f.app->before_request(
          [&](RequestContext& c) -> std::optional<Response> {
            note("b2");
            if (mode(c) == "b2-answers") return Response::text("from b2", 203);
            return std::nullopt;
          },
          HookMode::blocking);
    }
    f.app->before_request(
        [&](RequestContext& c) -> std::optional<Response> {
          // The throw comes before the note, so the try given up on the io thread leaves no entry
          // and the second run on a worker logs "b3@pool". A hook that asks for a worker is run
          // again from its start and must not have done anything yet that cannot be repeated.
          if (mode(c) == "b3-pool" && on_io_thread()) throw NeedsWorkerThread{};
          note("b3");
          return std::nullopt;
        },
        HookMode::nonblocking);
    // After hooks run last registered first.
    f.app->after_request(
        [&](RequestContext&, Response& r) {
          note("a1");
          r.headers.add("X-A1", "1");
        },
        HookMode::nonblocking);
    f.app->after_request(
        [&](RequestContext& c, Response&) {
          // Once this hook has moved the flow to a worker, the after hook that follows stays
          // there: the expected steps are a2@pool and a1@pool, although a1 did not ask for it.
          if (mode(c) == "a2-pool" && on_io_thread()) throw NeedsWorkerThread{};
          note("a2");
        },
        HookMode::nonblocking);
    // An HttpError keeps its own status, 403 in the table, while another exception has no HTTP
    // status and becomes 500. The handler is noted on the pool even when the failing step ran on
    // an io thread.
    f.app->error_handler_any([&](RequestContext&, const RequestError& e) {
      note("error");
      return Response::text("handled", e.is_http ? e.status : 500);
    });
    route_async(*f.app, "/r", {"GET", "OPTIONS"}, [&](RequestContext& c) -> boost::asio::awaitable<Response> {
      note("handler");
      // The lambda is no coroutine, so this throw leaves the call itself before an awaitable
      // exists. Its expected result is the same as for the coroutine that throws when awaited.
      if (mode(c) == "early") throw std::runtime_error("before the handler's coroutine starts");
      return answer_unless_failing(mode(c));
    });
    auto port = f.start();
    RawConn c(port);
    for (const Case& k : cases) {
      // Without the blocking hook nothing answers in this mode, and the request would fall through
      // to the handler, so the case has no meaning in the second pass.
      if (!blocking_hook && std::string_view(k.mode) == "b2-answers") continue;
      std::vector<std::string> steps;
      // The tables are written for the pass with the blocking hook; the other pass expects the
      // same steps in the same order without b2.
      for (const auto& step : k.steps)
        if (blocking_hook || step != "b2@pool") steps.push_back(step);
      {
        std::lock_guard lock(mu);
        log.clear();
      }
      const std::string what = std::string(k.mode) + (blocking_hook ? " with" : " without") + " a blocking hook";
      ASSERT_TRUE(c.send(std::string("GET /r?m=") + k.mode + " HTTP/1.1\r\nHost: x\r\n\r\n")) << what;
      auto r = c.read_response();
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, k.status) << what;
      EXPECT_EQ(r->body, k.body) << what;
      EXPECT_EQ(r->headers.get("X-A1"), "1") << what;
      EXPECT_EQ(r->headers.get("Access-Control-Allow-Origin"), "*") << what;
      std::lock_guard lock(mu);
      // The after hooks change the reply and so have run before it is sent. Reading the reply
      // first therefore means that the log is complete here.
      EXPECT_EQ(log, steps) << what;
    }
    // A preflight to the route (it takes OPTIONS) is answered before every hook and the handler;
    // the after-request hooks still run.
    for (const char* m : {"b1-answers", "b1-fails", "b3-pool", "handler-fails"}) {
      const std::string what = std::string("OPTIONS ") + m + (blocking_hook ? " with" : " without") + " a blocking hook";
      {
        std::lock_guard lock(mu);
        log.clear();
      }
      ASSERT_TRUE(c.send(std::string("OPTIONS /r?m=") + m + " HTTP/1.1\r\nHost: x\r\n\r\n")) << what;
      auto r = c.read_response();
      ASSERT_TRUE(r) << what;
      EXPECT_EQ(r->status, 200) << what;
      EXPECT_EQ(r->body, "") << what;
      EXPECT_EQ(r->headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,PATCH,OPTIONS") << what;
      EXPECT_EQ(r->headers.get("X-A1"), "1") << what;
      std::lock_guard lock(mu);
      EXPECT_EQ(log, (std::vector<std::string>{"a2@io", "a1@io"})) << what;
    }
  }
}

TEST(RequestHead, FieldsTrimmedAndFaultsRefused) {
  // The head parser's verdict and fields for heads that end well or break in a field line.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string fields;  // between the request line and the blank line
    detail::HeadParse verdict;
    Fields want;
  };
  const auto ok = detail::HeadParse::complete;
  const auto bad = detail::HeadParse::invalid;
  // Blanks are cut at both ends of a value and kept inside it: " \t v 1 \t" becomes "v 1". Bytes
  // above 0x7f pass, while other control characters, a bare CR or LF, a folded line and a space
  // before the colon make the whole head invalid.
  const std::vector<Case> cases = {
      {"", ok, {}},
      {"Host: x\r\n", ok, {{"Host", "x"}}},
      {"A: \t v 1 \t\r\nB:\r\nC: \r\n", ok, {{"A", "v 1"}, {"B", ""}, {"C", ""}}},
      {"A: a\tb\r\nB: caf\xC3\xA9\r\n", ok, {{"A", "a\tb"}, {"B", "caf\xC3\xA9"}}},
      {"A: " + std::string(300, 'v') + "\r\n", ok, {{"A", std::string(300, 'v')}}},
      {"A: b\r\n c\r\n", bad, {}},
      {"A: b\rc\r\n", bad, {}},
      {"A: b\nc\r\n", bad, {}},
      {"A: b\x7f\r\n", bad, {}},
      {"A: b\x01\r\n", bad, {}},
      {"A\r\n", bad, {}},
      {": v\r\n", bad, {}},
      {"A : v\r\n", bad, {}},
      {"A(b): v\r\n", bad, {}},
      {"A\nB: v\r\n", bad, {}},
  };
  for (const Case& c : cases) {
    const std::string head = "GET /x HTTP/1.1\r\n" + c.fields + "\r\n";
    detail::HeadView view;
    Fields got;
    // The callback gets views, so the texts are copied here before they are compared with the
    // table.
    const auto verdict = detail::parse_head(head, 8192, view, [&](std::string_view k, std::string_view v) {
      got.emplace_back(std::string(k), std::string(v));
    });
    EXPECT_EQ(verdict, c.verdict) << c.fields;
    // The collected fields are compared for a complete head; with an invalid verdict they carry no
    // meaning for the caller.
    if (verdict == ok) {
      EXPECT_EQ(got, c.want) << c.fields;
      // What the server marks as checked fields (see the next test) must be exactly that.
      for (const auto& [k, v] : got) EXPECT_TRUE(is_field_name(k) && is_field_value(v)) << c.fields;
      // The reported size covers the blank line, which is where a body or the next pipelined
      // request begins. The second part of the start line is the target.
      EXPECT_EQ(view.size, head.size());
      EXPECT_EQ(view.start[1], "/x");
    }
  }
  detail::HeadView view;
  // The field line has ended but the blank line has not come, so the parser must ask for more
  // bytes and not report a fault.
  EXPECT_EQ(detail::parse_head("GET /x HTTP/1.1\r\nHost: x\r\n", 8192, view, [](auto, auto) {}),
            detail::HeadParse::partial);
}

TEST(Server, FieldsOfARequestAsReadAreMarkedChecked) {
  // The parsed fields carry the known-valid mark (the first 64, where the marks end), so that
  // forwarding them needs no second check; one a hook adds afterwards carries none.
  Fixture f;
  f.app->before_request([](RequestContext& c) -> std::optional<Response> {
    if (c.request().headers.contains("X-Hook")) c.request().headers.add("X-Added", "1");
    return std::nullopt;
  });
  f.app->get("/m", [](RequestContext& c) {
    const Headers& h = c.request().headers;
    // The marks are a 64-bit set with one bit per field from the first. It travels as decimal
    // text, so that a full set does not depend on how a JSON number of that size is read.
    return Response::json({{"fields", h.size()}, {"marks", std::to_string(h.known_valid())}});
  });
  auto port = f.start();
  auto fields = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\t" + std::to_string(i) + "\r\n";
    return s;
  };
  struct Case {
    std::string fields;
    std::size_t count;
    std::uint64_t marks;
  };
  // Host counts too: three extra fields give four bits, 0xf. The hook case ends with three fields
  // but two bits, as the added one is unmarked. After the 71 fields that fill all 64 bits, the
  // last case must be back at 0x3, so no mark is left from the request before.
  const std::vector<Case> cases = {
      {"", 1, 0x1},
      {fields(3), 4, 0xf},
      {"X-Hook: 1\r\n", 3, 0x3},
      {fields(70), 71, ~std::uint64_t{0}},
      {fields(1), 2, 0x3},
  };
  RawConn c(port);
  for (const Case& k : cases) {
    ASSERT_TRUE(c.send("GET /m HTTP/1.1\r\nHost: x\r\n" + k.fields + "\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const auto got = qv::Json::parse(r->body);
    EXPECT_EQ(got["fields"], k.count) << k.fields.size();
    EXPECT_EQ(got["marks"], std::to_string(k.marks)) << k.count;
  }
}

// Only HTTP/1.1 and HTTP/1.0 request lines are served; any other version is refused.
TEST(Server, RequestLinesOfOtherVersionsAreRefused) {
  Fixture f(1);
  f.app->get("/", [](RequestContext& c) { return Response::text(c.request().version == 10 ? "1.0" : "1.1"); });
  auto port = f.start();
  struct Case {
    std::string version;
    int status;
    std::string body;
  };
  // The refused ones lie close to the valid texts: a missing digit, one digit too many, lower
  // case, a trailing space, another separator. A comparison that looked at a part of the text
  // would let some of them through.
  const std::vector<Case> cases = {
      {"HTTP/1.1", 200, "1.1"}, {"HTTP/1.0", 200, "1.0"}, {"HTTP/1.2", 400, ""},  {"HTTP/2.0", 400, ""},
      {"HTTP/1.10", 400, ""},   {"HTTP/1.", 400, ""},     {"http/1.1", 400, ""},  {"HTTP/1.1 ", 400, ""},
      {"HTTQ/1.1", 400, ""},    {"HTTP-1.1", 400, ""},    {"HTTP/1.1x", 400, ""}, {"", 400, ""},
  };
  for (const Case& c : cases) {
    RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    // The result of the send is not checked here; what counts is the status that comes back.
    conn.send("GET / " + c.version + "\r\nHost: x\r\n\r\n");
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.version;
    EXPECT_EQ(r->status, c.status) << c.version;
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body) << c.version;
    }
  }
}

TEST(Server, ExtraAppStartedAndStoppedAtRunTime) {
  Fixture f;
  f.app->get("/", [](RequestContext&) { return Response::text("main"); });
  auto main_port = f.start();
  auto extra = std::make_shared<App>();
  extra->get("/", [](RequestContext&) { return Response::text("extra"); });
  // The extra server runs on the runtime that already serves the main one. Stopping it must
  // therefore end its own listener and connections and leave the shared threads running.
  auto extra_server = std::make_unique<Server>(f.rt, extra, std::vector<Bind>{{"127.0.0.1", 0}});
  extra_server->start();
  auto extra_port = extra_server->ports()[0];
  RawConn idle(extra_port);  // an open keep-alive connection must not hold the stop
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(http_request(extra_port, "GET", "/")->body, "extra");
  extra_server->stop();
  EXPECT_TRUE(idle.closed_by_peer());
  // After the stop the port takes no more connections, so the helper comes back empty, and the
  // main server must still answer on its own port.
  EXPECT_FALSE(http_request(extra_port, "GET", "/"));
  EXPECT_EQ(http_request(main_port, "GET", "/")->body, "main");
}

TEST(Server, HttpsWithCertificateFromOpenssl) {
  qv::test::TempDir dir;
  // The key is written without a passphrase (-nodes), so the server can load it without asking.
  // The openssl program has to be installed where the test runs.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + dir.file("key.pem") +
                    " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Fixture f;
  f.app->get("/", [](RequestContext& c) {
    // Setting a value makes the server send its session cookie, which gives the test a Set-Cookie
    // to inspect: over TLS it must carry the Secure attribute.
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

  // The missing certificate must be reported by start(), as the constructor stands outside the
  // expected throw.
  Server bad(f.rt, f.app, {{"127.0.0.1", 0}}, TlsFiles{dir.file("missing.pem"), dir.file("key.pem")});
  EXPECT_THROW(bad.start(), ServeError);
}

namespace {
// Builds one final client frame. RFC 6455 wants frames from a client masked, so the second byte
// has its top bit set and the payload is XORed with the four mask bytes in turn. From 126 bytes on
// the length takes two bytes, high byte first: 300 is sent as 126, 0x01, 0x2c. Payloads must stay
// below 65536 bytes.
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
  // Asks for just the bytes still missing, so a following frame stays in the connection for the
  // next call. An empty read means the end or a time-out, and the frame counts as not received.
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
    // Through a plain char a length byte of 0x80 or more could turn negative and spoil the sum,
    // hence the casts.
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
    // The loop ends when receive() yields nothing, which is how the handler learns that the peer
    // has closed, or when a send no longer goes through.
    while (auto m = co_await ws.receive()) {
      if (!co_await ws.send(std::move(*m))) break;
    }
  });
  auto port = f.start();
  RawConn c(port);
  ASSERT_TRUE(c.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  // The 101 reply has no body and frames follow right after it, so the client is told to stop
  // reading at the end of the head.
  auto hs = c.read_response(/*head=*/true);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->status, 101);
  // The key sent above and this answer are the worked example of RFC 6455, so the digest is
  // checked against a published value.
  EXPECT_EQ(hs->headers.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  std::string binary("\x00\x01\x02\xff", 4);
  std::string long_text(300, 'x');
  // Three frames in one write check that the server takes them apart again and echoes them in
  // order. The long one also needs the two-byte length in both directions.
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
  // The two bytes are the status code 1000, high byte first (0x03e8), a normal closure. The server
  // has to answer with a close frame of its own.
  ASSERT_TRUE(c.send(ws_frame(8, std::string("\x03\xe8", 2))));
  auto close = read_frame(c);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);

  // The same route without the upgrade headers is a bad request.
  EXPECT_EQ(http_request(port, "GET", "/ws")->status, 400);
}

// A close reason longer than a close frame holds (123 bytes) is cut before the first character
// that does not fit whole: a peer fails the connection on a reason that is not UTF-8.
TEST(Server, WebSocketCloseReasonIsCutBetweenCharacters) {
  struct Case {
    std::string reason, sent;
  };
  // A control frame holds 125 bytes, and the status code takes two, which leaves 123. With 121
  // letters a three-byte character would end at 124 and is dropped whole, while a two-byte one
  // ends at 123 and stays; the second one after it goes.
  const std::vector<Case> cases = {
      {std::string(122, 'x') + "ж", std::string(122, 'x')},                          // 2 bytes, the second past 123
      {std::string(121, 'x') + "€ and more", std::string(121, 'x')},                 // 3 bytes, the third past 123
      {std::string(120, 'x') + "𝄞", std::string(120, 'x')},                          // 4 bytes, the fourth past 123
      {std::string(121, 'x') + "жж", std::string(121, 'x') + "ж"},                   // the first ends at 123
      {std::string(123, 'x') + "ж", std::string(123, 'x')},                          // ASCII up to the cut
  };
  Fixture f;
  for (std::size_t i = 0; i < cases.size(); ++i)
    websocket_route(*f.app, "/ws" + std::to_string(i),
                    [reason = cases[i].reason](RequestContext&, WebSocket& ws) -> boost::asio::awaitable<void> {
                      co_await ws.close(1001, reason);
                    });
  auto port = f.start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RawConn c(port);
    ASSERT_TRUE(c.send("GET /ws" + std::to_string(i) +
                       " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto hs = c.read_response(/*head=*/true);
    ASSERT_TRUE(hs && hs->status == 101) << i;
    auto close = read_frame(c);
    ASSERT_TRUE(close) << i;
    EXPECT_EQ(close->first, 8) << i;
    // The code 1001 is 0x03e9, so those two bytes come first and the shortened reason makes up the
    // rest of the payload.
    EXPECT_EQ(close->second, std::string("\x03\xe9", 2) + cases[i].sent) << i;
  }
}

TEST(Server, ServerSentEventsArriveAsProduced) {
  Fixture f;
  std::promise<void> first_seen;
  // The future is shared because both the route handler and the stream producer inside it hold a
  // copy.
  auto first_seen_future = first_seen.get_future().share();
  f.app->get("/events", [first_seen_future](RequestContext&) {
    return Response::sse([first_seen_future](SseWriter& w) {
      // The arguments are data, event name and id, in that order; on the wire the id and event
      // lines come before the data.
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
  // A chunk of size 0 ends a chunked body, so seeing it means that the producer has returned and
  // nothing more will come.
  while (got.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.recv_some();
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  // A line feed inside the data would end the field, so each line must arrive with a "data:" of
  // its own.
  EXPECT_NE(got.find("data: two\ndata: lines\n\n"), std::string::npos);
}

TEST(Server, AStreamWhoseProducerFailsEndsWithoutItsLastChunk) {
  // The client must be able to tell a body cut short by a failure from a whole one.
  Fixture f;
  f.app->get("/partial", [](RequestContext&) {
    return Response::stream_body("text/plain", [](StreamWriter& w) {
      // By the time of the throw the first part has been handed to the stream, so the status can
      // no longer become a 500. Leaving out the last chunk and closing is the way that remains to
      // report the failure.
      w.write("first part");
      throw std::runtime_error("the source went away");
    });
  });
  f.app->get("/whole", [](RequestContext&) {
    return Response::stream_body("text/plain", [](StreamWriter& w) { w.write("all of it"); });
  });
  auto port = f.start();
  RawConn whole(port);
  ASSERT_TRUE(whole.send("GET /whole HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = whole.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "all of it");

  RawConn c(port);
  // The second request is already waiting when the first one's stream breaks. Answering it would
  // put a reply inside the unfinished chunked body, so the connection has to close instead.
  ASSERT_TRUE(c.send("GET /partial HTTP/1.1\r\nHost: x\r\n\r\nGET /whole HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(c.read_response()) << "a failed body read as complete";
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(Server, AQuietStreamTellsItsProducerThatTheClientWent) {
  // A producer with nothing to send never writes, so only the server can find out that the
  // client closed; a client that stays keeps its stream.
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  Fixture f;
  f.app->get("/quiet", [&ended](RequestContext&) {
    return Response::sse([&ended](SseWriter& w) {
      w.send("hello");
      while (!w.closed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended.set_value();
    });
  });
  auto port = f.start();
  // Held by pointer so that the test can drop the client in mid-stream while the fixture lives on.
  auto c = std::make_unique<RawConn>(port);
  ASSERT_TRUE(c->send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  while (got.find("data: hello\n\n") == std::string::npos) {
    std::string more = c->recv_some();
    ASSERT_FALSE(more.empty()) << got;
    got += more;
  }
  // First the opposite case: for 2.5 s the client is silent but connected, and the producer must
  // not be told that it has gone.
  EXPECT_EQ(ended_future.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout);
  c.reset();
  EXPECT_EQ(ended_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Server, HeaderAndBodyLimitsAndSlowClient) {
  Fixture f;
  f.app->post("/up", [](RequestContext& c) { return Response::text(std::to_string(c.request().body.size())); });
  ServerLimits limits;
  limits.max_body_bytes = 4096;
  limits.header_timeout = std::chrono::milliseconds(1000);
  auto port = f.start(limits);

  // The route takes POST only, yet a GET will do: a head of more than 100 KiB has to be refused
  // for its size before routing matters.
  auto big_header = http_request(port, "GET", "/up", {}, "X-Big: " + std::string(100 * 1024, 'a') + "\r\n");
  ASSERT_TRUE(big_header);
  EXPECT_EQ(big_header->status, 431);

  // A body of exactly the limit is accepted; the limit is the largest size allowed, not the first
  // one refused.
  EXPECT_EQ(http_request(port, "POST", "/up", std::string(4096, 'b'))->body, "4096");
  auto too_big = http_request(port, "POST", "/up", std::string(5000, 'b'));
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  // Chunked bodies are held to the same cap.
  RawConn chunked(port);
  std::string chunk(3000, 'c');
  // The size bb8 is 3000 in hex. Each chunk alone is below the limit of 4096 and the two together
  // make 6000, so the server has to add them up as they arrive.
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
  // The gaps of 250 ms are shorter than the time-out, so a timer that started again with each byte
  // would not fire. The cut shows that the time counts for the head as a whole. It may be noticed
  // by a failed send or by the check after the pause.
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
  // The lower bound, a little under the 1 s time-out to allow for clock slack, makes sure that the
  // client was not cut off for some other reason at the start.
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
    // The third reply announces the close, so a client knows not to send a fourth request; the two
    // before it say nothing about the connection.
    EXPECT_EQ(r->headers.get("Connection"), i == 3 ? "close" : "") << i;
  }
  EXPECT_TRUE(c.closed_by_peer());

  // A fresh connection is needed, as the first one has used up its three requests. This one sends
  // one, well below the cap, so the idle time is what closes it.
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
    // Refusing is not enough: with the length of the body in doubt, the bytes that remain could be
    // read as another request, so the connection has to end.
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

  // Whole requests stand beside ones that already break a rule, so the random edits start both
  // from the normal path and from the parser's error paths.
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
      // Each thread has a fixed seed of its own, so its series of requests is the same in every
      // run while the four threads differ from each other.
      std::mt19937 rng(12345 + t);
      // Thread t takes the numbers t, t + 4, t + 8 and so on, 2500 each, which adds up to the
      // total without a shared counter.
      for (int i = t; i < kTotal; i += kThreads) {
        std::string req;
        // About one request in ten is pure noise of 1 to 200 bytes; the others are a seed with one
        // to four edits.
        int kind = static_cast<int>(rng() % 10);
        if (kind == 0) {
          req.resize(1 + rng() % 200);
          for (char& ch : req) ch = static_cast<char>(rng() % 256);
        } else {
          req = seeds[rng() % seeds.size()];
          int edits = 1 + static_cast<int>(rng() % 4);
          // An edit can cut the text down to nothing, and taking a position modulo a size of zero
          // would be undefined, so the loop stops at an empty text.
          for (int e = 0; e < edits && !req.empty(); ++e) {
            std::size_t pos = rng() % req.size();
            switch (rng() % 5) {
              case 0: req[pos] = static_cast<char>(rng() % 256); break;
              case 1: req.erase(pos, 1 + rng() % 8); break;
              // Picks one of nine bytes that carry meaning for a parser and inserts it one to
              // three times. The zero byte in the middle of the literal is one of them, which is
              // why the index is bounded by 9 and not by the string's length.
              case 2: req.insert(pos, std::string(1 + rng() % 3, "\r\n :\0%<>\x7f"[rng() % 9])); break;
              case 3: req.resize(pos); break;
              case 4: if (kind == 1) { /* keep intact: some requests should be valid */ } break;
            }
          }
        }
        RawConn c(port, 3000);
        if (!c.ok()) continue;
        c.send(req);
        // Closing the sending side tells the server that a shortened request will not go on.
        // Otherwise such a request could hold the connection until the 2 s header time-out, and
        // thousands of them would make the test crawl.
        c.shutdown_write();
        if (c.read_response()) ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Not every request can expect an answer, for instance one that was cut off early, but more than
  // half must get some reply. A server that died on the way would miss this mark or fail the last
  // request below.
  EXPECT_GT(answered.load(), kTotal / 2);
  auto alive = http_request(port, "GET", "/");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->body, "alive");
}

TEST(Server, BlockingWorkThatWaitedPastItsDeadlineIsNotStarted) {
  RuntimeOptions o;
  o.io_threads = 2;
  // A single worker lets one held request block the whole pool, so the next one has to wait in the
  // queue.
  o.worker_threads = 1;
  o.worker_queue_deadline = std::chrono::milliseconds(200);
  Runtime rt(o);
  auto app = std::make_shared<App>();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick_runs{0};
  app->get("/hold", [&](RequestContext&) {
    entered.set_value();
    released.wait();
    return Response::text("held");
  });
  app->get("/quick", [&](RequestContext&) {
    ++quick_runs;
    return Response::text("quick");
  });
  Server server(rt, app, std::vector<Bind>{{"127.0.0.1", 0}});
  server.start();
  const auto port = server.ports().at(0);

  auto held = std::async(std::launch::async, [&] { return http_request(port, "GET", "/hold"); });
  // The second request may go out only after /hold is on the worker; sent earlier, it could get
  // the worker first and run normally.
  entered.get_future().wait();
  auto queued = std::async(std::launch::async, [&] { return http_request(port, "GET", "/quick"); });
  // The 500 ms leave /quick waiting well past its 200 ms deadline, with some 300 ms to spare for a
  // slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the queued request outlives its deadline
  release.set_value();
  auto late = queued.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
  // The 503 must stand for work that was not begun. Had the handler run and its reply been thrown
  // away, the count would be 1.
  EXPECT_EQ(quick_runs.load(), 0);
  // The held request ran much longer than the deadline and still succeeds, since the limit applies
  // to waiting for a worker and not to running on one.
  EXPECT_EQ(held.get()->body, "held");
  // With the worker free again the same route answers as usual, so a missed deadline has no effect
  // on later work.
  EXPECT_EQ(http_request(port, "GET", "/quick")->body, "quick");
  server.stop();
}
