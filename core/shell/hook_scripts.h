// The hook scripts: one per shell, rendered from its template with the tool's path and the data
// folder quoted for that shell, and placed in the data folder's "shell" folder; and the quoting
// that puts a path into shell text.
// Thread-safety: pure functions, except `place_hook_script`, which blocks on the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick {

enum class HookShell { zsh, bash, fish, pwsh };

// "zsh", "bash", "fish" or "pwsh": the name in state entries and in the tool's commands.
std::string_view hook_shell_name(HookShell shell);
std::optional<HookShell> hook_shell_from_name(std::string_view name);

// A single-quoted word for zsh and bash: each ' becomes '\''.
std::string quote_for_posix_shell(std::string_view text);
// A single-quoted word for fish: backslashes doubled, then each ' preceded by a backslash.
std::string quote_for_fish(std::string_view text);
// A single-quoted word for PowerShell: each of ' ‘ ’ ‚ ‛ written twice.
std::string quote_for_powershell(std::string_view text);
// The quoting of `shell`.
std::string quote_for_shell(HookShell shell, std::string_view text);

// The data folder joined with "shell" and "hook.<zsh|bash|fish|ps1>".
std::string hook_script_path(std::string_view data_folder, HookShell shell);

// The script for `shell` that runs `cli` with `data_folder`; none unless both are UTF-8 text
// beginning with "/" and free of control characters. The PowerShell script starts with the
// UTF-8 byte order mark.
std::optional<std::string> render_hook_script(HookShell shell, std::string_view cli, std::string_view data_folder);

// Writes `script` as the hook script of `shell` unless the file already holds exactly these
// bytes; the "shell" folder is made private first. False when the script could not be put there.
bool place_hook_script(std::string_view data_folder, HookShell shell, std::string_view script);

}  // namespace lanternwick
