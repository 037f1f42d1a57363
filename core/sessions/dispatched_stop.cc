#include "core/sessions/dispatched_stop.h"

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "base/identifiers.h"
#include "base/text.h"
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

namespace lanternwick {

// The signals are named with "-s": a shell such as dash reads "kill -TERM -- -PID" as a bad number
// and signals nothing, so a group would never be ended there.
std::string remote_stop_script(std::string_view launch_id) {
  const std::string folder = "\"$HOME/.orvane-dispatch/" + std::string(launch_id) + "\"";
  return "d=" + folder +
         "; [ -f \"$d/pid\" ] || { echo none; exit 0; }; p=$(cat \"$d/pid\"); touch \"$d/stopped\"; "
         "kill -s TERM -- \"-$p\" 2>/dev/null || kill -s TERM \"$p\" 2>/dev/null; i=0; while kill -0 \"$p\" "
         "2>/dev/null && [ $i -lt 5 ]; do sleep 1; i=$((i+1)); done; kill -s KILL -- \"-$p\" 2>/dev/null; echo stopped";
}

Result<bool> stop_remote_session(const std::string& target, std::string_view launch_id, const SshRunner& runner) {
  // The target comes from a record on disk as often as from the person: a name that ssh would
  // read as an option never reaches it.
  if (check_machine_name(target)) return Error{dispatch_message::kRemoteNoAnswer};
  // The id stands inside the remote shell's double quotes, so only plain ids are sent.
  if (!valid_short_id(launch_id)) return Error{dispatch_message::kRemoteNoAnswer};
  Result<std::array<std::string, 3>> args = ssh_command_args(target, remote_stop_script(launch_id));
  if (!args.ok()) return args.error();
  const Result<std::string> out = runner(std::vector<std::string>(args->begin(), args->end()), std::nullopt);
  if (!out.ok()) return Error{dispatch_message::kRemoteNoAnswer};
  if (out->find("stopped") != std::string::npos) return true;
  if (out->find("none") != std::string::npos) return false;
  return Error{dispatch_message::kRemoteNoAnswer};
}

}  // namespace lanternwick
