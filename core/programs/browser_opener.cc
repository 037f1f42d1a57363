#include "core/programs/browser_opener.h"

#include <thread>

#include "core/programs/program_lookup.h"
#include "platform/child_processes.h"

namespace lanternwick {

Status open_in_browser(const std::string& address, const platform::EnvLookup& env) {
  std::optional<std::filesystem::path> opener = find_program("xdg-open", env);
  if (!opener) return Error{kBrowserNotOpened};
  platform::ChildSpawn spawn;
  spawn.argv = {opener->string(), address};
  auto child = platform::spawn_child(spawn);
  if (!child.ok()) return Error{kBrowserNotOpened};
  const int32_t pid = child->pid;
  std::thread([pid] { (void)platform::reap_child(pid, /*block=*/true); }).detach();
  return {};
}

}  // namespace lanternwick
