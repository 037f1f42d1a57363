// The agents' own session registries: the status files Claude Code keeps in the "sessions" folder
// of each configuration folder (the person's and the agent homes of the data folder), joined with
// the Claude Code processes that run now, and the choice of which copy to close when one agent
// session runs in two processes.
// A Claude Code process is one of the person's processes whose program the process scan names
// "claude-code" (core/sessions/agent_processes: a "claude" or "claude.exe" file, or one of a
// Claude Code install's version folders).
// Thread-safety: no state; any thread. Every call blocks on the file system and /proc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

namespace copy_message {
inline constexpr char kNotTwo[] = "That session no longer runs in two processes. Refresh to see it now.";
inline constexpr char kBothWorking[] =
    "Both copies of this session are working. Close one in its own window when it finishes.";
}  // namespace copy_message

// One status file as read, with the configuration folder whose "sessions" folder held it.
struct AgentStatusFile {
  std::filesystem::path config;
  json::Value status;  // an object
};

// The status files of the folders of `agent_status_folders` ("~/.claude" and every agent home,
// runtime and shell home of the data folder): ".json" files of at most 64 KiB that are regular
// files or links to one, left out when their process started more than 60 s after the file was
// last written (its pid was reused). The process's start comes from the system.
std::vector<AgentStatusFile> read_agent_session_status(const std::filesystem::path& data_folder);

// A process's configuration folder and working folder, as a status file gives them.
struct AgentFolders {
  std::string config;
  std::string folder;
};

// The folders of every status file whose "pid" is a whole number below 2^32 and whose "cwd" is a
// text, by pid, a later file of a pid replacing an earlier one. No process is looked at: the files
// of ended processes count as well (unless their pid has been reused since).
std::map<uint32_t, AgentFolders> agent_session_folders(const std::filesystem::path& data_folder);

// The same, with the start of a process (Unix seconds; none when unknown) from `started_secs`.
using StartSeconds = std::function<std::optional<int64_t>(uint32_t pid)>;
std::vector<AgentStatusFile> read_agent_session_status(const std::filesystem::path& data_folder,
                                                       const StartSeconds& started_secs);

// The person's Claude Code processes running now, by pid.
std::set<uint32_t> claude_code_pids();

struct AgentSessionRow {
  uint32_t pid = 0;
  std::string session_id;
  std::string status;  // "unknown" when the file has none
  std::string kind;
  std::string folder;  // "cwd"
  std::string config;
  int64_t started_at = 0;
  std::optional<uint64_t> start_ticks;  // the process's start, read with the pid: tells a reused pid
  int64_t status_since = 0;
  bool sdk = false;
  std::string host;  // "dashboards", "orca", "terminal", "iterm" or "other"
  bool tree_read = false;
  std::optional<double> cpu_seconds;
  uint64_t commands = 0;  // shell commands the agent runs now
  std::optional<int64_t> command_age;
};

// One row per status file whose pid names a running Claude Code process and whose "sessionId"
// and "cwd" are texts, in the order the files were found.
std::vector<AgentSessionRow> read_agent_session_registry(const std::filesystem::path& data_folder, const Clock& clock);

// What the process's ancestors (at most 8, parent first) run in.
std::string host_of_process(uint32_t pid);

struct CopyChoice {
  const AgentSessionRow* close = nullptr;
  std::vector<const AgentSessionRow*> others;
};

// The copy of `session_id` that may be closed quietly (not "busy", its commands known and none
// running; the oldest status, then the oldest start, then the lowest pid), with the other copies;
// or one of the two copy messages.
Result<CopyChoice> two_copies_text(const std::vector<AgentSessionRow>& rows, std::string_view session_id);

// {"pid","why":"quiet"}, {"pid","why":"older","command_age","status_since"} or null.
json::Value pick_copy_to_close(const std::vector<AgentSessionRow>& rows, std::string_view session_id);

}  // namespace lanternwick
