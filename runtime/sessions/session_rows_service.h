// The runtime side of the sessions list: the session tree of this computer read through two
// process-wide caches (the last session list, and the tree built from it), and the gathering of
// every source the rows are built from (the tree, the launches a terminal can attach to, the
// resumable sessions with the registry sessions that ended lately, the session monitors), each
// step timed into the operation being served.
// Thread-safety: any thread (a worker through the blocking bridge). The list cache's and the tree
// cache's locks are never held together, nor across a process check or a build; two concurrent
// reads may both build a tree, and the cache keeps the one built from the newer list. Every call
// blocks on /proc and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

struct SessionRowsRequest {
  std::filesystem::path data_folder;
  json::Value recovery;                       // the recovery status, null when it could not be had
  std::map<std::string, std::string> labels;  // account id to label
};

// The session tree at `now`: the cached tree while the session list it was built from is still
// the cached one (younger than 75 s, every listed agent process still the same) and no cache
// clearing came since; else a tree built from a fresh list.
json::Value read_session_tree(const std::filesystem::path& data_folder, int64_t now,
                              const Clock& clock = system_clock());

// When a caller last asked `read_session_tree` (its `now`); none before the first ask in this
// process.
std::optional<int64_t> session_tree_read_at();

// Keeps `tree` as the cached tree unless the cache holds one of the same data folder built from
// a newer list (a later `taken`, or the same with a later generation).
void store_session_tree(const std::filesystem::path& data_folder, int64_t taken, uint64_t generation,
                        const json::Value& tree);

// {"counts","degraded","observed_at","rows"} of this computer. Never fails: a source that cannot
// be read counts as empty.
json::Value session_rows_timed(const SessionRowsRequest& request, const Clock& clock = system_clock());

}  // namespace lanternwick
