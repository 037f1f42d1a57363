// The usage figures of accounts that live on the person's other machines, taken into this
// computer's store from "remote-usage.json": each figure of a machine's read-out that belongs to
// an account of that machine's group and is newer than what the store holds becomes the
// account's usage reading (source "provider") and its usage check state, one account per commit.
// A file already handled (same modification time and size) is not read again.
// Thread-safety: `RemoteFiguresSeen` is shared by its callers under its own lock; the step blocks
// for the file read and every commit, so callers use the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "core/records/snapshot.h"
#include "core/store/account_store.h"

namespace lanternwick {

// The modification time (nanoseconds) and size of the last file handled.
class RemoteFiguresSeen {
 public:
  bool same(const std::pair<int64_t, uint64_t>& stamp) EXCLUDES(mutex_);
  void remember(const std::pair<int64_t, uint64_t>& stamp) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::optional<std::pair<int64_t, uint64_t>> last_ GUARDED_BY(mutex_);
};

// The memory the monitor's passes share.
RemoteFiguresSeen& process_remote_figures_seen();

struct FiguresCount {
  uint32_t taken = 0;
  uint32_t refused = 0;
};

// `snapshot` is the caller's copy, used to pick the figures; every figure is checked again
// against the store under its write lock before it is committed.
FiguresCount apply_remote_figures(const std::filesystem::path& data_dir, AccountStore& store, const Snapshot& snapshot,
                                  RemoteFiguresSeen& seen);

}  // namespace lanternwick
