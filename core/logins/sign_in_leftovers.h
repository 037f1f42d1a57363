// The removal of abandoned sign-in folders under the data folder's "logins" at the service's
// start. Each such folder was a provider program's configuration folder and may still hold its
// sign-in files, and for Claude the Secret Service item named after the folder. A folder younger
// than 60 s, one whose sign-in still runs or could still be finished, and one whose item cannot be
// deleted is left; the rest go with their item. A "logins" that is a link is never followed.
// Thread-safety: no state; any thread. Blocks on the file system and the Secret Service.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/clock.h"
#include "core/external/sign_in_locations.h"

namespace lanternwick {

struct LoginLeftovers {
  size_t removed = 0;
  size_t running = 0;     // a launch reservation, or a terminal session that still runs
  size_t finishable = 0;  // complete with its record: a later start takes it back
  size_t kept = 0;        // a marker, the item or the folder could not be handled
};

// Looks at every folder of "logins" named by a UUID and at least 60 s old, removes the abandoned
// ones and logs "login_leftovers" {"removed", "running", "finishable", "kept"} when any count is
// not zero. The counts.
LoginLeftovers remove_login_leftovers(const std::filesystem::path& data_folder, const Clock& clock,
                                      const EnvReader& env = process_env_reader());

}  // namespace lanternwick
