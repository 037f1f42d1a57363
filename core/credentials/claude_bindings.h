// The folders whose Claude Code settings point at the local proxy ("claude-bindings.json"), the
// taken mark of the latest capability rotation ("proxy-rotated.json", beside its record in
// proxy_capabilities), and the rule that picks the running agent sessions that still carry the
// replaced token and must be restarted.
// A binding names the hash of the capability written into the folder, never the capability.
// Thread-safety: no state; the file functions block on the file system (asynchronous code runs
// them through the bridge), `rotated_token_sessions` is pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"

namespace lanternwick {

inline constexpr char kClaudeBindingsFile[] = "claude-bindings.json";
inline constexpr size_t kMostClaudeBindings = 2048;
inline constexpr char kBindingsUnreadable[] =
    "Claude Code bindings could not be read. Restore the private file before continuing.";

struct ClaudeBinding {
  std::string folder;        // the bound project folder, absolute
  std::string pool;          // the group whose route it uses
  std::string base_url;      // "http://<proxy address>/claude/<group>"
  std::string token_sha256;  // hex SHA-256 of the capability written into its settings
  bool created = false;      // the binding's write created the folder's settings file
};

// The bindings; a missing file is an empty list. Any other failure (unsafe, over 4 MiB, not an
// array of exactly-keyed objects or five-value arrays, over 2048 entries) gives the one message.
Result<std::vector<ClaudeBinding>> load_claude_bindings(const std::filesystem::path& data_folder);

// Writes the bindings as a compact array of objects, keys in the order of `ClaudeBinding`.
Status write_claude_bindings(const std::filesystem::path& data_folder, const std::vector<ClaudeBinding>& bindings);

// Marks the rotation made at `at` as taken over by the restart wave `wave` (none: nothing needed a
// restart). A record of another time (a newer rotation) is left alone; a failed write is ignored.
void mark_proxy_rotation_taken(const std::filesystem::path& data_folder, int64_t at,
                               const std::optional<std::string>& wave);

// The sessions among `rows` (in their order) that started before the rotation and reach the proxy:
// through a launch whose mode is "managed" (or "isolated" for Claude Code), or from a folder at or
// below one of the agent's bound folders. A Codex session counts only when Codex folders are
// given. Each record holds "pid", "agent", "folder" and "launch_id" (null where the row lacks it).
std::vector<json::Value> rotated_token_sessions(const std::vector<json::Value>& rows, int64_t rotated_at,
                                                const std::vector<std::string>& claude_folders,
                                                const std::vector<std::string>& codex_folders,
                                                const std::map<std::string, std::string>& launch_modes);

}  // namespace lanternwick
