// Whether a connected socket's peer has closed it, or it is quiet and open, told without consuming
// anything.
#include "platform/socket_state.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace lanternwick::platform {
namespace {

TEST(SocketState, TellsAClosedPeerWithoutConsumingData) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  EXPECT_FALSE(peer_closed(ends[0])) << "open and quiet";
  EXPECT_TRUE(quiet_and_open(ends[0]));
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_FALSE(peer_closed(ends[0])) << "data waiting is not a close";
  EXPECT_FALSE(quiet_and_open(ends[0])) << "data waiting is not quiet";
  char byte = 0;
  ASSERT_EQ(::read(ends[0], &byte, 1), 1) << "the peek left the byte in place";
  EXPECT_EQ(byte, 'x');
  ::close(ends[1]);
  EXPECT_TRUE(peer_closed(ends[0]));
  EXPECT_FALSE(quiet_and_open(ends[0]));
  ::close(ends[0]);
}

}  // namespace
}  // namespace lanternwick::platform
