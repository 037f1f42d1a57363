// The launches of this computer as plain rows: each launch folder of the data folder's agent homes
// and runtimes (its ".session.json" completed with its state, start, where it lives, what its
// launch record learnt since and the markers of its hosted session), then the launches without a
// home of their own, from their launch records. The `sessions` operation lists them, and the
// session rows take from them the launches a terminal can attach to.
// Thread-safety: no state and no lock; any thread. Every call blocks on the file system and /proc;
// folders that change while they are read may be missed or shown in their old state.
#pragma once

#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

// The launches that run or are starting (with `all`, every launch folder and the ended launches
// without a home too), newest "launched_at" first. Never fails: what cannot be read is skipped.
std::vector<json::Value> collect_session_rows(const std::filesystem::path& data_folder, bool all,
                                              const Clock& clock = system_clock());

}  // namespace lanternwick
