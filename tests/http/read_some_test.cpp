// The socket read the server and the keep-alive client await: on a plain TCP socket it must give
// what Asio's own read gives, in every state of the peer, and must never miss data that arrives
// after it has told the reactor the socket is drained; read into a target that lends its buffer
// only for the read, likewise, and with every lent buffer that brought nothing given back.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "http/detail/read_some.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using qv::http::detail::IoSocket;
using qv::http::detail::read_some;
using qv::http::detail::ReadResult;
using tcp = asio::ip::tcp;

namespace {

// A connected pair on loopback: `ours` on the io_context under test, `peer` driven with
// blocking calls from the test.
struct Pair {
  asio::io_context ctx{1};
  asio::io_context peer_ctx;
  IoSocket ours{ctx.get_executor()};
  tcp::socket peer{peer_ctx};

  Pair() {
    tcp::acceptor acceptor(peer_ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  void send(const std::string& s) { asio::write(peer, asio::buffer(s)); }
  void end() { peer.shutdown(tcp::socket::shutdown_send); }
  void reset() {
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
  }
};

struct Outcome {
  error_code ec;
  std::string data;
  bool operator==(const Outcome& o) const { return ec == o.ec && data == o.data; }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << "{" << o.ec.message() << ", \"" << o.data << "\"}"; }

// Starts one read (the edge read through read_some, or Asio's own read) into `buf`.
using StartRead = std::function<void(IoSocket&, asio::mutable_buffer, std::function<void(ReadResult)>)>;
const StartRead kEdge = [](IoSocket& s, asio::mutable_buffer b, std::function<void(ReadResult)> done) {
  read_some(s, b)(std::move(done));
};
// The edge read into a target that lends the buffer only while a read is performed. Every lent
// buffer that brought no bytes must have been given back: a read that does not balance the two
// is reported as a fault.
struct LendingTarget final : qv::http::detail::ReadTarget {
  asio::mutable_buffer room;
  int lent = 0, back = 0;
  asio::mutable_buffer take() override {
    ++lent;
    return room;
  }
  void untouched() override { ++back; }
};
const StartRead kTarget = [](IoSocket& s, asio::mutable_buffer b, std::function<void(ReadResult)> done) {
  auto t = std::make_shared<LendingTarget>();
  t->room = b;
  read_some(s, static_cast<qv::http::detail::ReadTarget&>(*t))([t, done = std::move(done)](ReadResult r) {
    if (t->lent != t->back + (r.n > 0 ? 1 : 0)) r.ec = asio::error::fault;
    done(r);
  });
};
const StartRead kAsio = [](IoSocket& s, asio::mutable_buffer b, std::function<void(ReadResult)> done) {
  s.async_read_some(b, [done = std::move(done)](const error_code& ec, std::size_t n) { done(ReadResult{ec, n}); });
};

// Runs the context until the read is done; a read still waiting after a few seconds has missed
// its data, and is reported as timed out.
Outcome finish(Pair& p, std::optional<ReadResult>& got, const std::vector<char>& buf) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  p.ctx.restart();
  while (!got && std::chrono::steady_clock::now() < give_up) p.ctx.run_one_for(std::chrono::milliseconds(50));
  if (!got) {
    error_code ignore;
    p.ours.close(ignore);
    p.ctx.restart();
    p.ctx.run_for(std::chrono::milliseconds(100));
    return {asio::error::timed_out, {}};
  }
  return {got->ec, std::string(buf.data(), got->n)};
}

// One read of a script: what the peer does before it starts, and what it does while it waits.
struct Step {
  std::function<void(Pair&)> before, during;
};
struct Case {
  const char* name;
  std::size_t buffer;
  std::vector<Step> steps;
  std::vector<Outcome> expected;
};

// Each script starts on a socket that has been read from once: the first read of a socket
// cannot yet know what stays queued.
std::vector<Outcome> play(const Case& c, const StartRead& start) {
  Pair p;
  std::vector<Outcome> out;
  std::vector<char> buf(std::max<std::size_t>(c.buffer, 1));
  std::optional<ReadResult> first;
  p.send("w");
  start(p.ours, asio::buffer(buf), [&first](ReadResult r) { first = r; });
  if (finish(p, first, buf) != Outcome{{}, "w"}) return {{asio::error::fault, "first read"}};
  buf.resize(c.buffer);
  for (const Step& step : c.steps) {
    if (step.before) step.before(p);
    std::optional<ReadResult> got;
    start(p.ours, asio::buffer(buf), [&got](ReadResult r) { got = r; });
    if (step.during) step.during(p);
    out.push_back(finish(p, got, buf));
    if (out.back().ec == asio::error::timed_out) break;
  }
  return out;
}

const std::string kTwoHeads = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";

}  // namespace

TEST(SocketRead, GivesWhatAsiosReadGivesInEveryStateOfThePeer) {
  auto send = [](std::string s) { return [s](Pair& p) { p.send(s); }; };
  auto end = [](Pair& p) { p.end(); };
  const error_code ok;
  const Case cases[] = {
      {"bytes queued before the read", 64, {{send("abc"), {}}}, {{ok, "abc"}}},
      {"a read that waits for its bytes", 64, {{{}, send("abc")}}, {{ok, "abc"}}},
      // Everything queued is taken, then the next read waits for the next bytes.
      {"two requests in one segment, then one more",
       4096,
       {{send(kTwoHeads), {}}, {{}, send("GET /c")}},
       {{ok, kTwoHeads}, {ok, "GET /c"}}},
      // The bytes arrive while the first read waits; the rest stays queued for the reads after
      // it, which must not wait for another arrival.
      {"more arrives than the buffer holds", 4, {{{}, send("abcdefghij")}, {}, {}}, {{ok, "abcd"}, {ok, "efgh"}, {ok, "ij"}}},
      // Bytes and the end arrive together while the read waits: the end is read next.
      {"bytes and the end arrive together",
       64,
       {{{},
         [](Pair& p) {
           p.send("abc");
           p.end();
         }},
        {}},
       {{ok, "abc"}, {asio::error::eof, ""}}},
      {"the end while the read waits", 64, {{{}, end}}, {{asio::error::eof, ""}}},
      {"the end before the read", 64, {{end, {}}}, {{asio::error::eof, ""}}},
      {"a reset", 64, {{[](Pair& p) { p.reset(); }, {}}}, {{asio::error::connection_reset, ""}}},
      {"an empty buffer", 0, {{send("abc"), {}}}, {{ok, ""}}},
      {"a closed socket", 64, {{[](Pair& p) { p.ours.close(); }, {}}}, {{asio::error::bad_descriptor, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Outcome> edge = play(c, kEdge);
    EXPECT_EQ(edge, c.expected);
    EXPECT_EQ(edge, play(c, kAsio));
    // A target always lends room for at least one byte.
    if (c.buffer > 0) {
      EXPECT_EQ(play(c, kTarget), c.expected);
    }
  }
}

TEST(SocketRead, TakesALargeReplyThatArrivesInManySegments) {
  Pair p;
  std::string sent(8 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::thread writer([&] {
    error_code ec;
    for (std::size_t at = 0; at < sent.size() && !ec; at += 100000)
      asio::write(p.peer, asio::buffer(sent.data() + at, std::min<std::size_t>(100000, sent.size() - at)), ec);
    p.peer.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::string got;
  std::vector<char> buf(16384);
  for (;;) {
    std::optional<ReadResult> r;
    read_some(p.ours, asio::buffer(buf))([&r](ReadResult x) { r = x; });
    const Outcome o = finish(p, r, buf);
    if (o.ec) {
      EXPECT_EQ(o.ec, asio::error::eof);
      break;
    }
    got += o.data;
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A caller that gives up (a fallback's time limit) ends a waiting read through its cancellation
// slot; the socket then reads on as before.
TEST(SocketRead, AWaitingReadEndsWhenItsSlotIsCancelled) {
  for (const auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial, asio::cancellation_type::total}) {
    SCOPED_TRACE(static_cast<int>(type));
    Pair p;
    std::vector<char> buf(64);
    asio::cancellation_signal signal;
    std::optional<ReadResult> got;
    read_some(p.ours, asio::buffer(buf))(asio::bind_cancellation_slot(signal.slot(), [&got](ReadResult r) { got = r; }));
    p.ctx.poll();
    EXPECT_FALSE(got);
    signal.emit(type);
    EXPECT_EQ(finish(p, got, buf), (Outcome{asio::error::operation_aborted, ""}));

    got.reset();
    read_some(p.ours, asio::buffer(buf))([&got](ReadResult r) { got = r; });
    p.send("after");
    EXPECT_EQ(finish(p, got, buf), (Outcome{{}, "after"}));
  }
}

// A slot can outlive the read it was bound to and the socket itself; firing it then is a no-op.
TEST(SocketRead, ASlotFiredAfterTheSocketIsGoneDoesNothing) {
  Pair p;
  asio::cancellation_signal signal;
  {
    auto ours = std::make_unique<IoSocket>(p.ctx.get_executor());
    tcp::acceptor acceptor(p.peer_ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours->connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    std::vector<char> buf(64);
    std::optional<ReadResult> got;
    read_some(*ours, asio::buffer(buf))(asio::bind_cancellation_slot(signal.slot(), [&got](ReadResult r) { got = r; }));
    asio::write(peer, asio::buffer(std::string("x")));
    p.ctx.restart();
    while (!got) p.ctx.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(std::string(buf.data(), got->n), "x");
  }
  signal.emit(asio::cancellation_type::terminal);
  // The io_context's other sockets read on.
  std::vector<char> buf(64);
  std::optional<ReadResult> got;
  read_some(p.ours, asio::buffer(buf))([&got](ReadResult r) { got = r; });
  p.send("y");
  EXPECT_EQ(finish(p, got, buf), (Outcome{{}, "y"}));
}
