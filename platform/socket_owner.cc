#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.h"

namespace lanternwick::platform {

namespace {

std::optional<in_addr> parse_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// One exact lookup: no dump flag, so the kernel answers the one socket or an error.
std::optional<uint32_t> owner_from_sock_diag(in_addr local, uint16_t local_port, in_addr remote,
                                             uint16_t remote_port) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(local_port);
  message.request.id.idiag_dport = htons(remote_port);
  std::memcpy(&message.request.id.idiag_src[0], &local, sizeof local);
  std::memcpy(&message.request.id.idiag_dst[0], &remote, sizeof remote);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  do {
    got = recv(fd.get(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  auto length = static_cast<unsigned>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR or done
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->id.idiag_sport != htons(local_port) || found->id.idiag_dport != htons(remote_port) ||
        std::memcmp(&found->id.idiag_src[0], &local, sizeof local) != 0 ||
        std::memcmp(&found->id.idiag_dst[0], &remote, sizeof remote) != 0) {
      return std::nullopt;
    }
    return found->idiag_uid;
  }
  return std::nullopt;
}

// The table writes an address as the raw 32-bit value in hexadecimal and the port in host order:
// "0100007F:1F90" is 127.0.0.1:8080 on a little-endian machine.
std::string table_end(in_addr address, uint16_t port) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.s_addr),
                static_cast<unsigned>(port));
  return text;
}

std::optional<uint32_t> owner_in_table(std::istream& table, in_addr local, uint16_t local_port, in_addr remote,
                                       uint16_t remote_port) {
  const std::string want_local = table_end(local, local_port);
  const std::string want_remote = table_end(remote, remote_port);
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, other, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (own != want_local || other != want_remote) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (errno != 0 || end == uid.c_str() || *end != '\0' || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<uint32_t> owner_from_table(in_addr local, uint16_t local_port, in_addr remote,
                                         uint16_t remote_port) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  return owner_in_table(table, local, local_port, remote, remote_port);
}

}  // namespace

std::optional<uint32_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
  auto local_address = parse_ipv4(local.address);
  auto remote_address = parse_ipv4(remote.address);
  if (!local_address || !remote_address) return std::nullopt;
  if (auto owner = owner_from_sock_diag(*local_address, local.port, *remote_address, remote.port)) {
    return owner;
  }
  return owner_from_table(*local_address, local.port, *remote_address, remote.port);
}

std::optional<uint32_t> tcp_socket_owner_in_table(std::istream& table, const TcpEnd& local, const TcpEnd& remote) {
  auto local_address = parse_ipv4(local.address);
  auto remote_address = parse_ipv4(remote.address);
  if (!local_address || !remote_address) return std::nullopt;
  return owner_in_table(table, *local_address, local.port, *remote_address, remote.port);
}

std::optional<uint32_t> tcp_socket_owner_from_table(const TcpEnd& local, const TcpEnd& remote) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  return tcp_socket_owner_in_table(table, local, remote);
}

}  // namespace lanternwick::platform
