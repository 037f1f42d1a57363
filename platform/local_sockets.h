// Unix-domain stream sockets between processes of one user: listening at a path, accepting,
// asking which user the other end runs as (SO_PEERCRED), connecting, receive time-outs, single
// reads and writes that report a would-block or a time-out as such, and a poll over descriptors.
// Every descriptor is close-on-exec from its creation.
// Thread-safety: no state; any thread may call. Blocking calls block only their caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {

// True for the error of a read or write that ran out of time or would block.
bool would_block(OsError error);

// Listens at `path` (mode 0600, backlog 16), non-blocking. Fails with EEXIST when something is
// at the path; ENAMETOOLONG when the path does not fit a socket address.
OsResult<UniqueFd> listen_local(const std::string& path);

// The next waiting connection, non-blocking; fails with a would-block error when none waits.
OsResult<UniqueFd> accept_local(int listener);

// The user id of the process at the other end of a connected local socket.
std::optional<uint32_t> local_peer_user(int fd);

// Connects to the socket at `path` (a blocking socket).
OsResult<UniqueFd> connect_local(const std::string& path);

// Sets how long a blocking read on `fd` may wait; zero clears the limit.
OsStatus set_receive_timeout(int fd, std::chrono::microseconds limit);

OsStatus set_non_blocking(int fd);

// One read of at most `buffer.size()` bytes: the count read, 0 at the end of the stream.
OsResult<size_t> read_some(int fd, std::span<char> buffer);

// One write of as much of `bytes` as the descriptor takes now: the count written.
OsResult<size_t> write_some(int fd, std::string_view bytes);

struct PollItem {
  int fd = -1;
  bool want_write = false;
  bool readable = false;  // set by poll: input waits, or the other end closed
  bool writable = false;
  bool failed = false;    // an error or hang-up on the descriptor
};

// Waits until an item is ready or `timeout` passes (negative: no limit); an interrupted wait
// returns with nothing ready.
OsStatus poll_descriptors(std::span<PollItem> items, std::chrono::milliseconds timeout);

}  // namespace lanternwick::platform
