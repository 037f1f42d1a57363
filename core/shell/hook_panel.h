// What the terminal hook panel reads and the notice it keeps: the status's part that the data
// folder alone gives ("choice", "files", "hook", "map"), the whole status with the organizations
// of a store snapshot, and the notice that a first install leaves for the person in
// "shell-hook.json".
// Thread-safety: no state; any thread may call; every call blocks on the file system. The notice
// changes only under the shell hook lock; the status reads without it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/json_value.h"
#include "core/records/snapshot.h"
#include "core/shell/hook_state.h"

namespace lanternwick {

// The object {"choice", "files", "hook", "map"}, members in that order:
// - "choice": "on", "off", or "default" when none is stored;
// - "hook": the choice when one is stored, else "default_on" when the map holds a usable row,
//   else "default_off";
// - "map": the map's outcome word;
// - "files": {"shell", "path", "state"} of each well-formed entry of "shell-hook.json", read
//   privately (at most 1 MiB); anything unreadable gives an empty list.
// A data folder that is empty or relative reads nothing: "default_off", "default",
// "unreadable" and no files.
json::Value shell_status_json(std::string_view data_folder);

// The panel's whole status: `shell_status_json` of the folder with "can_change" (whether the
// caller may switch the hook), "organizations" and "codex_organizations" (the organizations of the
// groups that the folder map's rows, or its Codex rows, reach), "unmapped" (the organization groups
// no terminal folder reaches: "organization", "group", "reason" and "held_by") and "home" (HOME,
// else the user database's home; null when neither is valid text), members in name order. Without
// a snapshot (the store could not be read) the organizations and "unmapped" are empty.
json::Value shell_hook_panel_status(const std::filesystem::path& data_dir, const std::optional<Snapshot>& snapshot,
                                    bool can_change);

// Under the shell hook lock (or without it when it cannot be taken): sets the state's pending
// notice when some entry is "written", else drops the notice.
void record_shell_hook_notice(std::string_view data_folder, const ShellHookNotice& notice);

// Under the shell hook lock: removes a pending notice; writes nothing when there is none.
void clear_shell_hook_notice(std::string_view data_folder);

// The notice as the window gets it: {"organization", "group"}.
json::Value shell_hook_notice_json(const ShellHookNotice& notice);

}  // namespace lanternwick
