// How one dispatched run stands, for the `dispatch_status` operation: for a run on this computer,
// from its launch record's end mark and its session's state. Runs handed to another machine are
// not read from here yet.
// Thread-safety: any thread; blocks on files, so it runs through the blocking bridge.
#pragma once

#include <filesystem>
#include <string>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace dispatch_message {
inline constexpr char kRemoteStatusNotBuilt[] =
    "This board run is on another machine, and reading it from here is not in this build yet.";
}  // namespace dispatch_message

// {"exit_code","launch_id","result":null,"state","target":null}: the state is the end mark's kind,
// else "exited" once the session has ended, else "running"; the exit code is the end mark's.
Result<json::Value> dispatch_status(const std::filesystem::path& data_folder, const std::string& launch_id);

}  // namespace lanternwick
