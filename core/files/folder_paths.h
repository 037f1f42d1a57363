// Whether a path lies within a folder when either reaches the other through symbolic links or
// names something not made yet, and the agents' configuration folders named by the environment
// (CLAUDE_CONFIG_DIR, CODEX_HOME, PI_CODING_AGENT_DIR), where a value inside this program's data
// folder names one of its own homes and never the person's folder.
// Thread-safety: no state; any thread. `path_within_folder` blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/user_folders.h"

namespace lanternwick {

// True when the path, as written or resolved as far as it exists, lies within the folder, as
// written or resolved (the folder resolves only when it exists). Components are compared, not
// characters: "/d/data2" does not lie within "/d/data"; a folder lies within itself. Never fails:
// what cannot be resolved is compared as written.
bool path_within_folder(std::string_view path, std::string_view folder);

// The variable's value as a path, unchanged; none when it is unset, empty, or lies within the
// data folder (when one is known).
std::optional<std::filesystem::path> config_folder_from_env(const char* variable, const platform::EnvLookup& env,
                                                            const std::optional<std::filesystem::path>& data_dir);

}  // namespace lanternwick
