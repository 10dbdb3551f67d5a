#pragma once
// Async handlers: coroutines that run on an io thread and must never block (the gateway
// proxy path). Hooks in front of them run inline when nonblocking, else on the worker pool.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "http/app.hpp"

namespace qv::http {

using AsyncHandler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

struct AsyncHandlerBox {
  AsyncHandler fn;
};

namespace detail {
struct AsyncTaskBox {
  std::function<boost::asio::awaitable<void>()> fn;
};
}  // namespace detail

void route_async(App& app, std::string rule, std::vector<std::string> methods, AsyncHandler fn,
                 std::string endpoint = {});
void route_async(Blueprint& bp, std::string rule, std::vector<std::string> methods, AsyncHandler fn,
                 std::string endpoint = {});
// A before-serving hook that runs on an io thread (awaited in registration order with the
// blocking ones).
void before_serving_async(App& app, std::function<boost::asio::awaitable<void>()> fn);

}  // namespace qv::http
