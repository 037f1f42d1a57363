// Opens an address in the person's browser through the desktop's opener, `xdg-open`, found on
// the search path. The opener starts with every standard stream on the null device, and a
// detached thread of its own reaps it, so no finished child is left behind; its exit status is
// never reported.
// Thread-safety: any thread; returns as soon as the opener has started.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kBrowserNotOpened[] = "The browser could not be opened.";

// Fails with "The browser could not be opened." only when the opener cannot be found or started.
Status open_in_browser(const std::string& address, const platform::EnvLookup& env = platform::process_env);

}  // namespace lanternwick
