// The window's terminal hook panel: `shell_hook_status`, `set_shell_hook` ("on": boolean),
// `shell_hook_notice` (the pending notice or null) and `acknowledge_shell_hook_notice` (null).
// Each gets the running account service first and answers its failure when it cannot start.
// Thread-safety: the table runs each inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> shell_hook_command_rows();

}  // namespace lanternwick
