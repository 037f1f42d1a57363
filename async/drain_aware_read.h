// A socket read that tells the loop when it left the socket empty.
//
// Asio starts every read with a `recv` before it waits for the socket ("speculatively"), unless it
// knows the socket has nothing to give; out of the box it learns that only from an end of stream.
// So a keep-alive connection pays a system call that finds nothing for every read that has to
// wait: the next request after an answer, the answer after a request. A TCP socket asked to
// (`platform::report_held_bytes`) says with each read what it still holds, an end of stream
// counting as held; when that is nothing, whatever comes later is announced by the loop's
// edge-triggered readiness. For a `DrainAwareBuffer` the loop then takes the read as it takes an
// end of stream: the next read waits for readiness at once. A read that leaves bytes or an end
// behind, or on a socket that does not report, tries first as before.
//
// Only the read operation of the reactor Debian's Boost 1.81 uses is told; elsewhere the buffer is
// an ordinary one (`kDrainAwareReads` says which), and reads behave as Asio's own.
// Thread-safety: a read runs on its socket's loop, as every Asio read.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

namespace lanternwick {

// Room for one `async_read_some` on a TCP socket; see above.
struct DrainAwareBuffer : boost::asio::mutable_buffer {
  explicit DrainAwareBuffer(boost::asio::mutable_buffer room) : boost::asio::mutable_buffer(room) {}
};

inline DrainAwareBuffer drain_aware(boost::asio::mutable_buffer room) { return DrainAwareBuffer(room); }

}  // namespace lanternwick

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

#include <cerrno>

#include "platform/socket_state.h"

namespace lanternwick {
inline constexpr bool kDrainAwareReads = true;
}

namespace boost::asio::detail {

// Asio's own read operation for a single buffer, but for what it reports when the read is done.
template <>
class reactive_socket_recv_op_base<lanternwick::DrainAwareBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const lanternwick::DrainAwareBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    void* room = o->buffers_.data();
    for (;;) {
      const auto read = lanternwick::platform::receive_reporting_held(o->socket_, room, o->buffers_.size(), o->flags_);
      if (read.bytes < 0 && read.error == EINTR) continue;
      if (read.bytes < 0 && (read.error == EAGAIN || read.error == EWOULDBLOCK)) return not_done;
      const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
      if (read.bytes < 0) {
        o->ec_ = boost::system::error_code(read.error, boost::asio::error::get_system_category());
        o->bytes_transferred_ = 0;
      } else if (read.bytes == 0 && stream) {
        o->ec_ = boost::asio::error::eof;
        o->bytes_transferred_ = 0;
      } else {
        o->ec_ = boost::system::error_code();
        o->bytes_transferred_ = static_cast<size_t>(read.bytes);
      }
      // As Asio's own read: a stream that gave nothing has ended. And one that holds nothing now.
      if (stream && (o->bytes_transferred_ == 0 || read.held_after == 0)) return done_and_exhausted;
      return done;
    }
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  lanternwick::DrainAwareBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#else
namespace lanternwick {
inline constexpr bool kDrainAwareReads = false;
}
#endif
