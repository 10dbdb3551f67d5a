#pragma once
// A socket read that tells Asio's reactor when it has drained the socket. Asio's own read
// returns "exhausted" only at the end of the stream, so the next read on the same socket first
// tries the kernel and gets EAGAIN whenever the peer has not sent more yet (one failing recv
// per keep-alive request and per upstream reply). This read asks the kernel how many bytes stay
// queued (TCP_INQ); when none do, the reactor queues the next read straight onto the socket's
// edge-triggered registration and the read runs once data has arrived.
//
// No wakeup is lost: the reactor clears its "try first" flag under the socket's descriptor lock
// right after the drained read, and any data that arrives after that read raises a new edge.
// When that edge is handled (under the same lock) the flag is set again before the queued
// reads are tried, so a read started before the edge is handled tries the kernel first, and a
// read queued before it is performed by it. Data that arrived while this read ran is counted
// in the kernel's answer, so the read is then not reported as drained.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "http/detail/io_socket.hpp"

namespace qv::http::detail {

// Where a read puts its bytes when the room for them is taken only as the read is performed:
// a kept-alive connection waiting for its next request then holds no buffer. Both are called on
// the socket's io thread.
class ReadTarget {
 public:
  virtual boost::asio::mutable_buffer take() = 0;  // room for the bytes about to be read
  virtual void untouched() = 0;                     // the read brought none: the room may go back

 protected:
  ~ReadTarget() = default;
};

// The read's state as the reactor sees it; performed (one recvmsg) out of line.
class EdgeRead : public boost::asio::detail::reactor_op {
 public:
  void* data;
  std::size_t size;
  int fd = -1;
  ReadTarget* target = nullptr;  // when set, asked for data and size at each try

 protected:
  EdgeRead(boost::asio::mutable_buffer b, func_type complete)
      : reactor_op(boost::system::error_code(), &EdgeRead::perform, complete), data(b.data()), size(b.size()) {}

 private:
  static status perform(reactor_op* base);
};

// Ends a waiting read when the caller's cancellation slot fires. It holds the socket's
// registration, not the socket: a slot may outlive the read and the socket, and a registration
// stays valid memory in the reactor's pool (a stale key then matches no queued read).
struct EdgeReadCancel {
  explicit EdgeReadCancel(IoSocket& s);
  void operator()(boost::asio::cancellation_type_t type);
  void* reactor = nullptr;
  void* registration = nullptr;
  int fd = -1;
};

// Hands `op` to the socket's reactor (or completes it at once with the error Asio's read gives).
void start_edge_read(IoSocket& socket, EdgeRead& op, bool is_continuation);

template <class Handler>
class EdgeReadOp final : public EdgeRead {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(EdgeReadOp);

  EdgeReadOp(boost::asio::mutable_buffer b, Handler& h) : EdgeRead(b, &EdgeReadOp::complete), handler_(std::move(h)) {}
  EdgeReadOp(ReadTarget& t, Handler& h) : EdgeRead(boost::asio::mutable_buffer(nullptr, 1), &EdgeReadOp::complete), handler_(std::move(h)) {
    target = &t;
  }

 private:
  // The handler is called on the io thread that runs the socket's reactor, straight from the
  // completion; its memory goes back to the thread's recycling cache first.
  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* o = static_cast<EdgeReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    Handler handler(std::move(o->handler_));
    const boost::system::error_code ec = o->ec_;
    const std::size_t n = o->bytes_transferred_;
    p.h = std::addressof(handler);
    p.reset();
    if (owner) {
      boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
      std::move(handler)(ec, n);
    }
  }

  Handler handler_;
};

// Reads some bytes into `into` (a buffer, or a ReadTarget that gives one when bytes are there);
// `handler(error_code, std::size_t)` as for async_read_some.
template <class Into, class Handler>
void edge_read(IoSocket& socket, Into&& into, Handler handler) {
  using Op = EdgeReadOp<Handler>;
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(into, handler);
  if (slot.is_connected()) p.p->cancellation_key_ = &slot.template emplace<EdgeReadCancel>(socket);
  start_edge_read(socket, *p.p, is_continuation);
  p.v = p.p = nullptr;
}

}  // namespace qv::http::detail
