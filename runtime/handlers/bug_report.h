// The bug report: how the account service's recent runs ended and which errors it counted lately.
// It reads the bug log "bugs.jsonl" (one record per start that found the previous run ended
// uncleanly: "owner_crash", "owner_cut" or "owner_reboot"), the error counts
// "error-counts.json" and the running service's "owner-run.json", and answers
// {"counting", "crashes", "crashes_total", "cuts", "cuts_total", "errors", "running"}: the newest
// 20 crashes and cuts, newest first, and the error counts of the last seven days. A crash record
// without an exception that began before the computer's last boot and was written after it is
// shown as the reboot it was. The `bugs` operation answers it; `health` reads it for its checks.
// Thread-safety: no state and no lock; only reads files (blocking: run it on the bridge).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json/json_value.h"

namespace lanternwick {

inline constexpr size_t kBugReportRecords = 20;

// `boot_time`: the computer's boot time in seconds since 1970, when known.
json::Value collect_bug_report(const std::filesystem::path& data_dir, int64_t now, std::optional<int64_t> boot_time);
// With this computer's boot time.
json::Value collect_bug_report(const std::filesystem::path& data_dir, int64_t now);

}  // namespace lanternwick
