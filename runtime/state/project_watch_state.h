// What the service keeps, in memory only, to keep groups in line with the folders on disk: the
// project change counter (advanced once after every change of groups the service makes, read by
// the window's notices), the first sightings (a bounded set of texts, so that a refusal repeated
// on every monitor pass is logged once), the folder scan's cache behind the scan lock, the
// vanished-folder watch behind its own lock, and the settling step's two next times.
// Thread-safety: each slot has its own lock, held for one lookup or one synchronous call and
// never across a wait. Lock order: the service's step lock first, then the scan lock; the
// suggestions file's leaf lock may be taken inside either, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "async/async_sync.h"
#include "platform/files.h"

namespace lanternwick {

inline constexpr size_t kFirstSightingsLimit = 4096;

// The cache of the folder scan; every path is kept in its normal text (no trailing or doubled
// separators), so texts compare as paths do.
struct SuggestionScan {
  std::map<std::string, platform::FileTime> folder_times;  // modification times
  std::set<std::string> settled_folders;
  std::map<std::string, int64_t> awaiting_git;  // Unix seconds first seen without ".git"
  std::map<std::string, std::optional<platform::FileTime>> config_times;  // of the git "config"
  std::set<std::string> requeued;
  uint64_t fingerprint = 0;
};

// The vanished-folder watch: when each group folder was first seen vanished, and the device of
// each folder while it existed.
struct VanishedWatch {
  std::map<std::string, int64_t> vanished_since;
  std::map<std::string, uint64_t> folder_devices;
};

struct ProjectWatchState {
  std::atomic<uint64_t> project_changes{0};
  Poisonable<std::set<std::string>> first_sightings;
  Poisonable<SuggestionScan> scan;
  Poisonable<VanishedWatch> vanished;
  std::atomic<int64_t> suggest_next_at{0};
  std::atomic<int64_t> settle_next_at{0};
};

// True only when `text` was not yet seen and has now been added; false when it was there, when
// the set is full (4096 texts) or when its lock is broken.
bool first_sighting(ProjectWatchState& state, const std::string& text);

}  // namespace lanternwick
