// An owned file descriptor of the operating system, closed when the owner goes away.
// Thread-safety: a plain value; one owner at a time.
#pragma once

#include <utility>

namespace lanternwick {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (an interrupted close is not retried: on Linux and macOS the
  // descriptor is gone either way). Gives false when close reported a failure.
  bool reset();

 private:
  int fd_ = -1;
};

}  // namespace lanternwick
