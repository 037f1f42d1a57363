#include "platform/socket_state.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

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

bool data_waiting(int socket_fd) {
  char byte;
  for (;;) {
    ssize_t n = ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void end_both_ways(int socket_fd) { ::shutdown(socket_fd, SHUT_RDWR); }

bool report_held_bytes(int socket_fd) {
  const int on = 1;
  return ::setsockopt(socket_fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

HeldReporting receive_reporting_held(int socket_fd, void* data, size_t size, int flags) {
  iovec room{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &room;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  HeldReporting read;
  read.bytes = ::recvmsg(socket_fd, &message, flags | MSG_DONTWAIT);
  if (read.bytes < 0) {
    read.error = errno;
    return read;
  }
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == IPPROTO_TCP && part->cmsg_type == TCP_CM_INQ && part->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&read.held_after, CMSG_DATA(part), sizeof(int));
    }
  }
  return read;
}

}  // namespace lanternwick::platform
