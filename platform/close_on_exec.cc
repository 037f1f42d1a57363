#include "platform/close_on_exec.h"

#include <fcntl.h>

namespace lanternwick::platform {

// Close-on-exec is the one descriptor flag there is, so it is set without reading the others.
void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace lanternwick::platform
