// What a connected socket can tell without blocking: whether its peer has closed it, whether it
// is quiet and open (nothing to read, no close), as a pooled connection must be to be reused, and
// with each read what it still holds; and an end of it in both directions at once.
// Thread-safety: no state; any thread may call, on a socket no other thread is reading (an end
// also while another thread reads it, whose read then ends).
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace lanternwick::platform {

// True when the peer closed the connection (an orderly end of the stream or a reset is waiting
// to be read), without consuming anything: a non-blocking MSG_PEEK read of one byte. Data that
// waits unread, or nothing yet, counts as open.
bool peer_closed(int socket_fd);

// True when the connection is open and nothing waits to be read: the same one non-blocking peek,
// which must find no byte and no close.
bool quiet_and_open(int socket_fd);

// True when at least one byte waits to be read: the same one non-blocking peek. A snapshot that
// may be taken while another thread reads the socket (it then tells what was there a moment ago).
bool data_waiting(int socket_fd);

// Ends the connection in both directions (shutdown), leaving the descriptor open: the peer is
// told at once, and a read waiting on it ends. Nothing happens to a socket not connected.
void end_both_ways(int socket_fd);

// Asks a TCP socket to report with each read what it holds after it (TCP_INQ). A listening
// socket passes the request on to the connections it accepts. False where the socket or the
// kernel cannot; its reads then report nothing of it.
bool report_held_bytes(int socket_fd);

// One non-blocking read of up to `size` bytes.
struct HeldReporting {
  ssize_t bytes = -1;  // what recv returns: -1 when it failed, with `error` its errno
  int error = 0;
  // What the socket still holds after the read, an end of stream that waits counting as held;
  // -1 when the socket does not report it (see `report_held_bytes`).
  int held_after = -1;
};
HeldReporting receive_reporting_held(int socket_fd, void* data, size_t size, int flags);

}  // namespace lanternwick::platform
