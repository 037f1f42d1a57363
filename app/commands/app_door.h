// The desktop application's door for the account service that runs inside it: the update entries
// of the window's operations and the login item. Thread-safety: the door's calls come from the
// service's loops; the login item is kept behind a lock of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/commands/updates.h"
#include "platform/user_folders.h"
#include "runtime/state/app_door.h"

namespace lanternwick {

// The window's door for the account service: the update entries answer from `Updates`, the
// login item from the autostart entry of `executable` (its choice kept in the default data
// folder), with the texts of the window's own `set_login_item`. The restart asks
// `window_visible` for its launch: ordinary while the window shows, else background. `env` gives
// the home and configuration folders (tests set their own).
std::shared_ptr<AppDoor> make_app_door(std::shared_ptr<Updates> updates,
                                       std::optional<std::filesystem::path> executable,
                                       std::function<Task<bool>()> window_visible,
                                       platform::EnvLookup env = platform::process_env);

}  // namespace lanternwick
