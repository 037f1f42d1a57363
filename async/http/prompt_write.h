// Writing without a trip through the loop when the socket can take the bytes at once: a small
// answer or request that fits the socket's send buffer leaves in the one call, and only what the
// buffer refuses is left for an asynchronous write. The socket must be in non-blocking mode, so a
// full send buffer stops the call instead of the thread.
//
//   auto rest = write_now(socket, buffers, ec);
//   if (!ec && beast::buffer_bytes(rest) > 0) co_await asio::async_write(socket, rest, token);
//
// Loops: call on the socket's loop, with no other write of the socket in progress.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

namespace lanternwick {

// Writes what `socket` takes now; gives the bytes it did not take. `ec` holds a failure, never
// a full send buffer.
template <class Socket, class Buffers>
boost::beast::buffers_suffix<Buffers> write_now(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  const size_t sent = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return rest;
  }
  if (!ec) rest.consume(sent);
  return rest;
}

}  // namespace lanternwick
