// The MCP servers a launched agent gets: this program's own server (the `lanternwick` tool's "mcp"
// command, read-only unless the launch is managed), then the servers the launch adds (a workflow
// hand-over's, the person's own "orvane"). Claude Code gets them in "lanternwick-mcp.json" in its
// home (passed with "--mcp-config="); Codex gets a TOML text for its "config.toml". A prompted
// Claude Code launch may narrow them to an MCP profile.
// Thread-safety: no state; any thread. Blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kLaunchMcpFileName[] = "lanternwick-mcp.json";

namespace launch_mcp_message {
inline constexpr char kCodexProfile[] =
    "An MCP profile narrows Claude Code runs only for now; run without --mcp-profile for Codex.";
}  // namespace launch_mcp_message

// One server a launch adds besides this program's own.
struct ExtraMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};

// No server at all, Codex's TOML text, or the path of the written Claude Code file.
struct CodexMcpText {
  std::string text;
};
using LaunchMcp = std::variant<std::monostate, CodexMcpText, std::filesystem::path>;

struct LaunchMcpRequest {
  std::optional<std::string> tool_path;  // the `lanternwick` tool; none when unknown
  std::string data_dir;
  std::filesystem::path home;
  bool codex = false;
  std::string session;  // the launch's LANTERNWICK_SESSION value
  bool read_only = true;
  std::vector<ExtraMcpServer> extra;  // in their order, after this program's own
};

// The launch's servers; for Claude Code the file is written (privately) here and its failure
// passes through.
Result<LaunchMcp> build_launch_mcp(const LaunchMcpRequest& request);

struct NarrowedMcp {
  std::filesystem::path file;
  std::string codex_text;  // empty for Claude Code
  json::Value report;
};

// Rewrites the Claude Code file with the servers the profile wants, drawn from the launch's own,
// the person's ".claude.json" and the work folder's ".mcp.json" (read only when the launch's own
// do not hold every wanted name, or for "lead"). Codex and an unknown profile fail before anything
// is read or written.
Result<NarrowedMcp> apply_mcp_profile(std::string_view data_dir, const LaunchMcp& outcome, std::string_view profile,
                                      const std::filesystem::path& home, bool codex,
                                      const std::filesystem::path& work_folder,
                                      const platform::EnvLookup& env = platform::process_env);

// A JSON file of up to 32 MiB; none when missing, unreadable, larger or not JSON.
std::optional<json::Value> read_json_file(const std::filesystem::path& path);

}  // namespace lanternwick
