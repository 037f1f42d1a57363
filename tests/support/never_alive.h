// Endpoints a test needs dead that no other process on a busy computer can bring to life while
// the test runs. A port that was bound, closed and handed to the code under test may be taken
// by anyone a moment later, and a reaped child's process id goes to the next process the counter
// reaches; these two cannot:
// - `RefusingPort`: a loopback port held bound and never listening. A connection to it is
//   refused, and no other socket can bind it while the object lives.
// - `kPidNeverAlive`: a process id above the highest the kernel ever hands out
//   (/proc/sys/kernel/pid_max is at most 2^22), so no process has it, now or later.
// A program that binds a port it saved before needs that port free, which nothing can promise:
// `port_taken` tells a test whether another socket holds it, the one case in which the program
// may come back on another port. Whether a closed listener is gone is asked of this process
// alone: `listens_here` looks for a listening socket of its own on the port, which no other
// process can hold for it.
// Thread-safety: a `RefusingPort` belongs to one test; the constant is a constant.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace lanternwick::testing {

inline constexpr int32_t kPidNeverAlive = (1 << 22) + 1;

class RefusingPort {
 public:
  // A port the system picks.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_TRUE(bind_to(0));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  // `port` itself, when no other socket holds it (`held` tells).
  explicit RefusingPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
    held_ = bind_to(port);
  }

  uint16_t port() const { return port_; }
  bool held() const { return held_; }
  // "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Without SO_REUSEADDR, and never listening: no other socket may bind the port at all.
  bool bind_to(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  UniqueFd fd_;
  uint16_t port_ = 0;
  bool held_ = true;
};

// True when a socket holds loopback `port` now, so that binding it fails.
inline bool port_taken(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

// True when this process holds a TCP socket listening on IPv4 `port` (any address), as
// /proc/net/tcp and this process's descriptors tell.
inline bool listens_here(uint16_t port) {
  std::set<std::string> listening;  // the sockets' inode numbers
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) listening.insert(inode);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[") && listening.count(target.substr(8, target.size() - 9)) > 0) return true;
  }
  return false;
}

}  // namespace lanternwick::testing
