// Reads on a socket that reports what it holds: after one that empties the socket the next waits
// for readiness without trying first; after one that leaves bytes or the stream's end behind, the
// next still tries at once and finds them.
#include "async/drain_aware_read.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_state.h"

namespace {

std::atomic<int> counted_socket{-1};
std::atomic<int> reads_counted{0};

}  // namespace

// This binary's own recvmsg, found ahead of the C library's: it counts the reads made on one
// socket and makes them as the C library would.
extern "C" ssize_t recvmsg(int socket_fd, msghdr* message, int flags) {
  if (socket_fd == counted_socket.load()) reads_counted.fetch_add(1);
  return ::syscall(SYS_recvmsg, socket_fd, message, flags);
}

namespace lanternwick {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A loopback connection; `accepted` is the end read, its reads counted.
struct Connection {
  asio::io_context io;
  tcp::socket accepted{io};
  tcp::socket peer{io};
  std::string room;
  std::optional<error_code> ended;
  size_t got = 0;

  explicit Connection(bool report_held) {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (report_held) {
      EXPECT_TRUE(platform::report_held_bytes(listener.native_handle()));
    }
    peer.connect(listener.local_endpoint());
    listener.accept(accepted);
    counted_socket = accepted.native_handle();
  }
  ~Connection() { counted_socket = -1; }

  void send(std::string_view text) { asio::write(peer, asio::buffer(text.data(), text.size())); }
  // Waits until the read end has `events` waiting (outside the loop, which does not see it).
  void wait_for(short events) {
    pollfd waiting{accepted.native_handle(), events, 0};
    ASSERT_EQ(::poll(&waiting, 1, -1), 1);
  }
  // Starts one read of up to `size` bytes.
  void start_read(size_t size) {
    room.assign(size, '\0');
    ended.reset();
    accepted.async_read_some(drain_aware(asio::buffer(room)), [this](error_code ec, size_t n) {
      ended = ec;
      got = n;
    });
  }
  // The read started, run to its end.
  std::string finish_read() {
    io.restart();
    while (!ended) io.run_one();
    return room.substr(0, got);
  }
};

TEST(DrainAwareRead, AReadThatEmptiedTheSocketLeavesTheNextToReadinessWithoutATry) {
  ASSERT_TRUE(kDrainAwareReads) << "this Boost's read operation is not told of an emptied socket";
  struct Case {
    bool report_held;
    int reads_for_the_next;
  };
  // A socket that does not report what it holds reads as Asio's own: a try that finds nothing.
  for (const Case& c : {Case{true, 1}, Case{false, 2}}) {
    SCOPED_TRACE(c.report_held ? "reported" : "not reported");
    Connection connection(c.report_held);
    connection.send("first");
    connection.start_read(64);
    EXPECT_EQ(connection.finish_read(), "first");

    reads_counted = 0;
    connection.start_read(64);
    connection.send("second");
    EXPECT_EQ(connection.finish_read(), "second");
    EXPECT_FALSE(*connection.ended);
    EXPECT_EQ(reads_counted.load(), c.reads_for_the_next);
  }
}

TEST(DrainAwareRead, AReadThatLeftBytesOrTheEndBehindFindsThemAtOnce) {
  struct Case {
    const char* name;
    std::string_view sent;
    size_t room;
    bool then_end;
    std::string_view first, second;
  };
  for (const Case& c : {Case{"bytes", "abcdefgh", 4, false, "abcd", "efgh"},
                        Case{"the end", "gh", 64, true, "gh", ""}}) {
    SCOPED_TRACE(c.name);
    Connection connection(true);
    // The first read waits for readiness, so the loop's one notice of all that was sent is spent
    // on it: nothing more will come for the second.
    connection.start_read(c.room);
    connection.send(c.sent);
    if (c.then_end) {
      connection.peer.shutdown(tcp::socket::shutdown_send);
      connection.wait_for(POLLRDHUP);
    }
    EXPECT_EQ(connection.finish_read(), c.first);

    connection.start_read(64);
    connection.io.restart();
    connection.io.poll();
    ASSERT_TRUE(connection.ended.has_value()) << "the second read waits for a notice that will not come";
    EXPECT_EQ(connection.room.substr(0, connection.got), c.second);
    EXPECT_EQ(*connection.ended, c.then_end ? error_code(asio::error::eof) : error_code());
  }
}

}  // namespace
}  // namespace lanternwick
