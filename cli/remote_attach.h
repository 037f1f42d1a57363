// `lanternwick --data-dir D attach L --target M`, which the attach script of a session on another
// machine runs: this process becomes `ssh -t M -- TOOL [--data-dir DIR] attach L`, so that the
// machine's own tool attaches this terminal to launch L's hosted session there. The tool's place
// there is the one the seat journal or a dispatch learned for M, else its standard install place.
// Thread-safety: called once, from the tool's main thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace lanternwick {

// Returns only when ssh could not run in place of this process: the launch id or the machine's
// name breaks its rule, the tool's place there is unusable, or ssh is missing or failed to start.
Status attach_session_there(const std::filesystem::path& data_folder, const std::string& launch_id,
                            const std::string& machine);

}  // namespace lanternwick
