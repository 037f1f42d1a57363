// This computer's running Claude Code and Codex sessions as one view: each agent process of the
// scan with its folder, start, launch id and the latest transcript write of its folder, quiet
// after 30 minutes without one; a scan that failed leaves a "process_table" note in "degraded".
// A process belongs to the launch its environment names, else to the launch whose session marker
// names the process, its parent or, when the parent is a scanned agent too, its grandparent.
// Also the running Claude Code sessions the agents' status files name, and the latest write of
// one agent session (its transcript and session folders).
// Thread-safety: no state; any thread; blocks on /proc and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"

namespace lanternwick {

// The process scan: the agent processes, or none when the process table cannot be read.
using AgentScan = std::optional<std::vector<json::Value>>;

AgentScan scan_agent_processes();

// {"sessions","total","managed","unmanaged","quiet","quiet_after_minutes","observed_at","degraded"}.
json::Value collect_machine_sessions(const std::filesystem::path& data_folder, const AgentScan& scan, int64_t now,
                                     const Clock& clock = system_clock());

// True when the view's "degraded" is a non-empty array: the view could not see everything.
bool view_degraded(const json::Value& view);

// A running Claude Code session as its status file tells it.
struct LiveClaudeSession {
  std::string session_id;
  uint32_t pid = 0;
  std::string config;  // the configuration folder whose "sessions" held the file
  std::string cwd;     // the file's "cwd", empty when it has none
  std::string status;  // the file's "status", "unknown" when it has none
};

// The running Claude Code sessions of `scan`: one per status file whose "pid" is one of its
// "claude-code" processes and whose "sessionId" is a text, in the files' order; none when the
// scan failed.
std::vector<LiveClaudeSession> live_claude_sessions(const std::filesystem::path& data_folder, const AgentScan& scan);

// One scan at `now`: the view and the running Claude Code sessions of its processes, one per
// status file that names one of them, in the files' order. Without a process table the view holds no sessions, "degraded"
// says so and the list is empty.
std::pair<json::Value, std::vector<LiveClaudeSession>> machine_sessions_view(const std::filesystem::path& data_folder,
                                                                             int64_t now,
                                                                             const Clock& clock = system_clock());

// The latest write, in Unix seconds, of the session's transcript, its session folder and that
// folder's "subagents" (at most 512 entries each); none when nothing was found.
std::optional<int64_t> read_agent_session_dirs(const std::filesystem::path& config, const std::string& working_folder,
                                               const std::string& session_id);

}  // namespace lanternwick
