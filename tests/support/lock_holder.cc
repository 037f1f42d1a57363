#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace lanternwick::testing {

LockHolder::LockHolder(const std::filesystem::path& file) {
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(go) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_NAME, "lock-holder");
    ::close(ready[0]);
    ::close(go[1]);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char byte = 'h';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    (void)::read(go[0], &byte, 1);  // the pipe's end: the test let go, or ended
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(go[1]);
    return;
  }
  go_ = go[1];
  char byte = 0;
  held_ = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

LockHolder::~LockHolder() { let_go(); }

void LockHolder::let_go() {
  if (go_ < 0) return;
  ::close(go_);
  go_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace lanternwick::testing
