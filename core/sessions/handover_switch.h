// The switch of open hand-overs: the regular file "orvane-handovers" in the data folder. While it
// is there, work handed to another executor is offered for a console or a Terminal to take
// instead of starting at once.
// Thread-safety: no state; any thread. Reads one entry's status (blocks on the file system).
#pragma once

#include <filesystem>

namespace lanternwick {

inline constexpr char kHandoverSwitchFile[] = "orvane-handovers";

// True when "orvane-handovers" is a regular file, judged without following a link: a link, a
// folder, a missing entry or a status that cannot be read all mean false.
bool handovers_enabled(const std::filesystem::path& data_dir);

}  // namespace lanternwick
