// What the monitor's agent-home upkeep keeps between passes, in memory only: the fingerprint of
// the last completed upkeep, the lock that keeps two upkeeps apart, the folder lists of the last
// completed Claude binding and the folders' git directories.
// Thread-safety: each slot has its own lock, taken for one read or change and never across a
// wait; the upkeep lock is asynchronous and held across the upkeep's bridged steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/async_sync.h"
#include "base/guarded.h"
#include "core/shell/route_fingerprint.h"

namespace lanternwick {

// The folder lists of one Claude binding, each sorted bytewise without repeats.
struct BindingLists {
  std::vector<std::string> user_values;
  std::vector<std::string> skipped;
  std::vector<std::string> another_user;
  friend bool operator==(const BindingLists&, const BindingLists&) = default;
};

struct AgentHomeState {
  Guarded<std::optional<uint64_t>> last_fingerprint;
  AsyncMutex upkeep_lock;
  Guarded<std::optional<BindingLists>> binding_lists;
  Guarded<FolderGitCache> git_cache;
};

}  // namespace lanternwick
