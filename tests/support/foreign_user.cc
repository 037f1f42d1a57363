#include "tests/support/foreign_user.h"

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanternwick::testing {

ForeignOutcome exchange_as_user(uint16_t port, uint32_t user, const std::string& request) {
  // The child calls only system calls: the parent may run other threads.
  const char* bytes = request.data();
  const size_t size = request.size();
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
    if (write(fd, bytes, size) < 0) _exit(2);
    char byte;
    _exit(read(fd, &byte, 1) == 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return ForeignOutcome::not_tried;
  switch (WEXITSTATUS(status)) {
    case 0: return ForeignOutcome::orderly_end;
    case 1: return ForeignOutcome::answered;
    default: return ForeignOutcome::not_tried;
  }
}

}  // namespace lanternwick::testing
