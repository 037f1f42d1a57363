#include "core/sessions/dispatched_stop.h"

#include <optional>
#include <thread>

#include "core/sessions/session_markers.h"

namespace lanternwick {
namespace {

bool session_alive(const std::filesystem::path& folder, const Clock& clock) {
  Result<std::optional<int32_t>> pid = read_session_pid(folder, clock);
  return !pid.ok() || pid->has_value();  // an unreadable marker counts as still alive
}

// Polls until the session is gone or the round ends; true when it is gone.
bool gone_within(const std::filesystem::path& folder, const Clock& clock, const StopRounds& rounds) {
  const auto until = std::chrono::steady_clock::now() + rounds.round;
  for (;;) {
    if (!session_alive(folder, clock)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(rounds.poll);
  }
}

}  // namespace

bool signal_process_tree(const UniqueFd& handle, int32_t pid, platform::ProcessSignal signal) {
  if (!platform::signal_process_handle(handle, signal)) return false;
  if (platform::leads_own_group(pid)) {
    (void)platform::signal_group(pid, signal);
  } else {
    for (int32_t child : platform::child_process_ids(pid)) (void)platform::signal_process(child, signal);
  }
  return true;
}

Status end_local_session(const std::filesystem::path& launch_folder, const Clock& clock, const StopRounds& rounds) {
  Result<std::optional<int32_t>> seen = read_session_pid(launch_folder, clock);
  if (!seen.ok()) return std::move(seen).error();
  if (!seen->has_value()) return Status();
  const int32_t pid = **seen;
  std::optional<UniqueFd> handle = platform::open_process_handle(pid);
  if (!handle) return Status();  // no process has the id any more
  // The rule is applied again now that the handle is open, so it judges the process the handle
  // holds: a pid that went to a process started well after the marker is never signalled.
  Result<std::optional<int32_t>> held = read_session_pid(launch_folder, clock);
  if (!held.ok() || (held->has_value() && **held != pid)) return Error{dispatch_message::kDidNotStop};
  if (!held->has_value()) return Status();
  for (const platform::ProcessSignal signal : {platform::ProcessSignal::terminate, platform::ProcessSignal::kill}) {
    (void)signal_process_tree(*handle, pid, signal);
    if (gone_within(launch_folder, clock, rounds)) return Status();
  }
  return Error{dispatch_message::kDidNotStop};
}

}  // namespace lanternwick
