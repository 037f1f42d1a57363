// What a connected socket can tell without blocking: whether its peer has closed it.
// Thread-safety: no state; any thread may call, on a socket no other thread is reading.
#pragma once

namespace lanternwick::platform {

// True when the peer closed the connection (an orderly end of the stream or a reset is waiting
// to be read), without consuming anything: a non-blocking MSG_PEEK read of one byte. Data that
// waits unread, or nothing yet, counts as open.
bool peer_closed(int socket_fd);

}  // namespace lanternwick::platform
