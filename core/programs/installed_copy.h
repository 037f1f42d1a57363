// Where an installed copy of the application lives: the executable is
// PREFIX/lib/orvane-lanternwick/orvane-lanternwick, PREFIX one of /usr, /usr/local, /opt or the
// person's ~/.local, with the command-line tool `lanternwick` beside it. Only such a copy opens at
// login and changes the person's terminal settings. Also the link of the tool that came with the
// running program into ~/.local/bin.
// Thread-safety: no state; any thread may call.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json/json_value.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kAppFolderName[] = "orvane-lanternwick";

// The installed copy's folder (PREFIX/lib/orvane-lanternwick) when `executable`, made canonical,
// is the installed executable; none otherwise.
std::optional<std::filesystem::path> installed_app_folder(const std::optional<std::filesystem::path>& executable,
                                                          const platform::EnvLookup& env = platform::process_env);

// The installed copy's folder when `executable`, made canonical, is one of the copy's two
// programs: the application or its tool `lanternwick` (run as `lanternwick serve`, say).
std::optional<std::filesystem::path> installed_copy_folder(const std::optional<std::filesystem::path>& executable,
                                                           const platform::EnvLookup& env = platform::process_env);

inline constexpr char kNoBundledTool[] = "This build has no bundled command-line tool.";
inline constexpr char kHomeUnavailable[] = "Home folder unavailable.";
inline constexpr char kToolLinkNotALink[] =
    "~/.local/bin/lanternwick already exists and is not a link. Remove it first.";
inline constexpr char kToolLinkElsewhere[] = "~/.local/bin/lanternwick already points elsewhere. Remove it first.";
inline constexpr char kBundledToolUnavailable[] = "The bundled command-line tool is unavailable.";
inline constexpr char kUserBinNotMade[] = "Could not create ~/.local/bin.";
inline constexpr char kUserBinNotInspected[] = "Could not inspect ~/.local/bin.";
inline constexpr char kToolLinkUnreadable[] = "Existing link unreadable.";
inline constexpr char kToolLinkNotMade[] = "Could not create the link.";
inline constexpr char kToolLinkNotReplaced[] = "Could not replace the old link.";

// ".local/bin" under the value of HOME; none when HOME is unset or empty (the user database's home
// is not taken, so the link goes where the person's shell looks for it or nowhere).
std::optional<std::filesystem::path> user_bin_folder(const platform::EnvLookup& env = platform::process_env);

// Links ~/.local/bin/lanternwick to the canonical path of the tool that came with the running
// program (`locate_app_cli`, as the window finds it; making ~/.local/bin when it is missing) and answers {"linked_cli": path of the link}. A link that
// already leads there is kept; a link to another "lanternwick" (an earlier copy's, dangling or
// not) is replaced; the person's own file or a link to another program is never touched.
Result<json::Value> link_cli_command(const std::optional<std::filesystem::path>& executable,
                                     const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
