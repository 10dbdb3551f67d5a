#pragma once
// The request flow as the server runs it (io thread), and the before-serving gate.
#include <boost/asio/awaitable.hpp>

#include "http/app.hpp"

namespace qv::http {
class Runtime;
}

namespace qv::http::detail {

struct Served {
  Response response;
  bool upgrade = false;  // a WebSocket route accepted the handshake: the caller takes over
};

// Routes ctx and runs hooks, handler, error handlers and after hooks; blocking parts run on
// the worker pool.
boost::asio::awaitable<Served> serve_request(Runtime& rt, RequestContext& ctx);
// Starts the before-serving hooks once per application.
void begin_serving(Runtime& rt, App& app);
// Waits until the before-serving hooks have run.
boost::asio::awaitable<void> wait_until_ready(App& app);
bool is_ready(App& app);

}  // namespace qv::http::detail
