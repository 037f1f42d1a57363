// Finding outside programs and the `lanternwick` command-line tool, telling whether a path lies
// in a transient place (a translocated macOS app, a mounted AppImage), and reading the one-line
// JSON answer the tool prints for --json. Nothing is cached: PATH, HOME and APPDIR are read at
// every call. No operation reports an error; every failure is "no result".
// Thread-safety: any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/json_value.h"
#include "platform/process_facts.h"
#include "platform/user_folders.h"

namespace lanternwick {

// The two fixed folders of installed programs: searched by `find_program` after PATH and the first
// HOME folders, and the last folders of an agent's launch PATH.
inline constexpr const char* kSystemProgramFolders[] = {"/opt/homebrew/bin", "/usr/local/bin"};

// The canonical path of the first regular file named `name` in the search folders: each
// non-empty PATH entry, then HOME/.local/bin, .cargo/bin, .bun/bin, .npm-global/bin,
// /opt/homebrew/bin, /usr/local/bin, HOME/.opencode/bin, .kimi-code/bin, .hermes/bin,
// .deno/bin, Library/pnpm, .yarn/bin. Its permission bits are not looked at. Empty and relative
// folders (PATH entries, or below a relative HOME) are passed over, as they lie under the current
// folder, and so are the HOME folders when HOME is unset or empty. An absolute name is tested as
// it stands.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const platform::EnvLookup& env = platform::process_env);

// The canonical path of the command-line tool: the running program itself when it is named
// "lanternwick"; else "lanternwick" beside the running program (unless that lies in a transient
// place), in each absolute PATH entry, or in HOME/.local/bin.
std::optional<std::filesystem::path> locate_cli_binary(
    const platform::EnvLookup& env = platform::process_env,
    std::optional<std::filesystem::path> running = platform::running_executable());

// The command-line tool that came with the running program: "lanternwick" in the folder of the
// canonical running program, when that is a regular file (links followed), is not the running
// program itself and does not lie in a transient place. The window offers to link this one.
std::optional<std::filesystem::path> locate_app_cli(const std::optional<std::filesystem::path>& running,
                                                    const platform::EnvLookup& env = platform::process_env);

// Yes when a component of `path` is exactly "AppTranslocation", or APPDIR is set non-empty and
// the path lies under it (component by component).
bool in_transient_location(std::string_view path, const platform::EnvLookup& env = platform::process_env);

// The "data" member (null when absent) of the answer {"ok": true, "data": ...} on the first line
// of the tool's output; nothing when that line is not such an object with "ok" exactly true.
std::optional<json::Value> read_cli_answer(std::string_view output);

}  // namespace lanternwick
