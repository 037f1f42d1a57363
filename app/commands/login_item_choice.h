// The person's choice of opening Lanternwick at login, as the data folder keeps it ("login-item"),
// and the sentences its changes answer with. Shared by the window's commands and the window's door
// of the account service. Thread-safety: any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace lanternwick {

inline constexpr char kInstalledAppOnly[] = "Opening at login is available in the installed app only.";
inline constexpr char kChoiceNotSaved[] = "Could not save the choice in Lanternwick's data folder.";
inline constexpr char kLoginItemNotAdded[] =
    "Could not add Lanternwick to the login items. Check the system's login item settings.";
inline constexpr char kLoginItemNotRemoved[] =
    "Could not remove Lanternwick from the login items. Check the system's login item settings.";

// Writes "login-item" in the data folder: "on" or "off" and a line feed.
Status write_login_item_choice(const std::filesystem::path& data_folder, bool enabled);

}  // namespace lanternwick
