// A live TCP connection over loopback for tests of socket calls: the listener (kept open), the
// client end and the accepted end. `prepare_listener` runs on the listening socket before anything
// connects, for options the accepted end takes from it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "platform/unique_fd.h"

namespace lanternwick::testing {

// The port a bound socket has, in host order.
inline uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

struct LoopbackPair {
  UniqueFd listener, client, server;
  explicit LoopbackPair(const std::function<void(int)>& prepare_listener = {}) {
    listener = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
    if (prepare_listener) prepare_listener(listener.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener.get(), 1);
    address.sin_port = htons(port_of(listener.get()));
    client = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
    connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = UniqueFd(accept(listener.get(), nullptr, nullptr));
  }
};

}  // namespace lanternwick::testing
