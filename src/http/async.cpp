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

void open_gate(App& app) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(app.state().gate.mu);
    app.state().gate.ready.store(true, std::memory_order_release);
    waiters.swap(app.state().gate.waiters);
  }
  for (auto& w : waiters) w();
}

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
    if (gate.started) return;
    gate.started = true;
  }
  std::vector<AppState::ServingHook> hooks;
  {
    std::lock_guard lock(app.state().mu);
    hooks = app.state().before_serving;
  }
  if (hooks.empty()) {
    open_gate(app);
    return;
  }
  rt.spawn(run_before_serving(rt, app, std::move(hooks)), "before-serving hooks");
}

bool is_ready(App& app) { return app.state().gate.ready.load(std::memory_order_acquire); }

awaitable<void> wait_until_ready(App& app) {
  if (is_ready(app)) co_return;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&app](auto handler) {
        auto& gate = app.state().gate;
        auto ex = boost::asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock lock(gate.mu);
        if (gate.ready.load()) {
          lock.unlock();
          boost::asio::post(ex, std::move(*h));
          return;
        }
        gate.waiters.push_back([h, ex] { boost::asio::post(ex, std::move(*h)); });
      },
      boost::asio::use_awaitable);
}

namespace {

awaitable<Served> serve_sync(Runtime& rt, RequestContext& ctx) {
  Served out;
  out.response = co_await rt.run_blocking([&ctx] { return run_sync(ctx); });
  co_return out;
}

awaitable<Served> serve_routed(Runtime& rt, RequestContext& ctx, const CompiledRoute* route, RouteKind kind) {
  Served out;
  std::exception_ptr error;
  bool answered = false;
  bool upgrade = false;
  try {
    for (const BeforeHookEntry* h : before_hooks(ctx)) {
      std::optional<Response> r;
      bool on_worker = h->mode == HookMode::blocking;
      if (!on_worker) {
        try {
          r = h->fn(ctx);
        } catch (const NeedsWorkerThread&) {
          on_worker = true;
        }
      }
      if (on_worker) r = co_await rt.run_blocking([&ctx, h] { return h->fn(ctx); });
      if (r) {
        out.response = std::move(*r);
        answered = true;
        break;
      }
    }
    if (!answered) {
      if (kind == RouteKind::websocket) {
        if (!ctx.request().is_websocket_upgrade()) throw HttpError(400, "WebSocket upgrade expected.");
        upgrade = true;
      } else {
        out.response = co_await route->spec.async_handler->fn(ctx);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (upgrade) {
    out.upgrade = true;
    co_return out;
  }
  if (error) {
    auto job = [&ctx, &error] { return handle_exception(ctx, error); };
    out.response = co_await rt.run_blocking(job);
  }

  const auto& after = after_hooks(ctx);
  bool blocking = std::any_of(after.begin(), after.end(), [](const AfterHookEntry* h) { return h->mode == HookMode::blocking; });
  // Nonblocking hooks run here; from the first one that asks for a worker thread (or every hook,
  // when one is blocking) the rest run on the pool.
  std::size_t done = blocking ? 0 : run_after_hooks(ctx, out.response, after);
  if (done < after.size()) {
    co_await rt.run_blocking([&ctx, &out, &after, done] {
      run_after_hooks(ctx, out.response, after, done);
      finish_reply(ctx, out.response);
    });
  } else {
    finish_reply(ctx, out.response);
  }
  co_return out;
}

}  // namespace

awaitable<Served> serve_request(Runtime& rt, RequestContext& ctx) {
  route_request(ctx);
  const CompiledRoute* route = ctx.route();
  RouteKind kind = route ? route->spec.kind() : RouteKind::sync;
  // Not a coroutine itself: the frame of each kind holds only what that kind needs.
  if (kind == RouteKind::sync) return serve_sync(rt, ctx);
  return serve_routed(rt, ctx, route, kind);
}

}  // namespace detail
}  // namespace qv::http
