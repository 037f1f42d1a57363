// The agent sessions the person runs on this computer as the process table shows them: Claude Code
// and Codex processes of this program's effective user, told by their program file, each with its
// pid, parent, start and working folder. Another user's agents are never listed.
// Thread-safety: no state; blocks on /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace lanternwick {

// "claude-code" for a program file named "claude" or "claude.exe" or under "/claude/versions/"
// or "/@anthropic-ai/claude-code/"; "codex" for one named "codex"; none otherwise. An agent run
// by an interpreter counts only when the interpreter's own file matches.
std::optional<std::string_view> agent_of_program(std::string_view path);

// The program process `pid` runs as the scan and the ancestor walk read it: its executable, else,
// when that is not ours to read, the program its argument area names; none when neither reads.
std::optional<std::filesystem::path> program_of_process(uint32_t pid);

// One object per agent process of the effective user: "pid", "parent" (0 when unreadable), "agent"
// ("claude-code" or "codex"), "started_at" (Unix seconds, null when unknown) and "folder" (null
// when unreadable); none when the process table cannot be read. Only the first `most_examined` of
// the person's processes, in the order the table lists them, are looked at.
inline constexpr size_t kMostExaminedProcesses = 8192;
std::optional<std::vector<json::Value>> live_agent_sessions(size_t most_examined = kMostExaminedProcesses);

}  // namespace lanternwick
