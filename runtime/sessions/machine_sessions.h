// This computer's running Claude Code and Codex sessions as one view: each agent process of the
// scan with its folder, start, launch id and the latest transcript write of its folder, quiet
// after 30 minutes without one; a scan that failed leaves a "process_table" note in "degraded".
// Also the latest write of one agent session (its transcript and session folders).
// Thread-safety: no state; any thread; blocks on /proc and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// The process scan: the agent processes, or none when the process table cannot be read.
using AgentScan = std::optional<std::vector<json::Value>>;

AgentScan scan_agent_processes();

// {"sessions","total","managed","unmanaged","quiet","quiet_after_minutes","observed_at","degraded"}.
json::Value collect_machine_sessions(const std::filesystem::path& data_folder, const AgentScan& scan, int64_t now);

// The latest write, in Unix seconds, of the session's transcript, its session folder and that
// folder's "subagents" (at most 512 entries each); none when nothing was found.
std::optional<int64_t> read_agent_session_dirs(const std::filesystem::path& config, const std::string& working_folder,
                                               const std::string& session_id);

}  // namespace lanternwick
