#include "cli/remote_attach.h"

#include "base/identifiers.h"
#include "cli/session_open.h"
#include "core/programs/program_lookup.h"
#include "core/programs/remote_command.h"
#include "core/remote/machine_sightings.h"
#include "platform/child_processes.h"

namespace lanternwick {

Status attach_session_there(const std::filesystem::path& data_folder, const std::string& launch_id,
                            const std::string& machine) {
  if (!valid_short_id(launch_id)) return Error{session_open_message::kBadLaunchId, "bad_launch_id"};
  if (std::optional<std::string> refusal = check_machine_name(machine)) return Error{*refusal, "machine_name"};
  const RemoteTool tool = machine_tool(data_folder, machine);
  if (std::optional<std::string> refusal = check_remote_paths(tool)) return Error{*refusal, "remote_paths"};
  const std::optional<std::filesystem::path> ssh = find_program("ssh");
  if (!ssh) return Error{"ssh is not installed here.", std::string(kSshMissing)};
  // No BatchMode: the person may have to answer ssh here, as in any terminal.
  (void)platform::replace_process(
      {ssh->string(), "-t", machine, "--", remote_command_line(tool, {"attach", launch_id})});
  return Error{"ssh could not start.", std::string(kSshNotStarted)};
}

}  // namespace lanternwick
