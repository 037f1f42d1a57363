// The shell homes of organization groups and the terminal folder map. A terminal in a folder of
// a group bound to an organization runs `claude` with CLAUDE_CONFIG_DIR at DATA/shell/claude-<pool>
// and `codex` with CODEX_HOME at DATA/shell/codex-<pool>; "map.json" beside them says which
// folder gets which homes. The Claude Code home carries the person's items (as links) and
// settings without their secrets, skips onboarding, offers this program's MCP server and signs
// in with the placeholder token the proxy replaces; the Codex home carries "AGENTS.md" and sends
// Codex through the proxy's automatic route. Every file is written only when its content changed.
// Also the scrub of saved API keys from the account homes' Claude Code settings.
// Homes are never removed: a group without a row keeps its folders and only the map forgets it.
// Thread-safety: no state; any thread. Every call blocks on the file system, so asynchronous code
// runs these through the blocking bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/shell_map.h"
#include "core/organizations/claude_route.h"
#include "core/records/snapshot.h"

namespace lanternwick {

// The auth token of Claude Code in shell homes and bound folders; one value with the folder
// binding, which recognises it there as this program's own.
inline constexpr std::string_view kShellPlaceholderToken = kShellBearer;

// The person's items linked into Codex shell homes.
inline const std::vector<std::string> kCodexShellHomeItems = {"AGENTS.md"};

enum class HomeResult { unchanged, written, failed };

// What shell homes get from the running program: the person's own Claude Code or Codex folder,
// and the command of this program's MCP server (none: no MCP entry is written).
struct McpCommand {
  std::string program;
  std::vector<std::string> args;
};
struct ShellHomeSources {
  std::optional<std::filesystem::path> claude_folder;
  std::optional<std::filesystem::path> codex_folder;
  std::optional<McpCommand> mcp_command;
};

enum class WriteOutcome { unchanged, written, failed };
// Writes `bytes` privately unless the file (read following links) already holds exactly them.
WriteOutcome write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// ".claude.json" is read up to this size; a larger one is left alone.
inline constexpr uint64_t kClaudeStateLimit = 64ull << 20;

HomeResult make_claude_shell_home(const std::filesystem::path& data_dir, const std::string& pool,
                                  const ShellHomeSources& sources);
// `capability` is the "_auto" route's capability value sent with every request.
HomeResult make_codex_shell_home(const std::filesystem::path& data_dir, const std::string& pool,
                                 std::string_view proxy_address, std::string_view capability,
                                 const ShellHomeSources& sources);

struct ShellMapFile {
  uint32_t version = 1;
  std::vector<shell_map::Row> rows;
};
// Compact JSON: {"version":1,"rows":[{"folder","pool","context","claude","codex"}...]}.
std::string serialize_shell_map(const ShellMapFile& map);

struct ActivationOutcome {
  uint64_t rows = 0;
  uint64_t homes_written = 0;
  uint64_t failed = 0;
  bool map_written = false;
  bool map_refused = false;
};

// The rows of the organization groups' folders (and their worktree routes), the homes the rows
// need and the map. `covered` holds the folder texts whose Claude binding is in place. Never
// fails: every failure is counted.
ActivationOutcome activate_shell_homes(const std::filesystem::path& data_dir, const Snapshot& snapshot,
                                       const std::set<std::string>& covered, std::string_view proxy_address,
                                       std::string_view auto_capability, const ShellHomeSources& sources);

// Removes "ANTHROPIC_API_KEY" from the "env" of the home settings of every Claude API-key account
// (DATA/homes/<id>/settings.json, read privately up to 1 MiB) and gives how many files it
// rewrote; anything unreadable is skipped.
uint64_t scrub_home_api_keys(const std::filesystem::path& data_dir, const std::vector<Account>& accounts);

}  // namespace lanternwick
