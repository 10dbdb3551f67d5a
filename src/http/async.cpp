/*
 * Registers coroutine and WebSocket handlers as routes, lets callers wait until the before-serving
 * hooks have run, and takes a request from routing to its finished reply. A request's progress
 * lives in its Flow: the current step, the index of the next hook and any error. start_flow routes
 * the request and calls advance, which does on the current thread what needs neither a worker nor
 * a wait. finish_flow then carries out the step where advance stopped, on the pool or by awaiting
 * the handler, and hands back to advance while steps remain.
 */
#include "http/async.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/detail/app_state.hpp"
#include "http/detail/serve.hpp"
#include "http/runtime.hpp"
#include "http/websocket.hpp"
#include "kernel/logger.hpp"

namespace qv::http {

namespace {
RouteSpec async_spec(std::string rule, std::vector<std::string> methods, AsyncHandler fn, std::string endpoint) {
  RouteSpec s;
  s.rule = std::move(rule);
  s.methods = std::move(methods);
  s.endpoint = std::move(endpoint);
  s.async_handler = std::make_shared<const AsyncHandlerBox>(AsyncHandlerBox{std::move(fn)});
  return s;
}

RouteSpec ws_spec(std::string rule, WebSocketHandler fn, std::string endpoint) {
  RouteSpec s;
  s.rule = std::move(rule);
  // A WebSocket handshake over HTTP/1.1 arrives as a GET request.
  s.methods = {"GET"};
  s.endpoint = std::move(endpoint);
  s.websocket_handler = std::make_shared<const WebSocketHandlerBox>(WebSocketHandlerBox{std::move(fn)});
  return s;
}
}  // namespace

void route_async(App& app, std::string rule, std::vector<std::string> methods, AsyncHandler fn, std::string endpoint) {
  app.add_route(async_spec(std::move(rule), std::move(methods), std::move(fn), std::move(endpoint)));
}

void route_async(Blueprint& bp, std::string rule, std::vector<std::string> methods, AsyncHandler fn,
                 std::string endpoint) {
  bp.add_route(async_spec(std::move(rule), std::move(methods), std::move(fn), std::move(endpoint)));
}

void before_serving_async(App& app, std::function<boost::asio::awaitable<void>()> fn) {
  app.add_before_serving(std::make_shared<const detail::AsyncTaskBox>(detail::AsyncTaskBox{std::move(fn)}));
}

void websocket_route(App& app, std::string rule, WebSocketHandler fn, std::string endpoint) {
  app.add_route(ws_spec(std::move(rule), std::move(fn), std::move(endpoint)));
}

void websocket_route(Blueprint& bp, std::string rule, WebSocketHandler fn, std::string endpoint) {
  bp.add_route(ws_spec(std::move(rule), std::move(fn), std::move(endpoint)));
}

namespace detail {

namespace {
Logger& serve_log() {
  static Logger log("http.server");
  return log;
}

// ready is set and the list taken under one lock, so a waiter is either in that list or sees ready
// in wait_until_ready; none stays suspended. The callbacks run after the lock is released.
void open_gate(App& app) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(app.state().gate.mu);
    app.state().gate.ready.store(true, std::memory_order_release);
    waiters.swap(app.state().gate.waiters);
  }
  for (auto& w : waiters) w();
}

// A hook that throws is logged and the next one still runs, so the gate opens even after failures
// and waiters are not left hanging. The hooks come by value because the coroutine outlives the
// list in begin_serving.
awaitable<void> run_before_serving(Runtime& rt, App& app, std::vector<AppState::ServingHook> hooks) {
  for (const auto& h : hooks) {
    try {
      if (h.sync) {
        co_await rt.run_blocking(h.sync);
      } else if (h.async) {
        co_await h.async->fn();
      }
    } catch (const std::exception& e) {
      serve_log().error("Before-serving hook failed: %s", e.what());
    } catch (...) {
      serve_log().error("Before-serving hook failed");
    }
  }
  open_gate(app);
}
}  // namespace

