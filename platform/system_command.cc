#include "platform/system_command.h"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/child_processes.h"

namespace lanternwick::platform {
namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(50);

}  // namespace

bool run_system_command(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline) {
  ChildSpawn spawn;
  spawn.argv.push_back(program);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.own_group = false;
  auto child = spawn_child(spawn);
  if (!child.ok()) return false;

  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(child->pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == child->pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A wait that fails ends the command as one past its deadline does.
    if (got < 0 || std::chrono::steady_clock::now() >= until) {
      signal_process(child->pid, ProcessSignal::kill);
      (void)reap_child(child->pid, true);
      return false;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace lanternwick::platform
