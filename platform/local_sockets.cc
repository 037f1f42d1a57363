#include "platform/local_sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lanternwick::platform {
namespace {

std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

bool would_block(OsError error) { return error.number == EAGAIN || error.number == EWOULDBLOCK; }

OsResult<UniqueFd> listen_local(const std::string& path) {
  auto address = address_of(path);
  if (!address) return OsError{ENAMETOOLONG};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return OsError{errno};
  // The socket file gets no permission beyond the owner's from its creation.
  const mode_t before = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  const int bind_error = errno;
  ::umask(before);
  if (bound != 0) return OsError{bind_error == EADDRINUSE ? EEXIST : bind_error};
  if (::listen(fd.get(), 16) != 0) return OsError{errno};
  return fd;
}

OsResult<UniqueFd> accept_local(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return OsError{errno};
  }
}

std::optional<uint32_t> local_peer_user(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(credentials.uid);
}

OsResult<UniqueFd> connect_local(const std::string& path) {
  auto address = address_of(path);
  if (!address) return OsError{ENAMETOOLONG};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return OsError{errno};
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINTR) return OsError{errno};
  }
  return fd;
}

OsStatus set_receive_timeout(int fd, std::chrono::microseconds limit) {
  struct timeval value {};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return OsError{errno};
  return {};
}

OsStatus set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return OsError{errno};
  return {};
}

OsResult<size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return OsError{errno};
  }
}

OsResult<size_t> write_some(int fd, std::string_view bytes) {
  for (;;) {
    // send() with MSG_NOSIGNAL where the descriptor is a socket, so a closed peer is an error.
    ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd, bytes.data(), bytes.size());
    if (put >= 0) return static_cast<size_t>(put);
    if (errno != EINTR) return OsError{errno};
  }
}

OsStatus poll_descriptors(std::span<PollItem> items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = items[i].fd;
    fds[i].events = static_cast<short>(POLLIN | (items[i].want_write ? POLLOUT : 0));
  }
  const int ready = ::poll(fds.data(), fds.size(), timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].readable = ready > 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0;
    items[i].writable = ready > 0 && (fds[i].revents & POLLOUT) != 0;
    items[i].failed = ready > 0 && (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
  }
  if (ready < 0 && errno != EINTR) return OsError{errno};
  return {};
}

}  // namespace lanternwick::platform
