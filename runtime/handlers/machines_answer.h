// The `machines` answer: the registered machines with where their tool lives, their device and
// user, their last reading from "remote-usage.json" and the accounts of their groups with what
// the other machine last said of each, and the accounts living elsewhere in no machine's group
// ("unplaced"). It asks no other computer and never fails on a file.
// Thread-safety: pure over the caller's snapshot; reads small files, so it runs on the bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"
#include "core/programs/remote_command.h"
#include "core/records/snapshot.h"

namespace lanternwick {

json::Value machines_command(const std::filesystem::path& data_dir, const Snapshot& snapshot);

// The live form: every registered machine asked now by `check`, all at once on a thread each,
// its answer merged into the machine's entry ("live", and "there" of its group's accounts from
// what it reports). Nothing is stored; a failed check keeps the last reading's "there".
using MachineCheck = std::function<Result<json::Value>(const std::string& machine, const RemoteTool& tool)>;
json::Value machines_live(const std::filesystem::path& data_dir, const Snapshot& snapshot, const MachineCheck& check);

}  // namespace lanternwick
