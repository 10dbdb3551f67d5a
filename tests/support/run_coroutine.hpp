#pragma once
// Running one coroutine to its end from a test's own thread. Header-only: it needs the http
// runtime, which qv_test_support does not link.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

#include "http/runtime.hpp"

namespace qv::test {

// On an io thread of `rt`, as the gateway runs it; the result, or the coroutine's exception.
template <class T>
T run_on(http::Runtime& rt, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(rt.io_executor(), std::move(a), boost::asio::use_future).get();
}

// On a private io_context on this thread, until nothing is left to run.
template <class T>
T run_here(boost::asio::awaitable<T> a) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace qv::test
