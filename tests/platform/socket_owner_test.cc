#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process_facts.h"
#include "platform/unique_fd.h"
#include "tests/support/loopback_pair.h"

namespace lanternwick::platform {
namespace {

using testing::LoopbackPair;
using testing::port_of;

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
