// Where an installed copy of the application lives: the executable is
// PREFIX/lib/orvane-lanternwick/orvane-lanternwick, PREFIX one of /usr, /usr/local, /opt or the
// person's ~/.local, with the command-line tool `lanternwick` beside it. Only such a copy opens at
// login, links its tool into ~/.local/bin and changes the person's terminal settings.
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

// Links ~/.local/bin/lanternwick to the tool of the installed copy (making ~/.local/bin when it is
// missing) and answers {"linked_cli": path of the link}. A link that already points there is kept.
Result<json::Value> link_cli_command(const std::optional<std::filesystem::path>& executable,
                                     const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
