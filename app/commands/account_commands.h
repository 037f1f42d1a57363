// The window's account commands: reading the account state and the attention list, and choosing,
// adding, changing, removing, launching and sending accounts. Each reads its arguments, builds
// its one `Operation` with the fields the window never chooses fixed, and answers the operation's
// answer unchanged;
// `current_accounts` answers a fixed "missing" value without the service in a smoke-test run.
// Thread-safety: the builders are pure; the table runs them inside the command's task.
#pragma once

#include <span>

#include "app/commands/command_row.h"

namespace lanternwick {

std::span<const CommandRow> account_command_rows();

}  // namespace lanternwick
