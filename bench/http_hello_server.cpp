// A trivial server for bench/http_hello: "/" answers on the io thread, "/sync" through the
// worker pool like an ordinary handler.
#include <cstdio>
#include <cstdlib>

#include "http/app.hpp"
#include "http/async.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT IO_THREADS [WORKER_THREADS]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int threads = std::atoi(argv[2]);
  int workers = argc > 3 ? std::atoi(argv[3]) : 0;
  qv::http::Runtime rt(qv::http::RuntimeOptions{threads, workers});
  rt.handle_signals();
  auto app = std::make_shared<qv::http::App>();
  qv::http::route_async(*app, "/", {"GET"}, [](qv::http::RequestContext&) -> boost::asio::awaitable<qv::http::Response> {
    co_return qv::http::Response::text("Hello, World!");
  });
  app->get("/sync", [](qv::http::RequestContext&) { return qv::http::Response::text("Hello, World!"); });
  qv::http::ServerLimits limits;
  limits.max_requests_per_connection = 1000000;  // like nginx's keepalive_requests in the benchmark config
  try {
    qv::http::serve_listeners(rt, app, "127.0.0.1", {port}, std::nullopt, limits);
  } catch (const qv::http::ServeError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
