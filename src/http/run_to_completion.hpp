#pragma once
// Runs a coroutine to its end on a private io_context of the calling thread: for blocking code
// (handlers on the worker pool) that needs an asynchronous operation. Never call it on an io
// thread, whose other work would stand still meanwhile.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qv::http {

// The coroutine's result, or its exception.
template <class T>
T run_to_completion(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx(1);
  auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return result.get();
}

}  // namespace qv::http
