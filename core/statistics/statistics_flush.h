// Folding the proxy's pending tallies into the service's statistics: the pending map is taken
// whole, the proxy's two counters are logged ("proxy_refused_foreign_user" and
// "proxy_group_mismatch", each {"count"}), every key's folder is replaced by the project root
// that holds it, the roots' display names are recorded, and the batch is merged. Callers run it
// wherever the statistics must be current: before a statistics answer, before a save, at the stop.
// Thread-safety: any thread may call. The pending lock and the statistics' state lock are taken
// one after the other, never together; nothing here touches the file system.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/log/event_log.h"
#include "core/statistics/pending_tallies.h"
#include "core/statistics/statistics.h"

namespace lanternwick {

// Which project root holds a folder, and the roots' display names. A folder it does not know is
// its own root; until the repository walk fills these, every folder is.
struct ProjectRoots {
  std::map<std::string, std::string> root_of_folder;
  std::map<std::string, std::string> name_of_root;
};

// The root of `folder`: empty for an empty folder, else its entry, else the folder itself.
std::string statistics_lookup_day(const ProjectRoots& roots, const std::string& folder);
// The display name of `root`, when known.
std::optional<std::string> statistics_lookup_name(const ProjectRoots& roots, const std::string& root);

// Takes what the proxy counted and merges it at `now`. Keys that do not parse are dropped; keys
// whose folders share a root merge into one.
void flush_proxy_tallies(PendingTallies& pending, Statistics& statistics, const ProjectRoots& roots, int64_t now,
                         EventLog& log = process_event_log());

}  // namespace lanternwick
