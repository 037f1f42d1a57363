// Where the person's own agent configuration lives and which Claude Code homes exist on this
// computer: the person's Claude Code and Codex folders, and the homes this program keeps in its
// data folder ("homes/<account id>", "runtimes/claude-<group id>", "shell/claude-<shell id>").
// A configured folder that is the default data folder or lies inside it is one of this program's
// own homes, never the person's, and is ignored. Nothing here creates or changes anything; every
// answer that cannot be found is none, and a listing skips what it cannot read.
// Thread-safety: any thread; the environment is read through the given lookup at each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/external/claude_home_credentials.h"
#include "platform/user_folders.h"

namespace lanternwick {

// CLAUDE_CONFIG_DIR as given when set, not empty and not inside the default data folder; else
// "~/.claude"; none without a home folder.
std::optional<std::filesystem::path> person_claude_home(const platform::EnvLookup& env = platform::process_env);
// The same for CODEX_HOME and "~/.codex".
std::optional<std::filesystem::path> person_codex_home(const platform::EnvLookup& env = platform::process_env);
// CODEX_HOME by the same test, without a default.
std::optional<std::filesystem::path> person_codex_home_env(const platform::EnvLookup& env = platform::process_env);

// CLAUDE_CONFIG_DIR when set, not empty and not inside the default data folder; else none.
std::optional<std::filesystem::path> person_claude_config_dir(const platform::EnvLookup& env = platform::process_env);

// The person's Claude Code folder whose sign-in the homes share (kind "ordinary"): none when the
// data folder's own sign-in is off; CLAUDE_CONFIG_DIR whenever it is set and not empty (even
// inside the data folder); else `person_claude_home`.
std::optional<ClaudeHome> person_claude_sign_in_home(std::string_view data_dir,
                                                     const platform::EnvLookup& env = platform::process_env);

// The part of a folder name after "claude-", or none.
std::optional<std::string> claude_prefixed_id(std::string_view folder_name);

// Every Claude Code home: the person's (when given), then the account homes (only those of
// `account_ids` when given), the group runtimes and the shell homes, each kind sorted by id and
// then path. Only real folders count; a link to a folder does not.
std::vector<ClaudeHome> list_claude_homes(std::string_view data_dir, const std::optional<ClaudeHome>& person,
                                          const std::optional<std::vector<std::string>>& account_ids);

}  // namespace lanternwick
