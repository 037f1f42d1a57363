// The close-on-exec mark for a descriptor a library opened without it. Every descriptor opened
// through platform/ carries the mark from its open; Asio opens and accepts its sockets without
// SOCK_CLOEXEC, so each of those is marked right after its open or accept.
// Thread-safety: no state; any thread may call.
#pragma once

namespace lanternwick::platform {

// Marks `fd` close-on-exec, so no program this process starts inherits it. Setting the mark fails
// only for a descriptor that is not open, so nothing is reported.
void set_close_on_exec(int fd);

}  // namespace lanternwick::platform
