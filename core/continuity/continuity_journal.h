// "continuity.jsonl": the history of continuity, one compact JSON record per line, the newest
// 2000 kept. The continuity pass alone writes it, once at the end of a pass that made records;
// the continuity operation reads it to show the latest records.
// Thread-safety: pure functions over the file; the write replaces the file by one rename, so a
// reader on any thread sees the old or the new file whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick::continuity {

inline constexpr char kContinuityJournalFile[] = "continuity.jsonl";
inline constexpr uint64_t kContinuityJournalLimit = 4194304;
inline constexpr size_t kContinuityJournalKeep = 2000;

// The value with the members of every object, at every depth, in ascending byte order of their
// keys (stable: repeated keys keep their order).
json::Value sorted_keys(json::Value value);

// The records in file order; a missing, unreadable or oversized file gives none, and a line
// that does not parse is skipped.
std::vector<json::Value> read_continuity_journal(const std::filesystem::path& data_dir);

// Appends a pass's records (in the order made), keeps the newest 2000 and replaces the file.
// Keys are written in ascending byte order at every level. No records: the file is not touched.
// The caller logs a failure as "continuity" {"journal":"unwritten"}.
Status append_continuity_journal(const std::filesystem::path& data_dir, const std::vector<json::Value>& records);

}  // namespace lanternwick::continuity
