// `lanternwick session-open --launch-id L --program P`, which a launch's attach script runs: it
// checks the launch id and the program, then runs the program in place of the tool.
// Thread-safety: called once, from the tool's main thread.
#pragma once

#include <string>

#include "base/result.h"

namespace lanternwick {

namespace session_open_message {
inline constexpr char kBadLaunchId[] = "The launch id must be 1 to 64 letters, digits or hyphens.";
inline constexpr char kProgramNotAbsolute[] = "The program must be given as an absolute path.";
inline constexpr char kProgramNotFile[] = "The program is not a regular file. Check the attach script's --program.";
inline constexpr char kProgramDidNotStart[] = "The program could not start. Check that it is executable.";
}  // namespace session_open_message

// Replaces this process with `program` once `launch_id` and `program` pass their checks; returns
// only with the reason it did not.
Status open_session(const std::string& launch_id, const std::string& program);

}  // namespace lanternwick
