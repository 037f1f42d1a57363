// The vanished-folder watch: the group folders that are gone from the disk, or that hold nothing
// but agent settings (".claude" with only Claude Code settings files, ".codex", ".DS_Store"), and
// have looked so for at least 300 seconds. A missing folder counts only while its disk is
// evidently still there: never on a removable volume, and only when its nearest existing ancestor
// lies on the device the folder was seen on (or, never seen, on its own parent's device and not
// empty).
// Thread-safety: runs on the blocking bridge; holds the watch's own lock for the whole run and
// takes no other lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/records/snapshot.h"
#include "runtime/state/project_watch_state.h"

namespace lanternwick {

inline constexpr int64_t kVanishedWait = 300;

// (group id, folder) of every group folder vanished for 300 s or more at `now`, in store order;
// the watch's memory is rebuilt from this run. A broken lock: nothing, the memory unchanged.
std::vector<std::pair<std::string, std::string>> find_vanished_folders(Poisonable<VanishedWatch>& watch,
                                                                       const Snapshot& snapshot, int64_t now);

}  // namespace lanternwick
