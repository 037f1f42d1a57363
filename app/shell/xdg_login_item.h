// The login item on a Linux desktop: an XDG autostart entry,
// "ai.kestrelmoor.orvane-lanternwick.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart), that starts the installed copy with "--background". Only an installed copy
// (app/shell/installed_copy) has one.
// Thread-safety: no state of its own; calls may come from any one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/shell/desktop_shell.h"
#include "base/result.h"
#include "platform/user_folders.h"

namespace lanternwick {

inline constexpr char kAutostartFileName[] = "ai.kestrelmoor.orvane-lanternwick.desktop";

// The autostart entry's path, or none without a home folder.
std::optional<std::filesystem::path> autostart_entry_path(const platform::EnvLookup& env = platform::process_env);

// The entry's text for `executable`, the path quoted as the desktop entry format asks.
std::string autostart_entry_text(const std::filesystem::path& executable);

class XdgLoginItem {
 public:
  XdgLoginItem(std::optional<std::filesystem::path> executable, platform::EnvLookup env = platform::process_env)
      : executable_(std::move(executable)), env_(std::move(env)) {}

  LoginItemState state() const;
  // Writes or removes the entry; refused for a copy that is not installed.
  Status set(bool enabled) const;

 private:
  std::optional<std::filesystem::path> executable_;
  platform::EnvLookup env_;
};

}  // namespace lanternwick
