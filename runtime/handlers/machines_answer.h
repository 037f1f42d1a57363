// The `machines` answer: the registered machines with where their tool lives, their device and
// user, their last reading from "remote-usage.json" and the accounts of their groups with what
// the other machine last said of each, and the accounts living elsewhere in no machine's group
// ("unplaced"). It asks no other computer and never fails on a file.
// Thread-safety: pure over the caller's snapshot; reads small files, so it runs on the bridge.
#pragma once

#include <filesystem>

#include "base/json/json_value.h"
#include "core/records/snapshot.h"

namespace lanternwick {

json::Value machines_command(const std::filesystem::path& data_dir, const Snapshot& snapshot);

}  // namespace lanternwick
