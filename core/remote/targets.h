// The machines that may receive dispatched work (`targets`): the sightings from seat moves and
// dispatch homes, merged where ssh says two names reach the same user, host and port, each
// optionally asked over ssh for its tool's status ("--json status"). A machine text that breaks
// the machine-name rule is never handed to ssh in any form.
// Thread-safety: no state; blocks for every ssh run, so callers use the blocking bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "core/programs/remote_command.h"
#include "core/remote/machine_sightings.h"

namespace lanternwick {

// What ssh would connect to for a machine text ("user@host:port", host in lower case), or none.
using TargetResolver = std::function<std::optional<std::string>(const std::string& machine)>;
std::optional<std::string> target_identity(const std::string& machine,
                                           const platform::EnvLookup& env = platform::process_env);
// "user@host:port" of what "ssh -G" printed: the rest of its first "user ", "hostname " and
// "port " lines as printed, the host lowered; none when one is missing.
std::optional<std::string> ssh_config_identity(std::string_view output);
// `text` lowered by the full Unicode case mapping (a letter may become several); bytes that are
// not UTF-8 become U+FFFD.
std::string unicode_lower(std::string_view text);

// One machine as ssh reaches it: its first sighting (name, place, program and data folder), and
// the other names that reach the same user, host and port.
struct MachineTarget {
  MachineSighting sighting;
  std::vector<std::string> aliases;
};

// Folds the sightings whose names resolve alike into the first of them: the later names become
// aliases, their sources join "known_by" once each, and their program and data folder fill what
// the first lacks. Names that do not resolve never fold, not even with each other. The names are
// resolved one after the other, in order.
std::vector<MachineTarget> merge_machine_targets(std::vector<MachineSighting> sightings, const TargetResolver& key);

// {"answered": false}, or {"answered": true, "online": …, "owner_version": …} from the machine's
// status answer.
json::Value targets_command(const std::string& machine, const RemoteTool& tool, const SshRunner& runner);

// {"targets": rows}; each row probed when `probe`.
json::Value collect_targets(const std::filesystem::path& data_dir, bool probe, const SshRunner& runner,
                            const TargetResolver& resolve);

}  // namespace lanternwick
