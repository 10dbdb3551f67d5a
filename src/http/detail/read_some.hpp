#pragma once
// One socket read awaited with the least machinery: `co_await read_some(socket, buffer)` gives
// the error and the byte count, throws nothing, and resumes the coroutine straight from the
// socket's completion. A plain TCP socket reads with edge_read (no failing read before each
// wait); a TLS stream reads through its own layers.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "http/detail/edge_read.hpp"
#include "http/detail/io_socket.hpp"

namespace qv::http::detail {

struct ReadResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// The coroutine's resumption, handed to the socket as its completion handler. It names no
// executor of its own, so the reactor calls it directly on the socket's io thread: a server
// connection lives on the io thread whose executor runs the reading coroutine, and the
// type-erased executor compare and the work counting that a handler with the coroutine's
// executor costs on every read would only confirm that. The coroutine's cancellation slot is kept: a caller that gives up on it (a fallback's
// time limit) still ends the read.
template <class Resume>
struct ResumeOnSocketThread {
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Resume>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(resume);
  }
  void operator()(const boost::system::error_code& ec, std::size_t n) { std::move(resume)(ReadResult{ec, n}); }

  Resume resume;
};

// A deferred operation: awaited directly by the coroutine, without the extra coroutine frame
// and error-redirecting layer of use_awaitable. The socket must belong to the calling
// coroutine's io thread.
template <class Socket>
auto read_some(Socket& socket, boost::asio::mutable_buffer buffer) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void(ReadResult)>(
      [&socket](auto&& resume, boost::asio::mutable_buffer b) {
        using Resume = std::decay_t<decltype(resume)>;
        ResumeOnSocketThread<Resume> handler{std::forward<decltype(resume)>(resume)};
        if constexpr (std::is_same_v<Socket, IoSocket>) {
          edge_read(socket, b, std::move(handler));
        } else {
          socket.async_read_some(b, std::move(handler));
        }
      },
      boost::asio::deferred, buffer);
}

// The same read on a plain TCP socket into a target that takes its room only once bytes are
// there.
inline auto read_some(IoSocket& socket, ReadTarget& target) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void(ReadResult)>(
      [&socket](auto&& resume, ReadTarget* t) {
        using Resume = std::decay_t<decltype(resume)>;
        edge_read(socket, *t, ResumeOnSocketThread<Resume>{std::forward<decltype(resume)>(resume)});
      },
      boost::asio::deferred, &target);
}

}  // namespace qv::http::detail
