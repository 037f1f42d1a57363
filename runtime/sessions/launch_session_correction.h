// The launch session correction: a running launch's agent that now runs another session than its
// launch record names (Claude Code's /clear or /resume starts a new one) moves the record to that
// session. The session list runs it over each scan's agents.
// Thread-safety: any thread; each record is read again and written under the launch-records lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sessions/agent_sessions.h"

namespace lanternwick {

// A running launch's agent: its launch id, its pid, the session id it runs now and when it started.
struct LaunchedAgent {
  std::string launch_id;
  uint32_t pid = 0;
  std::string session_id;
  std::optional<int64_t> started_at;
};

// The configuration and working folder of an agent's process, for the transcript of its session.
using AgentFoldersOf = std::function<std::optional<AgentFolders>(uint32_t pid)>;

// Moves each open launch record whose agent now runs another session id to that id, keeping the
// earlier ids (oldest first, at most 16) in "nested_sessions" and the new transcript; logs
// "launch_session_corrected" with the count. One agent per launch: the earliest started, then the
// lowest pid. `folders_of` is asked only for an agent whose record is to be corrected. Gives the
// number of records corrected.
size_t correct_launch_sessions(const std::filesystem::path& data_folder, std::vector<LaunchedAgent> agents,
                               int64_t now, std::optional<int64_t> boot_time, const AgentFoldersOf& folders_of);

}  // namespace lanternwick
