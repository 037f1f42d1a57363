// The boot resume journal "boot-resume.jsonl" of the data folder as its readers see it: its lines
// as JSON values, and what it tells of one boot of the machine (the sessions it names for that
// boot, and the resume intents of that boot that no later line of the same session followed),
// and the append of one line, which keeps the newest 500 lines within 256 KiB.
// Thread-safety: no state; any thread. The reader and the append block on the file system; the
// append takes no lock, as the resume pass alone appends, once per process.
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

// Appends `line`, its members in the order given. A journal that exists but cannot
// be opened is set aside as "boot-resume.jsonl.unreadable"; one past the limit keeps its newest
// lines. Failures are not reported.
void append_boot_resume_line(const std::filesystem::path& data_folder, const json::Value& line);

struct BootResumeProgress {
  std::set<std::string> sessions;    // every session a line of the boot names
  std::vector<json::Value> pending;  // the boot's intent lines nothing later settled, in journal order
};

// Over the journal's records in order, those whose "boot" is the integer `boot` and whose
// "session" is a text: each names its session; an "intent" line waits in `pending`, and any other
// line of the session takes all of that session's intents out.
BootResumeProgress boot_resume_progress(const std::vector<json::Value>& records, int64_t boot);

}  // namespace lanternwick
