// The removal, at the service's start, of the temporary files that cut-short writes left in the
// data folder. A write of a private file or a save of the account store that ended between the
// create of its ".private-<uuid>.tmp" or ".accounts-<uuid>.tmp" and the rename leaves that file
// with whatever it was writing (a secret of the file vault among them), and nothing reads or
// removes it afterwards. Only those names go, only regular files of the effective user found
// without following a link, and only once older than `kAbandonedTemporaryAge`: a write under way
// in another process (the tool, a session host) keeps its file.
// Thread-safety: no state; any thread. Blocks on the file system.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "base/clock.h"

namespace lanternwick {

inline constexpr std::chrono::minutes kAbandonedTemporaryAge{10};

// Looks at the data folder and every folder below it (a link to a folder is not entered) and
// removes the abandoned temporaries, their age taken from `clock`; a file dated ahead of it
// stays. How many went.
size_t remove_abandoned_temporaries(const std::filesystem::path& data_folder, const Clock& clock);

}  // namespace lanternwick