void begin_serving(Runtime& rt, App& app) {
  auto& gate = app.state().gate;
  {
    std::lock_guard lock(gate.mu);
    // A later call returns at once, perhaps while the hooks still run; is_ready and
    // wait_until_ready tell when they are done.
    if (gate.started) return;
    gate.started = true;
  }
  std::vector<AppState::ServingHook> hooks;
  {
    std::lock_guard lock(app.state().mu);
    // Copied so that the hooks run without the state lock; a hook registered after this point is
    // not in the copy.
    hooks = app.state().before_serving;
  }
  if (hooks.empty()) {
    open_gate(app);
    return;
  }
  rt.spawn(run_before_serving(rt, app, std::move(hooks)), "before-serving hooks");
}

// Pairs with the release store in open_gate: a thread that reads true also sees what was written
// before the gate opened.
bool is_ready(App& app) { return app.state().gate.ready.load(std::memory_order_acquire); }

awaitable<void> wait_until_ready(App& app) {
  if (is_ready(app)) co_return;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&app](auto handler) {
        auto& gate = app.state().gate;
        auto ex = boost::asio::get_associated_executor(handler);
        // The handler can be moved but not copied, while std::function needs a copyable callable,
        // hence the shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock lock(gate.mu);
        // The gate may have opened since the check at the top; a waiter listed now would never be
        // called, as the list has already been taken.
        if (gate.ready.load()) {
          lock.unlock();
          boost::asio::post(ex, std::move(*h));
          return;
        }
        // Resumes the coroutine on its own executor rather than inside open_gate's loop.
        gate.waiters.push_back([h, ex] { boost::asio::post(ex, std::move(*h)); });
      },
      boost::asio::use_awaitable);
}

void start_flow(RequestContext& ctx, Response& resp, Flow& flow) {
  route_request(ctx);
  const CompiledRoute* route = ctx.route();
  flow.next = 0;
  // With no route or a blocking one, no hook runs here: finish_flow gives the request to run_sync
  // on a worker.
  if (!route || route->spec.kind() == RouteKind::sync) {
    flow.step = Flow::Step::sync;
    return;
  }
  flow.step = Flow::Step::before;
  // The CORS preflight answer comes before every hook.
  try {
    if (auto r = cors_preflight(ctx)) {
      resp = std::move(*r);
      flow.step = Flow::Step::after;
    }
  } catch (...) {
    // advance leaves the error step alone, so finish_flow turns the exception into a reply on the
    // pool.
    flow.error = std::current_exception();
    flow.step = Flow::Step::error;
  }
  advance(ctx, resp, flow);
}

// Never suspends; on return, step and next say where to go on. With three before hooks of which
// the second is blocking, it runs hook 0 and returns with next at 1; finish_flow runs hook 1 on
// the pool, sets next to 2 and calls here again for hook 2.
void advance(RequestContext& ctx, Response& resp, Flow& flow) {
  using Step = Flow::Step;
  if (flow.step == Step::before) {
    try {
      const auto& before = before_hooks(ctx);
      for (; flow.next < before.size(); ++flow.next) {
        const BeforeHookEntry* h = before[flow.next];
        if (h->mode == HookMode::blocking) return;
        bool answered = false;
        try {
          if (std::optional<Response> r = h->fn(ctx)) {
            resp = std::move(*r);
            answered = true;
          }
        } catch (const NeedsWorkerThread&) {
          // next has not moved, so finish_flow runs this same hook again from its start; whatever
          // it did before throwing is done twice.
          return;
        }
        if (answered) {
          flow.step = Step::after;
          // From here next counts after hooks, which start at the first whatever before hook
          // answered.
          flow.next = 0;
          break;
        }
      }
      if (flow.step == Step::before) {
        if (ctx.route()->spec.kind() == RouteKind::websocket) {
          // Caught below, so a plain GET on a WebSocket route gets its 400 through the error step.
          if (!ctx.request().is_websocket_upgrade()) throw HttpError(400, "WebSocket upgrade expected.");
          flow.step = Step::upgrade;
        } else {
          flow.step = Step::handler;
        }
        return;
      }
    } catch (...) {
      flow.error = std::current_exception();
      flow.step = Step::error;
      return;
    }
  }
  if (flow.step == Step::after) {
    // Nonblocking hooks run here; from the first one that asks for a worker thread (or every
    // hook, when one is blocking) the rest run on the pool.
    const auto* inline_after = inline_after_hooks(ctx);
    if (!inline_after) return;
    const auto& after = *inline_after;
    // The reply goes out from this thread right after: its ready fields may stay aside.
    flow.next = run_after_hooks(ctx, resp, after, flow.next, true);
    // If the run stops at 2 of 5 hooks, next is 2 and the job in finish_flow does hooks 2 to 4,
    // then finish_reply.
    if (flow.next < after.size()) return;
    finish_reply(ctx, resp);
    flow.step = Step::done;
  }
}

