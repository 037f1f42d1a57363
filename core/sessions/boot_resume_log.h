// The boot resume journal "boot-resume.jsonl" of the data folder as its readers see it: its lines
// as JSON values, and what it tells of one boot of the machine (the sessions it names for that
// boot, and the resume intents of that boot that no later line of the same session followed).
// Nothing here writes.
// Thread-safety: no state; any thread. `read_boot_resume_log` blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

inline constexpr char kBootResumeLogFile[] = "boot-resume.jsonl";
inline constexpr uint64_t kBootResumeLogLimit = 4194304;

// The journal's lines, oldest first: read privately up to 4 MiB (a missing, unsafe, larger or
// unreadable file gives none), decoded as UTF-8 with invalid bytes replaced, split at line
// feeds (a carriage return before one dropped); a line that is not one JSON value is left out.
std::vector<json::Value> read_boot_resume_log(const std::filesystem::path& data_folder);

struct BootResumeProgress {
  std::set<std::string> sessions;    // every session a line of the boot names
  std::vector<json::Value> pending;  // the boot's intent lines nothing later settled, in journal order
};

// Over the journal's records in order, those whose "boot" is the integer `boot` and whose
// "session" is a text: each names its session; an "intent" line waits in `pending`, and any other
// line of the session takes all of that session's intents out.
BootResumeProgress boot_resume_progress(const std::vector<json::Value>& records, int64_t boot);

}  // namespace lanternwick
