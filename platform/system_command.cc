#include "platform/system_command.h"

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
    if (std::optional<int> status = reap_child(child->pid, false)) return *status == 0;
    if (std::chrono::steady_clock::now() >= until) {
      signal_process(child->pid, ProcessSignal::kill);
      (void)reap_child(child->pid, true);
      return false;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace lanternwick::platform
