// The Claude Code configuration folders the session code reads: the home folder's ".claude" (a
// plain installation) and every entry of the data folder's "homes", "runtimes" and "shell"
// folders (the agent homes this program prepares, which their agents find through
// CLAUDE_CONFIG_DIR). The lists take each folder's entries in the order the file system lists
// them, whatever the entry is; a folder that cannot be listed adds nothing. The person's
// CLAUDE_CONFIG_DIR never takes the place of ".claude" here: for activity it is one more folder,
// the last.
// Thread-safety: no state; any thread. Every call lists folders; the environment is read through
// the given lookup at each call.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/user_folders.h"

namespace lanternwick {

// The folders whose "sessions" hold Claude Code's status files: "~/.claude" (left out without a
// home folder), the agent homes and runtimes, then the shell homes.
std::vector<std::filesystem::path> agent_status_folders(const std::filesystem::path& data_folder,
                                                        const platform::EnvLookup& env = platform::process_env);
// The "projects" folders of "~/.claude" and of each agent home and runtime.
std::vector<std::filesystem::path> agent_projects_folders(const std::filesystem::path& data_folder,
                                                          const platform::EnvLookup& env = platform::process_env);
// The folders whose transcripts count as a session's activity: those of `agent_status_folders`,
// then CLAUDE_CONFIG_DIR when it is set and not empty (a folder may so appear twice).
std::vector<std::filesystem::path> activity_config_folders(const std::filesystem::path& data_folder,
                                                           const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
