#include "cli/session_open.h"

#include "base/identifiers.h"
#include "platform/child_processes.h"
#include "platform/files.h"

namespace lanternwick {

Status open_session(const std::string& launch_id, const std::string& program) {
  if (!valid_short_id(launch_id)) return Error{session_open_message::kBadLaunchId, "bad_launch_id"};
  if (!program.starts_with('/')) return Error{session_open_message::kProgramNotAbsolute, "program_not_absolute"};
  auto facts = platform::file_status(program);
  if (!facts.ok() || !facts->is_regular()) return Error{session_open_message::kProgramNotFile, "program_not_file"};
  const platform::OsStatus replaced = platform::replace_process({program});
  (void)replaced;  // it returns only when the program did not run
  return Error{session_open_message::kProgramDidNotStart, "program_did_not_start"};
}

}  // namespace lanternwick
