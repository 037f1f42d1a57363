// Whether a connected socket's peer has closed it, or it is quiet and open, told without consuming
// anything; and what a TCP socket still holds after each read.
#include "platform/socket_state.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

// A TCP connection over loopback: the accepted end and the connecting one.
struct TcpPair {
  int accepted = -1;
  int connecting = -1;
  explicit TcpPair(bool report_on_listener) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (report_on_listener) {
      EXPECT_TRUE(report_held_bytes(listener));
    }
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    connecting = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(connecting, reinterpret_cast<sockaddr*>(&address), length), 0);
    accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~TcpPair() {
    ::close(accepted);
    if (connecting >= 0) ::close(connecting);
  }
  // Sends `text` and waits until the accepted end can read.
  void send(const std::string& text) const {
    ASSERT_EQ(::write(connecting, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    pollfd readable{accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, -1), 1);
  }
};

TEST(SocketState, AReadTellsWhatTheSocketStillHoldsAndAPendingEndCountsAsHeld) {
  TcpPair pair(true);
  char room[4];
  EXPECT_EQ(receive_reporting_held(pair.accepted, room, sizeof room, 0).error, EAGAIN) << "nothing yet";

  pair.send("abcdef");
  auto read = receive_reporting_held(pair.accepted, room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 4);
  EXPECT_EQ(read.held_after, 2) << "a full room leaves the rest";
  read = receive_reporting_held(pair.accepted, room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 2);
  EXPECT_EQ(read.held_after, 0) << "a read that empties the socket says so";
  EXPECT_EQ(std::string(room, 2), "ef");

  pair.send("gh");
  ::shutdown(pair.connecting, SHUT_WR);
  pollfd ended{pair.accepted, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&ended, 1, -1), 1);
  read = receive_reporting_held(pair.accepted, room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 2);
  EXPECT_EQ(read.held_after, 1) << "the end of the stream waits behind the last bytes";
  EXPECT_EQ(receive_reporting_held(pair.accepted, room, sizeof room, 0).bytes, 0);
}

TEST(SocketState, ASocketNotAskedReportsNothingHeld) {
  TcpPair pair(false);
  pair.send("abc");
  char room[8];
  const auto read = receive_reporting_held(pair.accepted, room, sizeof room, 0);
  EXPECT_EQ(read.bytes, 3);
  EXPECT_EQ(read.held_after, -1);
}

}  // namespace
}  // namespace lanternwick::platform