awaitable<Response> call_handler(RequestContext& ctx) { return ctx.route()->spec.async_handler->fn(ctx); }

// The jobs refer to ctx, resp, flow and locals of this frame, so the caller must keep the first
// three alive until the coroutine ends.
awaitable<void> finish_flow(Runtime& rt, RequestContext& ctx, Response& resp, Flow& flow) {
  using Step = Flow::Step;
  while (!flow.settled()) {
    if (flow.step == Step::sync) {
      bool late = false;
      // The due time is fixed before the job is queued and compared once a worker picks it up.
      // With a deadline of 5 s, a job picked up after 6 s skips run_sync and leaves an empty
      // Response that the 503 replaces.
      auto job = [&ctx, &late, due = std::chrono::steady_clock::now() + rt.worker_queue_deadline()] {
        if (std::chrono::steady_clock::now() > due) {
          late = true;
          return Response();
        }
        return run_sync(ctx);
      };
      resp = co_await rt.run_blocking(job);
      if (late) [[unlikely]] {
        // Waited past its deadline for a worker: answered as the application answers a 503.
        flow.error = std::make_exception_ptr(HttpError(503));
        flow.step = Step::error;
        continue;
      }
      // The reply of run_sync is final here: neither advance nor the after step follows.
      flow.step = Step::done;
      break;
    }
    if (flow.step == Step::before) {
      const BeforeHookEntry* h = before_hooks(ctx)[flow.next];
      auto job = [&ctx, h] { return h->fn(ctx); };
      try {
        std::optional<Response> r = co_await rt.run_blocking(job);
        ++flow.next;
        if (r) {
          resp = std::move(*r);
          flow.step = Step::after;
          flow.next = 0;
        }
      } catch (...) {
        flow.error = std::current_exception();
        flow.step = Step::error;
      }
    } else if (flow.step == Step::handler) {
      std::exception_ptr error;
      try {
        resp = co_await call_handler(ctx);
      } catch (...) {
        error = std::current_exception();
      }
      // A null error means that the handler returned a reply.
      flow.handled(std::move(error));
    } else if (flow.step == Step::error) {
      // A step of its own, since co_await may not stand in a catch block. The reply then passes
      // the after hooks from the first one.
      auto job = [&ctx, &flow] { return handle_exception(ctx, flow.error); };
      resp = co_await rt.run_blocking(job);
      flow.step = Step::after;
      flow.next = 0;
    } else if (flow.step == Step::after) {
      const auto& after = after_hooks(ctx);
      // from is copied when the job is made, so after hooks already run inline are not repeated.
      auto job = [&ctx, &resp, &after, from = flow.next] {
        run_after_hooks(ctx, resp, after, from);
        finish_reply(ctx, resp);
      };
      co_await rt.run_blocking(job);
      flow.step = Step::done;
      break;
    }
    advance(ctx, resp, flow);
  }
}

}  // namespace detail
}  // namespace qv::http
