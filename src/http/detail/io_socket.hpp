#pragma once
// Sockets that live on one io thread are typed on its io_context's own executor: their
// operations' completions then know without a type-erased executor check that they may run
// the waiting coroutine in place.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <stdexcept>

namespace qv::http::detail {

using IoExecutor = boost::asio::io_context::executor_type;
using IoSocket = boost::asio::ip::tcp::socket::rebind_executor<IoExecutor>::other;

// The io_context executor inside `ex` (an io thread's executor as the runtime hands it out).
inline IoExecutor io_executor_of(const boost::asio::any_io_executor& ex) {
  if (const IoExecutor* io = ex.target<IoExecutor>()) return *io;
  throw std::invalid_argument("not an io thread's executor");
}

}  // namespace qv::http::detail
