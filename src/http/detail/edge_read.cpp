#include "http/detail/edge_read.hpp"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace qv::http::detail {

namespace asio_detail = boost::asio::detail;
using Reactor = asio_detail::reactor;

// ---- reaching Asio's state of a socket ----
// The reads need two things no public interface of Asio 1.81 gives: a socket's implementation
// (descriptor, state bits, reactor registration; a protected member of the socket) and the
// reactor a registered socket belongs to (a private member of its registration). Both are named
// through explicit instantiations, where access is not checked. This is the only place that
// does so; another Asio version must be checked against the code below.
static_assert(BOOST_VERSION / 100 == 1081, "edge reads rely on Asio 1.81's epoll reactor");
static_assert(std::is_same_v<Reactor, asio_detail::epoll_reactor>, "edge reads need the epoll reactor");

namespace {

using SocketBase = boost::asio::basic_socket<boost::asio::ip::tcp, IoExecutor>;
using SocketImpl = asio_detail::io_object_impl<asio_detail::reactive_socket_service<boost::asio::ip::tcp>, IoExecutor>;

struct EdgeSocketImplTag {
  using type = SocketImpl SocketBase::*;
  friend type member(EdgeSocketImplTag);
};
struct EdgeReactorTag {
  using type = Reactor* Reactor::descriptor_state::*;
  friend type member(EdgeReactorTag);
};
template <class Tag, typename Tag::type M>
struct EdgeMember {
  friend typename Tag::type member(Tag) { return M; }
};

}  // namespace

template struct EdgeMember<EdgeSocketImplTag, &SocketBase::impl_>;
template struct EdgeMember<EdgeReactorTag, &Reactor::descriptor_state::reactor_>;

namespace {

auto& socket_impl(IoSocket& s) { return (static_cast<SocketBase&>(s).*member(EdgeSocketImplTag{})).get_implementation(); }

// The reactor of the socket's io_context: from the registration when there is one, else looked
// up (a closed socket, whose read fails at once).
Reactor& reactor_of(IoSocket& s) {
  if (Reactor::per_descriptor_data d = socket_impl(s).reactor_data_) return *(d->*member(EdgeReactorTag{}));
  return boost::asio::use_service<Reactor>(s.get_executor().context());
}

}  // namespace

// ---- the read ----

// One recvmsg. With TCP_INQ on, the kernel appends how many bytes it still holds for us (more
// than 0 also once a FIN has arrived, so the end of the stream is read before waiting). The
// first read of a socket turns it on; that read counts as not drained, as does every read where
// the kernel gives no count.
EdgeRead::status EdgeRead::perform(reactor_op* base) {
  auto* o = static_cast<EdgeRead*>(base);
  if (o->target) {
    const boost::asio::mutable_buffer room = o->target->take();
    o->data = room.data();
    o->size = room.size();
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{o->data, o->size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(o->fd, &msg, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (o->target) o->target->untouched();
    if (err == EAGAIN || err == EWOULDBLOCK) return not_done;
    o->ec_ = boost::system::error_code(err, boost::asio::error::get_system_category());
    return done;
  }
  o->bytes_transferred_ = static_cast<std::size_t>(n);
  if (n == 0) {
    if (o->target) o->target->untouched();
    o->ec_ = boost::asio::error::eof;
    return done_and_exhausted;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int queued;
      std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
      return queued == 0 ? done_and_exhausted : done;
    }
  }
  // A kernel without TCP_INQ refuses it once for the whole process, not once per read.
  static std::atomic<bool> refused{false};
  if (!refused.load(std::memory_order_relaxed)) {
    const int on = 1;
    if (::setsockopt(o->fd, SOL_TCP, TCP_INQ, &on, sizeof on) != 0 && errno == ENOPROTOOPT)
      refused.store(true, std::memory_order_relaxed);
  }
  return done;
}

// As Asio starts its own reads: an empty buffer completes at once, a blocking socket is made
// non-blocking for the reactor's use (or the read fails with that error), and the reactor may
// perform the read before queueing it.
void start_edge_read(IoSocket& socket, EdgeRead& op, bool is_continuation) {
  auto& impl = socket_impl(socket);
  Reactor& reactor = reactor_of(socket);
  op.fd = impl.socket_;
  if (op.size > 0 && ((impl.state_ & asio_detail::socket_ops::non_blocking) ||
                      asio_detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op.ec_))) {
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, &op, is_continuation, true);
    return;
  }
  reactor.post_immediate_completion(&op, is_continuation);
}

EdgeReadCancel::EdgeReadCancel(IoSocket& s) {
  auto& impl = socket_impl(s);
  if (!impl.reactor_data_) return;  // closed: the read fails at once, nothing to cancel
  reactor = &reactor_of(s);
  registration = impl.reactor_data_;
  fd = impl.socket_;
}

void EdgeReadCancel::operator()(boost::asio::cancellation_type_t type) {
  using boost::asio::cancellation_type;
  if (!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) return;
  if (!registration) return;
  auto data = static_cast<Reactor::per_descriptor_data>(registration);
  static_cast<Reactor*>(reactor)->cancel_ops_by_key(fd, data, Reactor::read_op, this);
}

}  // namespace qv::http::detail
