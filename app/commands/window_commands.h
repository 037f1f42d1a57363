// The commands the window process answers itself, without the account service: the smoke test's
// ready report, the login item, the page's problem reports, links into the Orvane application,
// automatic updates, the language of the native texts and the link of the command-line tool.
// Thread-safety: run on the shell's main thread (the dispatching thread), as `invoke_handler` does.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/commands/command_row.h"
#include "app/commands/login_item_choice.h"

namespace lanternwick {

std::span<const CommandRow> window_command_rows();

inline constexpr char kProblemNotRecognised[] = "Problem report not recognised.";
inline constexpr char kOrvaneFolderName[] =
    "This folder's name cannot name a Orvane project: use letters, digits, dots, dashes, underscores or colons.";
inline constexpr char kOrvaneSession[] = "This session has no id Orvane can open.";
inline constexpr char kOrvaneRunner[] = "That agent is not one Orvane can start.";
inline constexpr char kOrvaneNotOpened[] = "Orvane could not be opened. Check that Orvane is installed.";

// The link `orvane_link` opens for its kind ("new", "open" or "continue") and values, or the
// person's message when one of them cannot go into it.
Result<std::string> orvane_session_link(std::string_view kind, const std::optional<std::string>& folder,
                                        const std::optional<std::string>& runner,
                                        const std::optional<std::string>& session);

// The person's restart into the held update (the window's command and the tray's "update"): an
// ordinary launch while the window shows, a background one otherwise.
Task<CommandAnswer> restart_to_update(AppContext app);


}  // namespace lanternwick
