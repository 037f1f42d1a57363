// The arguments a launch gives Claude Code or Codex, the prompt of a workflow hand-over, and the
// resume script that starts a stopped Claude Code session again as itself from its agent home.
// Every word a script writes goes through `shell_quote`.
// Thread-safety: no state; any thread. `build_resume_script` reads the home's files and blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_folders.h"

namespace lanternwick {

// The last launch script of a home is read up to this size.
inline constexpr uint64_t kLaunchScriptReadLimit = 1ull << 20;

// "--mcp-config=<path>" and "--settings=<home>/lanternwick-route.json".
std::string mcp_config_flag(const std::filesystem::path& file);
std::string route_settings_flag(const std::filesystem::path& home);

// An interactive launch: the MCP flag (when the launch has a file), the launch's own arguments,
// and for Claude Code the route flag just before the first "--" (or last).
std::vector<std::string> interactive_agent_args(bool codex, const std::optional<std::filesystem::path>& mcp_file,
                                                const std::vector<std::string>& agent_args,
                                                const std::filesystem::path& home);

struct PromptRecord {
  std::string first;
  std::string second;
  std::string system;
  std::optional<std::string> mcp_profile;
  bool unattended = false;
};

// A prompted launch's arguments before the route flag the launch appends for Claude Code.
std::vector<std::string> dispatch_agent_args(bool codex, const std::optional<std::string>& mcp_flag,
                                             const PromptRecord& prompt);

struct HandOver {
  std::string workflow_id;
  std::string handoff_id;
  std::optional<std::string> previous_agent;
};

// The prompt that continues a workflow hand-over in a new session.
std::string handover_prompt(const HandOver& hand_over);

struct ResumeRequest {
  std::filesystem::path home;
  std::filesystem::path work_folder;
  std::string session_id;
  std::string program;
  std::vector<std::string> extra_args;
  std::optional<std::string> prompt;
};

// The script that resumes the session: the script head; unless the home is the person's own
// Claude folder, the exports of the home's last "launch.command" (not its launch id, home or PATH),
// the home variable, and its kept arguments (MCP, directory and tool flags before any "--"); the
// PATH line; then the program with those arguments, the caller's, the route flag (when the home
// has a route file), "--resume <session id>" and the prompt. A status of 128 or more (the agent
// ended by a signal) ends the script with 0.
std::string build_resume_script(const ResumeRequest& request, const std::optional<std::vector<std::string>>& login_path,
                                const platform::EnvLookup& env = platform::process_env);

// The script with "export LANTERNWICK_LAUNCH_ID=<quoted id>" put on the line after its first
// "unset " line (a line after a line feed), else at its end, so the resumed agent keeps the launch
// id its host runs it under.
std::string add_launch_id_export(std::string script, std::string_view launch_id);

}  // namespace lanternwick
