// The loopback server of the targets whose readers take what a server answers: it listens on a
// port of 127.0.0.1 the system picks and serves each connection on a thread of its own with the
// target's `serve`, which answers, ends and closes it; `wait_until_idle` waits for every
// connection accepted so far, so that none outlives the input it answered.
// Thread-safety: `wait_until_idle` from the fuzzing thread; `serve` runs on the connections'.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/fuzz/fuzz_support.h"

namespace lanternwick::fuzz {

// Reads up to the end of a request's head into `buffered` and takes the head out of it.
inline std::string read_head(int fd, std::string& buffered) {
  char chunk[4096];
  while (buffered.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered.append(chunk, static_cast<size_t>(n));
  }
  const size_t end = buffered.find("\r\n\r\n");
  std::string head = buffered.substr(0, end == std::string::npos ? buffered.size() : end + 4);
  buffered.erase(0, head.size());
  return head;
}

inline void send_all(int fd, std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client gave up early, as it may on a refused head
    sent += static_cast<size_t>(n);
  }
}

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
      fail("the loopback server does not listen", strerror(errno));
    }
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    std::thread([this] { accept_all(); }).detach();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Waits until the thread of every connection accepted so far has ended.
  void wait_until_idle() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(connections_);
    }
    for (std::thread& thread : ended) thread.join();
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        fail("the loopback server cannot accept", strerror(errno));
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back(serve_, fd);
    }
  }

  std::function<void(int fd)> serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::thread> connections_;  // one thread each, accepted since the last wait
};

}  // namespace lanternwick::fuzz
