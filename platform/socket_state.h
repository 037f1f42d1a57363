// What a connected socket can tell without blocking: whether its peer has closed it, and whether
// it is quiet and open (nothing to read, no close), as a pooled connection must be to be reused.
// Thread-safety: no state; any thread may call, on a socket no other thread is reading.
#pragma once

namespace lanternwick::platform {

// True when the peer closed the connection (an orderly end of the stream or a reset is waiting
// to be read), without consuming anything: a non-blocking MSG_PEEK read of one byte. Data that
// waits unread, or nothing yet, counts as open.
bool peer_closed(int socket_fd);

// True when the connection is open and nothing waits to be read: the same one non-blocking peek,
// which must find no byte and no close.
bool quiet_and_open(int socket_fd);

}  // namespace lanternwick::platform
