// The window's backup and folder-picker commands: listing backups, making one now and restoring
// one through the service; and asking the person for one folder or several in a dialog over the
// window "main" (no service, no operation). A starting folder is used only when it names an
// existing folder; a cancelled picker answers null (one folder) or an empty array (several).
// Thread-safety: the builders are pure; the dialog runs on the shell's main thread.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

inline constexpr char kFolderPickerUnavailable[] = "The folder picker could not open. Try again.";

std::span<const CommandRow> backup_command_rows();

}  // namespace lanternwick
