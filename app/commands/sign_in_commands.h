// The window's sign-in and usage commands: beginning, following, finishing and cancelling a
// provider sign-in (never a headless one), the sign-ins under way, the own sign-in switch, and
// one account's usage asked for now. Each builds its one `Operation` and answers its answer
// unchanged.
// Thread-safety: the builders are pure; the table runs them inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> sign_in_command_rows();

}  // namespace lanternwick
