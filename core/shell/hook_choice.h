// The person's choice whether the terminal hook is in place: the data folder's file "shell-hook",
// holding "on\n" or "off\n", or missing when the person never chose.
// Thread-safety: no state; any thread may call. Both calls block on the file system. The file is
// replaced in one rename without a lock, so a reader sees the old or the new choice.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kShellHookChoiceFile[] = "shell-hook";
inline constexpr char kShellHookChoiceNotSaved[] =
    "The terminal hook's choice could not be saved in Lanternwick's data folder.";

// True when the file says off, false when it says on, none when the choice is not set: the file
// is missing, cannot be read, is not UTF-8, or holds anything but "on" or "off" (case matters)
// between white space. The whole file is read. Never fails.
std::optional<bool> shell_hook_off(std::string_view data_folder);

// Writes exactly "on\n" or "off\n" through a private write; the previous file stays whole on
// failure, and the failure is the one fixed message above.
Status write_shell_hook_flag(std::string_view data_folder, bool on);

}  // namespace lanternwick
