// Which user owns one end of a local TCP connection. The kernel is asked through sock_diag for
// the socket with the exact four-tuple; when that query is unavailable or finds nothing, the
// table in /proc/net/tcp is read instead. IPv4 only: the proxy listens on 127.0.0.1.
// Thread-safety: no state; any thread may call. Blocks on the kernel: asynchronous code runs it on
// the blocking pool.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace lanternwick::platform {

struct TcpEnd {
  std::string address;  // dotted IPv4 text, e.g. "127.0.0.1"
  uint16_t port = 0;
};

// The user id owning the socket whose own end is `local` and whose other end is `remote`, or none
// when no such socket is found or the addresses are not IPv4 text.
std::optional<uint32_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

// The same answer from the /proc/net/tcp table alone. Exposed so the fallback can be checked on
// a machine where sock_diag answers.
std::optional<uint32_t> tcp_socket_owner_from_table(const TcpEnd& local, const TcpEnd& remote);

// The owner that a table in the form of /proc/net/tcp (a line of column titles, then one socket
// a line) gives the socket, read line by line.
std::optional<uint32_t> tcp_socket_owner_in_table(std::istream& table, const TcpEnd& local, const TcpEnd& remote);

}  // namespace lanternwick::platform
