// Whether a connected socket's peer has closed it, or it is quiet and open, told without consuming
// anything; and what a TCP socket still holds after each read.
#include "platform/socket_state.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/loopback_pair.h"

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

// A loopback connection, its listener asked to report held bytes or not.
testing::LoopbackPair tcp_pair(bool report_on_listener) {
  if (!report_on_listener) return testing::LoopbackPair();
  return testing::LoopbackPair([](int listener) { EXPECT_TRUE(report_held_bytes(listener)); });
}

// Sends `text` from the client end and waits until the accepted end can read.
void send(const testing::LoopbackPair& pair, const std::string& text) {
  ASSERT_EQ(::write(pair.client.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  pollfd readable{pair.server.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, -1), 1);
}

TEST(SocketState, AReadTellsWhatTheSocketStillHoldsAndAPendingEndCountsAsHeld) {
  const auto pair = tcp_pair(true);
  const int accepted = pair.server.get();
  char room[4];
  EXPECT_EQ(receive_reporting_held(accepted, room, sizeof room, 0).error, EAGAIN) << "nothing yet";

  send(pair, "abcdef");
  auto read = receive_reporting_held(accepted, room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 4);
  EXPECT_EQ(read.held_after, 2) << "a full room leaves the rest";
  read = receive_reporting_held(accepted, room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 2);
  EXPECT_EQ(read.held_after, 0) << "a read that empties the socket says so";
  EXPECT_EQ(std::string(room, 2), "ef");

  send(pair, "gh");
  ::shutdown(pair.client.get(), SHUT_WR);
  pollfd ended{accepted, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&ended, 1, -1), 1);
  read = receive_reporting_held(accepted, room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 2);
  EXPECT_EQ(read.held_after, 1) << "the end of the stream waits behind the last bytes";
  EXPECT_EQ(receive_reporting_held(accepted, room, sizeof room, 0).bytes, 0);
}

TEST(SocketState, ASocketNotAskedReportsNothingHeld) {
  const auto pair = tcp_pair(false);
  send(pair, "abc");
  char room[8];
  const auto read = receive_reporting_held(pair.server.get(), room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 3);
  EXPECT_EQ(read.held_after, -1);
}

}  // namespace
}  // namespace lanternwick::platform
