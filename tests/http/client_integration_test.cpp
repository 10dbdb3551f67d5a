// The outbound client on the process runtime, and as the logger's HTTP transport.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http/blocking_http_client.hpp"
#include "http/client_fakes.hpp"
#include "http/http_client.hpp"
#include "http/http_log_transport.hpp"
#include "http/runtime.hpp"
#include "kernel/log_sinks.hpp"

using namespace qv::http;
using namespace std::chrono_literals;
using qv::test::fake_reply;
using qv::test::FakeConn;
using qv::test::FakeRequest;
using qv::test::FakeServer;
namespace fhttp = qv::test::fhttp;

TEST(HttpClientOnRuntime, SharedByIoThreadsAndWorkers) {
  // Echoes the target as the body, so each reply shows which request it answers.
  FakeServer srv(qv::test::serve_each<FakeConn>([](const FakeRequest& r) { return fake_reply(200, std::string(r.target())); }));
  Runtime rt(RuntimeOptions{.io_threads = 2, .worker_threads = 2});
  auto client = std::make_shared<HttpClient>(rt.io_executor(0));
  BlockingHttpClient blocking(client);

  // Coroutines on both io threads share one pool.
  for (std::size_t i = 0; i < 2; ++i) {
    // get() waits on the test thread, which is not an io thread, so each request ends before the
    // next begins.
    auto f = asio::co_spawn(rt.io_executor(i), client->request(ClientRequest("GET", srv.url("/io"))), asio::use_future);
    EXPECT_EQ(f.get().body, "/io");
  }
  // A blocking handler on the worker pool.
  auto from_worker = asio::co_spawn(
      rt.io_executor(1), rt.run_blocking([&] { return blocking.get(srv.url("/worker")).body; }), asio::use_future);
  EXPECT_EQ(from_worker.get(), "/worker");
  // Three requests, two from io threads and one from a worker, used one connection: the pool kept
  // it open between them.
  EXPECT_EQ(srv.accepted(), 1);

  // Blocking on the io thread that would have to serve the request is refused, not a deadlock.
  auto on_io = asio::co_spawn(
      rt.io_executor(0),
      [&]() -> asio::awaitable<bool> {
        // This body runs on io_executor(0), the executor the client was built with. Waiting here
        // would block the thread needed to finish the request, so the call must throw
        // std::logic_error.
        try {
          blocking.get(srv.url("/never"));
        } catch (const std::logic_error&) {
          co_return true;
        }
        co_return false;
      },
      asio::use_future);
  EXPECT_TRUE(on_io.get());
}

TEST(HttpLogTransport, LogRecordsArePostedThroughTheClient) {
  std::mutex mu;
  std::vector<FakeRequest> got;
  // Declared after mu and got, so it is destroyed first and joins its connection threads while
  // both still exist. The handler runs on those threads, hence the lock.
  FakeServer srv(qv::test::serve_each<FakeConn>([&](const FakeRequest& r) {
    std::lock_guard lk(mu);
    got.push_back(r);
    return fake_reply(200);
  }));
  // Installed before the sink is built, since the sink posts its records through this transport.
  install_http_log_transport();
  ASSERT_TRUE(qv::has_http_log_transport());
  {
    qv::HttpLogSink sink(srv.url("/logs"), {{"X-Token", "t"}}, 2000ms, nullptr);
    qv::LogRecord rec;
    rec.logger = "test";
    rec.line = "hello";
    rec.timestamp = "2024-01-01T00:00:00.000000Z";
    sink.write(rec);
    // The record has to be delivered by the time the sink is flushed and destroyed, because the
    // count is checked right after this block.
    sink.flush();
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method(), fhttp::verb::post);
  EXPECT_EQ(got[0].target(), "/logs");
  EXPECT_EQ(got[0]["X-Token"], "t");
  EXPECT_EQ(got[0][fhttp::field::content_type], "application/json");
  EXPECT_NE(got[0].body().find("hello"), std::string::npos);
}
