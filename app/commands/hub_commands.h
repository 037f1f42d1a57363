// The window's command for the online account service, Kestrelmoor Hub: `kestrelmoor` with one
// argument, "action", whose word names the operation it runs ("status", "connect", "cancel",
// "read" for the sync, "disconnect"); any other word fails with "Unknown action".
// Thread-safety: the builder is pure; the table runs it inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> hub_command_rows();

}  // namespace lanternwick
