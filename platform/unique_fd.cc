#include "platform/unique_fd.h"

#include <unistd.h>

namespace lanternwick {

bool UniqueFd::reset() {
  if (fd_ < 0) return true;
  int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0;
}

}  // namespace lanternwick
