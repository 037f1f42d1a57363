// The session monitor records: one JSON file per agent session in the data folder's "monitors"
// folder, written by a monitor outside this program and only read here: until when the session is
// watched, until when it is held, and how many scheduled jobs it has.
// Thread-safety: no state; any thread; blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/json_value.h"

namespace lanternwick {

struct SessionMonitor {
  std::optional<int64_t> until;
  uint32_t crons = 0;
  int64_t at = 0;
  std::optional<int64_t> hold_until;
};

// The record of session `name` (1 to 64 ASCII letters, digits or '-'); the empty record for a
// name outside that rule or a missing, unreadable, oversized (16 KiB) or invalid file.
SessionMonitor read_session_monitor(const std::filesystem::path& data_folder, std::string_view name);

// {"until","held":true} while held, {"until"} until 600 s past the watch, {"open":true} with
// jobs, else none.
std::optional<json::Value> session_monitor_view(const SessionMonitor& monitor, int64_t now);

}  // namespace lanternwick
