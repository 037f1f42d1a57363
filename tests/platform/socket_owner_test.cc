#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process_facts.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {
namespace {

uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A live loopback connection: listener, client end, accepted end.
struct LoopbackPair {
  UniqueFd listener, client, server;
  LoopbackPair() {
    listener = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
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

TEST(SocketOwner, FindsTheClientEndsOwnerByItsExactTuple) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.server.valid());
  TcpEnd client{"127.0.0.1", port_of(pair.client.get())};
  TcpEnd proxy{"127.0.0.1", port_of(pair.listener.get())};
  EXPECT_EQ(tcp_socket_owner(client, proxy), effective_user_id());
  EXPECT_EQ(tcp_socket_owner_from_table(client, proxy), effective_user_id());

  // Ends swapped, another port, or text that is no IPv4 address: nothing is found.
  TcpEnd elsewhere{"127.0.0.1", static_cast<uint16_t>(proxy.port + 1)};
  for (const auto& [local, remote] : std::vector<std::pair<TcpEnd, TcpEnd>>{
           {client, elsewhere}, {TcpEnd{"localhost", client.port}, proxy}}) {
    EXPECT_EQ(tcp_socket_owner(local, remote), std::nullopt);
    EXPECT_EQ(tcp_socket_owner_from_table(local, remote), std::nullopt);
  }
}

}  // namespace
}  // namespace lanternwick::platform
