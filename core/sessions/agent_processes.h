// The agent sessions running on this computer as the process table shows them: Claude Code
// ("claude", also under node) and Codex ("codex"), each with its pid, start, working folder and
// the launch id its environment carries when this program launched it.
// Thread-safety: no state; blocks on /proc.
#pragma once

#include <optional>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// One object per agent process: "pid", "agent" ("claude-code" or "codex"), "started_at" (Unix
// seconds), "folder" (null when unreadable) and "launch_id" (null when none); none when the
// process table cannot be read.
std::optional<std::vector<json::Value>> live_agent_sessions();

}  // namespace lanternwick
