#include "platform/socket_state.h"

#include <cerrno>
#include <sys/socket.h>

namespace lanternwick::platform {

bool peer_closed(int socket_fd) {
  char byte;
  for (;;) {
    ssize_t n = ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return false;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN || errno == EBADF;
  }
}

bool quiet_and_open(int socket_fd) {
  char byte;
  for (;;) {
    ssize_t n = ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace lanternwick::platform
