#pragma once
// The request flow as the server runs it (io thread), and the before-serving gate.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>

#include "http/app.hpp"

namespace qv::http {
class Runtime;
}

namespace qv::http::detail {

// How far a request has come. The server runs every step that needs no waiting inline and
// awaits only the route's handler itself: no coroutine of the framework's own sits between
// the connection and the handler. finish_flow takes over where a hook or an error handler must
// run on the worker pool.
struct Flow {
  enum class Step {
    sync,     // a blocking route (or no route): the whole flow on the worker pool
    before,   // the before-request hooks from `next` on
    handler,  // the async route's handler is to be awaited
    error,    // `error` goes to the error handlers
    after,    // the after-request hooks from `next` on, then the CORS headers and the session cookie
    done,     // the reply is ready
    upgrade,  // a WebSocket route accepted the handshake: the caller takes over
  };
  Step step = Step::sync;
  std::size_t next = 0;
  std::exception_ptr error;

  bool settled() const { return step == Step::done || step == Step::upgrade; }
  // The handler has answered (into the reply) or failed with `e`.
  void handled(std::exception_ptr e) {
    error = std::move(e);
    step = error ? Step::error : Step::after;
    next = 0;
  }
  // The same, split for callers that know which.
  void answered() {
    step = Step::after;
    next = 0;
  }
  void failed(std::exception_ptr e) { handled(std::move(e)); }
};

// Routes ctx, then runs what needs no waiting (see advance).
void start_flow(RequestContext& ctx, Response& resp, Flow& flow);
// Runs the steps from flow.step on while none needs waiting; stops at Step::handler (await
// call_handler, then handled()), when settled, or where the worker pool is needed (finish_flow).
void advance(RequestContext& ctx, Response& resp, Flow& flow);
// The matched route's handler.
boost::asio::awaitable<Response> call_handler(RequestContext& ctx);
// Runs the remaining steps, awaiting the worker pool and the handler where needed.
boost::asio::awaitable<void> finish_flow(Runtime& rt, RequestContext& ctx, Response& resp, Flow& flow);

// Starts the before-serving hooks once per application.
void begin_serving(Runtime& rt, App& app);
// Waits until the before-serving hooks have run.
boost::asio::awaitable<void> wait_until_ready(App& app);
bool is_ready(App& app);

}  // namespace qv::http::detail
